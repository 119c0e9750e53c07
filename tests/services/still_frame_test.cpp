// Still frames: the capture target of a hub channel, the snapshot fetch
// against a loopback server and against lighttpd's Digest and Basic
// locations, one ffmpeg frame of the test camera, a stream that never
// answers, and the hiding of camera passwords.
#include "services/stills/still_frame.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "base/clock.h"
#include "capture_fixture.h"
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
  const Case cases[] = {
      {"largest of the hub profiles", HubChannelWith({small, big}, {}), "big", "rtsp://admin:pw@10.0.0.5/main"},
      {"first of two unsized", HubChannelWith({unsized_a, unsized_b}, {}), "a", "rtsp://admin:pw@10.0.0.5/a"},
      {"channel's own profiles when the hub's have no address", HubChannelWith({no_url}, {small}), "",
       "rtsp://admin:pw@10.0.0.5/sub"},
      {"nothing usable", HubChannelWith({no_url}, {no_url}), std::nullopt, ""},
      {"device id with a slash", HubChannelWith({big}, {}, "a/b"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto target = ThumbnailTargetFor(c.hc);
    ASSERT_EQ(target.has_value(), c.profile_id.has_value()) << c.name;
    if (!target) continue;
    EXPECT_EQ(target->ProfileID, *c.profile_id) << c.name;
    EXPECT_EQ(target->CameraURL, c.camera_url) << c.name;
    EXPECT_EQ(target->HubChannelID, "hc");
    EXPECT_EQ(target->Password, "pw");
    EXPECT_TRUE(target->ClearTextAllowed);
    EXPECT_EQ(SnapshotBasicHost(*target), "10.0.0.5");
  }

  // A camera the hub moved by itself: its credentials go through digests
  // only, so ffmpeg (which would answer Basic) gets none, nor does a Basic
  // snapshot endpoint.
  models::HubChannel moved = HubChannelWith({big}, {});
  moved.Channel->Device->Host = "10.0.0.5";
  moved.Channel->Device->UserAddress = "10.0.0.4:80";
  auto target = ThumbnailTargetFor(moved);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->CameraURL, "rtsp://10.0.0.5/main");
  EXPECT_FALSE(target->ClearTextAllowed);
  EXPECT_EQ(target->Password, "pw");  // for Digest
  EXPECT_EQ(SnapshotBasicHost(*target), "");
  moved.Channel->Device->UserAddress = "10.0.0.5:80";  // back at the user's address
  EXPECT_EQ(ThumbnailTargetFor(moved)->CameraURL, "rtsp://admin:pw@10.0.0.5/main");
}

TEST(StillFrameArgs, OnlyStreamsGetTheTCPTransport) {
  EXPECT_EQ(
      FrameFFmpegArgs("rtsp://h/x", "o.jpg", "f"),
      (std::vector<std::string>{"-y",         "-rtsp_transport", "tcp",   "-threads", "1", "-skip_frame", "nokey", "-i",
                                "rtsp://h/x", "-vframes",        "1",     "-vf",      "f", "-q:v",        "2",     "-f",
                                "image2",     "-loglevel",       "error", "o.jpg"}));
  const auto file = FrameFFmpegArgs("/tmp/in.jpg", "o.jpg", "f");
  EXPECT_EQ(std::find(file.begin(), file.end(), "-rtsp_transport"), file.end());
}

TEST(StillFrameRedaction, HidesThePasswordPlainEscapedAndInAddresses) {
  ThumbnailTarget t{.Password = "p w&1"};
  EXPECT_EQ(RedactSnapshotLog("rtsp://u:other@h/x p w&1 p+w%261", t), "rtsp://u:REDACTED@h/x REDACTED REDACTED");
  EXPECT_EQ(RedactSnapshotLog("nothing", ThumbnailTarget{}), "nothing");
}

class FakeRelay : public IngestRelay {
 public:
  std::optional<std::string> LocalStreamURL(const std::string&, const std::string&) override {
    if (!up) return std::nullopt;
    return std::string("rtsp://127.0.0.1:8554/hc/p");
  }
  std::atomic<bool> up{false};
};

TEST(StillFrameIngest, SourceAndBoundedWait) {
  FakeRelay relay;
  ThumbnailTarget target{
      .DeviceID = "d", .ChannelID = "c", .HubChannelID = "hc", .ProfileID = "p", .CameraURL = "rtsp://u:p@cam/x"};
  EXPECT_EQ(CaptureSource(&relay, target).second, kSourceCamera);
  relay.up = true;
  EXPECT_EQ(CaptureSource(&relay, target),
            (std::pair<std::string, std::string_view>("rtsp://127.0.0.1:8554/hc/p", kSourceIngest)));
  ThumbnailTarget own = target;
  own.ProfileID.clear();
  EXPECT_EQ(CaptureSource(&relay, own).second, kSourceCamera);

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
  SnapshotAnalysisService analysis({});
  ThumbnailTarget target{.DeviceID = "d",
                         .ChannelID = "c",
                         .HubChannelID = "hc",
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

TEST(StillFrameFFmpegIntegration, SilentListenerTimesOutAndLeavesNoChild) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  testing::TempDir dir;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/never";
  auto ran = RunFrameFFmpeg(Ctx::Background(), url, dir.Join("x.jpg"), "scale=64:-2", 1500ms);
  ASSERT_FALSE(ran);
  EXPECT_TRUE(Is(ran.error(), ErrFrameCaptureTimedOut));
  EXPECT_EQ(ran.error().Message(), "frame capture timed out");
  EXPECT_EQ(testing::CountChildren("ffmpeg"), 0);
  ::close(fd);

  // ffmpeg's own error quoting the camera's address: the password hidden.
  auto refused = RunFrameFFmpeg(Ctx::Background(), "rtsp://u:secret@127.0.0.1:1/", dir.Join("y.jpg"), "scale=64:-2");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("\nFFmpeg error: "), std::string::npos) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("rtsp://u:REDACTED@127.0.0.1:1/"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(refused.error().Message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace brisol::services
