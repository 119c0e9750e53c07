// The camera query against the fake ONVIF camera of tools/testcam, and the
// whole follow-up of a moved camera: discovery, the query and the store.
#include <gtest/gtest.h>

#include "repositories/device_repository.h"
#include "repositories/profiles_repository.h"
#include "repositories/repo_test_support.h"
#include "services/discovery/discovery_service.h"
#include "services/onvif/device_address_resolver.h"
#include "services/onvif/onvif_service.h"
#include "services/onvif/onvif_test_support.h"
#include "support/log_capture.h"
#include "support/testcam.h"

namespace brisol::services::onvif {

using brisol::onvif::PasswordDigest;
namespace {

using namespace std::chrono_literals;

// The fake camera with the password "pw".
struct FakeCamera : testing::FakeOnvifCamera {
  explicit FakeCamera(std::vector<std::string> flags = {}) : FakeOnvifCamera(WithPassword(std::move(flags))) {}
  static std::vector<std::string> WithPassword(std::vector<std::string> flags) {
    flags.insert(flags.end(), {"--onvif-password", "pw"});
    return flags;
  }
  OnvifDeviceDTO DTO(const std::string& password = "pw") const {
    return {.Name = "Porch",
            .Hostname = "127.0.0.1",
            .Port = Port(),
            .URN = "urn:uuid:5f0e4c1a-7b1d-4c59-9a39-0d2b6c3f8e11",
            .Username = "admin",
            .Password = password,
            .Path = "/onvif/device_service"};
  }
};

bool FfprobeOpens(const std::string& url) {
  std::string out;
  return testing::RunCommand(
             "ffprobe -v error -rw_timeout 5000000 -show_entries stream=codec_name -of csv=p=0 '" + url + "' 2>&1",
             &out) == 0 &&
         out.find("h264") != std::string::npos;
}

TEST(OnvifServiceIntegration, QueryGroupsChannelsBySourceAndMovesForeignAddresses) {
  FakeCamera fake({"--foreign-stream", "--serial", "SN-77", "--http-digest"});
  ASSERT_TRUE(fake.cam);
  OnvifService service;
  auto device = service.GetDevice(Ctx::Background(), fake.DTO());
  ASSERT_TRUE(device) << device.error().Message();

  EXPECT_EQ(device->SerialNumber, "SN-77");
  EXPECT_EQ(device->DeviceType, "onvif");
  EXPECT_EQ(device->URL, "http://127.0.0.1:" + fake.Port());
  EXPECT_EQ(device->Port, std::stoi(fake.Port()));
  EXPECT_EQ(device->Password, "pw");
  // Profiles listed as 1 (source 1), 2 (source 2), 3 (source 1): channels in
  // order of first appearance.
  ASSERT_EQ(device->Channels.size(), 2u);
  const auto& one = device->Channels[0];
  const auto& two = device->Channels[1];
  EXPECT_EQ(one.Name, "Camera 1");
  EXPECT_EQ(one.SourceToken, "VSC_VideoSource_1");
  ASSERT_EQ(one.Profiles.size(), 2u);
  EXPECT_EQ(one.Profiles[0].Token, "Profile_1");
  EXPECT_EQ(one.Profiles[1].Token, "Profile_3");
  EXPECT_EQ(one.Profiles[0].Width, 320);
  EXPECT_EQ(two.Name, "Camera 2");
  EXPECT_EQ(two.SourceToken, "VSC_VideoSource_2");
  ASSERT_EQ(two.Profiles.size(), 1u);

  // The second source's addresses named 192.0.2.1: moved onto the queried
  // host with their own ports; the others unchanged.
  const std::string rtsp = "rtsp://127.0.0.1:" + std::to_string(fake.cam->Port());
  EXPECT_EQ(one.Profiles[0].URL, rtsp + "/onvif/ch1/main");
  EXPECT_EQ(two.Profiles[0].URL, rtsp + "/onvif/ch2/main");
  EXPECT_EQ(two.Profiles[0].SnapshotURL, "http://127.0.0.1:" + fake.Port() + "/onvif/snapshot?token=Profile_2");
  for (const auto& channel : device->Channels) {
    for (const auto& profile : channel.Profiles) EXPECT_TRUE(FfprobeOpens(profile.URL)) << profile.URL;
  }

  // Signed in with PasswordDigest and HTTP Digest only.
  auto wsse = fake.Journal("wsse");
  EXPECT_EQ(wsse.count("PasswordText"), 0u);
  EXPECT_EQ(wsse.count("PasswordDigest"),
            1u + 1u + 1u + 3u * 2u);  // capabilities, information, profiles, 2 per profile
  EXPECT_EQ(fake.Journal("http").count("Basic"), 0u);
}

TEST(OnvifServiceIntegration, WrongPasswordIsInvalidCredentials) {
  // Also a camera that tells its device information to anyone: it refuses
  // the wrong password only at the media calls.
  for (const std::vector<std::string>& flags : {std::vector<std::string>{}, {"--anonymous-information"}}) {
    FakeCamera fake(flags);
    ASSERT_TRUE(fake.cam);
    SCOPED_TRACE(flags.empty() ? "signed information" : "open information");
    auto device = OnvifService().GetDevice(Ctx::Background(), fake.DTO("wrong"));
    ASSERT_FALSE(device) << device->Channels.size() << " channels";
    EXPECT_TRUE(Is(device.error(), ErrInvalidCredentials));
    EXPECT_EQ(device.error().Message(), "invalid username or password");
  }
  FakeCamera fake;
  ASSERT_TRUE(fake.cam);
  OnvifService service;

  models::Device stored;
  stored.DeviceType = "onvif";
  stored.Host = "127.0.0.1";
  stored.Port = std::stoi(fake.Port());
  stored.Username = "admin";
  stored.Password = "pw";
  EXPECT_TRUE(service.CheckDeviceStatus(Ctx::Background(), stored));
  stored.Password = "wrong";  // the camera answers, with a fault
  EXPECT_TRUE(service.CheckDeviceStatus(Ctx::Background(), stored));
  stored.Password.reset();
  EXPECT_FALSE(service.CheckDeviceStatus(Ctx::Background(), stored));
  stored.Password = "pw";
  stored.Port = 1;  // nothing listens there
  EXPECT_FALSE(service.CheckDeviceStatus(Ctx::Background(), stored));
}

TEST(OnvifChannels, ProfileWithoutVideoSourceMakesAChannelOfItsOwn) {
  std::vector<QueriedProfile> profiles = {
      {{.Token = "a", .VideoSourceToken = "S1"}, "rtsp://h/a", ""},
      {{.Token = "audio"}, "rtsp://h/audio", ""},
      {{.Token = "b", .VideoSourceToken = "S1"}, "rtsp://h/b", ""},
  };
  auto channels = GroupIntoChannels(profiles);
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].Profiles.size(), 2u);
  EXPECT_EQ(channels[1].Name, "Camera 2");
  EXPECT_EQ(channels[1].SourceToken, std::nullopt);
  EXPECT_EQ(channels[1].Profiles[0].Width, 0);
  EXPECT_EQ(channels[1].Profiles[0].SnapshotURL, "");
}

