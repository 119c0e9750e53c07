// The resolver over a real store, with the camera query answered in-process
// and a clock moved by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "repositories/device_repository.h"
#include "repositories/profiles_repository.h"
#include "repositories/repo_test_support.h"
#include "services/onvif/device_address_resolver.h"
#include "services/onvif/onvif_test_support.h"
#include "support/log_capture.h"

namespace brisol::onvif {
namespace {

using namespace std::chrono_literals;
using models::Channel;
using models::Device;
using models::Profile;

constexpr const char* kSentinelURN = "urn:uuid:sentinel";

// Answers queries with a prepared device (or error) and records them.
class FakeFetcher : public OnvifDeviceFetcher {
 public:
  Result<Device> GetDevice(const Ctx&, const OnvifDeviceDTO& dto) override {
    std::lock_guard lock(mu_);
    calls_.push_back(dto);
    if (dto.URN == kSentinelURN) return Unexpected(Error("sentinel"));
    if (!answer_) return Unexpected(Error("connection refused"));
    return *answer_;
  }
  void Answer(std::optional<Device> d) {
    std::lock_guard lock(mu_);
    answer_ = std::move(d);
  }
  std::vector<OnvifDeviceDTO> Calls(const std::string& urn) {
    std::lock_guard lock(mu_);
    std::vector<OnvifDeviceDTO> out;
    for (const auto& c : calls_) {
      if (c.URN == urn) out.push_back(c);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<OnvifDeviceDTO> calls_;
  std::optional<Device> answer_;
};

Profile MakeProfile(const std::string& id, const std::string& token, const std::string& url) {
  Profile p;
  p.ID = id;
  p.Name = "profile " + id;
  p.Token = token;
  p.URL = url;
  p.SnapshotURL = url + "/snap";
  return p;
}

class Resolver : public repositories::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    devices_ = repositories::NewDeviceRepository(db_, *session_, notifier_);
    profiles_ = repositories::NewProfilesRepository(db_, *session_, notifier_);
    resolver_ = std::make_unique<DeviceAddressResolver>(
        DeviceAddressResolverDeps{session_.get(), devices_.get(), profiles_.get(), &fetcher_, &reloader_, &clock_});
    ASSERT_TRUE(resolver_->Start(Ctx::Background()));

    Device sentinel;
    sentinel.ID = "sentinel";
    sentinel.Name = "sentinel";
    sentinel.DeviceType = "onvif";
    sentinel.URN = kSentinelURN;
    ASSERT_TRUE(devices_->Create(Ctx::Background(), sentinel));
  }
  void TearDown() override { resolver_->Stop(); }

  // The stored camera "Porch" at 10.0.0.1:80 with three profiles.
  Device StoreCamera(std::optional<std::string> serial = "SN-1", std::optional<std::string> urn = "urn:uuid:cam") {
    Device d;
    d.ID = "cam";
    d.Name = "Porch";
    d.DeviceType = "onvif";
    d.URN = urn;
    d.MAC = "AA:BB:CC:00:11:22";
    d.SerialNumber = serial;
    d.Host = "10.0.0.1";
    d.Port = 80;
    d.URL = "http://10.0.0.1/onvif/device_service";
    d.Username = "admin";
    d.Password = "pw";
    Channel c;
    c.ID = "ch";
    c.Name = "Camera 1";
    c.Profiles = {MakeProfile("p1", "T1", "rtsp://10.0.0.1:554/main"),
                  MakeProfile("p2", "T2", "rtsp://10.0.0.1:554/sub"),
                  MakeProfile("p3", "T3", "rtsp://10.0.0.1:554/third")};
    d.Channels = {c};
    EXPECT_TRUE(devices_->Create(Ctx::Background(), d));
    Events();
    return d;
  }

  // What the camera at 10.0.0.2:8080 answers: T1 moved, T2 as stored, T3
  // no longer reported.
  static Device Queried(std::optional<std::string> serial = "SN-1") {
    Device q;
    q.SerialNumber = serial;
    Channel c;
    c.Profiles = {MakeProfile("", "T1", "rtsp://10.0.0.2:554/main"), MakeProfile("", "T2", "rtsp://10.0.0.1:554/sub")};
    q.Channels = {c};
    return q;
  }

  static discovery::Onvif Report(const std::string& host = "10.0.0.2", const std::string& port = "8080",
                                 const std::string& urn = "urn:uuid:cam", const std::string& mac = "") {
    return discovery::Onvif{.Hostname = host, .Port = port, .Path = "/onvif/device_service", .URN = urn, .MAC = mac};
  }

  // Waits until every report queued so far has been resolved.
  void Drain() {
    const size_t before = fetcher_.Calls(kSentinelURN).size();
    resolver_->HandleDeviceFound(Report("10.9.9.9", std::to_string(++sentinel_port_), kSentinelURN));
    ASSERT_TRUE(testing::WaitUntil([&] { return fetcher_.Calls(kSentinelURN).size() > before; }));
  }

