#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "framecapture/frame_capture_service.h"
#include "framecapture/frame_capturer.h"
#include "lib/rtp/format.h"
#include "logger/stream_names.h"
#include "support/log_capture.h"
#include "support/test_support.h"

namespace brisol::framecapture {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

constexpr char kURL[] = "rtsp://admin:s3cret@127.0.0.1:8554/cam";

// An H.264 stream that carries no packet, with the given SPS (none: no
// parameter sets yet); closed when asked. The stand-in children ignore
// their input.
std::shared_ptr<streaming::Stream> IdleStream(rtp::Bytes sps = {}, bool closed = false) {
  auto stream = std::make_shared<streaming::Stream>();
  auto media = std::make_shared<rtsp::Media>();
  media->type = "video";
  media->formats.push_back(std::make_shared<rtp::H264Format>(96, 1, std::move(sps)));
  stream->Desc.medias.push_back(media);
  EXPECT_TRUE(stream->Initialize());
  if (closed) stream->Close();
  return stream;
}

// The source `kURL` of the given size, read from an idle stream.
Source Src(int width, int height, std::shared_ptr<streaming::Stream> stream = nullptr) {
  return {.URL = kURL, .Width = width, .Height = height, .Open = [stream](const Ctx&) {
            return Result<streaming::HeldStream>(streaming::HeldStream{stream ? stream : IdleStream(), nullptr});
          }};
}

TEST(ValidateRTSPURL, AcceptsPlainRTSPAddressesOnly) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"rtsp://cam.local/live?a=1&b=2", ""},
      {"rtsps://user:p%40ss@10.0.0.2:322/stream_1", ""},
      {"rtsp://cam.local/a&b", "URL contains '&' outside of query parameters"},
      {"rtsp://cam.local/a&b?c=1", "URL contains '&' outside of query parameters"},
      {"http://cam.local/live", "unsupported URL scheme: http (only rtsp and rtsps are supported)"},
      {"RTSP://cam.local/live", "URL contains invalid characters"},
      {"rtsp:///live", "URL must have a host"},
      {"rtsp://cam.local/li!ve", "URL contains invalid characters"},
      {"rtsp://cam.local/live feed", "URL contains invalid characters"},
      {"rtsp://cam.local/" + std::string(2048 - 17, 'a'), ""},
      {"rtsp://cam.local/" + std::string(2049 - 17, 'a'), "URL is too long (max 2048 characters)"},
  };
  for (const Case& c : cases) {
    Status st = ValidateRTSPURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().Message(), c.error) << c.url.substr(0, 40);
    }
  }
}

TEST(ValidateRTSPURL, ParseErrorsHideThePassword) {
  Status st = ValidateRTSPURL("rtsp://admin:s3cret@cam.local:99999999999/x\x01");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("invalid URL format: ")) << st.error().Message();
  EXPECT_EQ(st.error().Message().find("s3cret"), std::string::npos) << st.error().Message();
}

// Stand-ins for ffmpeg: small shell scripts that record their
// arguments and then behave as the test needs (real ffmpeg where frames are
// wanted).
class FakeTools {
 public:
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_.Join(name);
    testing::WriteFile(
        path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + ArgsFile(name) + "\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string ArgsFile(const std::string& name) const { return dir_.Join(name + ".args"); }
  std::vector<std::string> Args(const std::string& name) const {
    std::vector<std::string> out;
    std::string text = testing::ReadFile(ArgsFile(name));
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }
  bool Ran(const std::string& name) const { return std::filesystem::exists(ArgsFile(name)); }

 private:
  TempDir dir_;
};

// Real ffmpeg writing `frames` grey test-pattern frames of w x h to stdout.
std::string PatternFrames(int w, int h, int frames, bool realtime = false) {
  return "exec /usr/bin/ffmpeg -hide_banner -loglevel error -nostdin " + std::string(realtime ? "-re " : "") +
         "-f lavfi -i testsrc2=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25 -frames:v " +
         std::to_string(frames) + " -f rawvideo -pix_fmt gray pipe:1";
}

std::vector<FramePtr> Drain(FrameChan& chan, std::chrono::seconds limit = 20s) {
  std::vector<FramePtr> out;
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto f = chan.RecvFor(100ms);
    if (f) {
      out.push_back(*f);
    } else if (chan.Closed()) {
      break;
    }
  }
  return out;
}

