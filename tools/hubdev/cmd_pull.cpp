// `hubdev pull URL`: pulls an RTSP stream, prints its medias and counts its
// packets; optionally re-serves it on a local RTSP server.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "base/url.h"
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

class RelayHandler : public rtsp::ServerHandler {
 public:
  explicit RelayHandler(std::string path) : path_(std::move(path)) {}
  rtsp::HandlerResult OnDescribe(const rtsp::ServerRequestContext& ctx) override { return Find(ctx); }
  rtsp::HandlerResult OnSetup(const rtsp::ServerRequestContext& ctx) override { return Find(ctx); }
  // Set before the server starts.
  std::shared_ptr<rtsp::ServerStream> stream_;

 private:
  rtsp::HandlerResult Find(const rtsp::ServerRequestContext& ctx) {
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
    if ((a == "--duration" || a == "--serve" || a == "--udp") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--duration") duration = std::atoi(v.c_str());
      else if (a == "--serve") serve = v;
      else udp = v;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] != '-' && raw_url.empty()) {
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
  const std::string shown = RedactAddressPassword(raw_url);

  rtsp::Client client;
  if (auto st = client.Start(url->Scheme(), url->Host()); !st) {
    fmt::print(stderr, "pull failed: {}\n", RedactUserinfoPasswords(st.error().Message()));
    return 1;
  }
  auto desc = client.Describe(*url);
  if (!desc) {
    fmt::print(stderr, "pull failed: {}\n", RedactUserinfoPasswords(desc.error().Message()));
    return 1;
  }
  fmt::print("connected to {}\n", shown);
  for (size_t i = 0; i < desc->medias.size(); i++) {
    const auto& m = *desc->medias[i];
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

  std::mutex mu;
  std::map<std::string, uint64_t> counts;
  for (const auto& m : desc->medias) {
    if (auto st = client.Setup(*desc->base_url, m); !st) {
      fmt::print(stderr, "pull failed: {}\n", RedactUserinfoPasswords(st.error().Message()));
      return 1;
    }
    for (const auto& f : m->formats) {
      const std::string key = m->type + "/" + f->Codec();
      rtsp::Media* media = m.get();
      client.OnPacketRTP(m, f, [&, key, media](const rtp::PacketPtr& pkt) {
        {
          std::lock_guard lock(mu);
          counts[key]++;
        }
        if (stream) stream->WritePacketRTP(*media, *pkt);
      });
    }
  }
  if (auto st = client.Play(); !st) {
    fmt::print(stderr, "pull failed: {}\n", RedactUserinfoPasswords(st.error().Message()));
    return 1;
  }
  std::fflush(stdout);

  std::optional<Error> ended;
  std::thread waiter([&] {
    Error err = client.Wait();
    std::lock_guard lock(mu);
    ended = std::move(err);
  });
  auto start = std::chrono::steady_clock::now();
  int rc = 0;
  while (true) {
    const bool signalled = WaitForSignal(0.1);
    bool done = false;
    {
      std::lock_guard lock(mu);
      done = ended.has_value();
    }
    static auto last_print = start;
    auto now = std::chrono::steady_clock::now();
    if (now - last_print >= std::chrono::seconds(1) || done) {
      last_print = now;
      std::string line = "packets:";
      std::lock_guard lock(mu);
      for (auto& [k, v] : counts) line += fmt::format(" {}={}", k, v);
      fmt::print("{}\n", line);
      std::fflush(stdout);
    }
    if (done) break;
    if (signalled || (duration > 0 && now - start >= std::chrono::seconds(duration))) {
      client.Close();
      break;
    }
  }
  waiter.join();
  if (ended && !Is(*ended, rtsp::kErrTerminated)) {
    fmt::print(stderr, "pull ended: {}\n", RedactUserinfoPasswords(ended->Message()));
    rc = 1;
  }
  client.Close();
  if (stream) stream->Close();
  if (server) server->Close();
  return rc;
}

static Command pull_command("pull", "pull an RTSP stream, print its medias and count packets", RunPull);

}  // namespace hubdev
