// The cost of motion analysis per 320x180 frame beside a bare OpenCV MOG2
// apply on the same frames (both on one thread, in thread CPU time), and the
// CPU one capture child takes.
//
//   bench_motion                         analyzer vs bare apply, and the ratio
//   BRISOL_BENCH_RTSP_URL=rtsp://... bench_motion
//                                        also the CPU of one capture child at
//                                        2 fps (point it at a 1080p H.264
//                                        stream)
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

#include "framecapture/frame_capturer.h"
#include "frameprocessing/motion_analyzer.h"
#include "logger/logger.h"

namespace {

using namespace brisol;

constexpr int kW = 320;
constexpr int kH = 180;
constexpr int kFrames = 240;
constexpr size_t kWarmUp = 40;

// A textured, noisy scene with a square crossing it: the usual case of a
// camera with something moving in view.
const std::vector<std::vector<uint8_t>>& Frames() {
  static const auto frames = [] {
    std::vector<std::vector<uint8_t>> out;
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> noise(-2, 2);
    for (int i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> px(kW * kH);
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          double v = 110 + 40 * std::sin(x / 11.0) * std::cos(y / 9.0) + ((x * 7 + y * 13) % 17) + noise(rng);
          px[y * kW + x] = static_cast<uint8_t>(v);
        }
      }
      const int sx = (i * 5) % (kW - 30);
      for (int y = 70; y < 100; ++y) {
        for (int x = sx; x < sx + 30; ++x) px[y * kW + x] = 240;
      }
      out.push_back(std::move(px));
    }
    return out;
  }();
  return frames;
}

void BM_BareMOG2Apply(benchmark::State& state) {
  auto mog2 = cv::createBackgroundSubtractorMOG2(500, 16.0, false);
  cv::Mat fg;
  size_t i = 0;
  // The first calls set OpenCV up and teach the model the scene.
  for (; i < kWarmUp; ++i) {
    cv::Mat in(kH, kW, CV_8UC1, const_cast<uint8_t*>(Frames()[i].data()));
    mog2->apply(in, fg, -1);
  }
  for (auto _ : state) {
    auto& px = Frames()[i++ % kFrames];
    cv::Mat in(kH, kW, CV_8UC1, const_cast<uint8_t*>(px.data()));
    mog2->apply(in, fg, -1);
    benchmark::DoNotOptimize(fg.data);
  }
}
BENCHMARK(BM_BareMOG2Apply)->Unit(benchmark::kMicrosecond);