bool ProcessGone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(FrameCapturer, RefusesOutOfRangeSettings) {
  struct Case {
    int fps, width, ring;
    std::string error;
  } cases[] = {
      {0, 320, 10, "invalid frame rate: 0 (must be 1-60)"},
      {61, 320, 10, "invalid frame rate: 61 (must be 1-60)"},
      {2, 0, 10, "invalid target width: 0 (must be 1-4096)"},
      {2, 4097, 10, "invalid target width: 4097 (must be 1-4096)"},
      {2, 320, 0, "invalid buffer size: 0 (must be 1-100)"},
      {2, 320, 101, "invalid buffer size: 101 (must be 1-100)"},
      {1, 4096, 1, ""},
      {60, 1, 100, ""},
  };
  for (const Case& c : cases) {
    auto r = NewFrameCapturerFromSource(Ctx::Background(), "s", Src(1920, 1080), c.fps, c.width, c.ring);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  auto bad = NewFrameCapturerFromSource(Ctx::Background(), "s", Source{.URL = "http://x/y", .Width = 1, .Height = 1}, 2,
                                        320, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "invalid RTSP URL: unsupported URL scheme: http (only rtsp and rtsps are supported)");
}

// The size comes from the source, else from the stream's parameter sets
// once the worker has opened it; without them the 16:9 fallback.
TEST(FrameCapturer, WorksOutTheOutputSizeFromTheSourceOrTheStream) {
  // A 1920x1080 SPS.
  const rtp::Bytes sps = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00, 0x00,
                          0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};
  Source unopenable = Src(0, 0);
  unopenable.Open = [](const Ctx&) { return Result<streaming::HeldStream>(Unexpected(Error("camera refused"))); };
  struct Case {
    const char* name;
    Source source;
    int target;
    std::pair<int, int> want;
  } cases[] = {
      {"known", Src(1920, 1080), 320, {320, 180}},
      {"known, 5:4", Src(704, 576), 320, {320, 260}},
      {"known, odd target", Src(1920, 1080), 641, {640, 360}},
      {"half known: from the parameter sets", Src(1920, 0, IdleStream(sps)), 320, {320, 180}},
      {"from the parameter sets", Src(0, 0, IdleStream(sps)), 360, {360, 202}},
      {"a stream that closed without them", Src(0, 0, IdleStream({}, true)), 320, {320, 180}},
      {"a stream that cannot be opened", unopenable, 641, {641, 360}},
  };
  FakeTools tools;
  const std::string ffmpeg = tools.Script("ffmpeg", "exit 0");
  LogCapture log;
  for (const Case& c : cases) {
    auto cap =
        NewFrameCapturerFromSource(Ctx::Background(), "s", c.source, 2, c.target, 10, CaptureTools{.ffmpeg = ffmpeg});
    ASSERT_TRUE(cap) << c.name << ": " << cap.error().Message();
    if (!c.source.SizeKnown()) {
      // Read from the stream once the worker opened it.
      EXPECT_EQ((*cap)->GetDimensions(), (std::pair{0, 0})) << c.name;
      ASSERT_TRUE((*cap)->Start());
      ASSERT_TRUE(testing::WaitUntil([&] { return (*cap)->GetFrameChan()->Closed(); }, 20s)) << c.name;
    }
    EXPECT_EQ((*cap)->GetDimensions(), c.want) << c.name;
    (*cap)->Stop();
  }
  // Degenerate sizes never reach ffmpeg as 0 (which would mean "you choose").
  auto tiny = NewFrameCapturerFromSource(Ctx::Background(), "s", Src(1920, 1080), 2, 1, 10);
  ASSERT_TRUE(tiny);
  EXPECT_EQ((*tiny)->GetDimensions(), (std::pair{2, 2}));
  EXPECT_TRUE(
      log.Contains("Failed to probe resolution for s at rtsp://admin:REDACTED@127.0.0.1:8554/cam: camera refused, "
                   "falling back to defaults"))
      << log.Text();
  EXPECT_TRUE(
      log.Contains("(RTSP: rtsp://admin:REDACTED@127.0.0.1:8554/cam) with dimensions 320x180@2fps (buffer: 10 "
                   "frames)"));
  EXPECT_FALSE(log.Contains("s3cret"));
}

