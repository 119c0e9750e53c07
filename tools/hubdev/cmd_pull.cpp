// `hubdev pull URL`: pulls an RTSP stream, prints its medias and counts its
// packets; optionally re-serves it on a local RTSP server.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/core.h>

#include "base/chan.h"
#include "base/ctx.h"
#include "base/url.h"
#include "base/worker_pool.h"
#include "hubdev.h"
#include "lib/rtsp/client.h"
#include "lib/rtsp/server.h"

namespace hubdev {

using namespace brisol;

namespace {

constexpr const char* kUsage =
    "usage: hubdev pull [--duration SECONDS] [--serve HOST:PORT [--udp HOST:PORT]] URL\n"
    "  Pulls an RTSP stream over TCP, prints its medias and packet counts.\n"
    "  --duration  stop after this many seconds (default: until the stream ends)\n"
    "  --serve     re-serve the stream on a local RTSP server under the same path\n"
    "  --udp       also offer UDP to readers of the local server (RTP port; RTCP is the next)\n";

// Answers the readers of the local server for a single path. OnDescribe and OnSetup both go
// through Find, so a reader that can describe the stream can also set it up, and the two requests
// cannot disagree.
class RelayHandler : public rtsp::ServerHandler {
 public:
  explicit RelayHandler(std::string path) : path_(std::move(path)) {}
  rtsp::HandlerResult OnDescribe(const rtsp::ServerRequestContext& ctx) override { return Find(ctx); }
  rtsp::HandlerResult OnSetup(const rtsp::ServerRequestContext& ctx) override { return Find(ctx); }
  // Set before the server starts.
  std::shared_ptr<rtsp::ServerStream> stream_;