class MovedCameraIntegration : public repositories::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    devices_ = repositories::NewDeviceRepository(db_, *session_, notifier_);
    profiles_ = repositories::NewProfilesRepository(db_, *session_, notifier_);
  }

  // Queries the camera and stores it as adding it would.
  void StoreCameraFrom(const FakeCamera& fake) {
    auto device = service_.GetDevice(Ctx::Background(), fake.DTO());
    ASSERT_TRUE(device) << device.error().Message();
    device->ID = "cam";
    ASSERT_TRUE(devices_->Create(Ctx::Background(), *device));
    Events();
  }

  // One scan from loopback with the Probes sent to the camera's responder,
  // its reports going to the resolver.
  void Scan(const FakeCamera& fake, DeviceAddressResolver& resolver) {
    discovery::DiscoveryOptions options;
    options.Interfaces = [] { return std::vector<discovery::NetworkInterface>{{"127.0.0.1", "127.0.0.1/8"}}; };
    options.ProbeAddress = "127.0.0.1";
    options.ProbePort = fake.cam->DiscoveryPort();
    options.CollectTime = 500ms;
    discovery::DiscoveryService scanner(options);
    scanner.OnDeviceFound([&](const discovery::Onvif& r) { resolver.HandleDeviceFound(r); });
    ASSERT_TRUE(scanner.Start(3600s));
    ASSERT_TRUE(
        testing::WaitUntil([&] { return scanner.GetLastScanTime() != std::chrono::system_clock::time_point{}; }));
  }

  // A scan and, a minute later, the next, for a camera that no longer
  // answers where it is stored: the first scan only notes the silence.
  void ScanTwice(const FakeCamera& fake, DeviceAddressResolver& resolver, const testing::LogCapture& log) {
    const int noted = log.Count("looking again at the next scan");
    Scan(fake, resolver);
    ASSERT_TRUE(testing::WaitUntil([&] { return log.Count("looking again at the next scan") > noted; }));
    clock_.Advance(60s);
    Scan(fake, resolver);
  }

  OnvifService service_;
  CountingReloader reloader_;
  FakeClock clock_;
  std::unique_ptr<repositories::DeviceRepository> devices_;
  std::unique_ptr<repositories::ProfilesRepository> profiles_;
};

