// CPU cost of recording a camera: the test camera serves a 1080p H.264
// stream with AAC audio; for the same span our segment recorder and
// `ffmpeg -c copy -f segment` (fragmented MP4, 1 s fragments, 5 s segments)
// record it side by side. The program prints the CPU seconds of each and
// their ratio. Ours is split by thread: the segment recorder (its reader
// task, which runs the writer) and the pull that feeds it (the RTSP
// client's thread, which also runs the stream's write path and, because
// the recorder reads the stream, depacketising), which the hub runs for
// every camera whether it records or not; ffmpeg's figure holds both.
//
//   build/release/bench/recording/bench_recording [--seconds 60] [--fps 25] [--bitrate 4000]
//
// Both pull the same camera at once, so they record the same media; the
// camera's own encoding runs in its own process and counts for neither.
// The span measured starts 5 s after both connected.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "base/child_process.h"
#include "base/url.h"
#include "lib/rtsp/client.h"
#include "logger/logger.h"
#include "recording/segments/recorder.h"
#include "streaming/rtsp_source.h"
#include "streaming/stream.h"

namespace brisol {
namespace {

// User and system CPU seconds in a /proc stat file (a process, all its
// threads, or one thread).
double StatCPUSeconds(const std::string& path) {
  std::ifstream in(path);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return 0;
  // The fields after the command name, which is in parentheses.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ProcessCPUSeconds(int pid) { return StatCPUSeconds("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds of each thread of this process.
std::map<std::string, double> ThreadCPUSeconds() {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    out[e.path().filename()] = StatCPUSeconds(e.path() / "stat");
  }
  return out;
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

size_t CountFiles(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Our side: a camera pull feeding a stream that the segment recorder reads,
// as the stream supervisor sets it up.
class OurRecording {
 public:
  Status Start(const std::string& raw_url, const std::string& dir) {
    auto url = Url::Parse(raw_url);
    if (!url) return Unexpected(url.error());
    if (auto st = client_.Start(url->Scheme(), url->Host()); !st) return st;
    auto desc = client_.Describe(*url);
    if (!desc) return Unexpected(desc.error());
    stream_ = std::make_shared<streaming::Stream>();
    stream_->WriteQueueSize = 512;
    stream_->UDPMaxPayloadSize = 1472;
    stream_->Desc = *desc;
    if (auto st = stream_->Initialize(); !st) return st;
    rec_.PathFormat = dir + "/%Y-%m-%d_%H-%M-%S-%f";
    rec_.PartDuration = std::chrono::seconds(1);
    rec_.SegmentDuration = std::chrono::seconds(5);
    rec_.PathName = "bench";
    rec_.Stream = stream_;
    // The pull's threads exist now; the recorder's come next.
    for (const auto& [tid, cpu] : ThreadCPUSeconds()) pull_threads_.insert(tid);
    rec_.Initialize();
    for (const auto& m : stream_->Desc.medias) {
      if (auto st = client_.Setup(*stream_->Desc.base_url, m); !st) return st;
    }
    streaming::BindRTSPSource(client_, stream_->Desc.medias, stream_);
    return client_.Play();
  }
  // Whether a thread of this process belongs to the pull (the RTSP client
  // and the stream's write path) rather than to the segment recorder.
  bool IsPullThread(const std::string& tid) const { return pull_threads_.count(tid) != 0; }

  void Stop() {
    client_.Close();
    rec_.Close();
    if (stream_) stream_->Close();
  }

 private:
  rtsp::Client client_;
  std::shared_ptr<streaming::Stream> stream_;
  segments::Recorder rec_;
  std::set<std::string> pull_threads_;
};

int Run(int argc, char** argv) {
  int seconds = 60, fps = 25, bitrate = 4000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = v;
    else if (a == "--fps") fps = v;
    else if (a == "--bitrate") bitrate = v;
  }
  (void)logger::Initialize({.console = true, .file = false, .level = logger::Level::kWarning});
  auto ffmpeg = LookPath("ffmpeg");
  auto python = LookPath("/usr/bin/python3");
  if (!ffmpeg || !python) {
    fmt::print(stderr, "ffmpeg and /usr/bin/python3 are needed\n");
    return 2;
  }
  std::string tmp = std::filesystem::temp_directory_path() / ("bench_recording_" + std::to_string(::getpid()));
  std::string ours_dir = tmp + "/ours", ffmpeg_dir = tmp + "/ffmpeg";
  std::filesystem::create_directories(ours_dir);
  std::filesystem::create_directories(ffmpeg_dir);

  auto cam = ChildProcess::Start(
      Ctx::Background(),
      ChildOptions{.path = *python,
                   .args = {std::string(BRISOL_SOURCE_DIR) + "/tools/testcam/testcam.py", "--width", "1920", "--height",
                            "1080", "--fps", std::to_string(fps), "--gop", std::to_string(2 * fps), "--bitrate",
                            std::to_string(bitrate), "--audio", "aac"},
                   .stdout_mode = Stdio::kPipe});
  if (!cam) {
    fmt::print(stderr, "camera: {}\n", cam.error().Message());
    return 1;
  }
  auto url = ReadyURL(**cam);
  if (!url) {
    fmt::print(stderr, "camera: {}\n", url.error().Message());
    return 1;
  }
  fmt::print("camera {} (1920x1080, {} fps, {} kbit/s, AAC), recording {} s\n", *url, fps, bitrate, seconds);

  OurRecording ours;
  if (auto st = ours.Start(*url, ours_dir); !st) {
    fmt::print(stderr, "our recorder: {}\n", st.error().Message());
    return 1;
  }
  auto ff = ChildProcess::Start(
      Ctx::Background(),
      ChildOptions{.path = *ffmpeg,
                   .args = {"-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", *url, "-map", "0", "-c", "copy",
                            "-f", "segment", "-segment_time", "5", "-segment_format", "mp4",
                            "-segment_format_options", "movflags=+empty_moov+default_base_moof:frag_duration=1000000",
                            "-reset_timestamps", "1", ffmpeg_dir + "/seg%05d.mp4"}});
  if (!ff) {
    fmt::print(stderr, "ffmpeg: {}\n", ff.error().Message());
    return 1;
  }
  // Both run alike once connected: the span measured starts after their
  // start-up (ffmpeg probes the stream first).
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const auto threads_before = ThreadCPUSeconds();
  const double ffmpeg_before = ProcessCPUSeconds((*ff)->Pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto threads_after = ThreadCPUSeconds();
  const double ffmpeg_cpu = ProcessCPUSeconds((*ff)->Pid()) - ffmpeg_before;
  double pull_cpu = 0, recorder_cpu = 0;
  for (const auto& [tid, cpu] : threads_after) {
    auto before = threads_before.find(tid);
    double used = cpu - (before != threads_before.end() ? before->second : 0);
    (ours.IsPullThread(tid) ? pull_cpu : recorder_cpu) += used;
  }
  ours.Stop();
  (*ff)->Signal(SIGINT);
  auto status = (*ff)->Wait();
  (*cam)->Kill();
  (*cam)->Wait();

  auto ratio = [&](double v) { return ffmpeg_cpu > 0 ? v / ffmpeg_cpu : 0.0; };
  fmt::print("ffmpeg -c copy -f segment (pull and segments): {:.2f} CPU s, {} files ({})\n", ffmpeg_cpu,
             CountFiles(ffmpeg_dir), status.Text());
  fmt::print("our segment recorder (its reader task and writer): {:.2f} CPU s, {} files\n", recorder_cpu,
             CountFiles(ours_dir));
  fmt::print("our pull (RTSP client, stream write path and depacketising): {:.2f} CPU s\n", pull_cpu);
  fmt::print("ratio recorder/ffmpeg: {:.2f}\n", ratio(recorder_cpu));
  fmt::print("ratio pull and recorder/ffmpeg: {:.2f}\n", ratio(pull_cpu + recorder_cpu));
  std::filesystem::remove_all(tmp);
  return 0;
}

}  // namespace
}  // namespace brisol

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  return brisol::Run(argc, argv);
}
