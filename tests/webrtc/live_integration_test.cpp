// `hubdev live` on the test camera with real viewers, in a network namespace
// of loopback only: headless Chromium (H.264 with PCMU, then Opus), the
// GStreamer peer (H.265), bad offers, a stream without a usable track, a
// viewer that never completes ICE, and what reaches the log.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/loopback_namespace.h"
#include "support/test_support.h"
#include "support/testcam.h"
#include "webrtc/live_support.h"

BRISOL_LOOPBACK_NAMESPACE();

namespace brisol::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::Chromium;
using testing::GstPeer;
using testing::Harness;

constexpr const char* kCamPassword = "CAMPASS-7f3e";

std::unique_ptr<::brisol::testing::TestCam> Camera(const std::string& codec, const std::string& audio) {
  auto cam =
      ::brisol::testing::TestCam::Start({.codec = codec, .audio = audio, .user = "cam", .password = kCamPassword});
  EXPECT_TRUE(cam) << cam.error().Message();
  return cam ? std::move(*cam) : nullptr;
}

std::unique_ptr<Harness> Live(const ::brisol::testing::TestCam& cam, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      cam.URLWithCredentials(), "--whep", "127.0.0.1:0", "--local-address", "127.0.0.1", "--log-level", "debug"};
  args.insert(args.end(), extra.begin(), extra.end());
  // GStreamer's own debug lines (session descriptions among them) pass the
  // redacting logger.
  auto h = Harness::Start(args, {"GST_DEBUG=webrtcbin:6,webrtcsrc:5"});
  EXPECT_TRUE(h && !h->Page().empty()) << (h ? h->Output() : "hubdev did not start");
  return h;
}

