// A stream of the test camera fed to real ffmpeg children on their standard
// input, in every video codec the feed carries: grey frames decoded from it,
// one key frame made a picture, the pictures a sampler never needs left out,
// and the child's input ended when the stream closes or the child stops
// reading.
#include "streaming/child_feed.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

#include "base/child_process.h"
#include "base/url.h"
#include "lib/rtsp/client.h"
#include "logger/stream_names.h"
#include "streaming/rtsp_source.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol::streaming {
namespace {

using namespace std::chrono_literals;

// The test camera pulled into a stream, as the hub's pulls do.
class CameraStream {
 public:
  explicit CameraStream(const testing::TestCamOptions& options) {
    auto cam = testing::TestCam::Start(options);
    if (!cam) {
      ADD_FAILURE() << cam.error().Message();
      return;
    }
    cam_ = std::move(*cam);
    auto url = Url::Parse(cam_->URL());
    if (!client_.Start(url->Scheme(), url->Host())) return;
    auto desc = client_.Describe(*url);
    if (!desc) {
      ADD_FAILURE() << desc.error().Message();
      return;
    }
    stream_ = std::make_shared<Stream>();
    stream_->Desc = *desc;
    if (!stream_->Initialize()) return;
    for (const auto& m : desc->medias) {
      if (!client_.Setup(*desc->base_url, m)) return;
    }
    BindRTSPSource(client_, desc->medias, stream_);
    if (!client_.Play()) stream_.reset();
  }
  ~CameraStream() {
    client_.Close();
    if (stream_) stream_->Close();
  }
  const std::shared_ptr<Stream>& Get() const { return stream_; }

 private:
  std::unique_ptr<testing::TestCam> cam_;
  rtsp::Client client_;
  std::shared_ptr<Stream> stream_;
};

// ffmpeg reading a feed of `stream` started with `options`.
std::unique_ptr<ChildProcess> StartFFmpeg(const Stream& stream, const ChildFeedOptions& options,
                                          const std::vector<std::string>& output_args) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
  for (const auto& a : ChildFeedInputArgs(stream, options)) args.push_back(a);
  args.insert(args.end(), output_args.begin(), output_args.end());
  auto child = ChildProcess::Start(Ctx::Background(), {.path = "/usr/bin/ffmpeg",
                                                       .args = args,
                                                       .stdin_mode = Stdio::kSocket,
                                                       .stdout_mode = Stdio::kPipe,
                                                       .stderr_mode = Stdio::kPipe});
  EXPECT_TRUE(child) << child.error().Message();
  return child ? std::move(*child) : nullptr;
}

