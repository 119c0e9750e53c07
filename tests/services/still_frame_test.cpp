// Still frames: the capture target of a hub channel, the snapshot fetch
// against a loopback server and against lighttpd's Digest and Basic
// locations, one ffmpeg frame of the test camera fed on its standard input
// (its command line naming no camera), a stream without a key frame, and
// the hiding of camera passwords.
#include "services/stills/still_frame.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "base/clock.h"
#include "capture_fixture.h"
#include "lib/rtp/format.h"
#include "services/stills/snapshot_analysis_service.h"
#include "support/child_processes.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/testcam.h"

namespace brisol::services {
namespace {

using namespace std::chrono_literals;

models::Profile Prof(const std::string& id, const std::string& url, std::optional<int> w, std::optional<int> h) {
  models::Profile p;
  p.ID = id;
  p.ChannelID = "chan";
  p.URL = url;
  p.Width = w;
  p.Height = h;
  p.SnapshotURL = "http://cam/" + id + ".jpg";
  return p;
}

models::HubChannel HubChannelWith(const std::vector<models::Profile>& hub_profiles,
                                  const std::vector<models::Profile>& own, const std::string& device_id = "dev") {
  models::HubChannel hc;
  hc.ID = "hc";
  models::Channel channel;
  channel.ID = "chan";
  channel.Profiles = own;
  models::Device device;
  device.ID = device_id;
  device.Username = "admin";
  device.Password = "pw";
  channel.Device = device;
  hc.Channel = channel;
  for (const auto& p : hub_profiles) {
    models::HubProfile hp;
    hp.ProfileID = p.ID;
    hp.Profile = p;
    hc.HubProfiles.push_back(hp);
  }
  return hc;
}

TEST(StillFrameTarget, PicksTheLargestUsableProfile) {
  struct Case {
    const char* name;
    models::HubChannel hc;
    std::optional<std::string> profile_id;  // none: not usable
    std::string camera_url;
  };
  const auto big = Prof("big", "rtsp://10.0.0.5/main", 1920, 1080);
  const auto small = Prof("small", "rtsp://10.0.0.5/sub", 640, 360);
  const auto unsized_a = Prof("a", "rtsp://10.0.0.5/a", std::nullopt, std::nullopt);
  const auto unsized_b = Prof("b", "rtsp://10.0.0.5/b", std::nullopt, std::nullopt);
  const auto no_url = Prof("none", "", 3840, 2160);
  auto elsewhere = Prof("other", "rtsp://10.9.9.9/main", 3840, 2160);
  elsewhere.ChannelID = "another camera's channel";
  const Case cases[] = {
      {"largest of the hub profiles", HubChannelWith({small, big}, {}), "big", "rtsp://admin:pw@10.0.0.5/main"},
      {"first of two unsized", HubChannelWith({unsized_a, unsized_b}, {}), "a", "rtsp://admin:pw@10.0.0.5/a"},
      {"channel's own profiles when the hub's have no address", HubChannelWith({no_url}, {small}), "",
       "rtsp://admin:pw@10.0.0.5/sub"},
      {"nothing usable", HubChannelWith({no_url}, {no_url}), std::nullopt, ""},
      // The camera's login never goes to a stream of another camera.
      {"a hub profile of another channel", HubChannelWith({elsewhere}, {small}), "", "rtsp://admin:pw@10.0.0.5/sub"},
      {"device id with a slash", HubChannelWith({big}, {}, "a/b"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto target = ThumbnailTargetFor(c.hc);
    ASSERT_EQ(target.has_value(), c.profile_id.has_value()) << c.name;
    if (!target) continue;
    EXPECT_EQ(target->ProfileID, *c.profile_id) << c.name;
    EXPECT_EQ(target->CameraURL, c.camera_url) << c.name;
    EXPECT_FALSE(target->CameraProfileID.empty()) << c.name;
    EXPECT_EQ(target->HubChannelID, "hc");
    EXPECT_EQ(target->Password, "pw");
    EXPECT_TRUE(target->ClearTextAllowed);
    EXPECT_EQ(SnapshotBasicHost(*target), "10.0.0.5");
  }

  // A camera the hub moved by itself: its credentials go through digests
  // only (the hub's own pull of it refuses Basic), and not to a Basic
  // snapshot endpoint.
  models::HubChannel moved = HubChannelWith({big}, {});
  moved.Channel->Device->Host = "10.0.0.5";
  moved.Channel->Device->UserAddress = "10.0.0.4:80";
  auto target = ThumbnailTargetFor(moved);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->CameraURL, "rtsp://admin:pw@10.0.0.5/main");
  EXPECT_FALSE(target->ClearTextAllowed);
  EXPECT_EQ(target->Password, "pw");  // for Digest
  EXPECT_EQ(SnapshotBasicHost(*target), "");
  moved.Channel->Device->UserAddress = "10.0.0.5:80";  // back at the user's address
  EXPECT_TRUE(ThumbnailTargetFor(moved)->ClearTextAllowed);
}

// A stream is read on standard input, a picture file by its name: no
// address ever reaches the command line.
TEST(StillFrameArgs, AStreamComesOnStandardInput) {
  auto stream = std::make_shared<streaming::Stream>();
  EXPECT_EQ(FrameFFmpegArgs({.Stream = stream}, "o.jpg", "f"),
            (std::vector<std::string>{"-y",     "-threads",   "1",      "-skip_frame", "nokey",  "-analyzeduration",
                                      "0",      "-probesize", "32",     "-f",          "mpegts", "-i",
                                      "pipe:0", "-vframes",   "1",      "-vf",         "f",      "-q:v",
                                      "2",      "-f",         "image2", "-loglevel",   "error",  "o.jpg"}));
  EXPECT_EQ(FrameFFmpegArgs({.File = "/tmp/in.jpg"}, "o.jpg", "f"),
            (std::vector<std::string>{"-y", "-threads", "1", "-skip_frame", "nokey", "-i", "/tmp/in.jpg", "-vframes",
                                      "1", "-vf", "f", "-q:v", "2", "-f", "image2", "-loglevel", "error", "o.jpg"}));
}

TEST(StillFrameRedaction, HidesThePasswordPlainEscapedAndInAddresses) {
  ThumbnailTarget t{.Password = "p w&1"};
  EXPECT_EQ(RedactSnapshotLog("rtsp://u:other@h/x p w&1 p+w%261", t), "rtsp://u:REDACTED@h/x REDACTED REDACTED");
  EXPECT_EQ(RedactSnapshotLog("nothing", ThumbnailTarget{}), "nothing");
}

// A relay whose stream is up or not, and whose camera pulls are refused.
class FakeRelay : public IngestRelay {
 public:
  std::shared_ptr<streaming::Stream> LocalStream(const std::string& hub_channel_id,
                                                 const std::string& profile_id) override {
    if (!up || hub_channel_id != "hc" || profile_id != "p") return nullptr;
    return stream;
  }
  Result<streaming::HeldStream> PullCamera(const Ctx&, const std::string& key, const std::string& url,
                                           bool allow_basic) override {
    pulls.push_back(key + " " + url + (allow_basic ? " basic" : " digest"));
    return Unexpected(Error("direct pull " + key + ": refused"));
  }
  std::atomic<bool> up{false};
  std::shared_ptr<streaming::Stream> stream = std::make_shared<streaming::Stream>();
  std::vector<std::string> pulls;
};

TEST(StillFrameIngest, SourceAndBoundedWait) {
  FakeRelay relay;
  ThumbnailTarget target{.DeviceID = "d",
                         .ChannelID = "c",
                         .HubChannelID = "hc",
                         .ProfileID = "p",
                         .CameraProfileID = "p",
                         .CameraURL = "rtsp://u:p@cam/x",
                         .ClearTextAllowed = false};
  // The relay down: the hub pulls the camera itself, Digest only here.
  EXPECT_FALSE(IngestUp(&relay, target));
  auto camera = OpenCaptureSource(Ctx::Background(), &relay, target);
  ASSERT_FALSE(camera);
  EXPECT_EQ(camera.error().Message(), "direct pull direct/p: refused");
  EXPECT_EQ(relay.pulls, (std::vector<std::string>{"direct/p rtsp://u:p@cam/x digest"}));
  relay.up = true;
  EXPECT_TRUE(IngestUp(&relay, target));
  auto ingest = OpenCaptureSource(Ctx::Background(), &relay, target);
  ASSERT_TRUE(ingest);
  EXPECT_EQ(ingest->kind, kSourceIngest);
  EXPECT_EQ(ingest->held.Stream, relay.stream);
  ThumbnailTarget own = target;
  own.ProfileID.clear();
  EXPECT_FALSE(IngestUp(&relay, own));
  EXPECT_FALSE(OpenCaptureSource(Ctx::Background(), &relay, own));
  EXPECT_EQ(relay.pulls.size(), 2u);
  EXPECT_EQ(OpenCaptureSource(Ctx::Background(), nullptr, target).error().Message(),
            "no stream of the camera to capture from");
  // Another kind of address is ffmpeg's to read, but never with a password.
  ThumbnailTarget picture = own;
  picture.CameraURL = "/srv/cam.jpg";
  auto file = OpenCaptureSource(Ctx::Background(), nullptr, picture);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Input().File, "/srv/cam.jpg");
  EXPECT_EQ(file->kind, kSourceCamera);
  picture.CameraURL = "http://admin:pw@cam/video.mjpg";
  EXPECT_EQ(OpenCaptureSource(Ctx::Background(), nullptr, picture).error().Message(),
            "the camera's address holds a password, which ffmpeg's command line would show");

  relay.up = false;
  testing::LogCapture log;
  FakeClock clock;
  {
    // Looked at every poll until the limit passes: then one line, capture now.
    IngestWait wait;
    Clock::Duration waited{};
    for (int i = 0; i < 100; ++i) {
      auto later = LookForIngest(wait, "thumbnail", &relay, 2s, 60s, target, clock);
      if (!later) break;
      EXPECT_EQ(*later, 2s);
      waited += *later;
      clock.Advance(*later);
    }
    EXPECT_EQ(waited, 60s);
    EXPECT_TRUE(wait.over);
    EXPECT_EQ(log.Count("not up after 1m0s, capturing from the camera"), 1);
    EXPECT_EQ(LookForIngest(wait, "thumbnail", &relay, 2s, 60s, target, clock), std::nullopt);
  }
  {
    // The relay comes up meanwhile; or there is nothing to wait for: no line.
    IngestWait wait;
    EXPECT_EQ(LookForIngest(wait, "thumbnail", &relay, 2s, 60s, target, clock), Clock::Duration(2s));
    relay.up = true;
    EXPECT_EQ(LookForIngest(wait, "thumbnail", &relay, 2s, 60s, target, clock), std::nullopt);
    relay.up = false;
    IngestWait none, own_profile;
    EXPECT_EQ(LookForIngest(none, "thumbnail", nullptr, 2s, 60s, target, clock), std::nullopt);
    EXPECT_EQ(LookForIngest(own_profile, "thumbnail", &relay, 2s, 60s, own, clock), std::nullopt);
    EXPECT_EQ(log.Count("not up after"), 1);
  }
}

// A JPEG of exactly `size` bytes: a real picture padded after its end.
std::string JPEGOfSize(const std::string& picture, size_t size) {
  std::string bytes = testing::ReadFile(picture);
  bytes.resize(size, '\0');
  return bytes;
}

TEST(StillFrameSnapshot, AnswersOfALoopbackEndpoint) {
  testing::TempDir dir;
  const std::string jpeg = MakeJPEG(dir.Join("p.jpg"), "testsrc=size=320x240");
  const std::string png = dir.Join("p.png");
  MakeJPEG(png, "testsrc=size=32x24");
  testing::HttpTestServer server;
  const std::string url = server.BaseUrl() + "snap.jpg";
  struct Case {
    const char* name;
    testing::CannedReply reply;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"redirect",
       {.status = 302, .headers = {{"Location", server.BaseUrl() + "other.jpg"}}},
       "snapshot endpoint answered HTTP 302"},
      {"png", {.status = 200, .body = testing::ReadFile(png)}, "snapshot is not an image: "},
      {"exactly the limit", {.status = 200, .body = JPEGOfSize(jpeg, kMaxSnapshotBytes)}, ""},
      {"one byte more",
       {.status = 200, .body = JPEGOfSize(jpeg, kMaxSnapshotBytes + 1)},
       "snapshot is larger than 10485760 bytes"},
      {"server error", {.status = 500, .body = "boom"}, "snapshot endpoint answered HTTP 500"},
      {"forbidden", {.status = 403}, "snapshot endpoint rejected the credentials (HTTP 403)"},
  };
  for (const Case& c : cases) {
    server.SetReply(c.reply);
    auto got = FetchSnapshot(Ctx::Background(), {}, url, "", "", "127.0.0.1");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->size(), static_cast<size_t>(kMaxSnapshotBytes)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message().substr(0, c.want_error.size()), c.want_error) << c.name;
    }
  }
  // A redirect is never followed.
  for (const auto& r : server.Requests()) EXPECT_EQ(r.path, "/snap.jpg");

  // Only a Basic challenge, credentials given, the camera on another host:
  // the password is not sent at all.
  server.ClearRequests();
  server.SetReply({.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"cam\""}}});
  auto refused = FetchSnapshot(Ctx::Background(), {}, url, "cam", "pw", "10.1.2.3");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrSnapshotRejected));
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_FALSE(server.LastRequest().HasHeader("Authorization"));

  // An address that does not parse, and a port nobody listens on.
  EXPECT_EQ(FetchSnapshot(Ctx::Background(), {}, "ht!tp://x", "", "", "").error().Message(), "invalid snapshot URL");
  auto refused_conn = FetchSnapshot(Ctx::Background(), {}, "http://u:secret@127.0.0.1:1/x.jpg", "", "", "");
  ASSERT_FALSE(refused_conn);
  EXPECT_EQ(refused_conn.error().Message().rfind("request snapshot: ", 0), 0u);
  EXPECT_EQ(refused_conn.error().Message().find("secret"), std::string::npos);
}

class StillFrameIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    picture_ = MakeJPEG(dir_.Join("cam.jpg"), "testsrc=size=640x480");
    server_ = std::make_unique<SnapshotServer>(picture_);
    ASSERT_NE(server_->Port(), 0);
  }
  // Lines of the access log holding `needle`, once at least `at_least`
  // are there (lighttpd writes its log about once a second, later on a loaded machine).
  int AccessCount(const std::string& needle, int at_least = 1) const {
    int n = 0;
    testing::WaitUntil(
        [&] {
          n = 0;
          for (const auto& line : server_->Access()) n += line.find(needle) != std::string::npos ? 1 : 0;
          return n >= at_least;
        },
        std::chrono::seconds(15));
    return n;
  }

  testing::TempDir dir_;
  std::string picture_;
  std::unique_ptr<SnapshotServer> server_;
};

TEST_F(StillFrameIntegration, DigestAndBasicOnlyToTheCameraItself) {
  const std::string want = testing::ReadFile(picture_);
  // Digest: the camera's challenge is answered on the second request.
  auto digest = FetchSnapshot(Ctx::Background(), {}, server_->URL("127.0.0.1", "digest"), kCameraUser, kCameraPassword,
                              "127.0.0.1");
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(*digest, want);
  EXPECT_EQ(AccessCount("/digest/snap.jpg 401 -"), 1);
  EXPECT_EQ(AccessCount("/digest/snap.jpg 200 Digest username="), 1);

  // Basic to the camera's own host: on the second request.
  auto basic = FetchSnapshot(Ctx::Background(), {}, server_->URL("127.0.0.1", "basic"), kCameraUser, kCameraPassword,
                             "127.0.0.1");
  ASSERT_TRUE(basic) << basic.error().Message();
  EXPECT_EQ(*basic, want);
  EXPECT_EQ(AccessCount("/basic/snap.jpg 401 -"), 1);
  EXPECT_EQ(AccessCount("/basic/snap.jpg 200 Basic "), 1);

  // Credentials inside the address are never sent: the given ones are.
  auto inside = FetchSnapshot(Ctx::Background(), {},
                              "http://intruder:nope@127.0.0.1:" + std::to_string(server_->Port()) + "/digest/snap.jpg",
                              kCameraUser, kCameraPassword, "127.0.0.1");
  ASSERT_TRUE(inside) << inside.error().Message();
  auto alone = FetchSnapshot(
      Ctx::Background(), {},
      "http://cam:" + std::string("x") + "@127.0.0.1:" + std::to_string(server_->Port()) + "/open/snap.jpg", "", "",
      "");
  ASSERT_TRUE(alone) << alone.error().Message();
  EXPECT_EQ(AccessCount("/open/snap.jpg 200 -"), 1);
  EXPECT_EQ(server_->AccessText().find("intruder"), std::string::npos);

  // A Basic location on 127.0.0.2 while the camera streams from 127.0.0.1:
  // no Basic header; the job captures from the stream.
  auto cam = testing::TestCam::Start({.user = kCameraUser, .password = kCameraPassword});
  ASSERT_TRUE(cam) << cam.error().Message();
  testing::LogCapture log;
  TestIngest ingest;
  SnapshotAnalysisService analysis({.Ingest = &ingest});
  ThumbnailTarget target{.DeviceID = "d",
                         .ChannelID = "c",
                         .HubChannelID = "hc",
                         .CameraProfileID = "p",
                         .CameraURL = (*cam)->URLWithCredentials(),
                         .SnapshotURL = server_->URL("127.0.0.2", "basic"),
                         .Username = kCameraUser,
                         .Password = kCameraPassword};
  SnapshotJobState state;
  auto frame = analysis.CaptureFrame(Ctx::Background(), target, state);
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(frame->source, "camera");
  EXPECT_TRUE(state.snapshot_off);
  EXPECT_EQ(AccessCount("127.0.0.2:" + std::to_string(server_->Port()) + " /basic/snap.jpg 401 -"), 1);
  EXPECT_EQ(AccessCount("127.0.0.2:" + std::to_string(server_->Port()) + " /basic/snap.jpg 200", 0), 0);
  EXPECT_EQ(log.Count("rejected the camera credentials"), 1);
  EXPECT_EQ(log.Text().find(kCameraPassword), std::string::npos);
}

