// Starts tools/testcam (the GStreamer RTSP test camera) as a child process
// for integration tests and waits, with a bound, until it serves.
//
//   auto cam = testing::TestCam::Start({.audio = "aac", .user = "u", .password = "p"});
//   ASSERT_TRUE(cam) << cam.error().Message();
//   (*cam)->URLWithCredentials();   // rtsp://u:p@127.0.0.1:PORT/main
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/error.h"
#include "support/test_support.h"

namespace brisol::testing {

struct TestCamOptions {
  std::string codec = "h264";  // "h264", "h265", "mjpeg", "vp8", "vp9" or "none" (audio only)
  std::string audio = "none";  // "none", "aac", "pcmu", "pcma", "opus"
  int width = 320;
  int height = 240;
  int fps = 15;
  int gop = 15;
  int bframes = 0;  // H.264 only
  bool still = false;
  // A second video track that sends one picture and then nothing.
  bool stalled_track = false;
  std::string user;
  std::string password;
  std::string auth = "digest";  // "digest" or "basic"
  int port = 0;
  std::string path = "/main";
  // Further mounts, each a camera of its own ("/sub"), or a stream of its
  // own size ("/sub=640x360", reached as URLFor("/sub")).
  std::vector<std::string> extra_paths;
  int bitrate = 512;  // kbit/s
  // "HOST:PORT": also an ONVIF camera there (tools/testcam/onvif_fake.py);
  // its streams then use the ONVIF profiles' mounts on HOST. Further flags
  // of the fake ("--serial", "X", "--http-digest", ...) go in onvif_args.
  std::string onvif;
  std::vector<std::string> onvif_args;
};

class TestCam {
 public:
  // (A loaded machine can take tens of seconds to start GStreamer.)
  static Result<std::unique_ptr<TestCam>> Start(const TestCamOptions& options = {},
                                                std::chrono::milliseconds ready_timeout = std::chrono::seconds(60));
  ~TestCam();

  // rtsp://127.0.0.1:PORT/PATH, without and with the configured credentials.
  std::string URL() const { return url_; }
  std::string URLWithCredentials() const;
  // The same for another mount ("/sub").
  std::string URLFor(const std::string& path) const;
  std::string URLWithCredentialsFor(const std::string& path) const;
  int Port() const { return port_; }
  // With `onvif`: "HOST:PORT" of the device service (the port it bound) and
  // the UDP port of its WS-Discovery responder.
  const std::string& OnvifHostPort() const { return onvif_host_port_; }
  int DiscoveryPort() const { return discovery_port_; }
  // Disconnects every client; the camera goes on serving.
  void DropClients();
  // Stops the camera (idempotent).
  void Stop();

 private:
  TestCam() = default;
  std::unique_ptr<ChildProcess> child_;
  std::string url_;
  int port_ = 0;
  std::string onvif_host_port_;
  int discovery_port_ = 0;
  TestCamOptions options_;
};

// The test camera as a fake ONVIF camera on 127.0.0.1: its discovery
// responder on a port of its own, a journal of the requests it answered.
//   FakeOnvifCamera fake({"--onvif-password", "pw", "--serial", "SN-1"});
//   ASSERT_TRUE(fake.cam) ...; fake.Journal("wsse").count("PasswordText")
struct FakeOnvifCamera {
  explicit FakeOnvifCamera(std::vector<std::string> flags = {});
  // The port of its ONVIF service, as text.
  std::string Port() const;
  // The journal's values of `key`, one per request (non-text values as JSON).
  std::multiset<std::string> Journal(const std::string& key) const;

  TempDir dir;
  std::unique_ptr<TestCam> cam;  // null when it did not start (the test failed)
};

}  // namespace brisol::testing
