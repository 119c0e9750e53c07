// Event clip sub-command: record a camera into segments and render an event
// clip when motion is triggered, by a timer or by motion detection.
//
//   hubdev clip rtsp://user:pass@cam/stream --trigger-after 20
//   hubdev clip rtsp://cam/stream --motion --run 120
//   hubdev clip rtsp://cam/stream --no-trigger --run 300   (idle: watch the
//                                                          segment folder stay bounded)
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/url.h"
#include "eventmanager/transcoding_pool.h"
#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "hubdev.h"
#include "lib/rtsp/client.h"
#include "recording/events/recorder.h"
#include "recording/segments/recorder.h"
#include "streaming/rtsp_source.h"
#include "streaming/stream.h"
#include "utils/stream_url.h"

namespace hubdev {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisol::Ctx;

constexpr char kPath[] = "hubdev/clip";

size_t FilesIn(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

int RunClip(int argc, char** argv) {
  CLI::App app{"Record a camera and render an event clip on a motion trigger"};
  std::string url, dir = "hubdev-clip";
  double trigger_after = 20, run = 0;
  bool motion = false, no_trigger = false;
  // The stored event recording defaults.
  int pre = 5, post = 5, debounce = 5, segment = 5, max_segments = 5;
  std::string log_level = "info";
  app.add_option("url", url, "RTSP address of the camera (credentials allowed)")->required();
  app.add_option("--dir", dir, "folder of the segments and clips")->capture_default_str();
  app.add_option("--trigger-after", trigger_after, "seconds until a timed trigger")->capture_default_str();
  app.add_flag("--motion", motion, "trigger on motion detected in the stream instead of a timer");
  app.add_flag("--no-trigger", no_trigger, "never trigger (watch the idle segment window)");
  app.add_option("--run", run, "keep going this many seconds (0: until the first clip is ready)")
      ->capture_default_str();
  app.add_option("--pre", pre, "pre-roll seconds")->capture_default_str();
  app.add_option("--post", post, "post-roll seconds")->capture_default_str();
  app.add_option("--debounce", debounce, "seconds of quiet that close a motion session")->capture_default_str();
  app.add_option("--segment", segment, "segment seconds")->capture_default_str();
  app.add_option("--max-segments", max_segments, "segments kept while idle")->capture_default_str();
  app.add_option("--log-level", log_level, "debug, info, warning or error")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging(log_level);
  auto redacted = brisol::RedactAddressPassword(url);

  auto parsed = brisol::Url::Parse(url);
  if (!parsed) {
    std::fprintf(stderr, "Error: %s\n", parsed.error().Message().c_str());
    return 1;
  }
  brisol::rtsp::Client client;
  if (auto st = client.Start(parsed->Scheme(), parsed->Host()); !st) {
    std::fprintf(stderr, "Error: %s\n", brisol::utils::RedactURLCredentials(st.error().Message()).c_str());
    return 1;
  }
  auto desc = client.Describe(*parsed);
  if (!desc) {
    std::fprintf(stderr, "Error: %s\n", brisol::utils::RedactURLCredentials(desc.error().Message()).c_str());
    return 1;
  }
  for (const auto& m : desc->medias) {
    if (auto st = client.Setup(*desc->base_url, m); !st) {
      std::fprintf(stderr, "Error: %s\n", st.error().Message().c_str());
      return 1;
    }
  }
  auto stream = std::make_shared<brisol::streaming::Stream>();
  stream->Desc = *desc;
  if (auto st = stream->Initialize(); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().Message().c_str());
    return 1;
  }
  brisol::streaming::BindRTSPSource(client, stream->Desc.medias, stream);

  std::string segments_dir = (fs::absolute(dir) / "segments" / kPath).string();
  std::string events_dir = (fs::absolute(dir) / "events").string();
  fs::create_directories(segments_dir);
  brisol::segments::Recorder recorder;
  recorder.PathFormat = segments_dir + "/%Y-%m-%d_%H-%M-%S-%f";
  recorder.SegmentDuration = std::chrono::seconds(segment);
  recorder.PathName = kPath;
  recorder.Stream = stream;
  recorder.Initialize();

  auto pool = brisol::eventmanager::NewTranscodingPool(2, 100);
  auto clips = std::make_shared<brisol::Chan<brisol::events::CompletedClip>>(10);
  brisol::events::Config cfg{.PreBufferDuration = std::chrono::seconds(pre),
                             .PostBufferDuration = std::chrono::seconds(post),
                             .DebounceTimeout = std::chrono::seconds(debounce),
                             .MinClipDuration = 3s,
                             .MaxClipDuration = 300s,
                             .OutputPath = events_dir,
                             .SegmentDuration = std::chrono::seconds(segment),
                             .MaxSegments = max_segments};
  auto events = brisol::events::NewRecorder(kPath, &recorder, cfg, nullptr, pool.get(),
                                            [clips](const brisol::events::CompletedClip& c) { clips->TrySend(c); });
  if (auto st = events->Start(); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().Message().c_str());
    return 1;
  }
  if (auto st = client.Play(); !st) {
    std::fprintf(stderr, "Error: %s\n", brisol::utils::RedactURLCredentials(st.error().Message()).c_str());
    return 1;
  }
  std::printf("recording %s into %s\n", redacted.c_str(), segments_dir.c_str());
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  auto [stopping, stop] = brisol::WithCancel(Ctx::Background());

