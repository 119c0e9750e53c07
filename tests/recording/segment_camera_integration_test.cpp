// The segment recorder against the test camera: a camera pull feeds a
// stream of the media bus, as the stream supervisor does, and ffmpeg reads
// the segments written. Four cameras record at once to keep the run short.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/url.h"
#include "lib/rtsp/client.h"
#include "recording/segment_support.h"
#include "recording/segments/recorder.h"
#include "streaming/rtsp_source.h"
#include "streaming/stream.h"
#include "support/testcam.h"

namespace brisol::segments {
namespace {

using namespace std::chrono_literals;
using testsupport::Field;
using testsupport::SeenSegments;
using testsupport::StreamInfo;

constexpr auto kRecordWithin = 90s;

struct CameraCase {
  std::string name;
  testing::TestCamOptions cam;
  RecordFormat format = RecordFormat::kFMP4;
  std::string video_codec;  // ffprobe's name
  bool audio = false;
};

// One camera recorded into its own folder.
class Recording {
 public:
  explicit Recording(CameraCase c) : case_(std::move(c)) {}
  ~Recording() { Stop(); }

  Status Start(const std::string& dir) {
    auto cam = testing::TestCam::Start(case_.cam);
    if (!cam) return Unexpected(cam.error());
    cam_ = std::move(*cam);
    auto url = Url::Parse(cam_->URL());
    if (!url) return Unexpected(url.error());
    if (auto st = client_.Start(url->Scheme(), url->Host()); !st) return st;
    auto desc = client_.Describe(*url);
    if (!desc) return Unexpected(desc.error());
    stream_ = std::make_shared<streaming::Stream>();
    stream_->Desc = *desc;
    if (auto st = stream_->Initialize(); !st) return st;
    rec_ = std::make_unique<Recorder>();
    rec_->PathFormat = dir + "/%path/%Y-%m-%d_%H-%M-%S-%f";
    rec_->Format = case_.format;
    rec_->PartDuration = 1s;
    rec_->SegmentDuration = 2s;
    rec_->PathName = "ch/main";
    rec_->Stream = stream_;
    rec_->OnSegmentCreate = [this](const std::string& p) { seen.Created(p); };
    rec_->OnSegmentComplete = [this](const SegmentInfo& i) { seen.Completed(i); };
    rec_->Initialize();
    for (const auto& m : stream_->Desc.medias) {
      if (auto st = client_.Setup(*stream_->Desc.base_url, m); !st) return st;
    }
    streaming::BindRTSPSource(client_, stream_->Desc.medias, stream_);
    return client_.Play();
  }

  void Stop() {
    client_.Close();
    if (rec_) rec_->Close();
    if (stream_) stream_->Close();
    if (cam_) cam_->Stop();
  }

  const CameraCase& Case() const { return case_; }
  uint64_t FailedAttempts() const { return rec_ ? rec_->FailedAttempts() : 0; }
  SeenSegments seen;

