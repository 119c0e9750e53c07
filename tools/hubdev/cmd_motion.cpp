// Motion sub-commands: grab grey frames from a camera stream, and run motion
// detection on one, printing what comes out.
//
//   hubdev capture rtsp://user:pass@cam/stream --fps 2 --width 320 --seconds 10
//   hubdev motion rtsp://user:pass@cam/stream --seconds 30
#include <dirent.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/url.h"
#include "framecapture/frame_capture_service.h"
#include "frameprocessing/frame_processing_service.h"
#include "hubdev.h"
#include "utils/stream_url.h"

namespace hubdev {
namespace {

using brisol::Ctx;
using brisol::framecapture::FrameCaptureService;
using brisol::framecapture::FrameCaptureServiceConfig;
using brisol::framecapture::Source;
namespace fp = brisol::frameprocessing;

constexpr char kPath[] = "hubdev/stream";

// Child processes of this process still alive (or not yet reaped).
int CountChildren() {
  int n = 0;
  const std::string tasks = "/proc/" + std::to_string(::getpid()) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((tasks + "/" + e->d_name + "/children").c_str(), "r");
    if (f == nullptr) continue;
    int pid = 0;
    while (std::fscanf(f, "%d", &pid) == 1) ++n;
    std::fclose(f);
  }
  ::closedir(dir);
  return n;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct CaptureOptions {
  std::string url;
  int fps = 2;
  int width = 320;
  double seconds = 0;
  std::string log_level = "info";

  void Add(CLI::App& app) {
    app.add_option("url", url, "RTSP address of the stream (credentials allowed)")->required();
    app.add_option("--fps", fps, "frames per second")->capture_default_str();
    app.add_option("--width", width, "width of the grey frames in pixels")->capture_default_str();
    app.add_option("--seconds", seconds, "stop after this long (0: until Ctrl-C)")->capture_default_str();
    app.add_option("--log-level", log_level, "debug, info, warning or error")->capture_default_str();
  }
};

// Builds the capture service with one stream; prints and returns null on
// failure.
std::unique_ptr<FrameCaptureService> StartCapture(const CaptureOptions& opts) {
  auto service = brisol::framecapture::NewFrameCaptureServiceWithConfig(
      FrameCaptureServiceConfig{.DefaultFrameRate = opts.fps, .DefaultTargetWidth = opts.width});
  if (auto st = service->AddStream(kPath, brisol::framecapture::PulledSource(opts.url)); !st) {
    std::fprintf(stderr, "Error: %s\n", brisol::utils::RedactURLCredentials(st.error().Message()).c_str());
    return nullptr;
  }
  return service;
}

int RunCapture(int argc, char** argv) {
  CLI::App app{"Capture grey frames from a stream and count them"};
  CaptureOptions opts;
  opts.Add(app);
  std::string save_dir;
  app.add_option("--save", save_dir, "write every frame as a JPEG into this folder");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging(opts.log_level);

  auto service = StartCapture(opts);
  if (!service) return 1;
  auto frames = service->Subscribe(kPath);
  if (!frames || !service->Start(Ctx::Background())) return 1;
  // The size comes with the frames: the stream gives it once it is open.
  std::printf("capturing %s at %d fps\n", brisol::RedactAddressPassword(opts.url).c_str(),
              service->GetStreamFrameRate(kPath));
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  int count = 0;
  int bad = 0;
  int w = 0;
  int h = 0;
  std::thread reader([&, queue = *frames] {
    while (auto f = queue->Recv()) {
      const auto& frame = **f;
      ++count;
      w = frame.Width;
      h = frame.Height;
      if (static_cast<int>(frame.Pixels.size()) != frame.Width * frame.Height) ++bad;
      std::printf("frame %d %dx%d %zu bytes at %.2fs\n", count, frame.Width, frame.Height, frame.Pixels.size(),
                  SecondsSince(start));
      std::fflush(stdout);
      if (!save_dir.empty()) {
        if (auto st = frame.SaveToFile(save_dir, "frame_" + std::to_string(count) + ".jpg"); !st) {
          std::fprintf(stderr, "save: %s\n", st.error().Message().c_str());
        }
      }
    }
  });
  WaitForSignal(opts.seconds);
  (void)service->Stop();
  reader.join();
  const int children = CountChildren();
  std::printf("captured %d frames of %dx%d in %.1fs (%d of a wrong size); child processes after stop: %d\n", count, w,
              h, SecondsSince(start), bad, children);
  return count > 0 && bad == 0 && children == 0 ? 0 : 1;
}

int RunMotion(int argc, char** argv) {
  CLI::App app{"Run motion detection on a stream and print every result"};
  CaptureOptions opts;
  opts.Add(app);
  int skip = 0;
  int64_t history = 500;
  double var_threshold = 16.0;
  bool quiet = false;
  app.add_option("--skip", skip, "frames skipped after each analysed one")->capture_default_str();
  app.add_option("--history", history, "background history (at 3 analysed frames per second)")->capture_default_str();
  app.add_option("--var-threshold", var_threshold, "background variance threshold")->capture_default_str();
  app.add_flag("--changes-only", quiet, "print only results whose detected state changed");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging(opts.log_level);

  auto capture = StartCapture(opts);
  if (!capture) return 1;
  auto processing = fp::NewFrameProcessingServiceWithConfig(fp::FrameProcessorServiceConfig{});
  fp::ProcessorConfig cfg;
  cfg.Parameters["history"] = history;
  cfg.Parameters["var_threshold"] = var_threshold;
  cfg.MaxProcessingTimeMs = 200;
  cfg.FrameSkipCount = skip;
  cfg.FrameRate = capture->GetStreamFrameRate(kPath);
  if (auto st = processing->AddStreamProcessor(kPath, fp::kMotionDetection, cfg); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().Message().c_str());
    return 1;
  }
  auto results = processing->Subscribe(kPath);
  if (!results || !capture->Start(Ctx::Background()) || !processing->Start(Ctx::Background(), capture.get())) {
    return 1;
  }
  std::printf("watching %s for motion\n", brisol::RedactAddressPassword(opts.url).c_str());
  std::fflush(stdout);

