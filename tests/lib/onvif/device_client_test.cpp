// The ONVIF client against the fake ONVIF camera of tools/testcam.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/onvif/device_client.h"
#include "lib/onvif/soap.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol::onvif {
namespace {

// The fake camera with the password "s3cret" and serial number "SN-42".
struct FakeCamera : testing::FakeOnvifCamera {
  // Flags given by a test come first and the fixed ones after them.
  explicit FakeCamera(std::vector<std::string> flags)
      : FakeOnvifCamera(With(std::move(flags), {"--onvif-password", "s3cret", "--serial", "SN-42"})) {}
  // Static because it runs while the base class is still being constructed, before this object
  // exists. Taking the first list by value lets it be extended and returned without touching the
  // caller's.
  static std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

TEST(OnvifClientIntegration, SignsInWithPasswordDigestDatedByTheCameraClock) {
  FakeCamera fake({"--clock-offset", "7200"});
  ASSERT_TRUE(fake.cam);
  auto client = DeviceClient::Create(fake.cam->OnvifHostPort(), "admin", "s3cret");
  ASSERT_TRUE(client) << client.error().Message();
  // The camera clock runs two hours ahead. The margin of 5 seconds allows for the time between
  // reading the two clocks.
  EXPECT_NEAR((*client)->ClockOffset().count(), 7200, 5);

  auto reply = (*client)->GetDeviceInformation();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(DecodeDeviceInformation(reply->Body)->SerialNumber, "SN-42");
  // The media calls reach the media service the capabilities named.
  auto profiles = (*client)->GetProfiles();
  ASSERT_TRUE(profiles);
  EXPECT_EQ(DecodeProfiles(profiles->Body)->size(), 3u);

  auto kinds = fake.Journal("wsse");
  EXPECT_EQ(kinds.count("PasswordText"), 0u);
  EXPECT_EQ(kinds.count("PasswordDigest"), 3u);  // capabilities, device information, profiles
  // Four requests were accepted but only three carried a digest, so one went unsigned. A digest is
  // dated by the camera clock, so that clock has to be known before anything can be signed.
  EXPECT_EQ(fake.Journal("authorized").count("true"), 4u);
  EXPECT_EQ(fake.Journal("http").count("Basic"), 0u);
}

TEST(OnvifClientIntegration, AnswersAnHttpDigestChallengeAndNeverSendsBasic) {
  FakeCamera fake({"--http-digest"});
  ASSERT_TRUE(fake.cam);
  auto client = DeviceClient::Create(fake.cam->OnvifHostPort(), "admin", "s3cret");
  ASSERT_TRUE(client) << client.error().Message();
  auto reply = (*client)->GetStreamUri("Profile_1");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
  EXPECT_NE(DecodeMediaUri(reply->Body)->find("/onvif/ch1/main"), std::string::npos);
  auto http = fake.Journal("http");
  // The number is left open, since answering a challenge can take more than one request per call.
  EXPECT_GT(http.count("Digest"), 0u);
  EXPECT_EQ(http.count("Basic"), 0u);
}

TEST(OnvifClientIntegration, WrongPasswordReadsAsEmptyDeviceInformation) {
  FakeCamera fake({});
  ASSERT_TRUE(fake.cam);
  auto client = DeviceClient::Create(fake.cam->OnvifHostPort(), "admin", "wrong");
  ASSERT_TRUE(client) << client.error().Message();  // capabilities need no sign-in
  auto reply = (*client)->GetDeviceInformation();
  // A refusal with status 400 still counts as a reply, and its body decodes to an empty structure
  // instead of an error. A caller has to look at Status to tell a wrong password from a camera
  // that reports nothing.
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 400);
  EXPECT_EQ(*DecodeDeviceInformation(reply->Body), DeviceInformation{});
}

TEST(OnvifClient, NoCameraAtTheAddress) {
  // A bound socket that does not listen: connections to its port are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one, and getsockname then tells which.
  // The socket stays open until after the checks so that no other process can take the port.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  auto client = DeviceClient::Create("127.0.0.1:" + std::to_string(port), "admin", "pw");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(),
            "camera is not available at 127.0.0.1:" + std::to_string(port) + " or it does not support ONVIF services");
  // The error kind is checked apart from the text, so that callers can tell silence from a refusal
  // without comparing messages.
  EXPECT_TRUE(Is(client.error(), kErrNoAnswer));
  ::close(fd);
}

TEST(OnvifClientIntegration, WithoutAUserNameNothingIsSignedAndARefusalIsTold) {
  // Whatever way the camera refuses an unsigned request (an HTTP challenge,
  // a SOAP fault at 400), something answered there.
  for (const char* refusal : {"--http-digest", "--refuse-anonymous"}) {
    SCOPED_TRACE(refusal);
    FakeCamera fake({refusal});
    ASSERT_TRUE(fake.cam);
    // An empty user name means there is nothing to sign with, so Create itself fails when the
    // camera refuses.
    auto client = DeviceClient::Create(fake.cam->OnvifHostPort(), "", "");
    ASSERT_FALSE(client);
    EXPECT_TRUE(Is(client.error(), kErrRefused));
    EXPECT_FALSE(Is(client.error(), kErrNoAnswer));
    // Exactly two requests arrived, both without HTTP credentials, so the challenge was not
    // answered with an empty name.
    EXPECT_EQ(fake.Journal("http"), (std::multiset<std::string>{"none", "none"}));
    EXPECT_EQ(fake.Journal("wsse").count("PasswordDigest"), 0u);
  }

  // The counterpart: a camera that serves its information to anyone must stay usable without a
  // user name.
  FakeCamera open({"--anonymous-information"});
  ASSERT_TRUE(open.cam);
  auto anonymous = DeviceClient::Create(open.cam->OnvifHostPort(), "", "");
  ASSERT_TRUE(anonymous) << anonymous.error().Message();
  auto reply = (*anonymous)->GetDeviceInformation();
  ASSERT_TRUE(reply);
  EXPECT_EQ(DecodeDeviceInformation(reply->Body)->SerialNumber, "SN-42");
  // Two requests come from Create and one from GetDeviceInformation, none of them signed.
  EXPECT_EQ(open.Journal("wsse"), (std::multiset<std::string>{"none", "none", "none"}));
}

}  // namespace
}  // namespace brisol::onvif
