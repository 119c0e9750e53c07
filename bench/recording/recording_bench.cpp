// CPU cost of recording a camera, whole process against whole process: a
// test camera serves a 1080p H.264 stream at a constant bit rate with
// filler data and a key frame every second (as many cameras send), with AAC
// audio or without audio; `hubdev record` (our pull, media bus and segment
// recorder) and `ffmpeg -c copy -f segment` (fragmented MP4 cut as ours is,
// a fragment at each key frame, 5 s segments) pull and record it at the same
// time. Each run measures both process trees' CPU (children they reaped
// included) over the same window, and the seconds of video each wrote in
// it, so that a run where ours kept less says so; runs alternate which one starts
// first and, with both kinds of camera (the default), the camera, and the
// program prints every run and, per camera, the median and the range of
// the runs (at least three).
//
//   build/release/bench/recording/bench_recording [--seconds 30] [--runs 3] [--fps 25] [--bitrate 4000]
//       [--audio aac|none|both] [--slices N]
//
// The camera codes each picture in one slice, as many cameras do, unless
// --slices sets another number (0: one per encoder thread, a machine's
// worth); both programs cost more per slice, ffmpeg more than we do.
//
// The camera's own encoding runs in its own process and counts for
// neither. Each window starts 5 s after both started.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/child_process.h"

namespace brisol {
namespace {

// User and system CPU seconds of a process (all its threads) and of the
// children it has reaped.
double ProcessCPUSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return 0;
  // The fields after the command name, which is in parentheses.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stoull(field);  // utime, stime, cutime, cstime
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The live children of a process, from every thread's list.
std::vector<int> Children(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

// CPU seconds of a whole process tree: the process, its live descendants
// and every child any of them has reaped (a child that ends between two
// readings moves from its own count to its parent's).
double TreeCPUSeconds(int pid) {
  double seconds = 0;
  for (std::vector<int> todo{pid}; !todo.empty();) {
    const int p = todo.back();
    todo.pop_back();
    seconds += ProcessCPUSeconds(p);
    for (int child : Children(p)) todo.push_back(child);
  }
  return seconds;
}

size_t ThreadCount(int pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    (void)e;
    n++;
  }
  return n;
}

// The camera's "READY rtsp://..." line, read with a bound.
Result<std::string> ReadyURL(ChildProcess& cam) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Unexpected(Error("the camera did not become ready"));
    pollfd p{cam.StdoutFd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(cam.StdoutFd(), buf, sizeof buf);
    if (n <= 0) return Unexpected(Error("the camera exited"));
    line.append(buf, static_cast<size_t>(n));
  }
  line = line.substr(0, line.find('\n'));
  if (line.rfind("READY ", 0) != 0) return Unexpected(Errorf("unexpected camera output: {}", line));
  return line.substr(6);
}

// Every MP4 file under `dir` with its size now: both sides write a segment
// in place as it grows, a fragment at a time.
std::map<std::string, uintmax_t> SegmentSizes(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.path().extension() != ".mp4") continue;
    std::error_code size_ec;
    const uintmax_t size = std::filesystem::file_size(e.path(), size_ec);
    if (!size_ec) out[e.path().string()] = size;
  }
  return out;
}

// The video packets of `path` whose bytes lie within its first `size`
// bytes: the pictures the file held when it was that long (read by ffprobe
// after the run).
size_t VideoPackets(const std::string& ffprobe, const std::string& path, uintmax_t size) {
  auto out =
      RunOutput(Ctx::Background(), ffprobe,
                {"-v", "quiet", "-select_streams", "v:0", "-show_entries", "packet=pos,size", "-of", "csv=p=0", path});
  if (!out) return 0;
  size_t n = 0;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    unsigned long long pos = 0, bytes = 0;
    if (std::sscanf(line.c_str(), "%llu,%llu", &pos, &bytes) == 2 && pos + bytes <= size) n++;
  }
  return n;
}