// Nothing secret in what the harness wrote.
void ExpectNoSecrets(const Harness& h) {
  const std::string out = h.Output();
  for (const char* secret : {kCamPassword, "ice-pwd", "TURN-SECRET"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

bool HaveChromium() {
  return std::filesystem::exists("/usr/bin/chromium") &&
         std::filesystem::exists(std::string(BRISOL_SOURCE_DIR) + "/tools/rtcpeer/node_modules/playwright-core");
}

TEST(LiveIntegration, ChromiumDecodesVideoWithTheCamerasAudio) {
  REQUIRE_LOOPBACK_NAMESPACE();
  ASSERT_TRUE(HaveChromium()) << "scripts/install-deps installs chromium and tools/rtcpeer's node modules";
  for (const std::string audio : {"pcmu", "opus"}) {
    SCOPED_TRACE(audio);
    auto cam = Camera("h264", audio);
    ASSERT_TRUE(cam);
    auto live =
        Live(*cam, {"--ice-servers", std::string(BRISOL_SOURCE_DIR) + "/tests/fixtures/webrtc/ice_servers.json"});
    ASSERT_TRUE(live);
    auto run = Chromium(live->Page(), {"--frames", "10", "--timeout", testing::kPlaySeconds, "--stop"});
    EXPECT_EQ(run.code, 0) << run.text << live->Output();
    EXPECT_GE(run.Event("answered").value("candidates", 0), 1) << "the answer holds the hub's candidates";
    auto stats = run.Event("stats");
    ASSERT_FALSE(stats.is_null()) << run.text;
    EXPECT_GE(stats.value("framesDecoded", 0), 10);
    EXPECT_EQ(stats.value("videoCodec", ""), "video/H264");
    EXPECT_EQ(stats.value("audioCodec", ""), audio == "pcmu" ? "audio/PCMU" : "audio/opus");
    EXPECT_EQ(run.Event("stopped").value("status", 0), 200);
    EXPECT_TRUE(live->WaitFor("connected=true")) << "DELETE closes the peer, which reports its session";
    EXPECT_TRUE(live->WaitFor(": closed"));
    live->Stop();
    ExpectNoSecrets(*live);
  }
}

TEST(LiveIntegration, GStreamerPeerDecodesH265) {
  REQUIRE_LOOPBACK_NAMESPACE();
  auto cam = Camera("h265", "opus");
  ASSERT_TRUE(cam);
  auto live = Live(*cam);
  ASSERT_TRUE(live);
  auto run = GstPeer(
      {"whep", live->Page(), "--codec", "h265", "--frames", "10", "--timeout", testing::kPlaySeconds, "--stop"});
  EXPECT_EQ(run.code, 0) << run.text << live->Output();
  auto stats = run.Event("stats");
  ASSERT_FALSE(stats.is_null()) << run.text;
  EXPECT_GE(stats.value("framesDecoded", 0), 10);
  EXPECT_EQ(stats.value("videoCodec", ""), "video/H265");
  EXPECT_EQ(run.Event("stopped").value("status", 0), 200);
  live->Stop();
  ExpectNoSecrets(*live);
}

TEST(LiveIntegration, FailuresEndInTheirErrorAndLeaveNothingBehind) {
  REQUIRE_LOOPBACK_NAMESPACE();
  auto cam = Camera("h264", "pcmu");
  ASSERT_TRUE(cam);
  auto live = Live(*cam, {"--connect-timeout", "2"});
  ASSERT_TRUE(live);
  // One viewer first, so the threads that live as long as the process
  // (GStreamer's and the WebRTC layer's) are there before counting.
  ASSERT_EQ(GstPeer({"whep", live->Page(), "--frames", "3", "--timeout", testing::kPlaySeconds, "--stop"}).code, 0);
  ASSERT_TRUE(live->WaitFor(": closed"));
  // The counts once the first peer's pipeline has wound down.
  auto settled = [&] {
    int threads = -1, files = -1, same = 0;
    ::brisol::testing::WaitUntil(
        [&] {
          const int t = live->Threads(), f = live->OpenFiles();
          same = t == threads && f == files ? same + 1 : 0;
          threads = t;
          files = f;
          return same >= 50;
        },
        15s);
    return std::make_pair(threads, files);
  };
  const auto [threads, files] = settled();

  auto malformed = GstPeer({"whep", live->Page(), "--bad-offer", "malformed"});
  EXPECT_EQ(malformed.code, 0) << malformed.text;
  EXPECT_EQ(malformed.Event("refused").value("status", 0), 400);
  EXPECT_NE(malformed.Event("refused").value("message", "").find("invalid SDP"), std::string::npos);

  auto vp8 = GstPeer({"whep", live->Page(), "--bad-offer", "vp8"});
  EXPECT_EQ(vp8.code, 0) << vp8.text;
  EXPECT_EQ(vp8.Event("refused").value("status", 0), 400);
  EXPECT_NE(vp8.Event("refused").value("message", "").find("no common codec"), std::string::npos);

  auto no_ice = GstPeer({"whep", live->Page(), "--no-ice", "--timeout", "4"});
  EXPECT_EQ(no_ice.code, 0) << no_ice.text;
  EXPECT_TRUE(live->WaitFor("not connected within 2s, closing")) << live->Output();
  EXPECT_TRUE(live->WaitFor("connected=false"));

  const auto [threads_after, files_after] = settled();
  EXPECT_EQ(threads_after, threads);
  EXPECT_EQ(files_after, files);
  live->Stop();
  ExpectNoSecrets(*live);

  // A stream with only AAC audio has nothing WebRTC can carry.
  auto aac = Camera("none", "aac");
  ASSERT_TRUE(aac);
  auto aac_live = Live(*aac);
  ASSERT_TRUE(aac_live);
  auto refused = GstPeer({"whep", aac_live->Page()});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.Event("refused").value("message", "").find("no H264/H265/Opus/G711 track in stream"),
            std::string::npos)
      << refused.text;
}

// A hub on a machine with loopback alone (no address was set for ICE)
// offers its viewer on the same machine a loopback candidate, and the
// viewer plays.
TEST(LiveIntegration, AHubWithLoopbackAloneOffersItToItsViewer) {
  REQUIRE_LOOPBACK_NAMESPACE();
  auto cam = Camera("h264", "pcmu");
  ASSERT_TRUE(cam);
  auto live = Harness::Start({cam->URLWithCredentials(), "--whep", "127.0.0.1:0", "--log-level", "debug"});
  ASSERT_TRUE(live && !live->Page().empty()) << (live ? live->Output() : "hubdev did not start");
  auto run = GstPeer({"whep", live->Page(), "--frames", "3", "--timeout", "10", "--stop"});
  EXPECT_EQ(run.code, 0) << run.text << live->Output();
  EXPECT_GE(run.Event("stats").value("framesDecoded", 0), 3) << run.text;
  live->Stop();
}

TEST(LiveIntegration, AMissingPluginIsNamed) {
  auto h = Harness::Start({"rtsp://127.0.0.1:9/none", "--whep", "127.0.0.1:0"},
                          {"GST_PLUGIN_SYSTEM_PATH_1_0=/nonexistent", "GST_PLUGIN_SYSTEM_PATH=/nonexistent",
                           "GST_PLUGIN_PATH=", "GST_REGISTRY=/nonexistent/registry.bin"});
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->WaitFor("GStreamer element webrtcbin (plugin webrtc, package gstreamer1.0-plugins-bad) is missing"))
      << h->Output();
}

}  // namespace
}  // namespace brisol::webrtc