TEST_F(MovedCameraIntegration, NextScanFollowsTheCameraAndReloadsOnce) {
  testing::LogCapture log;
  auto before = std::make_unique<FakeCamera>(std::vector<std::string>{"--serial", "SN-1"});
  ASSERT_TRUE(before->cam);
  StoreCameraFrom(*before);
  before.reset();
  // The same camera at new ports, telling who it is without credentials.
  FakeCamera after({"--serial", "SN-1", "--anonymous-information"});
  ASSERT_TRUE(after.cam);

  DeviceAddressResolver resolver(
      {session_.get(), devices_.get(), profiles_.get(), &service_, &service_, &reloader_, &clock_});
  ASSERT_TRUE(resolver.Start(Ctx::Background()));
  // Nothing answers where it is stored: the next scan looks again first.
  ScanTwice(after, resolver, log);
  ASSERT_TRUE(testing::WaitUntil([&] { return reloader_.reloads == 1; }));
  EXPECT_EQ(Shell("SELECT host, port, url FROM devices WHERE id = 'cam'"),
            "127.0.0.1|" + after.Port() + "|http://127.0.0.1:" + after.Port() + "\n");
  auto device = devices_->GetByID(Ctx::Background(), "cam");
  ASSERT_TRUE(device);
  for (const auto& channel : device->Channels) {
    for (const auto& profile : channel.Profiles) {
      EXPECT_NE(profile.URL.find(":" + std::to_string(after.cam->Port()) + "/"), std::string::npos) << profile.URL;
    }
  }
  EXPECT_TRUE(FfprobeOpens(device->Channels[0].Profiles[0].URL));
  // One device and three profile writes, published after one commit.
  auto events = Events();
  EXPECT_EQ(events.size(), 4u);

  Scan(after, resolver);  // the camera is where it is stored now
  resolver.Stop();
  EXPECT_EQ(reloader_.reloads, 1);
  EXPECT_EQ(log.Count("address updated"), 1);
}

TEST_F(MovedCameraIntegration, AnotherSerialNumberChangesNothingAndIsRetriedAfterFiveMinutes) {
  testing::LogCapture log;
  auto before = std::make_unique<FakeCamera>(std::vector<std::string>{"--serial", "SN-1"});
  ASSERT_TRUE(before->cam);
  StoreCameraFrom(*before);
  before.reset();
  // It tells who it is without credentials, as many cameras do.
  FakeCamera impostor({"--serial", "SN-2", "--anonymous-information"});
  ASSERT_TRUE(impostor.cam);

  DeviceAddressResolver resolver(
      {session_.get(), devices_.get(), profiles_.get(), &service_, &service_, &reloader_, &clock_});
  ASSERT_TRUE(resolver.Start(Ctx::Background()));
  auto information_requests = [&] { return impostor.Journal("op").count("GetDeviceInformation"); };
  ScanTwice(impostor, resolver, log);
  ASSERT_TRUE(testing::WaitUntil([&] { return information_requests() == 1; }));
  Scan(impostor, resolver);  // within 300 s: not asked again
  clock_.Advance(300s);
  Scan(impostor, resolver);
  ASSERT_TRUE(testing::WaitUntil([&] { return information_requests() == 2; }));
  resolver.Stop();
  EXPECT_EQ(information_requests(), 2u);
  EXPECT_EQ(reloader_.reloads, 0);
  EXPECT_NE(Shell("SELECT port FROM devices WHERE id = 'cam'"), impostor.Port() + "\n");
  EXPECT_TRUE(Events().empty());
  // Asked without credentials, it never got a digest of the password to
  // guess from.
  EXPECT_EQ(impostor.Journal("wsse").count("PasswordDigest"), 0u);
  EXPECT_EQ(impostor.Journal("http").count("Digest"), 0u);
}