// A camera may take seconds to answer the hub's pull, or never answer: the
// worker opens its stream on its own thread, so neither building nor
// starting it waits for the camera (the capture service and its owner hold
// locks there), and a stop ends the wait at once, quietly.
TEST(FrameCapturer, OpeningTheStreamHoldsNoCaller) {
  std::atomic<bool> opening{false};
  std::atomic<bool> cancelled{false};
  Source source = Src(0, 0);
  source.Open = [&](const Ctx& ctx) {
    opening = true;
    // A camera that accepted the connection and says nothing; bounded, so
    // that a capturer that waits here still ends the test.
    cancelled = ctx.WaitFor(30s);
    opening = false;
    return Result<streaming::HeldStream>(Unexpected(ctx.Done() ? ctx.Err() : Error("no answer")));
  };
  LogCapture log;
  auto cap = NewFrameCapturerFromSource(Ctx::Background(), "silent", source, 2, 320, 10);
  ASSERT_TRUE(cap) << cap.error().Message();
  ASSERT_TRUE((*cap)->Start());
  ASSERT_TRUE(testing::WaitUntil([&] { return opening.load(); }, 10s));
  EXPECT_TRUE((*cap)->IsRunning());
  EXPECT_EQ((*cap)->ChildPid(), -1) << "no child before the stream is open";
  (*cap)->Stop();
  EXPECT_TRUE(cancelled) << "the stop ended the wait";
  EXPECT_FALSE(opening);
  EXPECT_FALSE((*cap)->IsRunning());
  EXPECT_TRUE((*cap)->GetFrameChan()->Closed());
  EXPECT_FALSE(log.Contains("could not read its stream")) << log.Text();
}

