// A stream of the test camera fed to real ffmpeg children on their standard
// input: grey frames decoded from it, one key frame made a picture, the
// pictures a sampler never needs left out, and the child's input ended when
// the stream closes or the child stops reading.
#include "streaming/child_feed.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>

#include "base/child_process.h"
#include "base/url.h"
#include "lib/rtsp/client.h"
#include "streaming/rtsp_source.h"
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

std::unique_ptr<ChildProcess> StartFFmpeg(const std::vector<std::string>& output_args) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error"};
  for (const auto& a : ChildFeedInputArgs()) args.push_back(a);
  args.insert(args.end(), output_args.begin(), output_args.end());
  auto child = ChildProcess::Start(Ctx::Background(), {.path = "/usr/bin/ffmpeg",
                                                       .args = args,
                                                       .stdin_mode = Stdio::kSocket,
                                                       .stdout_mode = Stdio::kPipe,
                                                       .stderr_mode = Stdio::kPipe});
  EXPECT_TRUE(child) << child.error().Message();
  return child ? std::move(*child) : nullptr;
}

TEST(ChildFeedIntegration, FFmpegDecodesTheStreamAndSeesItsEnd) {
  for (const char* codec : {"h264", "h265"}) {
    SCOPED_TRACE(codec);
    CameraStream cam({.codec = codec, .width = 320, .height = 240, .fps = 15, .gop = 15, .bframes = 0});
    ASSERT_TRUE(cam.Get());
    EXPECT_EQ(WaitPictureSize(Ctx::Background(), cam.Get(), 15s), (std::pair{320, 240}));

    auto child = StartFFmpeg({"-vf", "scale=32:24,format=gray", "-f", "rawvideo", "pipe:1"});
    ASSERT_TRUE(child);
    auto feed = ChildFeed::Start(cam.Get(), child->StdinFd(), {.Label = "cam"});
    ASSERT_TRUE(feed) << feed.error().Message();
    child->CloseStdin();
    // Whole grey pictures come out while the camera plays.
    std::string got;
    char buf[4096];
    while (got.size() < 10u * 32 * 24) {
      const ssize_t n = ::read(child->StdoutFd(), buf, sizeof buf);
      ASSERT_GT(n, 0) << "ffmpeg ended early";
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_GE((*feed)->Written(), 10);
    // The stream closes (its pull ended): the child's input ends with it.
    cam.Get()->Close();
    EXPECT_TRUE((*feed)->Ended());
    ReadAllFd(child->StdoutFd());
    EXPECT_TRUE(child->Wait().Success());
  }
}

TEST(ChildFeedIntegration, OneKeyFrameMakesAPicture) {
  CameraStream cam({.width = 640, .height = 360, .fps = 10, .gop = 10, .bframes = 2});
  ASSERT_TRUE(cam.Get());
  testing::TempDir dir;
  const std::string jpeg = dir.Join("still.jpg");
  auto child = StartFFmpeg({"-frames:v", "1", "-q:v", "2", "-f", "image2", jpeg});
  ASSERT_TRUE(child);
  auto feed = ChildFeed::Start(cam.Get(), child->StdinFd(), {.FirstKeyFrameOnly = true, .Label = "cam"});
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

// Sampling 2 pictures a second out of 25 with a key frame a second: the
// pictures after the last sample of each second are left out, and the
// sampler still gets its 2 a second.
TEST(ChildFeedIntegration, PicturesNoSampleNeedsAreLeftOut) {
  CameraStream cam({.width = 320, .height = 240, .fps = 25, .gop = 25});
  ASSERT_TRUE(cam.Get());
  auto child = StartFFmpeg({"-vf", "fps=2:round=up,scale=32:24,format=gray", "-f", "rawvideo", "pipe:1"});
  ASSERT_TRUE(child);
  auto feed = ChildFeed::Start(cam.Get(), child->StdinFd(), {.SampleFPS = 2, .Label = "cam"});
  ASSERT_TRUE(feed) << feed.error().Message();
  child->CloseStdin();
  std::string got;
  char buf[4096];
  const auto t0 = std::chrono::steady_clock::now();
  while (got.size() < 8u * 32 * 24) {
    const ssize_t n = ::read(child->StdoutFd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "ffmpeg ended early";
    got.append(buf, static_cast<size_t>(n));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // 13 of every 25 pictures go; judged by count, not by the clock alone.
  EXPECT_LT(static_cast<double>((*feed)->Written()), 0.7 * 25 * seconds + 25) << (*feed)->Written();
  EXPECT_GE((*feed)->Written(), 8);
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
  auto feed = ChildFeed::Start(cam.Get(), (*child)->StdinFd(), {.Label = "cam"});
  ASSERT_TRUE(feed);
  (*child)->CloseStdin();
  EXPECT_TRUE((*child)->Wait().Success());
  EXPECT_TRUE(testing::WaitUntil([&] { return (*feed)->Ended(); }, 15s));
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