void BM_MotionAnalyzer(benchmark::State& state) {
  auto analyzer = frameprocessing::MotionAnalyzer::New(frameprocessing::DefaultAnalyzerConfig());
  if (!analyzer) {
    state.SkipWithError(analyzer.error().Message().c_str());
    return;
  }
  size_t i = 0;
  for (; i < kWarmUp; ++i) (void)(*analyzer)->Analyze(frameprocessing::GreyImage{Frames()[i].data(), kW, kH, 0});
  int64_t boxes = 0;
  for (auto _ : state) {
    auto& px = Frames()[i++ % kFrames];
    auto r = (*analyzer)->Analyze(frameprocessing::GreyImage{px.data(), kW, kH, 0});
    if (r) boxes += static_cast<int64_t>(r->Boxes.size());
  }
  state.counters["boxes_per_frame"] = static_cast<double>(boxes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MotionAnalyzer)->Unit(benchmark::kMicrosecond);

// CPU time of the calling thread (everything runs on it: OpenCV's pool is
// off), so that time the thread spent waiting for a core on a busy machine
// does not count.
struct ThreadCPUClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadCPUClock>;
  static time_point now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

// Both on the same frame, alternating, so that a change in machine load
// between two separate runs cannot skew their ratio.
void BM_AnalyzerOverBareApply(benchmark::State& state) {
  using Clock = ThreadCPUClock;
  auto mog2 = cv::createBackgroundSubtractorMOG2(500, 16.0, false);
  auto analyzer = frameprocessing::MotionAnalyzer::New(frameprocessing::DefaultAnalyzerConfig());
  if (!analyzer) {
    state.SkipWithError(analyzer.error().Message().c_str());
    return;
  }
  cv::Mat fg;
  size_t i = 0;
  for (; i < kWarmUp; ++i) {
    cv::Mat in(kH, kW, CV_8UC1, const_cast<uint8_t*>(Frames()[i].data()));
    mog2->apply(in, fg, -1);
    (void)(*analyzer)->Analyze(frameprocessing::GreyImage{Frames()[i].data(), kW, kH, 0});
  }
  Clock::duration bare{}, full{};
  for (auto _ : state) {
    auto& px = Frames()[i++ % kFrames];
    cv::Mat in(kH, kW, CV_8UC1, const_cast<uint8_t*>(px.data()));
    auto t0 = Clock::now();
    mog2->apply(in, fg, -1);
    auto t1 = Clock::now();
    auto r = (*analyzer)->Analyze(frameprocessing::GreyImage{px.data(), kW, kH, 0});
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(r);
    bare += t1 - t0;
    full += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(bare).count() / n;
  state.counters["analyzer_us"] = std::chrono::duration<double, std::micro>(full).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(full).count() / std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_AnalyzerOverBareApply)->Unit(benchmark::kMicrosecond);

// Keeps the alternating benchmark's figures (its median when repeated) for
// the summary line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) != 0 ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      if (r.error_occurred || name.rfind("BM_AnalyzerOverBareApply", 0) != 0) continue;
      if (name == "BM_AnalyzerOverBareApply" || name.ends_with("_median")) {
        bare_us = r.counters.at("bare_us");
        analyzer_us = r.counters.at("analyzer_us");
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double bare_us = 0;
  double analyzer_us = 0;
};

// User plus system CPU seconds of a process so far.
double CpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void MeasureCaptureChild(const std::string& url) {
  auto cap =
      framecapture::NewFrameCapturerFromSource(Ctx::Background(), "bench", framecapture::PulledSource(url), 2, 320, 10);
  if (!cap) {
    std::printf("capture child: %s\n", cap.error().Message().c_str());
    return;
  }
  if (auto st = (*cap)->Start(); !st) {
    std::printf("capture child: %s\n", st.error().Message().c_str());
    return;
  }
  auto frames = (*cap)->GetFrameChan();
  // Let the pull settle on its first key frame before measuring.
  (void)frames->RecvFor(std::chrono::seconds(15));
  const int pid = (*cap)->ChildPid();
  const double cpu0 = CpuSeconds(pid);
  const auto t0 = std::chrono::steady_clock::now();
  int got = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
    if (frames->RecvFor(std::chrono::milliseconds(500))) ++got;
  }
  const double cpu1 = CpuSeconds(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto [w, h] = (*cap)->GetDimensions();
  (*cap)->Stop();
  std::printf("capture child at 2 fps to %dx%d: %.1f%% of one core over %.0fs (%d frames)\n", w, h,
              100.0 * (cpu1 - cpu0) / wall, wall, got);
}

}  // namespace

int main(int argc, char** argv) {
  (void)logger::Initialize({.console = false, .file = false, .level = logger::Level::kError});
  // The bare subtractor on one thread, as the analyzer runs it.
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (reporter.bare_us > 0) {
    std::printf("per %dx%d frame: analyzer %.0f us, bare MOG2 apply %.0f us, ratio %.2f\n", kW, kH,
                reporter.analyzer_us, reporter.bare_us, reporter.analyzer_us / reporter.bare_us);
  }
  if (const char* url = std::getenv("BRISOL_BENCH_RTSP_URL"); url != nullptr && *url != 0) {
    MeasureCaptureChild(url);
  } else {
    std::printf("capture child: set BRISOL_BENCH_RTSP_URL to a 1080p H.264 RTSP stream to measure it\n");
  }
  benchmark::Shutdown();
  return 0;
}
