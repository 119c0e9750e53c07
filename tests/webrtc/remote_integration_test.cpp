// A remote viewer through the fake cloud's signalling socket: `hubdev live
// --signal` registers, the GStreamer peer offers, candidates trickle both
// ways and frames decode; then the same through coturn with the hub's peer
// relay-only.
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "support/fakecloud.h"
#include "support/loopback_namespace.h"
#include "support/test_support.h"
#include "support/testcam.h"
#include "webrtc/live_support.h"

BRISOL_LOOPBACK_NAMESPACE();

namespace brisol::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::CountSent;
using testing::GstPeer;
using testing::Harness;

constexpr const char* kHub = "6f1c2a0e-0d4b-4a57-9a43-0c1d2e3f4a5b";
constexpr const char* kViewer = "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr const char* kChannel = "0a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3";
constexpr const char* kCamPassword = "CAMPASS-9a1c";

// The time-limited TURN credential of coturn's shared-secret mode.
std::string TurnCredential(const std::string& secret, const std::string& username) {
  // The credential is the Base64 form of an HMAC-SHA1 over the user name, keyed with the shared
  // secret. The buffer has room for any OpenSSL digest; `len` receives the length in use, 20 bytes
  // for SHA-1, and just those are encoded.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len);
  return Base64Encode(std::string(reinterpret_cast<char*>(mac), len));
}

// Either pointer is null if its part failed to start, so a test has to check both before it calls
// Hub or View, which dereference them.
struct Remote {
  std::unique_ptr<::brisol::testing::FakeCloud> cloud;
  std::unique_ptr<::brisol::testing::TestCam> cam;
  std::string token;
};

// Uses EXPECT and returns what it has, because gtest's ASSERT macros cannot be used in a function
// that returns a value.
Remote StartCloudAndCamera() {
  Remote r;
  auto cloud = ::brisol::testing::FakeCloud::Start({.users = {{"owner@example.com", "secret"}}});
  EXPECT_TRUE(cloud) << cloud.error().Message();
  // The token is asked of the cloud just below, so there is no going on without it.
  if (!cloud) return r;
  r.cloud = std::move(*cloud);
  auto tokens = r.cloud->IssueTokens("owner@example.com");
  EXPECT_TRUE(tokens);
  if (tokens) r.token = tokens->access;
  auto cam = ::brisol::testing::TestCam::Start({.audio = "pcmu", .user = "cam", .password = kCamPassword});
  EXPECT_TRUE(cam) << cam.error().Message();
  if (cam) r.cam = std::move(*cam);
  return r;
}

// Starts the hub and waits until it has registered, since a viewer's offer can reach it only after
// that. `extra` goes at the end of the command line.
std::unique_ptr<Harness> Hub(const Remote& r, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {
      r.cam->URLWithCredentials(),    "--whep",      "127.0.0.1:0", "--local-address", "127.0.0.1", "--signal",
      r.cloud->Endpoints().signaling, "--peer-id",   kHub,          "--token",         r.token,     "--ca-file",
      r.cloud->Endpoints().ca_file,   "--log-level", "debug"};
  args.insert(args.end(), extra.begin(), extra.end());
  // Raises GStreamer's own logging for the WebRTC elements, so that ExpectNoSecrets also searches
  // what they print at this level.
  auto h = Harness::Start(args, {"GST_DEBUG=webrtcbin:6,webrtcice:6"});
  EXPECT_TRUE(h && h->WaitFor("Registered as peer")) << (h ? h->Output() : "no hubdev");
  return h;
}

testing::ToolRun View(const Remote& r) {
  return GstPeer({"signal", r.cloud->Endpoints().signaling, "--peer-id", kViewer, "--target", kHub, "--channel",
                  kChannel, "--token", r.token, "--ca-file", r.cloud->Endpoints().ca_file, "--frames", "10",
                  "--timeout", testing::kPlaySeconds});
}