  Device Stored() { return *devices_->GetByID(Ctx::Background(), "cam"); }

  // Declared first: outlives the resolver, whose worker logs.
  testing::LogCapture log_;
  FakeFetcher fetcher_;
  CountingReloader reloader_;
  FakeClock clock_;
  std::unique_ptr<repositories::DeviceRepository> devices_;
  std::unique_ptr<repositories::ProfilesRepository> profiles_;
  std::unique_ptr<DeviceAddressResolver> resolver_;
  int sentinel_port_ = 1000;
};

TEST_F(Resolver, MovedCameraUpdatesHostPortAddressAndOnlyChangedProfiles) {
  StoreCamera();
  fetcher_.Answer(Queried());
  resolver_->HandleDeviceFound(Report());
  Drain();

  auto calls = fetcher_.Calls("urn:uuid:cam");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Hostname, "10.0.0.2");
  EXPECT_EQ(calls[0].Port, "8080");
  EXPECT_EQ(calls[0].Username, "admin");
  EXPECT_EQ(calls[0].Password, "pw");
  EXPECT_EQ(calls[0].Name, "Porch");

  EXPECT_EQ(Shell("SELECT host, port, url FROM devices WHERE id = 'cam'"),
            "10.0.0.2|8080|http://10.0.0.2:8080/onvif/device_service\n");
  EXPECT_EQ(Shell("SELECT id, url, snapshot_url FROM profiles WHERE channel_id = 'ch' ORDER BY id"),
            "p1|rtsp://10.0.0.2:554/main|rtsp://10.0.0.2:554/main/snap\n"
            "p2|rtsp://10.0.0.1:554/sub|rtsp://10.0.0.1:554/sub/snap\n"
            "p3|rtsp://10.0.0.1:554/third|rtsp://10.0.0.1:554/third/snap\n");
  // One device and one profile written, as the user's changes (so they sync).
  EXPECT_EQ(Events(), (std::vector<std::string>{"device UPDATE user cam", "profile UPDATE user p1"}));
  EXPECT_EQ(reloader_.reloads, 1);
  EXPECT_TRUE(log_.Contains(R"(Camera "Porch" no longer reports profile "profile p3", leaving its URLs unchanged)"));
  EXPECT_TRUE(log_.Contains(R"(Camera "Porch" moved from 10.0.0.1:80 to 10.0.0.2:8080, address updated)"));

  // The next scan reports the same address: nothing more happens.
  resolver_->HandleDeviceFound(Report());
  Drain();
  EXPECT_EQ(fetcher_.Calls("urn:uuid:cam").size(), 1u);
  EXPECT_EQ(reloader_.reloads, 1);
}

TEST_F(Resolver, AnEmptyReportedAddressKeepsTheStoredOne) {
  StoreCamera();
  Device q = Queried();
  q.Channels[0].Profiles[0].URL.clear();  // stream address query faulted
  q.Channels[0].Profiles[1].SnapshotURL = "";
  fetcher_.Answer(q);
  resolver_->HandleDeviceFound(Report());
  Drain();

  EXPECT_EQ(Shell("SELECT id, url, snapshot_url FROM profiles WHERE channel_id = 'ch' ORDER BY id"),
            "p1|rtsp://10.0.0.1:554/main|rtsp://10.0.0.2:554/main/snap\n"
            "p2|rtsp://10.0.0.1:554/sub|rtsp://10.0.0.1:554/sub/snap\n"
            "p3|rtsp://10.0.0.1:554/third|rtsp://10.0.0.1:554/third/snap\n");
}

TEST_F(Resolver, AFailedWriteKeepsEverythingAsStored) {
  StoreCamera();
  Shell("CREATE TRIGGER no_profile_updates BEFORE UPDATE ON profiles BEGIN SELECT RAISE(ABORT, 'read only'); END;");
  fetcher_.Answer(Queried());
  resolver_->HandleDeviceFound(Report());
  Drain();
  EXPECT_EQ(Shell("SELECT host, port FROM devices WHERE id = 'cam'"), "10.0.0.1|80\n");
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(reloader_.reloads, 0);
  EXPECT_TRUE(log_.Contains("Failed to store new address 10.0.0.2:8080 for camera \"Porch\": updating profile p1:"));
}

TEST_F(Resolver, TheCameraThereMustReportTheStoredSerialNumber) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> queried;
    bool moves;
  };
  const Case cases[] = {
      {"SN-1", "SN-2", false},       {"SN-1", "", false},  // an answer without serial number could come from any host
      {"SN-1", std::nullopt, false}, {"SN-1", "SN-1", true},
      {std::nullopt, "SN-9", true},  // nothing stored to compare with
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("-") + " / " + c.queried.value_or("-"));
    (void)devices_->Delete(Ctx::Background(), "cam");
    Shell("DELETE FROM profiles WHERE channel_id = 'ch'; DELETE FROM channels WHERE id = 'ch';");
    StoreCamera(c.stored);
    fetcher_.Answer(Queried(c.queried));
    clock_.Advance(300s);  // a fresh attempt for each case
    resolver_->HandleDeviceFound(Report());
    Drain();
    EXPECT_EQ(Stored().Host, c.moves ? "10.0.0.2" : "10.0.0.1");
  }
}