// Reads `frames` pictures of `size` bytes from the child's output; false
// when the child ended first.
bool ReadFrames(ChildProcess& child, size_t frames, size_t size) {
  std::string got;
  char buf[4096];
  while (got.size() < frames * size) {
    const ssize_t n = ::read(child.StdoutFd(), buf, std::min(sizeof buf, frames * size - got.size()));
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(ChildFeedIntegration, FFmpegDecodesTheStreamAndSeesItsEnd) {
  for (const char* codec : {"h264", "h265", "mjpeg", "vp8", "vp9"}) {
    SCOPED_TRACE(codec);
    CameraStream cam({.codec = codec, .width = 320, .height = 240, .fps = 15, .gop = 15, .bframes = 0});
    ASSERT_TRUE(cam.Get());
    EXPECT_EQ(WaitPictureSize(Ctx::Background(), cam.Get(), 15s), (std::pair{320, 240}));

    const ChildFeedOptions options{.Path = "cam"};
    // One picture out for each picture in (no repeats to keep a constant
    // rate where the pictures came late), as the capture child asks.
    auto child =
        StartFFmpeg(*cam.Get(), options, {"-vsync", "0", "-vf", "scale=32:24,format=gray", "-f", "rawvideo", "pipe:1"});
    ASSERT_TRUE(child);
    auto feed = ChildFeed::Start(cam.Get(), child->StdinFd(), options);
    ASSERT_TRUE(feed) << feed.error().Message();
    child->CloseStdin();
    // Whole grey pictures come out while the camera plays.
    ASSERT_TRUE(ReadFrames(*child, 10, 32 * 24)) << "ffmpeg ended early: " << ReadAllFd(child->StderrFd());
    EXPECT_GE((*feed)->Written(), 10);
    // The stream closes (its pull ended): the child's input ends with it.
    cam.Get()->Close();
    EXPECT_TRUE((*feed)->Ended());
    ReadAllFd(child->StdoutFd());
    EXPECT_TRUE(child->Wait().Success());
  }
}

TEST(ChildFeedIntegration, OneKeyFrameMakesAPicture) {
  struct Case {
    const char* codec;
    int bframes;
  } cases[] = {{"h264", 2}, {"mjpeg", 0}, {"vp9", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    CameraStream cam({.codec = c.codec, .width = 640, .height = 360, .fps = 10, .gop = 10, .bframes = c.bframes});
    ASSERT_TRUE(cam.Get());
    testing::TempDir dir;
    const std::string jpeg = dir.Join("still.jpg");
    const ChildFeedOptions options{.FirstKeyFrameOnly = true, .Path = "cam"};
    auto child = StartFFmpeg(*cam.Get(), options, {"-frames:v", "1", "-q:v", "2", "-f", "image2", jpeg});
    ASSERT_TRUE(child);
    auto feed = ChildFeed::Start(cam.Get(), child->StdinFd(), options);
    ASSERT_TRUE(feed) << feed.error().Message();
    child->CloseStdin();
    const std::string errors = ReadAllFd(child->StderrFd());
    EXPECT_TRUE(child->Wait().Success()) << errors;
    EXPECT_TRUE((*feed)->Ended());
    EXPECT_EQ((*feed)->Written(), 1);
    std::string size;
    testing::RunCommand("ffprobe -v error -show_entries stream=width,height -of csv=s=x:p=0 '" + jpeg + "'", &size);
    EXPECT_EQ(size, "640x360\n");
  }
}

// Sampling 2 pictures a second out of 25 with a key frame a second: the
// pictures after the last sample of each second are left out, and the
// sampler still gets its 2 a second.
TEST(ChildFeedIntegration, PicturesNoSampleNeedsAreLeftOut) {
  CameraStream cam({.width = 320, .height = 240, .fps = 25, .gop = 25});
  ASSERT_TRUE(cam.Get());
  const ChildFeedOptions options{.SampleFPS = 2, .Path = "cam"};
  auto child =
      StartFFmpeg(*cam.Get(), options, {"-vf", "fps=2:round=up,scale=32:24,format=gray", "-f", "rawvideo", "pipe:1"});
  ASSERT_TRUE(child);
  auto feed = ChildFeed::Start(cam.Get(), child->StdinFd(), options);
  ASSERT_TRUE(feed) << feed.error().Message();
  child->CloseStdin();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ReadFrames(*child, 8, 32 * 24)) << "ffmpeg ended early";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // 13 of every 25 pictures go; judged by count, not by the clock alone.
  EXPECT_LT(static_cast<double>((*feed)->Written()), 0.7 * 25 * seconds + 25) << (*feed)->Written();
  EXPECT_GE((*feed)->Written(), 8);
  child->Kill();
  child->Wait();
}

// Motion JPEG pictures carry no times of their own on the pipe: sampling 2
// pictures a second of a camera sending 10, the feed writes the 2 and
// ffmpeg's sampler passes each of them, whatever rate it would guess for the
// camera. Judged by counts: pictures the camera sent, written, delivered.
TEST(ChildFeedIntegration, MotionJPEGIsSampledAtTheAskedRate) {
  CameraStream cam({.codec = "mjpeg", .width = 320, .height = 240, .fps = 10});
  ASSERT_TRUE(cam.Get());
  std::atomic<int64_t> sent{0};
  const int token = 0;
  for (const auto& m : cam.Get()->Desc.medias) {
    for (const auto& f : m->formats) {
      cam.Get()->AddReader(&token, *m, *f, [&](const unit::UnitPtr& u) -> Status {
        if (!static_cast<const unit::MJPEG&>(*u).Frame.empty()) ++sent;
        return Ok();
      });
    }
  }
  cam.Get()->StartReader(&token);
  const ChildFeedOptions options{.SampleFPS = 2, .Path = "cam"};
  auto child =
      StartFFmpeg(*cam.Get(), options, {"-vf", "fps=2:round=up,scale=32:24,format=gray", "-f", "rawvideo", "pipe:1"});
  ASSERT_TRUE(child);
  auto feed = ChildFeed::Start(cam.Get(), child->StdinFd(), options);
  ASSERT_TRUE(feed) << feed.error().Message();
  child->CloseStdin();
  constexpr int kDelivered = 12;
  ASSERT_TRUE(ReadFrames(*child, kDelivered, 32 * 24)) << "ffmpeg ended early: " << ReadAllFd(child->StderrFd());
  const int64_t written = (*feed)->Written();
  const int64_t camera = sent.load();
  cam.Get()->RemoveReader(&token);
  // Each picture written comes out; ffmpeg holds back the last few it was
  // given (its reader waits for the next picture to end one, its sampler
  // for the next to pass one).
  EXPECT_GE(written, kDelivered);
  EXPECT_LE(written, kDelivered + 5);
  // One picture in five: a rate guessed from nothing (ffmpeg's 25) would
  // let one in twelve through.
  EXPECT_GE(static_cast<double>(written) / static_cast<double>(camera), 0.14) << written << " of " << camera;
  EXPECT_LE(static_cast<double>(written) / static_cast<double>(camera), 0.3) << written << " of " << camera;
  child->Kill();
  child->Wait();
}

// A child that stops reading: its input ends at the next unit, and nothing
// of ours is raised (the socket gives an error, not a signal).
TEST(ChildFeedIntegration, AChildThatGoesEndsTheFeed) {
  CameraStream cam({.width = 320, .height = 240});
  ASSERT_TRUE(cam.Get());
  auto child = ChildProcess::Start(
      Ctx::Background(), {.path = "/bin/sh", .args = {"-c", "head -c 1000 >/dev/null"}, .stdin_mode = Stdio::kSocket});
  ASSERT_TRUE(child);
  auto feed = ChildFeed::Start(cam.Get(), (*child)->StdinFd(), {.Path = "cam"});
  ASSERT_TRUE(feed);
  (*child)->CloseStdin();
  EXPECT_TRUE((*child)->Wait().Success());
  EXPECT_TRUE(testing::WaitUntil([&] { return (*feed)->Ended(); }, 15s));
}

// A child that reads nothing falls behind: the line that says so names the
// stream as every line about one does, by its path and its camera's name.
TEST(ChildFeedIntegration, AChildFallenBehindIsToldByItsStreamsName) {
  testing::LogCapture log;
  logger::SetStreamNames({{"hc-1", "Front door"}});
  CameraStream cam({.codec = "mjpeg", .width = 1280, .height = 720, .fps = 30});
  ASSERT_TRUE(cam.Get());
  auto child = ChildProcess::Start(Ctx::Background(),
                                   {.path = "/bin/sh", .args = {"-c", "exec sleep 120"}, .stdin_mode = Stdio::kSocket});
  ASSERT_TRUE(child);
  auto feed = ChildFeed::Start(cam.Get(), (*child)->StdinFd(), {.Path = "hc-1/p-1"});
  ASSERT_TRUE(feed);
  EXPECT_TRUE(testing::WaitUntil([&] { return (*feed)->Dropped() > 0; }, 60s));
  EXPECT_TRUE(log.Contains("The child reading hc-1/p-1 (\"Front door\") fell behind")) << log.Text();
  feed->reset();
  (*child)->Kill();
  (*child)->Wait();
  logger::SetStreamNames({{"hc-1", ""}});
}

TEST(ChildFeed, AStreamWithoutVideoItCanCarry) {
  auto stream = std::make_shared<Stream>();
  auto media = std::make_shared<rtsp::Media>();
  media->type = "audio";
  media->formats.push_back(std::make_shared<rtp::G711Format>());
  stream->Desc.medias.push_back(media);
  ASSERT_TRUE(stream->Initialize());
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto feed = ChildFeed::Start(stream, fds[0]);
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().Message(), "no video the feed can carry (G711)");
  EXPECT_EQ(PictureSize(*stream), std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace brisol::streaming