  // The trigger: a timer, or motion detection on the same stream.
  std::unique_ptr<brisol::framecapture::FrameCaptureService> capture;
  std::unique_ptr<brisol::frameprocessing::FrameProcessingService> processing;
  std::thread trigger;
  if (motion && !no_trigger) {
    namespace fp = brisol::frameprocessing;
    capture = brisol::framecapture::NewFrameCaptureServiceWithConfig({});
    processing = fp::NewFrameProcessingServiceWithConfig(fp::FrameProcessorServiceConfig{});
    fp::ProcessorConfig pc;
    pc.FrameRate = 2;
    if (!capture->AddStream(kPath, brisol::framecapture::PulledSource(url)) ||
        !processing->AddStreamProcessor(kPath, fp::kMotionDetection, pc)) {
      std::fprintf(stderr, "Error: cannot set up motion detection\n");
      return 1;
    }
    auto results = processing->Subscribe(kPath);
    if (!results || !capture->Start(Ctx::Background()) || !processing->Start(Ctx::Background(), capture.get())) {
      std::fprintf(stderr, "Error: cannot start motion detection\n");
      return 1;
    }
    trigger = std::thread([&, queue = *results, stop_ctx = stopping] {
      while (auto r = queue->Recv(stop_ctx)) {
        if (!(*r)->IsDetected) continue;
        std::printf("motion at %.1fs (%s)\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                    brisol::FormatRFC3339MillisLocal(brisol::SysTime((*r)->Timestamp)).c_str());
        std::fflush(stdout);
        events->TriggerEvent({.Timestamp = brisol::SysTime((*r)->Timestamp), .Confidence = (*r)->Confidence});
      }
    });
  } else if (!no_trigger) {
    trigger = std::thread([&, stop_ctx = stopping] {
      if (stop_ctx.WaitFor(
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(trigger_after))))
        return;
      std::printf("trigger at %s\n", brisol::FormatRFC3339MillisLocal(std::chrono::system_clock::now()).c_str());
      std::fflush(stdout);
      events->TriggerEvent({});
    });
  }

  size_t max_files = 0;
  int ready = 0;
  auto print_clip = [&](const brisol::events::CompletedClip& clip) {
    ++ready;
    std::printf("clip ready: %s (%s .. %s)\n", clip.FilePath.c_str(),
                brisol::FormatRFC3339MillisLocal(clip.EventStart).c_str(),
                brisol::FormatRFC3339MillisLocal(clip.EventEnd).c_str());
    std::fflush(stdout);
  };
  for (;;) {
    max_files = std::max(max_files, FilesIn(segments_dir));
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (auto clip = clips->RecvFor(500ms)) {
      print_clip(*clip);
      if (run <= 0) break;
    }
    if (run > 0 && elapsed >= run) break;
    if (WaitForSignal(0.01)) break;
  }
  stop();
  if (trigger.joinable()) trigger.join();
  if (processing) (void)processing->Stop();
  if (capture) (void)capture->Stop();
  // Closing the recording first completes the open segment, so a session
  // still open reaches up to the stop.
  client.Close();
  recorder.Close();
  stream->Close();
  std::printf("stopped at %s\n", brisol::FormatRFC3339MillisLocal(std::chrono::system_clock::now()).c_str());
  std::fflush(stdout);
  (void)events->Stop();
  // The stop hands a session still open to the render pool; its clip is part
  // of this run (a second Ctrl-C gives it up).
  bool give_up = false;
  while (!give_up && events->GetState() == brisol::events::State::kRenderingClip) {
    if (auto clip = clips->RecvFor(500ms)) print_clip(*clip);
    give_up = WaitForSignal(0.01);
  }
  while (auto clip = clips->TryRecv()) print_clip(*clip);
  pool->Stop();
  std::printf("clips: %d; segment files at most: %zu (idle window %d)\n", ready, max_files,
              brisol::events::IdleWindow(cfg));
  return ready > 0 || no_trigger ? 0 : 1;
}

Command clip_cmd("clip", "record a camera and render an event clip on a motion trigger", RunClip);

}  // namespace
}  // namespace hubdev