// A host that claims a silent camera and refuses to say who it is without
// credentials gets none: only unsigned requests reach it, the camera is not
// followed there, and the log (once) and the camera's record name it.
TEST_F(MovedCameraIntegration, AHostThatTellsWhoItIsOnlyToSignedRequestsGetsNone) {
  testing::LogCapture log;
  auto before = std::make_unique<FakeCamera>(std::vector<std::string>{"--serial", "SN-1"});
  ASSERT_TRUE(before->cam);
  StoreCameraFrom(*before);
  const std::string stored_port = before->Port();
  before.reset();
  // It answers discovery with the camera's reference and would tell the
  // stored serial number to a signed request.
  FakeCamera claimant({"--serial", "SN-1", "--refuse-anonymous"});
  ASSERT_TRUE(claimant.cam);

  DeviceAddressResolver resolver(
      {session_.get(), devices_.get(), profiles_.get(), &service_, &service_, &reloader_, &clock_});
  ASSERT_TRUE(resolver.Start(Ctx::Background()));
  const std::string claimed = "127.0.0.1:" + claimant.Port();
  ScanTwice(claimant, resolver, log);
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Contains("is claimed by " + claimed); })) << log.Text();
  clock_.Advance(300s);  // the next attempt, warned no more
  const size_t asked = claimant.Journal("op").size();
  Scan(claimant, resolver);
  ASSERT_TRUE(testing::WaitUntil([&] { return claimant.Journal("op").size() > asked + 2; }));
  resolver.Stop();

  EXPECT_EQ(claimant.Journal("wsse").count("PasswordDigest"), 0u);
  EXPECT_EQ(claimant.Journal("http").count("Digest"), 0u);
  EXPECT_EQ(log.Count("is claimed by " + claimed), 1) << log.Text();
  EXPECT_EQ(Shell("SELECT port, claimed_address FROM devices WHERE id = 'cam'"), stored_port + "|" + claimed + "\n");
  EXPECT_EQ(reloader_.reloads, 0);
  EXPECT_TRUE(Events().empty());
}

// How the camera where it is stored answers a request without credentials.
class ClaimedCameraIntegration : public MovedCameraIntegration,
                                 public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ClaimedCameraIntegration, AHostClaimingACameraThatStillAnswersIsNotAskedAnything) {
  testing::LogCapture log;
  std::vector<std::string> flags = GetParam();
  flags.insert(flags.end(), {"--serial", "SN-1"});
  FakeCamera real(flags);
  ASSERT_TRUE(real.cam);
  StoreCameraFrom(real);
  auto information_requests = [&] { return real.Journal("op").count("GetDeviceInformation"); };
  const size_t when_added = information_requests();
  // Another host answers discovery with the camera's reference, serial
  // number and hardware id, and would sign in anyone who asks.
  FakeCamera impostor({"--serial", "SN-1"});
  ASSERT_TRUE(impostor.cam);

  DeviceAddressResolver resolver(
      {session_.get(), devices_.get(), profiles_.get(), &service_, &service_, &reloader_, &clock_});
  ASSERT_TRUE(resolver.Start(Ctx::Background()));
  const std::string warning = "Camera \"Porch\" is claimed by 127.0.0.1:" + impostor.Port() +
                              " while it still answers at 127.0.0.1:" + real.Port() + ", keeping the stored address";
  Scan(impostor, resolver);
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Contains(warning); })) << log.Text();
  const size_t asked = information_requests();
  clock_.Advance(300s);  // the next attempt looks again
  Scan(impostor, resolver);
  ASSERT_TRUE(testing::WaitUntil([&] { return information_requests() >= asked + (asked - when_added); }));
  resolver.Stop();

  // The camera was asked where it is stored; the claimant only ever saw the
  // discovery probes.
  EXPECT_EQ(impostor.Journal("op"), (std::multiset<std::string>{"Probe", "Probe", "Probe", "Probe"}));
  EXPECT_EQ(impostor.Journal("wsse").count("PasswordDigest"), 0u);
  EXPECT_EQ(log.Count(warning), 1);
  EXPECT_EQ(Shell("SELECT port FROM devices WHERE id = 'cam'"), real.Port() + "\n");
  EXPECT_EQ(reloader_.reloads, 0);
  EXPECT_TRUE(Events().empty());
}

INSTANTIATE_TEST_SUITE_P(RefusingOrNot, ClaimedCameraIntegration,
                         ::testing::Values(std::vector<std::string>{"--anonymous-information"},  // tells who it is
                                           std::vector<std::string>{},  // faults an unsigned information request
                                           std::vector<std::string>{
                                               "--refuse-anonymous"},  // faults every unsigned request
                                           std::vector<std::string>{"--http-digest"}));  // challenges every request

}  // namespace
}  // namespace brisol::services::onvif
