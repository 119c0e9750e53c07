// `hubdev record URL --dir DIR`: pulls an RTSP stream into a stream of the
// media bus and records it into segment files with the segment recorder,
// printing every finished segment. When the camera goes away the pull is
// made again (a new stream and recorder, as the stream supervisor does),
// until the time is up or Ctrl-C.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "base/gotext.h"
#include "base/url.h"
#include "hubdev.h"
#include "lib/rtsp/client.h"
#include "recording/segments/recorder.h"
#include "streaming/rtsp_source.h"
#include "streaming/stream.h"

namespace hubdev {
namespace {

using namespace brisol;
using Seconds = std::chrono::duration<double>;

// "500ms", "1s", "1.5s", "2m"; none when the text is not a duration.
std::optional<std::chrono::nanoseconds> ParseDuration(const std::string& text) {
  // stod stores here the index of the first character it did not use; what follows is the unit.
  // For "1.5s" that is 3, leaving "s", and the result is 1.5 * 1e9 = 1500000000 ns.
  size_t end = 0;
  double value = 0;
  try {
    // Throws on text that does not start with a number and on values out of range; both count as
    // "not a duration".
    value = std::stod(text, &end);
  } catch (...) {
    return std::nullopt;
  }
  std::string unit = text.substr(end);
  // The unit has to match completely and is required: "5" leaves an empty unit and "1m30s" leaves
  // "m30s", so both get scale 0 and are refused below, as are zero and negative values.
  double scale = unit == "ms" ? 1e6 : unit == "s" ? 1e9 : unit == "m" ? 60e9 : 0;
  if (scale == 0 || value <= 0) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(value * scale));
}

// Sums over the whole run. RunRecord owns it and each RecordOnce adds to it, so the figures carry
// on across reconnects; mu is needed because the recorder reports segments through a callback.
struct Totals {
  std::mutex mu;
  int segments = 0;
  std::chrono::nanoseconds media{0};
};

// One connection to the camera, recorded until it ends or `stop` says so.
// Returns false when the connection could not be made.
bool RecordOnce(const Url& url, const std::string& shown, segments::Recorder& settings, Totals& totals,
                const std::function<bool()>& stop) {
  rtsp::Client client;
  if (auto st = client.Start(url.Scheme(), url.Host()); !st) {
    fmt::print(stderr, "connect failed: {}\n", RedactUserinfoPasswords(st.error().Message()));
    return false;
  }
  auto desc = client.Describe(url);
  if (!desc) {
    fmt::print(stderr, "connect failed: {}\n", RedactUserinfoPasswords(desc.error().Message()));
    return false;
  }
  // A new stream is made for every connection, since its Desc comes from this connection's
  // Describe and may differ from the previous one.
  auto stream = std::make_shared<streaming::Stream>();
  stream->WriteQueueSize = 512;
  stream->UDPMaxPayloadSize = 1472;
  stream->Desc = *desc;
  if (auto st = stream->Initialize(); !st) {
    fmt::print(stderr, "stream failed: {}\n", st.error().Message());
    return false;
  }
  // settings only carries values and is never initialized itself. The working recorder is made
  // afresh here and takes its fields one by one, so a new setting has to be copied here too or it
  // will have no effect.
  segments::Recorder rec;
  rec.PathFormat = settings.PathFormat;
  rec.Format = settings.Format;
  rec.PartDuration = settings.PartDuration;
  rec.SegmentDuration = settings.SegmentDuration;
  rec.PathName = settings.PathName;
  rec.Stream = stream;
  rec.OnSegmentComplete = [&totals](const segments::SegmentInfo& s) {
    {
      // The lock ends before the printing, which needs only the segment's own data.
      std::lock_guard lock(totals.mu);
      totals.segments++;
      totals.media += s.Duration;
    }
    fmt::print("segment {} start={} duration={}\n", s.Path, FormatLocalMillis(s.StartTime), GoDuration(s.Duration));
    std::fflush(stdout);
  };
  fmt::print("connected to {}\n", shown);
  std::fflush(stdout);
  // The recorder is attached to the stream before Setup and Play, so that it is in place when the
  // first media arrives.
  rec.Initialize();

  bool ok = true;
  for (const auto& m : stream->Desc.medias) {
    if (auto st = client.Setup(*stream->Desc.base_url, m); !st) {
      fmt::print(stderr, "setup failed: {}\n", RedactUserinfoPasswords(st.error().Message()));
      ok = false;
      break;
    }
  }
  if (ok) {
    // Connects the client's packets to the stream. It comes after the medias are set up and before
    // Play, so the packets that Play starts already have somewhere to go.
    streaming::BindRTSPSource(client, stream->Desc.medias, stream);
    if (auto st = client.Play(); !st) {
      fmt::print(stderr, "play failed: {}\n", RedactUserinfoPasswords(st.error().Message()));
      ok = false;
    }
  }
  if (ok) {
    std::mutex mu;
    std::optional<Error> ended;
    // Wait blocks until the connection ends, so it has a thread of its own and this one stays free
    // to ask stop().
    std::thread waiter([&] {
      Error err = client.Wait();
      std::lock_guard lock(mu);
      ended = std::move(err);
    });
    // The loop has no sleep of its own: the stop passed by RunRecord waits up to 0.1 s for a
    // signal and sets the pace. The lock is dropped before that call, so the waiter can store its
    // result meanwhile.
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (ended) break;
      }
      if (stop()) {
        // Closing the client is what makes Wait return; without it the join below would hang on a
        // camera that keeps sending.
        client.Close();
        break;
      }
    }
    waiter.join();
    // After the join ended is set and no other thread touches it, so no lock is taken. An error
    // here is printed but leaves ok true: the connection had been made, and the caller simply
    // pulls again.
    if (ended && !Is(*ended, rtsp::kErrTerminated)) {
      fmt::print(stderr, "stream ended: {}\n", RedactUserinfoPasswords(ended->Message()));
    }
  }
  // Closed from the source onwards: first the client that feeds the stream, then the recorder that
  // reads it, then the stream itself. The failed Setup and Play paths come through here too.
  client.Close();
  rec.Close();
  stream->Close();
  return ok;
}