TEST_F(Resolver, AnAddressIsTriedAtMostEveryFiveMinutes) {
  StoreCamera();
  fetcher_.Answer(std::nullopt);  // signing in fails
  auto attempts = [&] { return fetcher_.Calls("urn:uuid:cam").size(); };
  resolver_->HandleDeviceFound(Report());
  Drain();
  EXPECT_EQ(attempts(), 1u);
  clock_.Advance(299s);
  resolver_->HandleDeviceFound(Report());
  resolver_->HandleDeviceFound(Report("10.0.0.3"));  // another address is its own attempt
  Drain();
  EXPECT_EQ(attempts(), 2u);
  clock_.Advance(1s);
  resolver_->HandleDeviceFound(Report());
  Drain();
  EXPECT_EQ(attempts(), 3u);
  EXPECT_EQ(Stored().Host, "10.0.0.1");
}

TEST_F(Resolver, SameAddressAndUnknownCamerasEndSilently) {
  Device d = StoreCamera();
  fetcher_.Answer(Queried());
  resolver_->HandleDeviceFound(Report("10.0.0.1", ""));  // no port counts as 80
  resolver_->HandleDeviceFound(Report("10.0.0.1", "80"));
  resolver_->HandleDeviceFound(Report("", "80"));
  resolver_->HandleDeviceFound(Report("10.0.0.2", "80", "urn:uuid:other", "AA:BB:CC:00:11:22"));
  Drain();
  EXPECT_TRUE(fetcher_.Calls("urn:uuid:cam").empty());
  EXPECT_TRUE(fetcher_.Calls("urn:uuid:other").empty());
}

TEST(ResolverMatching, ByReferenceOrForCamerasWithoutOneByMac) {
  auto device = [](const char* id, std::optional<std::string> urn, std::optional<std::string> mac,
                   const char* type = "onvif", bool deleted = false) {
    Device d;
    d.ID = id;
    d.URN = std::move(urn);
    d.MAC = std::move(mac);
    d.DeviceType = type;
    d.Deleted = deleted;
    return d;
  };
  const std::vector<Device> devices = {
      device("gone", "urn:a", std::nullopt, "onvif", true),
      device("stream", "urn:a", std::nullopt, "stream"),
      device("with-urn", "urn:a", "aa:bb"),
      device("mac-only", std::nullopt, "CC:DD"),
      device("empty-urn", "", "EE:FF"),
  };
  auto match = [&](const char* urn, const char* mac) {
    const Device* d = MatchDiscoveredDevice(devices, discovery::Onvif{.URN = urn, .MAC = mac});
    return d == nullptr ? std::string("none") : d->ID;
  };
  EXPECT_EQ(match("urn:a", ""), "with-urn");
  EXPECT_EQ(match("urn:b", "aa:bb"), "none");  // a camera with a reference is never matched by MAC
  EXPECT_EQ(match("urn:b", "cc:dd"), "mac-only");
  EXPECT_EQ(match("", "ee:ff"), "empty-urn");
  EXPECT_EQ(match("urn:b", ""), "none");
}

TEST_F(Resolver, Ipv6AddressesAreBracketed) {
  StoreCamera();
  fetcher_.Answer(Queried());
  resolver_->HandleDeviceFound(Report("fd00::2", "8080"));
  Drain();
  EXPECT_EQ(Stored().URL, "http://[fd00::2]:8080/onvif/device_service");
  EXPECT_TRUE(log_.Contains("moved from 10.0.0.1:80 to [fd00::2]:8080"));
}

TEST_F(Resolver, StopEndsAQueryInProgressBeforeAnythingIsStored) {
  StoreCamera();
  // A query that lasts until the resolver is stopped.
  class Blocking : public OnvifDeviceFetcher {
   public:
    Result<Device> GetDevice(const Ctx& ctx, const OnvifDeviceDTO&) override {
      started = true;
      ctx.Wait();
      return Resolver::Queried();
    }
    std::atomic<bool> started{false};
  } blocking;
  DeviceAddressResolver resolver(
      DeviceAddressResolverDeps{session_.get(), devices_.get(), profiles_.get(), &blocking, &reloader_, &clock_});
  ASSERT_TRUE(resolver.Start(Ctx::Background()));
  resolver.HandleDeviceFound(Report());
  ASSERT_TRUE(testing::WaitUntil([&] { return blocking.started.load(); }));
  resolver.Stop();
  EXPECT_EQ(Stored().Host, "10.0.0.1");
  EXPECT_EQ(reloader_.reloads, 0);
  EXPECT_FALSE(resolver.Start(Ctx::Background()));
}

}  // namespace
}  // namespace brisol::onvif