// Seconds of video a side wrote between two snapshots of its files.
double SecondsWritten(const std::string& ffprobe, const std::map<std::string, uintmax_t>& before,
                      const std::map<std::string, uintmax_t>& after, int fps) {
  double pictures = 0;
  for (const auto& [path, size] : after) pictures += static_cast<double>(VideoPackets(ffprobe, path, size));
  for (const auto& [path, size] : before) {
    if (after.contains(path)) pictures -= static_cast<double>(VideoPackets(ffprobe, path, size));
  }
  return pictures / fps;
}

size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "0.41 (0.39 to 0.43)": the median and the range of the runs.
std::string MedianAndRange(const std::vector<double>& v, int decimals) {
  if (v.empty()) return "-";
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  return fmt::format("{:.{}f} ({:.{}f} to {:.{}f})", Median(v), decimals, *low, decimals, *high, decimals);
}

struct Run {
  double ours = 0;    // CPU seconds per minute
  double ffmpeg = 0;  // CPU seconds per minute
  // Seconds of video each wrote in the window: a side that wrote less did
  // less work for its figure.
  double ours_seconds = 0;
  double ffmpeg_seconds = 0;
  size_t our_threads = 0;
  size_t our_files = 0;
  size_t ffmpeg_files = 0;
};

// The peer's fragmented MP4 is cut as ours is: a fragment at each key frame
// (and at most every second), segments that begin with an empty moov.
constexpr const char* kPeerMuxerOptions = "movflags=+empty_moov+default_base_moof+frag_keyframe:frag_duration=1000000";

// Whether ours wrote less video in the window than ffmpeg, by more than a
// fragment (a second): a snapshot of the files sees the last one or not.
bool OursShort(const Run& run) { return run.ours_seconds < run.ffmpeg_seconds - 1; }

Result<Run> RecordSideBySide(const std::string& hubdev, const std::string& ffmpeg, const std::string& ffprobe,
                             const std::string& url, const std::string& dir, int seconds, int fps, bool ours_first) {
  const std::string ours_dir = dir + "/ours", ffmpeg_dir = dir + "/ffmpeg";
  std::filesystem::create_directories(ours_dir);
  std::filesystem::create_directories(ffmpeg_dir);
  const ChildOptions ours_options{
      .path = hubdev,
      .args = {"record", url, "--dir", ours_dir, "--part", "1s", "--segment", "5s", "--log-level", "warning"},
      .stdout_mode = Stdio::kNull};
  const ChildOptions ffmpeg_options{.path = ffmpeg,
                                    .args = {"-nostdin",
                                             "-v",
                                             "error",
                                             "-rtsp_transport",
                                             "tcp",
                                             "-i",
                                             url,
                                             "-map",
                                             "0",
                                             "-c",
                                             "copy",
                                             "-f",
                                             "segment",
                                             "-segment_time",
                                             "5",
                                             "-segment_format",
                                             "mp4",
                                             "-segment_format_options",
                                             kPeerMuxerOptions,
                                             "-reset_timestamps",
                                             "1",
                                             ffmpeg_dir + "/seg%05d.mp4"}};
  Result<std::unique_ptr<ChildProcess>> first =
      ChildProcess::Start(Ctx::Background(), ours_first ? ours_options : ffmpeg_options);
  Result<std::unique_ptr<ChildProcess>> second =
      ChildProcess::Start(Ctx::Background(), ours_first ? ffmpeg_options : ours_options);
  if (!first || !second) return Unexpected(Error(!first ? first.error() : second.error()));
  ChildProcess& ours = ours_first ? **first : **second;
  ChildProcess& theirs = ours_first ? **second : **first;
  // Both run alike once connected: the window starts after their start-up
  // (ffmpeg probes the stream first).
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto t0 = std::chrono::steady_clock::now();
  const double ours0 = TreeCPUSeconds(ours.Pid()), theirs0 = TreeCPUSeconds(theirs.Pid());
  const auto ours_sizes0 = SegmentSizes(ours_dir), theirs_sizes0 = SegmentSizes(ffmpeg_dir);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double ours1 = TreeCPUSeconds(ours.Pid()), theirs1 = TreeCPUSeconds(theirs.Pid());
  const auto ours_sizes1 = SegmentSizes(ours_dir), theirs_sizes1 = SegmentSizes(ffmpeg_dir);
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 60;
  Run run{.ours = (ours1 - ours0) / minutes,
          .ffmpeg = (theirs1 - theirs0) / minutes,
          .our_threads = ThreadCount(ours.Pid())};
  ours.Signal(SIGINT);
  theirs.Signal(SIGINT);
  const auto ours_status = ours.Wait();
  const auto theirs_status = theirs.Wait();
  run.our_files = CountFiles(ours_dir);
  run.ffmpeg_files = CountFiles(ffmpeg_dir);
  run.ours_seconds = SecondsWritten(ffprobe, ours_sizes0, ours_sizes1, fps);
  run.ffmpeg_seconds = SecondsWritten(ffprobe, theirs_sizes0, theirs_sizes1, fps);
  if (run.our_files == 0 || run.ffmpeg_files == 0) {
    return Unexpected(Errorf("a side recorded nothing: ours {} files ({}), ffmpeg {} files ({})", run.our_files,
                             ours_status.Text(), run.ffmpeg_files, theirs_status.Text()));
  }
  return run;
}