  const auto start = std::chrono::steady_clock::now();
  int analysed = 0;
  int detected = 0;
  double first_detection = -1;
  std::thread reader([&, queue = *results] {
    bool was = false;
    while (auto r = queue->Recv()) {
      const fp::ProcessingResult& res = **r;
      ++analysed;
      const double t = SecondsSince(start);
      if (res.IsDetected) {
        ++detected;
        if (first_detection < 0) first_detection = t;
      }
      if (quiet && res.IsDetected == was) continue;
      was = res.IsDetected;
      std::string boxes;
      for (const auto& b : res.BoundingBoxes) {
        boxes += " [" + std::to_string(b.X) + "," + std::to_string(b.Y) + " " + std::to_string(b.Width) + "x" +
                 std::to_string(b.Height) + "]";
      }
      std::printf("%7.2fs detected=%s confidence=%.4f foreground=%.4f objects=%lld %lldms%s\n", t,
                  res.IsDetected ? "true" : "false", res.Confidence,
                  std::get<double>(res.DetectionData.at("foreground")),
                  static_cast<long long>(std::get<int64_t>(res.DetectionData.at("objects"))),
                  static_cast<long long>(res.ProcessingTimeMs), boxes.c_str());
      std::fflush(stdout);
    }
  });
  WaitForSignal(opts.seconds);
  (void)processing->Stop();
  (void)capture->Stop();
  reader.join();
  std::printf("analysed %d frames, %d with motion reported", analysed, detected);
  if (first_detection >= 0) std::printf(", first at %.2fs", first_detection);
  std::printf("; child processes after stop: %d\n", CountChildren());
  return analysed > 0 ? 0 : 1;
}

Command capture_cmd("capture", "capture grey frames from an RTSP stream and count them", RunCapture);
Command motion_cmd("motion", "run motion detection on an RTSP stream and print the results", RunMotion);

}  // namespace
}  // namespace hubdev