 private:
  CameraCase case_;
  std::unique_ptr<testing::TestCam> cam_;
  rtsp::Client client_;
  std::shared_ptr<streaming::Stream> stream_;
  std::unique_ptr<Recorder> rec_;
};

void Check(Recording& r) {
  const CameraCase& c = r.Case();
  SCOPED_TRACE(c.name);
  auto segments = r.seen.Completed();
  ASSERT_GE(segments.size(), 3u);
  EXPECT_EQ(segments.size(), r.seen.CreatedCount());
  std::vector<std::string> files;
  std::chrono::nanoseconds media{0};
  for (size_t i = 0; i < segments.size(); ++i) {
    const SegmentInfo& s = segments[i];
    SCOPED_TRACE(s.Path);
    files.push_back(s.Path);
    EXPECT_NE(s.Path.find("/ch/main/"), std::string::npos);
    if (i > 0 && i + 1 < segments.size()) {
      // Cut at the first key frame (one a second) after 2 s of media time.
      EXPECT_GE(s.Duration, 2s);
      EXPECT_LT(s.Duration, 3100ms);
    }
    // The recording is judged by its media time alone: start times are
    // arrival times, which a starved camera spreads (the benchmarks report
    // those gaps).
    media += s.Duration;
    EXPECT_EQ(testing::DecodeErrors(s.Path), "");
    std::string info = StreamInfo(s.Path);
    EXPECT_EQ(Field(info, "codec_name"), c.video_codec) << info;
    EXPECT_EQ(Field(info, "width"), "320") << info;
    EXPECT_EQ(Field(info, "height"), "240") << info;
    EXPECT_EQ(info.find("codec_name=aac") != std::string::npos, c.audio) << info;
  }
  if (c.format == RecordFormat::kFMP4) {
    // Joined, the segments play the whole recording: the segments follow
    // each other on the media timeline (each ends at the key frame that
    // starts the next), so the join lasts as long as their durations add up
    // to, with no gap and no overlap.
    testing::TempDir tmp;
    double total = 0;
    EXPECT_EQ(testsupport::ConcatDecodeErrors(tmp, files, &total), "");
    double recorded = std::chrono::duration<double>(media).count();
    // Within a quarter second a file: each file of a stream with B-frames
    // begins at its first picture's composition offset and may end with a
    // last audio frame past its video, which the join adds up.
    EXPECT_NEAR(total, recorded, 0.25 * static_cast<double>(files.size()));
  }
}

TEST(SegmentRecorderIntegration, CamerasAreRecordedIntoPlayableSegments) {
  testing::TempDir dir;
  const testing::TestCamOptions base{.width = 320, .height = 240, .fps = 15, .gop = 15};
  std::vector<CameraCase> cases = {
      {"h264 and aac", base, RecordFormat::kFMP4, "h264", true},
      {"h265", base, RecordFormat::kFMP4, "hevc", false},
      {"h264 with b-frames", base, RecordFormat::kFMP4, "h264", true},
      {"h264 and aac in mpeg-ts", base, RecordFormat::kMPEGTS, "h264", true},
  };
  cases[0].cam.audio = "aac";
  cases[1].cam.codec = "h265";
  cases[2].cam.bframes = 2;
  cases[2].cam.audio = "aac";
  cases[3].cam.audio = "aac";

  // (Started from this thread: the cameras end with the thread that
  // started them.)
  std::vector<std::unique_ptr<Recording>> recordings;
  for (size_t i = 0; i < cases.size(); ++i) {
    recordings.push_back(std::make_unique<Recording>(cases[i]));
    auto st = recordings.back()->Start(dir.Join(std::to_string(i)));
    ASSERT_TRUE(st) << cases[i].name << ": " << st.error().Message();
  }

  // A file still being written reads cleanly up to its last part.
  Recording& first = *recordings[0];
  ASSERT_TRUE(testing::WaitUntil([&] { return first.seen.CreatedCount() > first.seen.CompletedCount(); }, 20s));
  std::this_thread::sleep_for(1500ms);
  std::string open_file = first.seen.Created().back();
  std::string copy = dir.Join("partial.mp4");
  std::filesystem::copy_file(open_file, copy);
  EXPECT_EQ(testing::DecodeErrors(copy), "");
  EXPECT_EQ(Field(StreamInfo(copy), "codec_name"), "h264");

  // Until each camera has three closed segments (about 8 s), however slow
  // a loaded machine makes the cameras.
  for (auto& r : recordings) {
    EXPECT_TRUE(testing::WaitUntil([&] { return r->seen.CompletedCount() >= 3; }, kRecordWithin)) << r->Case().name;
  }
  for (auto& r : recordings) r->Stop();

  // ffmpeg reads every file; the cameras' files are checked side by side.
  std::vector<std::jthread> checkers;
  for (size_t n = 0; n < recordings.size(); ++n) {
    checkers.emplace_back([&, n] { Check(*recordings[n]); });
  }
}

// The segment folder on a small filesystem of its own (a tmpfs where this
// test may mount one, else file writes refused through the file size limit)
// that runs full for a while: no empty file and no cut fragment is left,
// every file plays, and the recording goes on once there is room again.
TEST(SegmentRecorderIntegration, FullDiskLeavesOnlyPlayableSegments) {
  testing::TempDir dir;
  const std::string folder = dir.Join("small");
  std::filesystem::create_directories(folder);
  const bool mounted =
      ::geteuid() == 0 && testing::RunCommand("mount -t tmpfs -o size=4m,mode=0700 brisol-test '" + folder + "'") == 0;
  struct Unmount {
    bool mounted;
    std::string folder;
    ~Unmount() {
      if (mounted) testing::RunCommand("umount -l '" + folder + "'");
    }
  } unmount{mounted, folder};
  if (!mounted) std::fprintf(stderr, "no tmpfs here: writes are refused through the file size limit instead\n");

  Recording rec(CameraCase{"full disk", {.width = 320, .height = 240, .fps = 15, .gop = 15}});
  ASSERT_TRUE(rec.Start(folder));
  ASSERT_TRUE(testing::WaitUntil([&] { return rec.seen.CompletedCount() >= 2; }, kRecordWithin));

  // Full: a filler takes every free byte (or no file may grow at all).
  const std::string filler = folder + "/filler";
  rlimit unlimited{};
  ::getrlimit(RLIMIT_FSIZE, &unlimited);
  if (mounted) {
    testing::RunCommand("dd if=/dev/zero of='" + filler + "' bs=64k 2>/dev/null");
  } else {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = unlimited;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  // The open segment fails, and so do two fresh attempts 2 s apart.
  const bool failed = testing::WaitUntil([&] { return rec.FailedAttempts() >= 3; }, kRecordWithin);
  if (mounted) {
    std::filesystem::remove(filler);
  } else {
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
  }
  ASSERT_TRUE(failed);
  const size_t before = rec.seen.CompletedCount();
  EXPECT_TRUE(testing::WaitUntil([&] { return rec.seen.CompletedCount() >= before + 2; }, kRecordWithin));
  rec.Stop();

  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".mp4") continue;
    ++files;
    SCOPED_TRACE(entry.path().string());
    EXPECT_GT(entry.file_size(), 0u);
    EXPECT_EQ(testing::DecodeErrors(entry.path().string()), "");
    struct stat st{};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // a camera's pictures are private
  }
  EXPECT_EQ(files, rec.seen.CompletedCount());
}

}  // namespace
}  // namespace brisol::segments