 private:
  rtsp::HandlerResult Find(const rtsp::ServerRequestContext& ctx) {
    // The comparison is exact: with path_ "/cam/1", a request for "/cam/1/" or "/cam" gets 404. A
    // handler that has not been given its stream_ answers 404 as well, rather than 200 with a null
    // stream.
    if (ctx.path != path_ || !stream_) return {rtsp::Response{.status_code = 404}, nullptr};
    return {rtsp::Response{.status_code = 200}, stream_};
  }
  std::string path_;
};

}  // namespace

int RunPull(int argc, char** argv) {
  int duration = 0;
  std::string serve;
  std::string udp;
  std::string raw_url;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // An option counts as one only if another argument follows it, and that argument is taken as
    // its value whatever it looks like. A trailing "--serve" with nothing after it falls through
    // to the last branch and ends with the usage and code 2.
    if ((a == "--duration" || a == "--serve" || a == "--udp") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--duration")
        duration = std::atoi(v.c_str());
      else if (a == "--serve")
        serve = v;
      else
        udp = v;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] != '-' && raw_url.empty()) {
      // Only the first argument without a dash becomes the URL; a second one lands in the usage
      // branch, because raw_url is no longer empty.
      raw_url = a;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (raw_url.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto url = Url::Parse(raw_url);
  if (!url) {
    fmt::print(stderr, "invalid URL: {}\n", url.error().Message());
    return 2;
  }
  // The address is printed in this form only, so that a password given in the URL does not show up
  // on the terminal.
  const std::string shown = RedactAddressPassword(raw_url);

  auto shared_client = std::make_shared<rtsp::Client>();
  rtsp::Client& client = *shared_client;
  // The duration counts from the start: a camera that answers slowly (or
  // never) is cut off with the rest.
  const auto start = std::chrono::steady_clock::now();
  // A duration of 0, the default, gives a context without a deadline. From here on run.Done()
  // tells the rest of the function that the time is up.
  auto [run, stop_run] =
      duration > 0 ? WithTimeout(Ctx::Background(), std::chrono::seconds(duration)) : WithCancel(Ctx::Background());
  // When the time is up, Close is posted to the worker pool instead of being run inside the
  // context's callback. Both lambdas hold shared_client, so the client still exists if the posted
  // job runs after RunPull has returned.
  auto cut_off =
      run.OnDone([shared_client] { WorkerPool::Shared().Post([shared_client] { shared_client->Close(); }); });
  // Common exit of the steps up to Play. Closing the client at the deadline makes the pending step
  // fail with an error that only reflects that Close, so run.Done() is checked first and the
  // message then names the duration instead.
  auto failed = [&](const Error& err) {
    if (run.Done())
      fmt::print(stderr, "pull failed: not playing after {}s\n", duration);
    else
      fmt::print(stderr, "pull failed: {}\n", RedactUserinfoPasswords(err.Message()));
    cut_off.Reset();
    client.Close();
    return 1;
  };
  if (auto st = client.Start(url->Scheme(), url->Host()); !st) return failed(st.error());
  auto desc = client.Describe(*url);
  if (!desc) return failed(desc.error());
  fmt::print("connected to {}\n", shown);
  for (size_t i = 0; i < desc->medias.size(); i++) {
    const auto& m = *desc->medias[i];
    // A media with several formats prints one line for each, all with the same number i.
    for (const auto& f : m.formats) {
      fmt::print("media {}: {} {} (payload type {}, clock rate {})\n", i, m.type, f->Codec(), f->PayloadType(),
                 f->ClockRate());
    }
  }

  std::unique_ptr<rtsp::Server> server;
  std::shared_ptr<rtsp::ServerStream> stream;
  if (!serve.empty()) {
    auto handler = std::make_shared<RelayHandler>(url->Path());
    rtsp::ServerOptions opts{.address = serve, .handler = handler};
    if (!udp.empty()) opts.udp_rtp_address = udp;
    server = std::make_unique<rtsp::Server>(std::move(opts));
    // Built from the camera's own description, so local readers are offered the same medias. It
    // has to exist before the packet callbacks below are installed, since they write into it.
    stream = std::make_shared<rtsp::ServerStream>(*server, *desc);
    if (auto st = stream->Initialize(); !st) {
      fmt::print(stderr, "serve failed: {}\n", st.error().Message());
      return 1;
    }
    handler->stream_ = stream;
    if (auto st = server->Start(); !st) {
      fmt::print(stderr, "serve failed: {}\n", st.error().Message());
      return 1;
    }
    fmt::print("serving on rtsp://{}{}\n", server->Address(), url->EscapedPath());
  }

  // Guards counts, which the packet callbacks fill while the loop below prints it.
  std::mutex mu;
  std::map<std::string, uint64_t> counts;
  for (const auto& m : desc->medias) {
    if (auto st = client.Setup(*desc->base_url, m); !st) return failed(st.error());
    for (const auto& f : m->formats) {
      // The key joins media type and codec, so two medias of the same type and codec add up in one
      // counter. A key enters the map with its first packet, which means a silent format is
      // missing from the output rather than shown as 0.
      const std::string key = m->type + "/" + f->Codec();
      rtsp::Media* media = m.get();
      // The callback refers to mu, counts and stream, which are locals of this function, and holds
      // a bare pointer to a media owned by desc. The client therefore has to be closed before
      // RunPull returns.
      client.OnPacketRTP(m, f, [&, key, media](const rtp::PacketPtr& pkt) {
        {
          // The lock covers the counter alone, so writing to the local readers does not hold up
          // the printing loop.
          std::lock_guard lock(mu);
          counts[key]++;
        }
        if (stream) stream->WritePacketRTP(*media, *pkt);
      });
    }
  }
  if (auto st = client.Play(); !st) return failed(st.error());
  std::fflush(stdout);

  // One slot is enough for the single end that matters, and TrySend keeps the callback from
  // blocking when nobody reads. The callback shares ownership of the channel, so it may outlive
  // this function's use of it.
  auto end = std::make_shared<Chan<Error>>(1);
  client.OnEnd([end](const Error& err) { end->TrySend(err); });
  std::optional<Error> ended;
  int rc = 0;
  auto last_print = start;
  while (true) {
    // This wait also paces the loop: the end of the stream, a signal and the deadline are each
    // noticed within about 0.1 s.
    const bool signalled = WaitForSignal(0.1);
    ended = end->TryRecv();
    const bool done = ended.has_value();
    auto now = std::chrono::steady_clock::now();
    // Counts are printed about once a second, and once more when the stream ends, so the last line
    // then includes the final packets.
    if (now - last_print >= std::chrono::seconds(1) || done) {
      last_print = now;
      std::string line = "packets:";
      std::lock_guard lock(mu);
      for (auto& [k, v] : counts) line += fmt::format(" {}={}", k, v);
      fmt::print("{}\n", line);
      std::fflush(stdout);
    }
    if (done) break;
    if (signalled || run.Done()) {
      cut_off.Reset();
      client.Close();
      break;
    }
  }
  // ended is empty when the loop was left by a signal or by the deadline, and both return 0. An
  // end with kErrTerminated counts as a normal stop too; other errors are printed and give 1.
  if (ended && !Is(*ended, rtsp::kErrTerminated)) {
    fmt::print(stderr, "pull ended: {}\n", RedactUserinfoPasswords(ended->Message()));
    rc = 1;
  }
  // Both ways out of the loop meet here, so after a signal this repeats the Close. The client goes
  // first because its packet callbacks write into stream, and the stream is closed before the
  // server that carries it.
  cut_off.Reset();
  client.Close();
  if (stream) stream->Close();
  if (server) server->Close();
  return rc;
}

static Command pull_command("pull", "pull an RTSP stream, print its medias and count packets", RunPull);

}  // namespace hubdev