std::string Hubdev() { return std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev"; }

TEST_F(StillFrameIntegration, HubdevStillFromSnapshotAndStream) {
  const std::string out = dir_.Join("snap.jpg");
  std::string printed;
  ASSERT_EQ(testing::RunCommand("printf '%s\\n' '" + std::string(kCameraPassword) + "' | " + Hubdev() +
                                    " still --snapshot '" + server_->URL("127.0.0.1", "digest") + "' --user " +
                                    kCameraUser + " --out '" + out + "'",
                                &printed),
            0);
  EXPECT_EQ(testing::ReadFile(out), testing::ReadFile(picture_));

  auto cam = testing::TestCam::Start({.width = 1920, .height = 1080, .fps = 10, .gop = 10});
  ASSERT_TRUE(cam) << cam.error().Message();
  const std::string frame = dir_.Join("frame.jpg");
  ASSERT_EQ(testing::RunCommand(Hubdev() + " still --stream '" + (*cam)->URL() + "' --out '" + frame + "'"), 0);
  EXPECT_EQ(ProbeSize(frame), "1280x720");
}

// A stream whose key frame never comes: the run ends at its limit, with
// no child left.
TEST(StillFrameFFmpegIntegration, NoKeyFrameTimesOutAndLeavesNoChild) {
  auto stream = std::make_shared<streaming::Stream>();
  auto media = std::make_shared<rtsp::Media>();
  media->type = "video";
  media->formats.push_back(std::make_shared<rtp::H264Format>());
  stream->Desc.medias.push_back(media);
  ASSERT_TRUE(stream->Initialize());
  testing::TempDir dir;
  auto ran = RunFrameFFmpeg(Ctx::Background(), {.Stream = stream}, dir.Join("x.jpg"), "scale=64:-2", 1500ms);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(Is(ran.error(), ErrFrameCaptureTimedOut));
  EXPECT_EQ(ran.error().Message(), "frame capture timed out");
  EXPECT_EQ(testing::CountChildren("ffmpeg"), 0);

  // ffmpeg's own error about a picture that is not there.
  auto missing = RunFrameFFmpeg(Ctx::Background(), {.File = dir.Join("missing.jpg")}, dir.Join("y.jpg"), "scale=64:-2");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("\nFFmpeg error: "), std::string::npos) << missing.error().Message();
}

