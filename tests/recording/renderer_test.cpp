/*
 * Tests how a clip plan becomes an ffmpeg run: first the argument list and the concat list as
 * text, then real renders of generated segments. The integration tests share three segments of 5 s
 * and point TMPDIR at a folder of their own, so a concat list left behind shows up as a file
 * there. Failed, cancelled, stalled and delayed renders are each checked for the message returned,
 * and mostly for leftover files and processes too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/child_process.h"
#include "logger/logger.h"
#include "recording/events/renderer.h"
#include "support/child_processes.h"
#include "support/test_support.h"

namespace brisol::events {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brisol::testing::RunCommand;
using brisol::testing::TempDir;

TEST(Renderer, ArgumentsDurationsAndFilter) {
  // Durations are rounded to the millisecond, not cut off: 12.3456789 s becomes 12.346.
  EXPECT_EQ(FormatFFmpegDuration(12'345'678'900ns), "12.346");
  EXPECT_EQ(FormatFFmpegDuration(5s), "5.000");
  EXPECT_EQ(FormatFFmpegDuration(2500ms), "2.500");
  // Width and height are only ever reduced: 2560x1440 becomes 1920x1080, while 1280x720 stays as
  // it is.
  EXPECT_EQ(ClipVideoFilter(), "scale='if(gt(iw,1920),1920,iw)':'if(gt(ih,1080),1080,ih)',format=yuv420p");
  ClipPlan plan{.SourceOffset = 2500ms, .Duration = 10s};
  auto args = RenderArguments({"-i", "/s/a.mp4"}, plan, "/e/out.mp4");
  // The order matters to ffmpeg: -ss and -t come after the input, so they apply to the output, and
  // frames before the offset are decoded and dropped.
  std::vector<std::string> want = {
      "-i",     "/s/a.mp4", "-ss",  "2.500", "-t",        "10.000",          "-c:v", "libx265",   "-preset", "medium",
      "-tag:v", "hvc1",     "-crf", "35",    "-vf",       ClipVideoFilter(), "-r",   "12.5",      "-c:a",    "aac",
      "-b:a",   "64k",      "-ar",  "44100", "-movflags", "faststart",       "-y",   "/e/out.mp4"};
  EXPECT_EQ(args, want);
}

TEST(Renderer, ConcatListIsPrivateAndQuoted) {
  TempDir dir;
  ::setenv("TMPDIR", dir.Path().c_str(), 1);
  auto list = WriteConcatList({{.Path = "/seg/a.mp4"}, {.Path = "/seg/it's here.mp4"}, {.Path = "/seg/c.mp4"}});
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(list);
  EXPECT_EQ(fs::path(*list).parent_path(), fs::path(dir.Path()));
  EXPECT_TRUE(fs::path(*list).filename().string().starts_with("concat_"));
  // A quote inside a path closes the quoted text, adds an escaped quote and opens the quotes
  // again, which is how the concat format expects it.
  EXPECT_EQ(brisol::testing::ReadFile(*list), "file '/seg/a.mp4'\nfile '/seg/it'\\''s here.mp4'\nfile '/seg/c.mp4'\n");
  struct stat st{};
  ::stat(list->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With TMPDIR unset the list goes to /tmp, outside the test's folder, so it has to be removed by
  // hand.
  auto default_dir = WriteConcatList({{.Path = "/x"}});
  ASSERT_TRUE(default_dir);
  EXPECT_TRUE(default_dir->starts_with("/tmp/concat_"));
  ::unlink(default_dir->c_str());
  EXPECT_EQ(FFmpegRenderer().Render(Ctx::Background(), ClipPlan{}, dir.Join("o.mp4")).error().Message(),
            "no input segments provided");
}

// dir_ and segments_ are made once for the whole suite, since encoding is slow; tmp_ is new for
// each test. Outputs mostly go to dir_, so that tmp_ holds nothing but the renderer's own
// temporary files.
class RendererIntegration : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (int i = 0; i < 3; ++i) {
      std::string path = dir_->Join("seg" + std::to_string(i) + ".mp4");
      std::string cmd =
          "ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25 -f lavfi -i "
          "sine=frequency=440:sample_rate=48000 -t 5 -c:v libx264 -preset ultrafast -g 25 -c:a aac "
          "-shortest -y '" +
          path + "'";
      ASSERT_EQ(RunCommand(cmd), 0);
      // A segment is listed only after ffmpeg has written it; a failed command ends the setup at
      // the assertion above.
      segments_.push_back({.Path = path});
    }
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    (void)logger::Initialize({.console = false, .directory = dir_->Join("logs")});
    ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }
  bool TmpEmpty() { return fs::is_empty(tmp_.Path()); }

  static TempDir* dir_;
  static std::vector<segments::SegmentInfo> segments_;
  TempDir tmp_;
};
TempDir* RendererIntegration::dir_ = nullptr;
std::vector<segments::SegmentInfo> RendererIntegration::segments_;

TEST_F(RendererIntegration, ThreeSegmentsBecomeOneHevcClip) {
  std::string out = tmp_.Join("clip.mp4");
  // The clip runs from 2.5 s to 12.5 s of the joined input, so it starts inside the first segment,
  // covers the second and ends inside the third.
  ClipPlan plan{.Segments = segments_, .SourceOffset = 2500ms, .Duration = 10s};
  ASSERT_TRUE(FFmpegRenderer().Render(Ctx::Background(), plan, out));
  fs::remove(out);          // move it out of TMPDIR's view first
  ASSERT_TRUE(TmpEmpty());  // the concat list is gone
  ASSERT_TRUE(FFmpegRenderer().Render(Ctx::Background(), plan, dir_->Join("clip.mp4")));
  std::string probe;
  ASSERT_EQ(RunCommand("ffprobe -v error -show_entries stream=codec_name,codec_tag_string,sample_rate,width,height "
                       "-show_entries format=duration -of default=nw=1 '" +
                           dir_->Join("clip.mp4") + "'",
                       &probe),
            0);
  EXPECT_NE(probe.find("codec_name=hevc"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_tag_string=hvc1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=44100"), std::string::npos) << probe;
  double duration = std::stod(probe.substr(probe.find("duration=") + 9));
  EXPECT_NEAR(duration, 10.0, 0.3);
}

TEST_F(RendererIntegration, FailureRemovesListAndPartialOutput) {
  std::string garbage = dir_->Join("garbage.mp4");
  brisol::testing::WriteFile(garbage, "this is not a video");
  // The unreadable file comes first and a good one second, so the render must fail although part
  // of its input is valid.
  std::vector<segments::SegmentInfo> broken = {{.Path = garbage}, segments_[0]};
  std::string out = dir_->Join("broken.mp4");
  auto st = FFmpegRenderer().Render(Ctx::Background(), {.Segments = broken, .Duration = 3s}, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("ffmpeg render failed: exit status")) << st.error().Message();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(TmpEmpty());
  EXPECT_NE(brisol::testing::ReadFile(dir_->Join("logs/app.log")).find("FFmpeg output: "), std::string::npos);
}

// A render cancelled (the hub stops) says so in one line, not as a failure
// with ffmpeg's output.
TEST_F(RendererIntegration, CancellingKillsFfmpegAndLeavesNothing) {
  const std::string log_path = dir_->Join("logs/app.log");
  // The log is shared by the suite, so only the text added after this point is searched for this
  // render's lines.
  const size_t log_before = brisol::testing::ReadFile(log_path).size();
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  std::thread canceller([end = cancel] {
    std::this_thread::sleep_for(400ms);
    end();
  });
  std::string out = dir_->Join("cancelled.mp4");
  // The clip covers all 15 s of input. A render finished before the 400 ms are over would succeed
  // and fail the next check.
  auto st = FFmpegRenderer().Render(ctx, {.Segments = segments_, .Duration = 15s}, out);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ffmpeg render cancelled: context canceled");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(TmpEmpty());
  // pgrep exits with a nonzero status when nothing matches. -P limits the search to children of
  // this process, so other ffmpeg runs on the machine do not count.
  EXPECT_NE(RunCommand("pgrep -P " + std::to_string(::getpid()) + " ffmpeg >/dev/null"), 0);
  const std::string log = brisol::testing::ReadFile(log_path).substr(log_before);
  EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  const std::string said = "[INFO][event_recorder]: Render of " + out + " cancelled";
  EXPECT_NE(log.find(said), std::string::npos) << log;
  // The first and the last match being the same means the line was written exactly once.
  EXPECT_EQ(log.find(said), log.rfind(said)) << log;
}

// A render whose ffmpeg stops making progress (hung, stopped) is killed
// once it has been silent for the renderer's limit, instead of holding a
// worker of the render pool for ever.
TEST_F(RendererIntegration, SilentRenderIsKilled) {
  std::string out = dir_->Join("stalled.mp4");
  // The render blocks until ffmpeg ends, so it runs on another thread while this one finds and
  // stops the child.
  auto render = std::async(std::launch::async, [&] {
    return FFmpegRenderer(2s).Render(Ctx::Background(), {.Segments = segments_, .Duration = 15s}, out);
  });
  std::vector<int> pids;
  ASSERT_TRUE(brisol::testing::WaitUntil([&] { return !(pids = brisol::testing::ChildPids("ffmpeg")).empty(); }));
  // SIGSTOP leaves the process alive but silent, so the renderer sees neither an exit nor
  // progress.
  ASSERT_EQ(::kill(pids[0], SIGSTOP), 0);
  // Generous for a loaded machine; a fault never returns at all.
  if (render.wait_for(60s) != std::future_status::ready) {
    ::kill(pids[0], SIGKILL);
    // The future of std::async waits for its task when destroyed. Without the SIGKILL before this,
    // leaving the test would hang on the same stopped ffmpeg.
    FAIL() << "the render waits for its stopped ffmpeg";
  }
  auto st = render.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("ffmpeg render failed: no progress for ")) << st.error().Message();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(TmpEmpty());
  EXPECT_TRUE(brisol::testing::ChildPids("ffmpeg").empty());
}

// A render whose ffmpeg cannot start for want of room (the process's limit
// on tasks reached) waits for room instead of losing the clip; a stop while
// it waits ends it as any stop does.
TEST_F(RendererIntegration, RenderWaitsForRoomToStartFfmpeg) {
  struct Case {
    const char* name;
    int failed_starts;
    bool cancel;
  };
  // Two refusals are soon used up and the render succeeds. A thousand are meant to outlast the 300
  // ms until the stop, so that the render is still waiting when it comes.
  for (const Case& c : {Case{"room again after two refusals", 2, false}, Case{"stopped while no room", 1000, true}}) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_->Join(std::string("room-") + (c.cancel ? "stopped" : "again") + ".mp4");
    FailChildStartsForTesting(c.failed_starts);
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    // The thread is started in both cases and returns at once when there is nothing to cancel, so
    // the join below needs no condition.
    std::thread canceller([&, end = cancel] {
      if (!c.cancel) return;
      std::this_thread::sleep_for(300ms);
      end();
    });
    auto st = FFmpegRenderer().Render(ctx, {.Segments = {segments_[0]}, .Duration = 2s}, out);
    canceller.join();
    // Reset before any assertion can leave the test, or refusals still pending would hit child
    // processes started later.
    FailChildStartsForTesting(0);
    if (c.cancel) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "ffmpeg render cancelled: context canceled");
      EXPECT_FALSE(fs::exists(out));
    } else {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_GT(fs::file_size(out), 0U);
    }
  }
}

}  // namespace
}  // namespace brisol::events