// A stream that could not be opened (a camera that refused the hub's pull),
// or a child that could not be started, ends the worker at its start, as a
// child that could not connect did: the owner starts the capture again
// later.
TEST(FrameCapturerIntegration, AStreamThatCannotBeOpenedOrAChildThatCannotStartEndsTheWorker) {
  Source refused = Src(64, 36);
  refused.Open = [](const Ctx&) {
    return Result<streaming::HeldStream>(Unexpected(Error("direct pull: rtsp://admin:s3cret@cam/x refused")));
  };
  struct Case {
    const char* stream;
    Source source;
    std::string ffmpeg;
    std::string line;
  } cases[] = {
      {"refused", refused, "",
       "Frame capture for refused could not read its stream: direct pull: rtsp://admin:REDACTED@cam/x refused"},
      {"no-tool", Src(64, 36), "/nonexistent/ffmpeg",
       "Frame capture for no-tool could not start: failed to start ffmpeg: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    LogCapture log;
    auto cap =
        NewFrameCapturerFromSource(Ctx::Background(), c.stream, c.source, 2, 64, 10, CaptureTools{.ffmpeg = c.ffmpeg});
    ASSERT_TRUE(cap) << cap.error().Message();
    ASSERT_TRUE((*cap)->Start());
    EXPECT_TRUE(Drain(*(*cap)->GetFrameChan()).empty());
    EXPECT_FALSE((*cap)->IsRunning());
    EXPECT_EQ((*cap)->ChildPid(), -1);
    EXPECT_EQ(log.Count(c.line), 1) << log.Text();
    (*cap)->Stop();
    EXPECT_FALSE(log.Contains("s3cret"));
  }
}

// The held stream is let go when the worker ends.
TEST(FrameCapturerIntegration, TheStreamIsReleasedWhenTheWorkerEnds) {
  FakeTools tools;
  const std::string ffmpeg = tools.Script("ffmpeg", PatternFrames(64, 36, 2));
  std::atomic<int> released{0};
  Source source = Src(64, 36);
  source.Open = [&](const Ctx&) {
    return Result<streaming::HeldStream>(streaming::HeldStream{IdleStream(), [&] { ++released; }});
  };
  auto cap = NewFrameCapturerFromSource(Ctx::Background(), "s", source, 2, 64, 10, CaptureTools{.ffmpeg = ffmpeg});
  ASSERT_TRUE(cap);
  ASSERT_TRUE((*cap)->Start());
  EXPECT_EQ(Drain(*(*cap)->GetFrameChan()).size(), 2u);
  EXPECT_EQ(released, 1);
  (*cap)->Stop();
  cap->reset();
  EXPECT_EQ(released, 1);
}

TEST(FrameCapturerIntegration, DeliversWholeGreyFramesAndReportsTheEnd) {
  FakeTools tools;
  const std::string ffmpeg = tools.Script("ffmpeg", PatternFrames(320, 180, 12));
  LogCapture log;
  auto cap = NewFrameCapturerFromSource(Ctx::Background(), "hub/cam", Src(1920, 1080), 2, 320, 5,
                                        CaptureTools{.ffmpeg = ffmpeg});
  ASSERT_TRUE(cap) << cap.error().Message();
  ASSERT_TRUE((*cap)->Start());
  auto frames = Drain(*(*cap)->GetFrameChan());
  ASSERT_EQ(frames.size(), 12u);
  for (const FramePtr& f : frames) {
    EXPECT_EQ(f->Pixels.size(), 57600u);
    EXPECT_EQ(f->Width, 320);
    EXPECT_EQ(f->Height, 180);
    EXPECT_EQ(f->StreamID, "hub/cam");
  }
  EXPECT_LE(frames.front()->Timestamp, frames.back()->Timestamp);
  EXPECT_NE(frames[0]->Pixels, frames[5]->Pixels) << "each frame has bytes of its own";
  // Oldest first, ring size 5.
  auto ring = (*cap)->GetLatestFrames();
  ASSERT_EQ(ring.size(), 5u);
  EXPECT_EQ(ring.front(), frames[7]);
  EXPECT_EQ(ring.back(), frames[11]);

  EXPECT_TRUE(testing::WaitUntil([&] { return !(*cap)->IsRunning(); }));
  EXPECT_EQ(log.Count("Frame capture for hub/cam ended unexpectedly (ffmpeg exited)"), 1);
  EXPECT_EQ(tools.Args("ffmpeg"), (std::vector<std::string>{"-threads",
                                                            "1",
                                                            "-skip_frame",
                                                            "noref",
                                                            "-skip_loop_filter",
                                                            "all",
                                                            "-analyzeduration",
                                                            "0",
                                                            "-probesize",
                                                            "32",
                                                            "-f",
                                                            "mpegts",
                                                            "-i",
                                                            "pipe:0",
                                                            "-loglevel",
                                                            "error",
                                                            "-an",
                                                            "-vsync",
                                                            "0",
                                                            "-filter_threads",
                                                            "1",
                                                            "-vf",
                                                            "fps=2:round=up,scale=320:180:flags=area,format=gray",
                                                            "-c:v",
                                                            "rawvideo",
                                                            "-f",
                                                            "rawvideo",
                                                            "-pix_fmt",
                                                            "gray",
                                                            "pipe:1"}));
  const int pid = (*cap)->ChildPid();
  (*cap)->Stop();
  EXPECT_TRUE(log.Contains("Stopped frame capturer for hub/cam"));
  EXPECT_TRUE(ProcessGone(pid)) << "child reaped";

  EXPECT_EQ((*cap)->Start().error().Message(), "capturer for hub/cam has already been retired; build a new one");
}

TEST(FrameCapturerIntegration, KeepsCyclingTheRingWhenNobodyTakesFrames) {
  FakeTools tools;
  const std::string ffmpeg = tools.Script("ffmpeg", PatternFrames(64, 36, 70));
  auto cap = NewFrameCapturerFromSource(Ctx::Background(), "s", Src(64, 36), 2, 64, 10, CaptureTools{.ffmpeg = ffmpeg});
  ASSERT_TRUE(cap);
  ASSERT_TRUE((*cap)->Start());
  auto chan = (*cap)->GetFrameChan();
  ASSERT_TRUE(testing::WaitUntil([&] { return chan->Closed(); }, 20s));
  EXPECT_EQ(chan->Size(), 50u) << "frames beyond the queue's 50 are dropped for it";
  auto ring = (*cap)->GetLatestFrames();
  ASSERT_EQ(ring.size(), 10u);
  auto first = chan->TryRecv();
  for (size_t i = 1; i < ring.size(); ++i) EXPECT_LE(ring[i - 1]->Timestamp, ring[i]->Timestamp);
  EXPECT_GT(ring.front()->Timestamp, (*first)->Timestamp) << "the ring holds the latest";
}

TEST(FrameCapturerIntegration, StopEndsTheChildQuietly) {
  FakeTools tools;
  const std::string ffmpeg = tools.Script("ffmpeg", PatternFrames(64, 36, 100000, true));
  LogCapture log;
  auto cap =
      NewFrameCapturerFromSource(Ctx::Background(), "live", Src(64, 36), 2, 64, 10, CaptureTools{.ffmpeg = ffmpeg});
  ASSERT_TRUE(cap);
  std::atomic<bool> spawned = false;
  (*cap)->SetAfterSpawnForTesting([&] { spawned = true; });
  ASSERT_TRUE((*cap)->Start());
  EXPECT_EQ((*cap)->Start().error().Message(), "capturer for live is already running");
  auto chan = (*cap)->GetFrameChan();
  ASSERT_TRUE(chan->RecvFor(10s).has_value());
  EXPECT_TRUE(spawned);
  const int pid = (*cap)->ChildPid();
  (*cap)->Stop();
  EXPECT_FALSE((*cap)->IsRunning());
  EXPECT_TRUE(chan->Closed());
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_FALSE(log.Contains("ended unexpectedly"));
  (*cap)->Stop();  // a second stop is harmless
}

// Captures that share a start turn start their children one after another:
// the next child starts once the one before has given its first frame or
// waits for its input (it sleeps), not while it still runs its start; a
// capture stopped while it waits for its turn starts none.
TEST(FrameCapturerIntegration, ChildrenStartInTurns) {
  FakeTools tools;
  TempDir dir;
  const std::string go = dir.Join("go"), go_on = dir.Join("go-on");
  const std::string frames = "exec head -c " + std::to_string(3 * 64 * 36) + " /dev/zero";
  // Runs (a start that takes its time) until the test lets it go (bounded).
  const std::string busy =
      tools.Script("busy", "i=0; while [ ! -e " + go + " ] && [ $i -lt 5000000 ]; do i=$((i+1)); done\n" + frames);
  // Sleeps (waits for its input) until the test lets it go (bounded).
  const std::string sleepy = tools.Script(
      "sleepy", "i=0; while [ ! -e " + go_on + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n" + frames);
  auto turns = std::make_shared<StartTurns>(1);
  auto capture = [&](const char* stream, const std::string& ffmpeg) {
    auto cap = NewFrameCapturerFromSource(Ctx::Background(), stream, Src(64, 36), 2, 64, 10,
                                          CaptureTools{.ffmpeg = ffmpeg, .turns = turns});
    EXPECT_TRUE(cap && (*cap)->Start());
    return std::move(*cap);
  };
  auto a = capture("a", busy);
  ASSERT_TRUE(testing::WaitUntil([&] { return tools.Ran("busy"); }));
  auto b = capture("b", sleepy);
  auto stopped = capture("stopped", tools.Script("never", frames));
  ASSERT_TRUE(testing::WaitUntil([&] { return turns->Waiting() == 2; }));
  EXPECT_FALSE(tools.Ran("sleepy"));
  stopped->Stop();
  EXPECT_FALSE(tools.Ran("never"));
  EXPECT_EQ(turns->Waiting(), 1u);

  testing::WriteFile(go, "");
  EXPECT_EQ(Drain(*a->GetFrameChan()).size(), 3u);
  // b's child waits for its input without a frame: the next starts.
  auto c = capture("c", tools.Script("frames", frames));
  EXPECT_EQ(Drain(*c->GetFrameChan()).size(), 3u);
  EXPECT_NE(b->ChildPid(), -1);
  EXPECT_FALSE(b->GetFrameChan()->TryRecv().has_value());
  testing::WriteFile(go_on, "");
  EXPECT_EQ(Drain(*b->GetFrameChan()).size(), 3u);
  for (auto* cap : {&a, &b, &c}) (*cap)->Stop();
}

// A child that stops delivering without ending its output (hung, stopped,
// waiting on a camera that sends nothing) is noticed by its silence: it is
// killed and the worker ends as if it had exited, so that its owner starts
// it again; one warning per stream, then the repeat limiter. The cases: a
// child that delivered frames, and one that never delivered its first.
TEST(FrameCapturerIntegration, SilentChildIsKilledAndTheWorkerEnds) {
  struct Case {
    const char* stream;
    std::string before_stopping;  // what the child does before it stops itself
  } cases[] = {
      {"stalls", PatternFrames(64, 36, 3).substr(std::string_view("exec ").size()) + " && kill -STOP $$"},
      {"never-starts", "kill -STOP $$"},
  };
  FakeTools tools;
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    const std::string ffmpeg = tools.Script(std::string("ffmpeg-") + c.stream, c.before_stopping);
    for (int run = 0; run < 2; ++run) {  // the same stream twice: one warning
      auto cap = NewFrameCapturerFromSource(Ctx::Background(), c.stream, Src(64, 36), 2, 64, 10,
                                            CaptureTools{.ffmpeg = ffmpeg});
      ASSERT_TRUE(cap);
      (*cap)->SetSilenceLimitsForTesting(2s, 1s);
      ASSERT_TRUE((*cap)->Start());
      auto chan = (*cap)->GetFrameChan();
      // Generous: a loaded machine; a fault never ends the worker at all.
      ASSERT_TRUE(testing::WaitUntil([&] { return chan->Closed(); }, 30s)) << log.Text();
      EXPECT_FALSE((*cap)->IsRunning());
      EXPECT_TRUE(ProcessGone((*cap)->ChildPid())) << "the stopped child is killed and reaped";
      (*cap)->Stop();
    }
    EXPECT_EQ(log.Count(fmt::format("Frame capture for {} stalled", c.stream)), 1) << log.Text();
    EXPECT_FALSE(log.Contains(fmt::format("Frame capture for {} ended unexpectedly", c.stream)));
  }
}

// A capture whose child stalls again after every start, as its owner
// starts it again each time: the stalls are told in one line at info or
// above, through the repeat limiter, naming the camera; the end, the
// restart and the new child say nothing more there.
TEST(FrameCapturerIntegration, AStallIsToldInOneLine) {
  FakeTools tools;
  const std::string ffmpeg = tools.Script(
      "ffmpeg-stalls-again", PatternFrames(64, 36, 3).substr(std::string_view("exec ").size()) + " && kill -STOP $$");
  LogCapture log(logger::Level::kInfo);
  const std::string hub_channel = NewUUID();
  const std::string path = hub_channel + "/" + NewUUID();
  logger::SetStreamNames({{hub_channel, "Porch"}});
  FrameCaptureService service{FrameCaptureServiceConfig{}};
  service.WithCapturerFactory([&](const Ctx& ctx, const std::string& stream, const Source& source, int fps, int width,
                                  int ring) -> Result<CapturerPtr> {
    auto cap = NewFrameCapturerFromSource(ctx, stream, source, fps, width, ring, CaptureTools{.ffmpeg = ffmpeg});
    if (!cap) return Unexpected(cap.error());
    (*cap)->SetSilenceLimitsForTesting(2s, 1s);
    return CapturerPtr(std::move(*cap));
  });
  std::atomic<int> ended{0};
  service.OnCaptureEnded([&](const std::string&) { ++ended; });
  ASSERT_TRUE(service.Start(Ctx::Background()));
  ASSERT_TRUE(service.AddStream(path, Src(64, 36)));
  for (int stall = 1; stall <= 3; ++stall) {
    // Generous: a loaded machine; a fault never ends the capture at all.
    ASSERT_TRUE(testing::WaitUntil([&] { return ended.load() == stall; }, 30s)) << log.Text();
    if (stall < 3) {
      ASSERT_TRUE(service.RestartStream(path, Src(64, 36)));
    }
  }
  ASSERT_TRUE(service.Stop());
  EXPECT_EQ(log.Count(path), 1) << log.Text();
  EXPECT_EQ(log.Count(fmt::format("Frame capture for {} (\"Porch\") stalled: ffmpeg delivered ", path)), 1)
      << log.Text();
}

TEST(FrameCapturer, StoppedBeforeStartCannotStart) {
  auto cap = NewFrameCapturerFromSource(Ctx::Background(), "s", Src(64, 36), 2, 64, 10);
  ASSERT_TRUE(cap);
  (*cap)->Stop();
  EXPECT_EQ((*cap)->Start().error().Message(), "capturer for s has been stopped: context canceled");
  EXPECT_FALSE((*cap)->GetFrameChan()->Closed()) << "never started: its queue stays open";
}

TEST(FrameCapturerIntegration, RetriesReadFailuresAndGivesUpAfterFive) {
  FakeTools tools;
  const std::string ffmpeg = tools.Script("ffmpeg", PatternFrames(64, 36, 100000, true));
  LogCapture log;
  auto cap =
      NewFrameCapturerFromSource(Ctx::Background(), "flaky", Src(64, 36), 2, 64, 10, CaptureTools{.ffmpeg = ffmpeg});
  ASSERT_TRUE(cap);
  // Four failures, one good frame, then failures for good.
  std::atomic<int> calls{0};
  std::atomic<size_t> good_bytes{0};
  (*cap)->SetReadFnForTesting([&](int fd, void* buf, size_t len) -> ssize_t {
    int n = ++calls;
    if (n <= 4 || good_bytes >= 64 * 36) {
      errno = EIO;
      return -1;
    }
    ssize_t got = ::read(fd, buf, len);
    if (got > 0) good_bytes += static_cast<size_t>(got);
    return got;
  });
  ASSERT_TRUE((*cap)->Start());
  auto frames = Drain(*(*cap)->GetFrameChan());
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_TRUE(log.Contains("(read 0 bytes of expected 2304, failure 4/5)"));
  EXPECT_EQ(log.Count("Giving up on flaky after 5 consecutive read failures"), 1);
  EXPECT_FALSE((*cap)->IsRunning());
  EXPECT_TRUE(ProcessGone((*cap)->ChildPid())) << "the child is reaped when the reader gives up";
}

TEST(FrameCapturerIntegration, ReaderCrashStillReapsTheChild) {
  FakeTools tools;
  const std::string ffmpeg = tools.Script("ffmpeg", PatternFrames(64, 36, 100000, true));
  LogCapture log;
  auto cap =
      NewFrameCapturerFromSource(Ctx::Background(), "crashy", Src(64, 36), 2, 64, 10, CaptureTools{.ffmpeg = ffmpeg});
  ASSERT_TRUE(cap);
  (*cap)->SetReadFnForTesting([](int, void*, size_t) -> ssize_t { throw std::runtime_error("boom"); });
  ASSERT_TRUE((*cap)->Start());
  EXPECT_TRUE(Drain(*(*cap)->GetFrameChan()).empty());
  EXPECT_TRUE(log.Contains("Panic in readFrames: boom"));
  EXPECT_FALSE((*cap)->IsRunning());
  EXPECT_TRUE(ProcessGone((*cap)->ChildPid()));
}

TEST(FrameCapturerIntegration, ErrorStreamIsLoggedRedactedAndAlwaysDrained) {
  FakeTools tools;
  // A password-bearing error line, a line far over 64 KiB, more lines, then
  // frames: the child must never block on its error stream.
  const std::string ffmpeg = tools.Script("ffmpeg",
                                          "echo 'rtsp://admin:s3cret@10.0.0.9:554/live: 401 Unauthorized' >&2\n"
                                          "head -c 200000 /dev/zero | tr '\\0' 'a' >&2\n"
                                          "echo >&2\n"
                                          "echo 'again rtsp://admin:s3cret@10.0.0.9/live' >&2\n" +
                                              PatternFrames(64, 36, 3));
  LogCapture log;
  auto cap =
      NewFrameCapturerFromSource(Ctx::Background(), "noisy", Src(64, 36), 2, 64, 10, CaptureTools{.ffmpeg = ffmpeg});
  ASSERT_TRUE(cap);
  ASSERT_TRUE((*cap)->Start());
  EXPECT_EQ(Drain(*(*cap)->GetFrameChan()).size(), 3u);
  (*cap)->Stop();
  EXPECT_TRUE(log.Contains("ffmpeg error for noisy: rtsp://admin:REDACTED@10.0.0.9:554/live: 401 Unauthorized"))
      << log.Text();
  EXPECT_TRUE(log.Contains("Error reading stderr: "));
  EXPECT_FALSE(log.Contains("s3cret"));
}

}  // namespace
}  // namespace brisol::framecapture
