// Cost of rendering event clips. Segments of a 1080p, 25 fps H.264 and AAC
// stream (10 s each) are made once with ffmpeg; then clips are rendered from
// them as the clip recorder asks for them, through the concat demuxer.
//
// One clip at a time (the default): a 30 s clip that starts 3 s into the
// first segment, its wall time and ffmpeg's CPU seconds.
//
// Lasting motion (--pool): N clips of S seconds are handed at once to the
// hub's render pool (two workers, as the recording manager runs it), as N
// cameras in lasting motion each hand over one clip of the longest length.
// The pool keeps up with as many such cameras as clip seconds it renders per
// second of wall time; run it pinned to the cores a hub would have
// (taskset -c 0 for one, -c 0,1 for two: ffmpeg inherits the pinning).
//
// The encoder settings are fixed, so the figures are to be watched, not met.
//
// --scene picks the picture: "busy" (the default, moving everywhere) or
// "camera" (a still scene with one moving object and sensor noise).
//
//   build/release/bench/events/bench_events [--runs 1]
//   taskset -c 0,1 build/release/bench/events/bench_events --pool --scene camera --clips 4 --seconds 30
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "base/child_process.h"
#include "eventmanager/transcoding_pool.h"
#include "logger/logger.h"
#include "recording/events/renderer.h"

namespace brisol {
namespace {

using namespace std::chrono_literals;

// The cores this process may run on (taskset narrows them).
int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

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

// Renders `clips` clips of `plan` at once through a render pool of two
// workers and prints how many clip seconds it rendered per second.
int RunPool(const events::ClipPlan& plan, const std::string& dir, int clips, const std::string& scene) {
  auto pool = eventmanager::NewTranscodingPool(2, static_cast<size_t>(clips));
  auto renderer = std::make_shared<events::FFmpegRenderer>();
  std::mutex mu;
  std::condition_variable done_cv;
  int done = 0, failed = 0;
  const double cpu0 = ChildrenCPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < clips; ++i) {
    events::ClipJournal journal{
        .StreamID = fmt::format("cam{}/main", i), .ClipPath = fmt::format("{}/pool_clip{}.mp4", dir, i), .Plan = plan};
    (void)events::WriteClipJournal(journal);
    pool->Submit(events::RenderJob{
        .Journal = journal, .ClipRenderer = renderer, .Done = [&](std::optional<events::CompletedClip> clip) {
          std::lock_guard lock(mu);
          ++done;
          failed += clip ? 0 : 1;
          done_cv.notify_all();
        }});
  }
  {
    std::unique_lock lock(mu);
    done_cv.wait(lock, [&] { return done == clips; });
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = ChildrenCPUSeconds() - cpu0;
  pool->Stop();
  if (failed > 0) {
    fmt::print(stderr, "{} of {} renders failed\n", failed, clips);
    return 1;
  }
  const double clip_seconds = static_cast<double>(clips) * std::chrono::duration<double>(plan.Duration).count();
  fmt::print(
      "pool: {} clips of {:.0f} s on {} cores ({} scene): wall {:.1f} s, ffmpeg CPU {:.1f} s ({:.2f} CPU s per clip "
      "second), "
      "{:.2f} clip seconds per second\n",
      clips, std::chrono::duration<double>(plan.Duration).count(), AllowedCores(), scene, wall, cpu, cpu / clip_seconds,
      clip_seconds / wall);
  return 0;
}

// The picture: "busy" moves everywhere (the worst case for the encoder);
// "camera" is what a fixed camera sees: a still scene, one moving object and
// the sensor's noise.
std::string SceneFilter(const std::string& scene) {
  if (scene == "camera") {
    return "smptehdbars=size=1920x1080:rate=25,drawbox=x='mod(t*300,1700)':y=400:w=220:h=220:color=white:t=fill,"
           "noise=alls=6:allf=t";
  }
  return "testsrc2=size=1920x1080:rate=25";
}

int Run(int argc, char** argv) {
  int runs = 1, clips = 4, seconds = 30;
  bool pool = false;
  std::string scene = "busy";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--pool") {
      pool = true;
    } else if (arg == "--runs" && has_value) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--clips" && has_value) {
      clips = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--seconds" && has_value) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--scene" && has_value &&
               (std::string(argv[i + 1]) == "busy" || std::string(argv[i + 1]) == "camera")) {
      scene = argv[++i];
    } else {
      fmt::print(stderr, "usage: bench_events [--scene busy|camera] [--runs N | --pool [--clips N] [--seconds S]]\n");
      return 2;
    }
  }
  (void)logger::Initialize({.console = false, .file = false, .level = logger::Level::kWarning});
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
  const int clip_seconds = pool ? seconds : 30;
  const int segment_count = (3 + clip_seconds + 9) / 10;
  for (int i = 0; i < segment_count; ++i) {
    segments::SegmentInfo s;
    s.Path = fmt::format("{}/seg{}.mp4", dir, i);
    s.StartTime = std::chrono::time_point_cast<SysTime::duration>(origin + std::chrono::seconds(10 * i));
    s.Duration = 10s;
    s.EndTime = s.StartTime + s.Duration;
    auto made = RunOutput(
        Ctx::Background(), *ffmpeg,
        {"-nostdin", "-v",      "error",     "-y",
         "-f",       "lavfi",   "-i",        fmt::format("{},trim=start={}:duration=10", SceneFilter(scene), 10 * i),
         "-f",       "lavfi",   "-i",        "sine=frequency=440:sample_rate=48000:duration=10",
         "-c:v",     "libx264", "-preset",   "ultrafast",
         "-g",       "25",      "-b:v",      "4M",
         "-c:a",     "aac",     "-movflags", "+frag_keyframe+empty_moov+default_base_moof",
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
  plan.Duration = std::chrono::seconds(clip_seconds);
  plan.ClipStart = segments.front().StartTime + plan.SourceOffset;
  plan.ClipEnd = plan.ClipStart + std::chrono::duration_cast<SysTime::duration>(plan.Duration);
  if (pool) {
    const int rc = RunPool(plan, dir, clips, scene);
    std::filesystem::remove_all(dir);
    return rc;
  }

  events::FFmpegRenderer renderer;
  fmt::print("clip of {} s from {} segments of 1920x1080 at 25 fps ({} scene)\n", 30, segments.size(), scene);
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