struct Camera {
  std::string audio;  // "aac" or "none"
  std::unique_ptr<ChildProcess> process;
  std::string url;
  std::vector<double> ours, theirs, ratios;
  std::vector<double> ours_seconds, theirs_seconds;
  int short_runs = 0;
};

int Main(int argc, char** argv) {
  int seconds = 30, runs = 3, fps = 25, bitrate = 4000, slices = 1;
  std::string hubdev = BRISOL_BINARY_DIR "/tools/hubdev/hubdev";
  std::string audio = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--hubdev") {
      hubdev = argv[i + 1];
      continue;
    }
    if (a == "--audio") {
      audio = argv[i + 1];
      continue;
    }
    int v = std::atoi(argv[i + 1]);
    if (a == "--seconds")
      seconds = v;
    else if (a == "--runs")
      runs = v;
    else if (a == "--fps")
      fps = v;
    else if (a == "--bitrate")
      bitrate = v;
    else if (a == "--slices")
      slices = v;
  }
  if (audio != "aac" && audio != "none" && audio != "both") {
    fmt::print(stderr, "--audio takes aac, none or both\n");
    return 2;
  }
  // One run, or two, gives no range worth reading on a shared machine.
  if (runs < 3) {
    fmt::print(stderr, "--runs takes 3 or more\n");
    return 2;
  }
  if (slices < 0) {
    fmt::print(stderr, "--slices takes 0 (one per encoder thread) or more\n");
    return 2;
  }
  auto ffmpeg = LookPath("ffmpeg");
  auto ffprobe = LookPath("ffprobe");
  auto python = LookPath("/usr/bin/python3");
  if (!ffmpeg || !ffprobe || !python || ::access(hubdev.c_str(), X_OK) != 0) {
    fmt::print(stderr, "ffmpeg, ffprobe, /usr/bin/python3 and {} are needed\n", hubdev);
    return 2;
  }
  const std::string tmp = std::filesystem::temp_directory_path() / ("bench_recording_" + std::to_string(::getpid()));
  std::vector<Camera> cameras;
  for (const char* kind : {"aac", "none"}) {
    if (audio != "both" && audio != kind) continue;
    std::vector<std::string> args{std::string(BRISOL_SOURCE_DIR) + "/tools/testcam/testcam.py",
                                  "--width",
                                  "1920",
                                  "--height",
                                  "1080",
                                  "--fps",
                                  std::to_string(fps),
                                  "--gop",
                                  std::to_string(fps),
                                  "--bitrate",
                                  std::to_string(bitrate),
                                  "--cbr"};
    if (std::string(kind) == "aac") args.insert(args.end(), {"--audio", "aac"});
    if (slices > 0) args.insert(args.end(), {"--slices", std::to_string(slices)});
    auto cam = ChildProcess::Start(Ctx::Background(),
                                   ChildOptions{.path = *python, .args = args, .stdout_mode = Stdio::kPipe});
    if (!cam) {
      fmt::print(stderr, "camera: {}\n", cam.error().Message());
      return 1;
    }
    auto url = ReadyURL(**cam);
    if (!url) {
      fmt::print(stderr, "camera: {}\n", url.error().Message());
      return 1;
    }
    fmt::print("camera {} (1920x1080, {} fps, {} kbit/s constant with filler, key frame every second, {}, {})\n", *url,
               fps, bitrate, std::string(kind) == "aac" ? "AAC audio" : "no audio",
               slices > 0 ? fmt::format("{} slice{} a picture", slices, slices == 1 ? "" : "s")
                          : std::string("a slice per encoder thread"));
    cameras.push_back(Camera{.audio = kind, .process = std::move(*cam), .url = *url});
  }
  fmt::print("{} runs of {} s per camera, ours and ffmpeg recording at the same time (CPU seconds per minute)\n", runs,
             seconds);
  fmt::print("{:>4} {:>6} {:>8} {:>8} {:>7} {:>8} {:>7} {:>15}\n", "run", "audio", "ours", "ffmpeg", "ratio", "threads",
             "files", "video s written");
  int rc = 0;
  for (int r = 0; r < runs; r++) {
    // The cameras take turns, each round in the other order.
    for (size_t k = 0; k < cameras.size(); k++) {
      Camera& cam = cameras[r % 2 == 0 ? k : cameras.size() - 1 - k];
      auto run = RecordSideBySide(hubdev, *ffmpeg, *ffprobe, cam.url, tmp + "/run" + std::to_string(r) + cam.audio,
                                  seconds, fps, r % 2 == 0);
      if (!run) {
        fmt::print(stderr, "run {} ({}): {}\n", r + 1, cam.audio, run.error().Message());
        rc = 1;
        continue;
      }
      cam.ours.push_back(run->ours);
      cam.theirs.push_back(run->ffmpeg);
      cam.ratios.push_back(run->ffmpeg > 0 ? run->ours / run->ffmpeg : 0);
      cam.ours_seconds.push_back(run->ours_seconds);
      cam.theirs_seconds.push_back(run->ffmpeg_seconds);
      cam.short_runs += OursShort(*run) ? 1 : 0;
      fmt::print("{:>4} {:>6} {:>8.3f} {:>8.3f} {:>7.2f} {:>8} {:>3}/{:<3} {:>7.1f}/{:<7.1f}{}\n", r + 1, cam.audio,
                 run->ours, run->ffmpeg, cam.ratios.back(), run->our_threads, run->our_files, run->ffmpeg_files,
                 run->ours_seconds, run->ffmpeg_seconds, OursShort(*run) ? " ours wrote less" : "");
    }
  }
  for (Camera& cam : cameras) {
    cam.process->Kill();
    cam.process->Wait();
  }
  std::filesystem::remove_all(tmp);
  fmt::print(
      "\nmedian (range) of {} runs of {} s, {}; CPU seconds per minute, whole process tree against whole process "
      "tree\n",
      runs, seconds,
      slices > 0 ? fmt::format("{} slice{} a picture", slices, slices == 1 ? "" : "s")
                 : std::string("a slice per encoder thread"));
  for (const Camera& cam : cameras) {
    if (cam.ratios.empty()) continue;
    fmt::print("{:>6}: ours {}, ffmpeg {}, ratio {}{}\n", cam.audio, MedianAndRange(cam.ours, 3),
               MedianAndRange(cam.theirs, 3), MedianAndRange(cam.ratios, 2),
               cam.ratios.size() < static_cast<size_t>(runs) ? fmt::format(" ({} of {} runs)", cam.ratios.size(), runs)
                                                             : std::string());
    fmt::print("{:>6}  video written in the window: ours {} s, ffmpeg {} s; runs where ours wrote less: {}\n", "",
               MedianAndRange(cam.ours_seconds, 1), MedianAndRange(cam.theirs_seconds, 1), cam.short_runs);
  }
  return rc;
}

}  // namespace
}  // namespace brisol

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return brisol::Main(argc, argv);
}