// Any local account reads every command line (ps): a still's ffmpeg, from
// the hub's stream or from the hub's own pull of the camera when the relay
// is down, names no camera and holds no password.
TEST_F(StillFrameIntegration, StillChildrenCarryNoPassword) {
  // A key frame every 5 s: the child lives long enough to be looked at.
  auto cam = testing::TestCam::Start(
      {.width = 640, .height = 360, .fps = 2, .gop = 10, .user = kCameraUser, .password = kCameraPassword});
  ASSERT_TRUE(cam) << cam.error().Message();
  TestIngest ingest;
  SnapshotAnalysisService analysis({.Ingest = &ingest});
  const ThumbnailTarget target{.DeviceID = "d",
                               .ChannelID = "c",
                               .HubChannelID = "hc",
                               .ProfileID = "p",
                               .CameraProfileID = "p",
                               .CameraURL = (*cam)->URLWithCredentials(),
                               .Username = kCameraUser,
                               .Password = kCameraPassword};
  auto relay = streaming::PullURL((*cam)->URLWithCredentials());
  ASSERT_TRUE(relay) << relay.error().Message();
  for (const bool relay_up : {false, true}) {
    SCOPED_TRACE(relay_up ? "from the relay" : "from the camera");
    ingest.SetRelay("hc/p", relay_up ? relay->Stream : nullptr);
    SnapshotJobState state;
    Result<CapturedFrame> frame = Unexpected(Error("not run"));
    std::thread capture([&] { frame = analysis.CaptureFrame(Ctx::Background(), target, state); });
    std::string seen;
    EXPECT_TRUE(testing::WaitUntil(
        [&] {
          for (int pid : testing::ChildPids("ffmpeg")) seen = testing::CommandLineAndEnvironment(pid);
          return !seen.empty();
        },
        20s));
    capture.join();
    ASSERT_TRUE(frame) << frame.error().Message();
    EXPECT_EQ(frame->source, relay_up ? "ingest" : "camera");
    EXPECT_EQ(seen.find(kCameraPassword), std::string::npos) << seen;
    EXPECT_EQ(seen.find("rtsp://"), std::string::npos) << seen;
    EXPECT_FALSE(testing::HoldsAddressWithPassword(seen)) << seen;
  }
  EXPECT_EQ(ingest.Pulls(), (std::vector<std::string>{"direct/p " + (*cam)->URLWithCredentials() + " basic"}));
  relay->Release();
}

}  // namespace
}  // namespace brisol::services