void ExpectNoSecrets(const Harness& h, const Remote& r, const std::vector<std::string>& more = {}) {
  // "ice-pwd" is the name of an SDP attribute and not a secret itself: finding it means that a
  // session description got into the log.
  std::vector<std::string> secrets = {kCamPassword, "ice-pwd", r.token};
  secrets.insert(secrets.end(), more.begin(), more.end());
  const std::string out = h.Output();
  for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << "the log holds a secret";
}

TEST(RemoteViewerIntegration, ThroughTheSignallingSocket) {
  REQUIRE_LOOPBACK_NAMESPACE();
  auto r = StartCloudAndCamera();
  ASSERT_TRUE(r.cloud && r.cam);
  auto hub = Hub(r);
  ASSERT_TRUE(hub);
  auto run = View(r);
  EXPECT_EQ(run.code, 0) << run.text << hub->Output();
  auto stats = run.Event("stats");
  // Ends the test if the viewer printed no statistics, before values are read from the null JSON.
  ASSERT_FALSE(stats.is_null()) << run.text;
  EXPECT_GE(stats.value("framesDecoded", 0), 10);
  EXPECT_GE(stats.value("remoteCandidates", 0), 1) << "the hub trickled its candidates";
  // Counted at the cloud, once per sender, so this shows that candidates travelled in both
  // directions.
  EXPECT_GE(CountSent(*r.cloud, kViewer, "exchangeIceCandidate"), 1);
  EXPECT_GE(CountSent(*r.cloud, kHub, "exchangeIceCandidate"), 1);
  EXPECT_EQ(CountSent(*r.cloud, kHub, "exchangeSdp"), 1) << "one answer";
  // The hub is stopped before its log is searched, so that the session has ended and its closing
  // line has been written.
  hub->Stop();
  EXPECT_NE(hub->Output().find(fmt::format("ended {} channel={} connected=true", kViewer, kChannel)), std::string::npos)
      << hub->Output();
  EXPECT_NE(hub->Output().find("candidate=host"), std::string::npos);
  ExpectNoSecrets(*hub, r);
}

TEST(RemoteViewerIntegration, RelayOnlyThroughCoturn) {
  REQUIRE_LOOPBACK_NAMESPACE();
  auto r = StartCloudAndCamera();
  ASSERT_TRUE(r.cloud && r.cam);
  const std::string secret = "turn-shared-secret-5d2e";
  auto turn = testing::Coturn::Start(secret);
  ASSERT_TRUE(turn);
  // The cloud's form: the expiry in Unix seconds, a colon, a name.
  const std::string username = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count() +
                                              3600) +
                               ":hub";
  // Computed over the exact user name sent beside it. With a clock at 1700000000 that name is
  // "1700003600:hub", valid for one hour; any difference between the two gives a credential that
  // coturn refuses.
  const std::string credential = TurnCredential(secret, username);
  nlohmann::json ice = {
      {"iceServers", {{{"urls", {turn->URL()}}, {"username", username}, {"credential", credential}}}}};
  // Posted before the hub starts, as the hub learns its servers from the socket and has none of
  // its own on the command line.
  ASSERT_TRUE(r.cloud->Call("POST", "/config", ice.dump()));

  auto hub = Hub(r, {"--relay-only"});
  ASSERT_TRUE(hub);
  EXPECT_TRUE(hub->WaitFor("ice servers: 1")) << "the socket's webRTCConfig";
  auto run = View(r);
  EXPECT_EQ(run.code, 0) << run.text << hub->Output();
  EXPECT_GE(run.Event("stats").value("framesDecoded", 0), 10) << run.text;
  hub->Stop();
  EXPECT_NE(hub->Output().find("connected=true"), std::string::npos) << hub->Output();
  // The connection alone would not prove the relay, since both ends could also meet on loopback;
  // the candidate type in the log does.
  EXPECT_NE(hub->Output().find("candidate=relay"), std::string::npos) << hub->Output();
  ExpectNoSecrets(*hub, r, {credential});
}

}  // namespace
}  // namespace brisol::webrtc