int RunRecord(int argc, char** argv) {
  CLI::App app{"Record an RTSP stream into segment files with the segment recorder"};
  std::string raw_url, dir, format = "fmp4", part = "1s", segment = "5s", log_level = "info";
  double seconds = 0;
  app.add_option("url", raw_url, "RTSP address of the stream (credentials allowed)")->required();
  app.add_option("--dir", dir, "folder of the segment files")->required();
  app.add_option("--seconds", seconds, "stop after this long (0: until Ctrl-C)")->capture_default_str();
  app.add_option("--format", format, "fmp4 or mpegts")->capture_default_str();
  app.add_option("--part", part, "part length (500ms, 1s...)")->capture_default_str();
  app.add_option("--segment", segment, "least segment length")->capture_default_str();
  app.add_option("--log-level", log_level, "debug, info, warning or error")->capture_default_str();
  // On a parse error, and also for --help, this macro returns from RunRecord with CLI11's own exit
  // code.
  CLI11_PARSE(app, argc, argv);

  auto url = Url::Parse(raw_url);
  if (!url) {
    fmt::print(stderr, "invalid URL: {}\n", url.error().Message());
    return 2;
  }
  auto part_d = ParseDuration(part);
  auto segment_d = ParseDuration(segment);
  if (!part_d || !segment_d || (format != "fmp4" && format != "mpegts")) {
    fmt::print(stderr, "invalid --part, --segment or --format\n");
    return 2;
  }
  SetupConsoleLogging(log_level);

  // Used only as a holder of the settings that RecordOnce copies into each new recorder.
  segments::Recorder settings;
  settings.PathFormat = dir + "/%Y-%m-%d_%H-%M-%S-%f";
  settings.Format = format == "mpegts" ? segments::RecordFormat::kMPEGTS : segments::RecordFormat::kFMP4;
  settings.PartDuration = *part_d;
  settings.SegmentDuration = *segment_d;
  settings.PathName = url->Path();

  const auto start = std::chrono::steady_clock::now();
  bool signalled = false;
  // Asked from RecordOnce as well as from the loops below. A signal is remembered in signalled, so
  // every later call returns true at once; otherwise a call takes up to 0.1 s. With --seconds 10
  // it turns true 10 s after start, time spent connecting or pausing included.
  auto stop = [&] {
    if (signalled || WaitForSignal(0.1)) signalled = true;
    return signalled || (seconds > 0 && Seconds(std::chrono::steady_clock::now() - start).count() >= seconds);
  };
  Totals totals;
  const std::string shown = RedactAddressPassword(raw_url);
  int rc = 0;
  while (!stop()) {
    // A failed attempt is noted but does not end the run; a camera that is not there yet is tried
    // again.
    if (!RecordOnce(*url, shown, settings, totals, stop)) rc = 1;
    if (stop()) break;
    // The camera went away: pull it again after a pause, as a new stream.
    fmt::print("reconnecting in 1s\n");
    std::fflush(stdout);
    // Ten calls of stop() at up to 0.1 s each make the pause of one second, and a signal or the
    // time limit cuts it short.
    for (int i = 0; i < 10 && !stop(); ++i) {
    }
  }
  // Wall time includes connecting and pauses, so it can be well above the media length printed
  // beside it.
  double wall = Seconds(std::chrono::steady_clock::now() - start).count();
  std::lock_guard lock(totals.mu);
  fmt::print("recorded {} segments, {} of media in {:.1f}s\n", totals.segments, GoDuration(totals.media), wall);
  // One finished segment is enough for 0, even if some connections failed. A run without a segment
  // returns 1, also when each connection was made.
  return totals.segments > 0 ? 0 : (rc != 0 ? rc : 1);
}

Command record_cmd("record", "record an RTSP stream into segment files", RunRecord);

}  // namespace
}  // namespace hubdev
