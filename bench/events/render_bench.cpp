// Cost of rendering an event clip: four 10 s segments of a 1080p, 25 fps
// H.264 and AAC stream are made once with ffmpeg, then a 30 s clip that
// starts 3 s into the first one is rendered through the concat demuxer,
// as the clip recorder asks for it. The encoder settings are fixed, so the
// figures are to be watched, not met.
//
//   build/release/bench/events/bench_events [--runs 1]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/child_process.h"
#include "recording/events/renderer.h"

namespace brisol {
namespace {

using namespace std::chrono_literals;

double ChildrenCPUSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

Result<std::string> Probe(const std::string& ffprobe, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  return RunOutput(Ctx::Background(), ffprobe, all);
}

int Run(int argc, char** argv) {
  int runs = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  auto ffmpeg = LookPath("ffmpeg");
  auto ffprobe = LookPath("ffprobe");
  if (!ffmpeg || !ffprobe) {
    fmt::print(stderr, "ffmpeg and ffprobe are needed\n");
    return 1;
  }
  const std::string dir =
      (std::filesystem::temp_directory_path() / fmt::format("bench_events_{}", ::getpid())).string();
  std::filesystem::create_directories(dir);

  // The segments, as the segment recorder writes them: fragmented MP4.
  std::vector<segments::SegmentInfo> segments;
  const auto origin = std::chrono::system_clock::now() - 1h;
  for (int i = 0; i < 4; ++i) {
    segments::SegmentInfo s;
    s.Path = fmt::format("{}/seg{}.mp4", dir, i);
    s.StartTime = std::chrono::time_point_cast<SysTime::duration>(origin + std::chrono::seconds(10 * i));
    s.Duration = 10s;
    s.EndTime = s.StartTime + s.Duration;
    auto made =
        RunOutput(Ctx::Background(), *ffmpeg,
                  {"-nostdin",  "-v",
                   "error",     "-y",
                   "-f",        "lavfi",
                   "-i",        fmt::format("testsrc2=size=1920x1080:rate=25,trim=start={}:duration=10", 10 * i),
                   "-f",        "lavfi",
                   "-i",        "sine=frequency=440:sample_rate=48000:duration=10",
                   "-c:v",      "libx264",
                   "-preset",   "ultrafast",
                   "-g",        "25",
                   "-b:v",      "4M",
                   "-c:a",      "aac",
                   "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
                   s.Path});
    if (!made) {
      fmt::print(stderr, "making {}: {}\n", s.Path, made.error().Message());
      return 1;
    }
    segments.push_back(s);
  }

  events::ClipPlan plan;
  plan.Segments = segments;
  plan.SourceOffset = 3s;
  plan.Duration = 30s;
  plan.ClipStart = segments.front().StartTime + plan.SourceOffset;
  plan.ClipEnd = plan.ClipStart + plan.Duration;

  events::FFmpegRenderer renderer;
  fmt::print("clip of {} s from {} segments of 1920x1080 at 25 fps\n", 30, segments.size());
  for (int r = 0; r < runs; ++r) {
    const std::string out = fmt::format("{}/clip{}.mp4", dir, r);
    const double cpu0 = ChildrenCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto st = renderer.Render(Ctx::Background(), plan, out);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = ChildrenCPUSeconds() - cpu0;
    if (!st) {
      fmt::print(stderr, "render: {}\n", st.error().Message());
      return 1;
    }
    auto duration = Probe(*ffprobe, {"-show_entries", "format=duration", "-of", "csv=p=0", out});
    auto video = Probe(
        *ffprobe, {"-select_streams", "v", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", out});
    fmt::print("render {}: wall {:.1f} s, ffmpeg CPU {:.1f} s, clip {} s ({}), {:.2f}x real time\n", r + 1, wall, cpu,
               duration ? std::string(duration->substr(0, duration->find_first_of("\r\n"))) : "?",
               video ? std::string(video->substr(0, video->find_first_of("\r\n"))) : "?", 30.0 / wall);
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace brisol

int main(int argc, char** argv) { return brisol::Run(argc, argv); }
