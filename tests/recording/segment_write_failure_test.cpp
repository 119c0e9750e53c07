// Segment writers on a disk that refuses writes: whatever is left on disk
// and whatever is reported complete plays, and starts with a key frame.
//
// The writer runs in a child process, so that its file size limit (writes
// past it fail with EFBIG) touches nothing else of the test.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "recording/segment_support.h"

namespace brisol::segments {
namespace {

using namespace testsupport;
using testing::TempDir;

// Runs `body` in a child process; its exit status, or -1 when it did not
// exit by itself within `limit` (it is killed then). The child never returns
// into the test runner.
int InChild(const std::function<int()>& body, std::chrono::milliseconds limit) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 20;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  if (!testing::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum class Refusal {
  kFileSize,  // no file may grow past `limit` bytes
  kFolder,    // a plain file stands where the segment folder goes
};

struct FullDiskCase {
  const char* name;
  RecordFormat format;
  bool audio;  // an AAC track beside the video
  Refusal refusal;
  // Bytes a file may hold while the disk is full; 0: what the newest file
  // holds, plus less than a part.
  off_t limit;
  std::chrono::milliseconds full_from;  // of the stream's arrival time
  size_t reported;                      // segments that must be reported complete
};

// The disk refuses writes from some point on, the writer meets the refusal
// (its handler fails, which ends the recording attempt), room comes back,
// and the writer is closed as the attempt ends. A key frame's part that did
// not fit must not leave a file of the frames after it, nor a segment that
// is reported complete without a picture.
TEST(SegmentWriterIntegration, AFullDiskLeavesNoSegmentWithoutItsKeyFrame) {
  TempDir media;
  std::vector<std::vector<uint8_t>> params;
  // A key frame a second (about 3.7 kB; the frames between them about
  // 250 bytes each).
  auto video = H26xUnits(media, "v", false,
                         "-f lavfi -i testsrc=size=320x240:rate=25 -t 3 -pix_fmt yuv420p -c:v libx264 -bf 0 -g 25 "
                         "-x264-params aud=1",
                         0, 0, &params);
  std::vector<uint8_t> asc;
  const auto with_audio = Interleave({video, AACUnits(media, 3, 48000, 1, &asc)});

  const FullDiskCase cases[] = {
      {"the key frame's part", RecordFormat::kFMP4, false, Refusal::kFileSize, 3000, 0ms, 0},
      {"the key frame's part, with audio", RecordFormat::kFMP4, true, Refusal::kFileSize, 3000, 0ms, 0},
      {"the initialisation", RecordFormat::kFMP4, true, Refusal::kFileSize, 300, 0ms, 0},
      {"the folder", RecordFormat::kFMP4, false, Refusal::kFolder, 0, 0ms, 0},
      {"a later part", RecordFormat::kFMP4, true, Refusal::kFileSize, 0, 1200ms, 1},
      {"the key frame's part, MPEG-TS", RecordFormat::kMPEGTS, true, Refusal::kFileSize, 3000, 0ms, 0},
      {"a later part, MPEG-TS", RecordFormat::kMPEGTS, true, Refusal::kFileSize, 0, 1200ms, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.Join("rec");
    const std::string reported_list = dir.Join("reported");
    const auto& units = c.audio ? with_audio : video;
    std::vector<rtp::FormatPtr> formats{std::make_shared<rtp::H264Format>(96, 1, params[1], params[2])};
    if (c.audio) formats.push_back(AACFormat(asc));

    // The writer's side, in the child.
    auto record = [&] {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit room{};
      ::getrlimit(RLIMIT_FSIZE, &room);
      WriterHarness w(Desc(formats), c.format, folder, 500ms, 2s);
      if (!w.Initialize()) return 10;
      bool refused = false;
      bool met = false;  // a write failed
      for (const auto& u : units) {
        if (!refused && u.arrival_ns >= std::chrono::nanoseconds(c.full_from).count()) {
          refused = true;
          if (c.refusal == Refusal::kFolder) {
            std::ofstream(folder) << "in the way";
          } else {
            if (c.limit == 0 && w.created.empty()) return 13;
            rlimit full = room;
            full.rlim_cur = c.limit != 0 ? static_cast<rlim_t>(c.limit)
                                         : static_cast<rlim_t>(std::filesystem::file_size(w.created.back()) + 100);
            ::setrlimit(RLIMIT_FSIZE, &full);
          }
        }
        // The handler's error ends the recording attempt: nothing more is
        // fed to this writer.
        if (!w.Feed(u.format, u.unit)) {
          met = true;
          break;
        }
      }
      if (!met) return 11;
      // Room again (the oldest segments deleted), as the attempt ends.
      ::setrlimit(RLIMIT_FSIZE, &room);
      if (c.refusal == Refusal::kFolder) std::filesystem::remove(folder);
      w.Close();
      std::ofstream out(reported_list);
      for (const auto& s : w.completed) out << s.Path << ' ' << s.Duration.count() << '\n';
      return out ? 0 : 12;
    };
    // A few hundred units and ten files take seconds, even under a sanitizer
    // on a loaded machine.
    const int status = InChild(record, 120s);
    ASSERT_EQ(status, 0) << "10: nothing to record, 11: no write failed, 12: no list written, 13: no file to fill, "
                            "20: the child threw";

    std::map<std::string, std::chrono::nanoseconds> reported;
    {
      std::istringstream in(testing::ReadFile(reported_list));
      std::string path;
      int64_t ns = 0;
      while (in >> path >> ns) reported[path] = std::chrono::nanoseconds(ns);
    }
    EXPECT_EQ(reported.size(), c.reported);
    for (const auto& [path, duration] : reported) {
      EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
    // Every file left is a reported segment that plays from a key frame.
    if (!std::filesystem::is_directory(folder)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string path = entry.path().string();
      SCOPED_TRACE(path);
      EXPECT_TRUE(reported.contains(path)) << "a file left that was not reported";
      EXPECT_EQ(testing::DecodeErrors(path), "");
      auto packets = testing::ProbeVideoPackets(path);
      ASSERT_FALSE(packets.empty());
      EXPECT_TRUE(packets.front().key);
      if (!reported.contains(path)) continue;
      // The reported length is the length of the pictures in the file (in
      // MPEG-TS, whose packets carry no duration: up to the last picture's
      // start, or one frame (40 ms) past it).
      if (c.format == RecordFormat::kFMP4) {
        uint64_t ticks = 0;
        for (const auto& frag : Fragments(ReadBoxesOf(path))) {
          for (const auto& t : frag.tracks) {
            if (t.id != 1) continue;
            for (uint32_t d : t.durations) ticks += d;
          }
        }
        EXPECT_EQ(TicksToNanos(static_cast<int64_t>(ticks), 90000), reported[path].count());
      } else {
        const int64_t pictures = TicksToNanos(packets.back().dts - packets.front().dts, 90000);
        EXPECT_GE(reported[path].count(), pictures);
        EXPECT_LE(reported[path].count(), pictures + 40'000'000);
      }
    }
  }
}

}  // namespace
}  // namespace brisol::segments
