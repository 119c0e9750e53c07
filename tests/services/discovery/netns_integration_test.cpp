// hubdev discover across a veth pair between two network namespaces, with
// the fake ONVIF camera answering the multicast Probe in the other one.
// Needs root (and the ip tool); skipped, with the reason, otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/child_process.h"
#include "support/test_support.h"

namespace brisol::discovery {
namespace {

using testing::RunCommand;

// Names carry the process id, so two runs at once do not take each other's namespaces. Both veth
// ends are created straight inside their namespaces, which keeps the fixed names veth0 and veth1
// and the 10.231.0.x addresses off the host's own network.
class Namespaces {
 public:
  Namespaces() {
    const std::string id = std::to_string(::getpid());
    hub_ = "brisol-hub-" + id;
    cam_ = "brisol-cam-" + id;
    // The steps are joined with &&, so the first failure ends the chain and ok_ is true only when
    // the whole setup went through.
    ok_ = RunCommand("ip netns add " + hub_ + " && ip netns add " + cam_ + " && ip link add veth0 netns " + hub_ +
                     " type veth peer name veth1 netns " + cam_ + " && ip -n " + hub_ +
                     " addr add 10.231.0.1/24 dev veth0 && ip -n " + cam_ + " addr add 10.231.0.2/24 dev veth1" +
                     " && ip -n " + hub_ + " link set veth0 up && ip -n " + cam_ + " link set veth1 up && ip -n " +
                     hub_ + " link set lo up && ip -n " + cam_ + " link set lo up 2>&1") == 0;
  }
  // Runs after a half-failed setup too, hence the ; that tries the second deletion whatever the
  // first did. A veth end goes with its namespace and takes its peer along.
  ~Namespaces() { RunCommand("ip netns del " + hub_ + " 2>/dev/null; ip netns del " + cam_ + " 2>/dev/null"); }
  bool Ok() const { return ok_; }
  const std::string& Hub() const { return hub_; }
  const std::string& Cam() const { return cam_; }

 private:
  std::string hub_, cam_;
  bool ok_ = false;
};

TEST(DiscoveryNamespaceIntegration, HubdevDiscoverFindsTheCameraAcrossAVethPair) {
  if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: network namespaces need root";
  Namespaces ns;
  // The skip returns from the test, and the destructor of ns still removes what was made.
  if (!ns.Ok()) GTEST_SKIP() << "SKIPPED: cannot make network namespaces and a veth pair here";

  // On port 80 the camera's service address carries no port.
  auto cam = ChildProcess::Start(
      Ctx::Background(),
      {.path = "/usr/sbin/ip",
       .args = {"netns", "exec", ns.Cam(), "/usr/bin/python3",
                std::string(BRISOL_SOURCE_DIR) + "/tools/testcam/testcam.py", "--onvif", "10.231.0.2:80"},
       .stdout_mode = Stdio::kPipe});
  ASSERT_TRUE(cam) << cam.error().Message();
  std::vector<std::string> preceding;
  // The Probe must not go out before the camera listens, so its ready line is awaited, for 20 s at
  // most.
  auto ready = testing::ReadReadyLine(**cam, std::chrono::seconds(20), "testcam", &preceding);
  ASSERT_TRUE(ready) << ready.error().Message();

  std::string out;
  ASSERT_EQ(RunCommand("ip netns exec " + ns.Hub() + " " + std::string(BRISOL_BINARY_DIR) +
                           "/tools/hubdev/hubdev discover --seconds 2",
                       &out),
            0);
  (*cam)->Kill();
  (*cam)->Wait();
  // hubdev prints one JSON object per line: the first is the camera, and a second line would mean
  // it was reported twice or something else answered.
  std::istringstream lines(out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line)) << "no camera found";
  auto found = nlohmann::json::parse(line);
  EXPECT_EQ(found["hostname"], "10.231.0.2");
  EXPECT_EQ(found["port"], "80");
  EXPECT_EQ(found["path"], "/onvif/device_service");
  EXPECT_EQ(found["urn"], "urn:uuid:5f0e4c1a-7b1d-4c59-9a39-0d2b6c3f8e11");
  EXPECT_EQ(found["name"], "Test Camera");
  EXPECT_FALSE(std::getline(lines, line)) << "one camera only: " << line;
}

}  // namespace
}  // namespace brisol::discovery
