// The resolver over a real store, with the camera query answered in-process
// and a clock moved by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "repositories/device_repository.h"
#include "repositories/profiles_repository.h"
#include "repositories/repo_test_support.h"
#include "services/onvif/device_address_resolver.h"
#include "services/onvif/onvif_test_support.h"
#include "support/log_capture.h"

namespace brisol::services::onvif {
namespace {

using namespace std::chrono_literals;
using models::Channel;
using models::Device;
using models::Profile;

constexpr const char* kSentinelURN = "urn:uuid:sentinel";

// Answers queries with a prepared device (or error) and records them. The
// identity at an address is the one set for it (asked with the credentials
// only, the one set for that, else the same); elsewhere the prepared
// device's, or a failure to reach it without one. Nothing answers at the
// stored camera's address (10.0.0.1:80) until told.
class FakeFetcher : public OnvifDeviceFetcher, public OnvifIdentityReader {
 public:
  Result<Device> GetDevice(const Ctx&, const OnvifDeviceDTO& dto) override {
    std::lock_guard lock(mu_);
    calls_.push_back(dto);
    if (!answer_) return Unexpected(Error("connection refused"));
    return *answer_;
  }
  Result<DeviceIdentity> GetDeviceIdentity(const Ctx&, const OnvifDeviceDTO& dto) override {
    std::lock_guard lock(mu_);
    return Told(dto);
  }
  // Recorded with the identity requests too; told as set, never with the
  // credentials.
  Result<DeviceIdentity> GetAnonymousDeviceIdentity(const Ctx&, const OnvifDeviceDTO& dto) override {
    std::lock_guard lock(mu_);
    anonymous_calls_.push_back(dto);
    return Told(dto);
  }
  Result<DeviceIdentity> GetSignedDeviceIdentity(const Ctx&, const OnvifDeviceDTO& dto) override {
    std::lock_guard lock(mu_);
    signed_calls_.push_back(dto);
    const std::string address = JoinHostPort(dto.Hostname, dto.Port);
    if (auto it = signed_identities_.find(address); it != signed_identities_.end()) return it->second;
    if (auto it = identities_.find(address); it != identities_.end() && it->second) {
      DeviceIdentity identity = *it->second;
      identity.SignedIn = true;
      return identity;
    }
    return Unexpected(Error("connection refused"));
  }
  void Answer(std::optional<Device> d) {
    std::lock_guard lock(mu_);
    answer_ = std::move(d);
  }
  void Identity(const std::string& address, Result<DeviceIdentity> identity) {
    std::lock_guard lock(mu_);
    identities_.insert_or_assign(address, std::move(identity));
    signed_identities_.erase(address);
  }
  // What the camera at `address` tells once asked with the credentials.
  void SignedIdentity(const std::string& address, Result<DeviceIdentity> identity) {
    std::lock_guard lock(mu_);
    signed_identities_.insert_or_assign(address, std::move(identity));
  }
  // The queries of the camera with `urn`.
  std::vector<OnvifDeviceDTO> Calls(const std::string& urn) { return Of(calls_, urn); }
  // The identity requests of the camera with `urn`, wherever they went.
  std::vector<OnvifDeviceDTO> IdentityCalls(const std::string& urn) { return Of(identity_calls_, urn); }
  // The identity requests made with the credentials only.
  std::vector<OnvifDeviceDTO> SignedCalls(const std::string& urn) { return Of(signed_calls_, urn); }
  // Those made without any.
  std::vector<OnvifDeviceDTO> AnonymousCalls(const std::string& urn) { return Of(anonymous_calls_, urn); }

 private:
  // What the camera at the DTO's address tells, under mu_.
  Result<DeviceIdentity> Told(const OnvifDeviceDTO& dto) {
    identity_calls_.push_back(dto);
    if (dto.URN == kSentinelURN) return Unexpected(Error("sentinel"));
    if (auto it = identities_.find(JoinHostPort(dto.Hostname, dto.Port)); it != identities_.end()) return it->second;
    if (!answer_) return Unexpected(Error("connection refused"));
    return DeviceIdentity{.SerialNumber = answer_->SerialNumber.value_or(""),
                          .HardwareId = answer_->HardwareID.value_or("")};
  }

  std::vector<OnvifDeviceDTO> Of(const std::vector<OnvifDeviceDTO>& calls, const std::string& urn) {
    std::lock_guard lock(mu_);
    std::vector<OnvifDeviceDTO> out;
    for (const auto& c : calls) {
      if (c.URN == urn) out.push_back(c);
    }
    return out;
  }

  std::mutex mu_;
  std::vector<OnvifDeviceDTO> calls_;
  std::vector<OnvifDeviceDTO> identity_calls_;
  std::vector<OnvifDeviceDTO> signed_calls_;
  std::vector<OnvifDeviceDTO> anonymous_calls_;
  std::optional<Device> answer_;
  std::map<std::string, Result<DeviceIdentity>> identities_{{"10.0.0.1:80", Unexpected(Error(ErrNoCameraThere))}};
  std::map<std::string, Result<DeviceIdentity>> signed_identities_;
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
    resolver_ = std::make_unique<DeviceAddressResolver>(DeviceAddressResolverDeps{
        session_.get(), devices_.get(), profiles_.get(), &fetcher_, &fetcher_, &reloader_, &clock_});
    ASSERT_TRUE(resolver_->Start(Ctx::Background()));

    Device sentinel;
    sentinel.ID = "sentinel";
    sentinel.Name = "sentinel";
    sentinel.DeviceType = "onvif";
    sentinel.URN = kSentinelURN;
    sentinel.SerialNumber = "SN-sentinel";
    ASSERT_TRUE(devices_->Create(Ctx::Background(), sentinel));
  }
  void TearDown() override { resolver_->Stop(); }

  // The stored camera "Porch" at 10.0.0.1:80 with three profiles.
  Device StoreCamera(std::optional<std::string> serial = "SN-1", std::optional<std::string> urn = "urn:uuid:cam",
                     std::optional<std::string> hardware = std::nullopt) {
    Device d;
    d.ID = "cam";
    d.Name = "Porch";
    d.DeviceType = "onvif";
    d.URN = urn;
    d.MAC = "AA:BB:CC:00:11:22";
    d.SerialNumber = serial;
    d.HardwareID = hardware;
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
  static Device Queried(std::optional<std::string> serial = "SN-1",
                        std::optional<std::string> hardware = std::nullopt) {
    Device q;
    q.SerialNumber = serial;
    q.HardwareID = hardware;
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
    const size_t before = fetcher_.IdentityCalls(kSentinelURN).size();
    resolver_->HandleDeviceFound(Report("10.9.9.9", std::to_string(++sentinel_port_), kSentinelURN));
    ASSERT_TRUE(testing::WaitUntil([&] { return fetcher_.IdentityCalls(kSentinelURN).size() > before; }));
  }

  // The report at one scan and, a minute later, at the next: a camera whose
  // stored address gives no answer at all is followed only once it gave none
  // at two scans in a row.
  void ReportAtTwoScans(const discovery::Onvif& report = Report()) {
    resolver_->HandleDeviceFound(report);
    Drain();
    clock_.Advance(60s);
    resolver_->HandleDeviceFound(report);
    Drain();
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
  ReportAtTwoScans();

  // First the stored address at both scans (nothing answers there), then who
  // answers at the new one, then the query there.
  auto identities = fetcher_.IdentityCalls("urn:uuid:cam");
  ASSERT_EQ(identities.size(), 3u);
  EXPECT_EQ(JoinHostPort(identities[0].Hostname, identities[0].Port), "10.0.0.1:80");
  EXPECT_EQ(JoinHostPort(identities[1].Hostname, identities[1].Port), "10.0.0.1:80");
  EXPECT_EQ(JoinHostPort(identities[2].Hostname, identities[2].Port), "10.0.0.2:8080");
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

  // The address the user gave is kept aside: the camera's credentials no
  // longer go in clear text.
  EXPECT_EQ(Shell("SELECT user_address FROM devices WHERE id = 'cam'"), "10.0.0.1:80\n");
  EXPECT_FALSE(models::ClearTextCredentialsAllowed(Stored()));

  // The next scan reports the same address: nothing more happens.
  resolver_->HandleDeviceFound(Report());
  Drain();
  EXPECT_EQ(fetcher_.Calls("urn:uuid:cam").size(), 1u);
  EXPECT_EQ(reloader_.reloads, 1);

  // Moved on again, and back: the user's address is still the one.
  fetcher_.Identity("10.0.0.2:8080", Unexpected(Error(ErrNoCameraThere)));
  ReportAtTwoScans(Report("10.0.0.3", "80"));
  EXPECT_EQ(Shell("SELECT host, port, user_address FROM devices WHERE id = 'cam'"), "10.0.0.3|80|10.0.0.1:80\n");
  fetcher_.Identity("10.0.0.3:80", Unexpected(Error(ErrNoCameraThere)));
  fetcher_.Identity("10.0.0.1:80", DeviceIdentity{.SerialNumber = "SN-1"});
  ReportAtTwoScans(Report("10.0.0.1", "80"));
  EXPECT_EQ(Shell("SELECT host, port, user_address FROM devices WHERE id = 'cam'"), "10.0.0.1|80|10.0.0.1:80\n");
  EXPECT_TRUE(models::ClearTextCredentialsAllowed(Stored()));
}

TEST_F(Resolver, AnEmptyReportedAddressKeepsTheStoredOne) {
  StoreCamera();
  Device q = Queried();
  q.Channels[0].Profiles[0].URL.clear();  // stream address query faulted
  q.Channels[0].Profiles[1].SnapshotURL = "";
  fetcher_.Answer(q);
  ReportAtTwoScans();

  EXPECT_EQ(Shell("SELECT id, url, snapshot_url FROM profiles WHERE channel_id = 'ch' ORDER BY id"),
            "p1|rtsp://10.0.0.1:554/main|rtsp://10.0.0.2:554/main/snap\n"
            "p2|rtsp://10.0.0.1:554/sub|rtsp://10.0.0.1:554/sub/snap\n"
            "p3|rtsp://10.0.0.1:554/third|rtsp://10.0.0.1:554/third/snap\n");
}

TEST_F(Resolver, AFailedWriteKeepsEverythingAsStored) {
  StoreCamera();
  Shell("CREATE TRIGGER no_profile_updates BEFORE UPDATE ON profiles BEGIN SELECT RAISE(ABORT, 'read only'); END;");
  fetcher_.Answer(Queried());
  ReportAtTwoScans();
  EXPECT_EQ(Shell("SELECT host, port FROM devices WHERE id = 'cam'"), "10.0.0.1|80\n");
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(reloader_.reloads, 0);
  EXPECT_TRUE(log_.Contains("Failed to store new address 10.0.0.2:8080 for camera \"Porch\": updating profile p1:"));
}

TEST_F(Resolver, TheCameraThereMustReportTheStoredSerialNumberAndHardwareId) {
  struct Case {
    std::optional<std::string> stored_serial, stored_hardware;
    // What the camera at the new address tells before any sign-in, and what
    // the query there reads.
    DeviceIdentity told;
    std::optional<std::string> queried_serial;
    bool queried;  // whether the query (with the stored credentials) ran
    bool moves;
    const char* warning;
  };
  const Case cases[] = {
      {"SN-1", std::nullopt, {"SN-2"}, "SN-2", false, false, "has another serial number"},
      // An answer without serial number could come from any host.
      {"SN-1", std::nullopt, {"", "HW"}, "", false, false, "reports no serial number"},
      {"SN-1", std::nullopt, {"SN-1"}, "SN-1", true, true, nullptr},
      {"SN-1", "HW-A", {"SN-1", "HW-B"}, "SN-1", false, false, "has another hardware id"},
      {"SN-1", "HW-A", {"SN-1", "HW-A"}, "SN-1", true, true, nullptr},
      {"SN-1", std::nullopt, {"SN-1", "HW-B"}, "SN-1", true, true, nullptr},
      // The query there reads another camera than the one that told.
      {"SN-1", std::nullopt, {"SN-1"}, "SN-2", true, false, "has another serial number"},
      // Nothing stored to recognise it by: nobody is asked.
      {std::nullopt, std::nullopt, {"SN-9"}, "SN-9", false, false, "stored without a serial number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_serial.value_or("-") + "/" + c.stored_hardware.value_or("-") + " told " +
                 c.told.SerialNumber + "/" + c.told.HardwareId + " queried " + c.queried_serial.value_or("-"));
    (void)devices_->Delete(Ctx::Background(), "cam");
    Shell("DELETE FROM profiles WHERE channel_id = 'ch'; DELETE FROM channels WHERE id = 'ch';");
    StoreCamera(c.stored_serial, "urn:uuid:cam", c.stored_hardware);
    fetcher_.Answer(Queried(c.queried_serial, c.told.HardwareId));
    fetcher_.Identity("10.0.0.2:8080", c.told);
    clock_.Advance(300s);  // a fresh attempt for each case
    const size_t queries = fetcher_.Calls("urn:uuid:cam").size();
    const int warnings = c.warning != nullptr ? log_.Count(c.warning) : 0;
    ReportAtTwoScans();
    EXPECT_EQ(Stored().Host, c.moves ? "10.0.0.2" : "10.0.0.1");
    EXPECT_EQ(fetcher_.Calls("urn:uuid:cam").size() - queries, c.queried ? 1u : 0u);
    if (c.warning != nullptr) {
      EXPECT_EQ(log_.Count(c.warning), warnings + 1) << log_.Text();
    }
  }
}

TEST_F(Resolver, ACameraThatStillAnswersWhereItIsStoredDoesNotMove) {
  fetcher_.Answer(Queried());
  constexpr auto none = std::nullopt;
  struct Case {
    const char* what;
    // What the stored address tells without credentials, and with them when
    // asked again (none: not asked again).
    Result<DeviceIdentity> at_stored;
    std::optional<Result<DeviceIdentity>> signed_at_stored;
    int scans_to_move;  // 0: never
  };
  const Case cases[] = {
      {"the camera answers there", DeviceIdentity{.SerialNumber = "SN-1"}, none, 0},
      {"something answers there but refuses the credentials", Unexpected(Error(ErrInvalidCredentials)), none, 0},
      {"something answers there in a way that tells nothing", Unexpected(Error("reply: decode: not XML")), none, 0},
      {"something answered, then stopped answering", Unexpected(Error("call: timed out")), none, 0},
      // What is told without credentials proves nothing against the camera.
      {"another serial without credentials, the camera with them", DeviceIdentity{.SerialNumber = "SN-7"},
       DeviceIdentity{.SerialNumber = "SN-1", .SignedIn = true}, 0},
      {"no serial without credentials, a refusal with them", DeviceIdentity{.HardwareId = "HW"},
       Unexpected(Error(ErrInvalidCredentials)), 0},
      {"another serial without credentials, none with them", DeviceIdentity{.SerialNumber = "SN-7"},
       DeviceIdentity{.HardwareId = "HW", .SignedIn = true}, 0},
      // Signed in with the stored credentials, another camera tells who it is.
      {"another camera answers there", DeviceIdentity{.SerialNumber = "SN-7"},
       DeviceIdentity{.SerialNumber = "SN-7", .SignedIn = true}, 1},
      {"no ONVIF camera answers there", Unexpected(Error(ErrNoCameraThere)), none, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)devices_->Delete(Ctx::Background(), "cam");
    Shell("DELETE FROM profiles WHERE channel_id = 'ch'; DELETE FROM channels WHERE id = 'ch';");
    StoreCamera();
    fetcher_.Identity("10.0.0.1:80", c.at_stored);
    if (c.signed_at_stored) fetcher_.SignedIdentity("10.0.0.1:80", *c.signed_at_stored);
    clock_.Advance(3600s);  // a fresh attempt, earlier silences forgotten
    const size_t signed_before = fetcher_.SignedCalls("urn:uuid:cam").size();
    auto asked_claimant = [&] {
      size_t n = 0;
      for (const auto& call : fetcher_.IdentityCalls("urn:uuid:cam")) n += call.Hostname == "10.0.0.2" ? 1 : 0;
      return n;
    };
    const size_t claimant_before = asked_claimant();

    resolver_->HandleDeviceFound(Report());
    Drain();
    EXPECT_EQ(Stored().Host, c.scans_to_move == 1 ? "10.0.0.2" : "10.0.0.1");
    if (c.scans_to_move == 2) {
      clock_.Advance(60s);
      resolver_->HandleDeviceFound(Report());
      Drain();
      EXPECT_EQ(Stored().Host, "10.0.0.2");
    }
    // No question at all reaches the claimant while the camera is where it
    // is stored.
    EXPECT_EQ(asked_claimant() - claimant_before, c.scans_to_move != 0 ? 1u : 0u);
    EXPECT_EQ(fetcher_.SignedCalls("urn:uuid:cam").size() - signed_before, c.signed_at_stored ? 1u : 0u);
    if (c.scans_to_move != 0) {
      EXPECT_TRUE(log_.Contains(R"(Camera "Porch" moved from 10.0.0.1:80 to 10.0.0.2:8080, address updated)"));
    }
  }
}

// A host claiming the silent camera that tells who it is only to a signed
// request is asked nothing signed and not followed; the camera's record
// names it until the camera answers where it is stored again.
TEST_F(Resolver, AClaimantThatWithholdsWhoItIsIsNotedNotFollowed) {
  StoreCamera();
  fetcher_.Answer(Queried());
  fetcher_.Identity("10.0.0.2:8080", Unexpected(Error(ErrIdentityWithheld)));
  ReportAtTwoScans();
  EXPECT_EQ(Shell("SELECT host, claimed_address FROM devices WHERE id = 'cam'"), "10.0.0.1|10.0.0.2:8080\n");
  EXPECT_EQ(fetcher_.AnonymousCalls("urn:uuid:cam").size(), 1u);
  EXPECT_TRUE(fetcher_.Calls("urn:uuid:cam").empty());
  for (const auto& call : fetcher_.SignedCalls("urn:uuid:cam")) EXPECT_NE(call.Hostname, "10.0.0.2");
  EXPECT_EQ(log_.Count("[WARN][device_address_resolver]: Camera \"Porch\" is claimed by 10.0.0.2:8080 (stored "
                       "10.0.0.1:80, where nothing answers), which tells who it is only to a signed request: not "
                       "following it there; saving that address in the camera's settings moves it"),
            1);
  EXPECT_TRUE(Events().empty());

  // Back where it is stored: the claim is over.
  fetcher_.Identity("10.0.0.1:80", DeviceIdentity{.SerialNumber = "SN-1"});
  resolver_->HandleDeviceFound(Report("10.0.0.1", "80"));
  Drain();
  EXPECT_EQ(Shell("SELECT ifnull(claimed_address, '-') FROM devices WHERE id = 'cam'"), "-\n");
}

TEST_F(Resolver, OnlyASilenceAtTwoScansInARowLetsTheCameraMove) {
  StoreCamera();
  fetcher_.Answer(Queried());
  const Result<DeviceIdentity> silent = Unexpected(Error(ErrNoCameraThere));
  const Result<DeviceIdentity> answers = DeviceIdentity{.SerialNumber = "SN-1"};
  // What the stored address gives at each report, and the time since the
  // report before.
  struct Step {
    Result<DeviceIdentity> at_stored;
    std::chrono::seconds after;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool moves;
  };
  const Case cases[] = {
      {"silent at one scan", {{silent, 0s}}, false},
      // Reported on two interfaces by one scan.
      {"silent twice in one scan", {{silent, 0s}, {silent, 2s}}, false},
      {"silent, answering, silent", {{silent, 0s}, {answers, 60s}, {silent, 300s}}, false},
      {"silent at two scans in a row", {{silent, 0s}, {silent, 60s}}, true},
      {"silent in one scan twice, then at the next", {{silent, 0s}, {silent, 2s}, {silent, 58s}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clock_.Advance(3600s);
    for (const Step& step : c.steps) {
      clock_.Advance(step.after);
      fetcher_.Identity("10.0.0.1:80", step.at_stored);
      resolver_->HandleDeviceFound(Report());
      Drain();
    }
    EXPECT_EQ(Stored().Host, c.moves ? "10.0.0.2" : "10.0.0.1");
    if (c.moves) break;  // the last case
  }
  EXPECT_TRUE(log_.Contains(R"(Camera "Porch" does not answer at 10.0.0.1:80, looking again at the next scan )"
                            R"(before following it to 10.0.0.2:8080)"));
}

TEST_F(Resolver, TwoHostsClaimingOneCameraGiveOneWarning) {
  StoreCamera();
  fetcher_.Answer(Queried());
  fetcher_.Identity("10.0.0.1:80", DeviceIdentity{.SerialNumber = "SN-1"});
  const char* warning = R"([WARN][device_address_resolver]: Camera "Porch" is claimed by 10.0.0.2:8080 while it )"
                        R"(still answers at 10.0.0.1:80, keeping the stored address)";
  // Claimed at every scan for more than an hour: one warning.
  for (int i = 0; i < 15; ++i) {
    resolver_->HandleDeviceFound(Report());
    Drain();
    clock_.Advance(300s);
  }
  EXPECT_EQ(fetcher_.IdentityCalls("urn:uuid:cam").size(), 15u);  // one look at the stored address per attempt
  EXPECT_EQ(log_.Count(warning), 1);
  EXPECT_EQ(log_.Count("[WARN][device_address_resolver]: Camera \"Porch\""), 1);
  EXPECT_EQ(Stored().Host, "10.0.0.1");
  // A claim is forgotten after an hour without it (claims from ever new
  // addresses take no memory for good); it warns again when it comes back.
  clock_.Advance(3600s);
  resolver_->HandleDeviceFound(Report());
  Drain();
  EXPECT_EQ(log_.Count(warning), 2);
}

TEST_F(Resolver, AnAddressIsTriedAtMostEveryFiveMinutes) {
  StoreCamera();
  fetcher_.Answer(std::nullopt);  // signing in fails
  auto attempts = [&] {
    size_t n = 0;
    for (const auto& call : fetcher_.IdentityCalls("urn:uuid:cam")) n += call.Hostname != "10.0.0.1" ? 1 : 0;
    return n;
  };
  // Nothing answers where it is stored, at two scans in a row.
  resolver_->HandleDeviceFound(Report());
  Drain();
  EXPECT_EQ(attempts(), 0u);
  clock_.Advance(60s);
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
  EXPECT_TRUE(fetcher_.IdentityCalls("urn:uuid:cam").empty());
  EXPECT_TRUE(fetcher_.IdentityCalls("urn:uuid:other").empty());
  EXPECT_TRUE(fetcher_.Calls("urn:uuid:cam").empty());
}

// A camera the user moved: the device service stored its new address.
class UserMove : public Resolver {
 protected:
  void MoveTo(const std::string& host, int port) {
    Device d = Stored();
    d.Host = host;
    d.Port = port;
    ASSERT_TRUE(devices_->Update(Ctx::Background(), d));
    Events();
  }
  std::string Profiles() {
    return Shell("SELECT id, url, snapshot_url FROM profiles WHERE channel_id = 'ch' ORDER BY id");
  }
};

TEST_F(UserMove, TheCameraIsAskedAtTheUsersAddressAndItsChangedStreamsAreStored) {
  StoreCamera();
  MoveTo("10.0.0.2", 8080);
  // The user's address needs no proof of identity: whatever camera the user
  // points the record at is the one whose streams are taken.
  fetcher_.Answer(Queried("SN-2"));
  ASSERT_TRUE(resolver_->FollowUserAddress(Ctx::Background(), "cam"));

  auto calls = fetcher_.Calls("urn:uuid:cam");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(JoinHostPort(calls[0].Hostname, calls[0].Port), "10.0.0.2:8080");
  EXPECT_EQ(calls[0].Username, "admin");
  EXPECT_EQ(calls[0].Password, "pw");
  EXPECT_TRUE(fetcher_.IdentityCalls("urn:uuid:cam").empty());
  EXPECT_EQ(Profiles(),
            "p1|rtsp://10.0.0.2:554/main|rtsp://10.0.0.2:554/main/snap\n"
            "p2|rtsp://10.0.0.1:554/sub|rtsp://10.0.0.1:554/sub/snap\n"
            "p3|rtsp://10.0.0.1:554/third|rtsp://10.0.0.1:554/third/snap\n");
  // The changed profile alone, as the user's change; the address stays the
  // user's, so clear-text credentials may still go to it.
  EXPECT_EQ(Events(), (std::vector<std::string>{"profile UPDATE user p1"}));
  EXPECT_EQ(Shell("SELECT host, port, ifnull(user_address, '-') FROM devices WHERE id = 'cam'"), "10.0.0.2|8080|-\n");
  EXPECT_EQ(reloader_.reloads, 1);
  EXPECT_TRUE(log_.Contains(R"(Camera "Porch" answers at 10.0.0.2:8080, its streams follow)"));

  // Followed: discovery finding it there asks nothing.
  resolver_->HandleDeviceFound(Report("10.0.0.2", "8080"));
  Drain();
  EXPECT_EQ(fetcher_.Calls("urn:uuid:cam").size(), 1u);
}

TEST_F(UserMove, ACameraNotAnsweringThereIsWarnedOnceAndAskedAgainWhenSavedOrFound) {
  StoreCamera();
  MoveTo("10.0.0.2", 8080);
  fetcher_.Answer(std::nullopt);  // nothing answers there
  const std::string stored_profiles = Profiles();
  const char* warning = R"([WARN][device_address_resolver]: Camera "Porch" could not be asked for its streams at )"
                        R"(10.0.0.2:8080, they keep their addresses: connection refused)";
  auto refused = resolver_->FollowUserAddress(Ctx::Background(), "cam");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "connection refused");
  EXPECT_EQ(Profiles(), stored_profiles);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(reloader_.reloads, 0);
  EXPECT_EQ(log_.Count(warning), 1);

  // Saved again (a new login, say), and found there by discovery: asked
  // again each time, warned no more; discovery asks at most every 300 s.
  EXPECT_FALSE(resolver_->FollowUserAddress(Ctx::Background(), "cam"));
  resolver_->HandleDeviceFound(Report("10.0.0.2", "8080"));
  Drain();
  EXPECT_EQ(fetcher_.Calls("urn:uuid:cam").size(), 3u);
  EXPECT_EQ(log_.Count(warning), 1);
  fetcher_.Answer(Queried());
  resolver_->HandleDeviceFound(Report("10.0.0.2", "8080"));
  Drain();
  EXPECT_EQ(fetcher_.Calls("urn:uuid:cam").size(), 3u);
  EXPECT_EQ(Profiles(), stored_profiles);
  clock_.Advance(300s);
  resolver_->HandleDeviceFound(Report("10.0.0.2", "8080"));
  Drain();
  EXPECT_EQ(fetcher_.Calls("urn:uuid:cam").size(), 4u);
  EXPECT_EQ(Events(), (std::vector<std::string>{"profile UPDATE user p1"}));
  EXPECT_EQ(reloader_.reloads, 1);
  EXPECT_EQ(Stored().Host, "10.0.0.2");
}

// The record of a camera the user moved where nothing answers says so
// (told to the pages) until its streams follow it; a restart forgets
// nothing of it: discovery finding the camera there asks it again.
TEST_F(UserMove, TheRecordSaysWhereNothingAnswersUntilTheStreamsFollow) {
  resolver_->Stop();
  std::atomic<int> told{0};
  auto resolver_with_pages = [&] {
    return std::make_unique<DeviceAddressResolver>(DeviceAddressResolverDeps{.session = session_.get(),
                                                                             .devices = devices_.get(),
                                                                             .profiles = profiles_.get(),
                                                                             .onvif = &fetcher_,
                                                                             .identities = &fetcher_,
                                                                             .streams = &reloader_,
                                                                             .clock = &clock_,
                                                                             .reached_changed = [&] { told++; }});
  };
  resolver_ = resolver_with_pages();
  ASSERT_TRUE(resolver_->Start(Ctx::Background()));
  StoreCamera();
  auto unreached = [&] { return Shell("SELECT ifnull(unreached_address, '-') FROM devices WHERE id = 'cam'"); };
  EXPECT_EQ(unreached(), "-\n");
  MoveTo("10.0.0.2", 8080);
  fetcher_.Answer(std::nullopt);  // nothing answers there
  EXPECT_FALSE(resolver_->FollowUserAddress(Ctx::Background(), "cam"));
  EXPECT_EQ(unreached(), "10.0.0.2:8080\n");
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(Stored().UnreachedAddress, "10.0.0.2:8080");
  // Asked again to no avail: nothing changed, nothing told.
  EXPECT_FALSE(resolver_->FollowUserAddress(Ctx::Background(), "cam"));
  EXPECT_EQ(told.load(), 1);
  EXPECT_TRUE(Events().empty()) << "local: nothing synchronised";

  // A restart; then the camera shows up there.
  resolver_->Stop();
  resolver_ = resolver_with_pages();
  ASSERT_TRUE(resolver_->Start(Ctx::Background()));
  fetcher_.Answer(Queried());
  resolver_->HandleDeviceFound(Report("10.0.0.2", "8080"));
  Drain();
  EXPECT_EQ(fetcher_.Calls("urn:uuid:cam").size(), 3u);
  EXPECT_EQ(Events(), (std::vector<std::string>{"profile UPDATE user p1"}));
  EXPECT_EQ(unreached(), "-\n");
  EXPECT_EQ(told.load(), 2);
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

// A user's save asks the camera while discovery reports it elsewhere (or
// the other way round): the camera gets one question at a time, the save's
// waiting for the report's to end, the report left for the next scan.
TEST_F(UserMove, TheCameraIsAskedOnceAtATimeBySavesAndByDiscovery) {
  StoreCamera();
  // Questions to the stored camera last while held; the sentinel's are
  // counted and answered at once.
  class Held : public OnvifDeviceFetcher, public OnvifIdentityReader {
   public:
    Result<Device> GetDevice(const Ctx& ctx, const OnvifDeviceDTO& dto) override {
      Ask(ctx, dto, "device");
      return Resolver::Queried();
    }
    Result<DeviceIdentity> GetDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) override {
      Ask(ctx, dto, "identity");
      return Unexpected(Error(ErrNoCameraThere));
    }
    Result<DeviceIdentity> GetSignedDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) override {
      return GetDeviceIdentity(ctx, dto);
    }
    Result<DeviceIdentity> GetAnonymousDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) override {
      return GetDeviceIdentity(ctx, dto);
    }
    void Hold(bool hold) {
      std::lock_guard lock(mu_);
      held_ = hold;
      cv_.notify_all();
    }
    // The questions to the camera so far, one word each.
    std::vector<std::string> Asked() {
      std::lock_guard lock(mu_);
      return asked_;
    }
    size_t Sentinels() {
      std::lock_guard lock(mu_);
      return sentinels_;
    }
    size_t MostOpen() {
      std::lock_guard lock(mu_);
      return most_open_;
    }

   private:
    void Ask(const Ctx& ctx, const OnvifDeviceDTO& dto, const std::string& what) {
      std::unique_lock lock(mu_);
      if (dto.URN == kSentinelURN) {
        ++sentinels_;
        return;
      }
      asked_.push_back(what);
      most_open_ = std::max(most_open_, ++open_);
      // Bounded so that a fault shows as a failure, not a hang.
      cv_.wait_for(lock, 30s, [&] { return !held_ || ctx.Done(); });
      --open_;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = true;
    std::vector<std::string> asked_;
    size_t sentinels_ = 0, open_ = 0, most_open_ = 0;
  } held;
  DeviceAddressResolver resolver(
      DeviceAddressResolverDeps{session_.get(), devices_.get(), profiles_.get(), &held, &held, &reloader_, &clock_});
  ASSERT_TRUE(resolver.Start(Ctx::Background()));
  using Words = std::vector<std::string>;

  // Discovery asks first. A save meanwhile waits for it: one whose client
  // leaves asks nothing, one that stays asks once the report's question ended.
  resolver.HandleDeviceFound(Report());
  ASSERT_TRUE(testing::WaitUntil([&] { return held.Asked().size() == 1; }));
  auto [leaving, leave] = WithCancel(Ctx::Background());
  std::thread left([&, ctx = leaving] { EXPECT_FALSE(resolver.FollowUserAddress(ctx, "cam")); });
  ASSERT_TRUE(testing::WaitUntil([&] { return resolver.Waiting("cam") == 1 || held.Asked().size() > 1; }));
  leave();
  left.join();
  EXPECT_EQ(held.Asked(), Words{"identity"});
  std::thread save([&] { EXPECT_TRUE(resolver.FollowUserAddress(Ctx::Background(), "cam")); });
  ASSERT_TRUE(testing::WaitUntil([&] { return resolver.Waiting("cam") == 1 || held.Asked().size() > 1; }));
  EXPECT_EQ(held.Asked(), Words{"identity"});
  held.Hold(false);
  save.join();
  EXPECT_EQ(held.Asked(), (Words{"identity", "device"}));
  EXPECT_EQ(resolver.Waiting("cam"), 0u);

  // A save asks first: a report meanwhile asks nothing (the worker goes on to
  // the next report), and is looked at again at a later scan.
  held.Hold(true);
  std::thread again([&] { EXPECT_TRUE(resolver.FollowUserAddress(Ctx::Background(), "cam")); });
  ASSERT_TRUE(testing::WaitUntil([&] { return held.Asked().size() == 3; }));
  clock_.Advance(600s);
  resolver.HandleDeviceFound(Report("10.0.0.3", "8080"));
  resolver.HandleDeviceFound(Report("10.9.9.9", "1", kSentinelURN));
  ASSERT_TRUE(testing::WaitUntil([&] { return held.Sentinels() > 0; }));
  EXPECT_EQ(held.Asked(), (Words{"identity", "device", "device"}));
  held.Hold(false);
  again.join();
  EXPECT_EQ(held.MostOpen(), 1u);
  clock_.Advance(60s);
  resolver.HandleDeviceFound(Report("10.0.0.3", "8080"));
  ASSERT_TRUE(testing::WaitUntil([&] { return held.Asked().size() == 4; }));
  resolver.Stop();
}

TEST_F(Resolver, Ipv6AddressesAreBracketed) {
  StoreCamera();
  fetcher_.Answer(Queried());
  ReportAtTwoScans(Report("fd00::2", "8080"));
  EXPECT_EQ(Stored().URL, "http://[fd00::2]:8080/onvif/device_service");
  EXPECT_TRUE(log_.Contains("moved from 10.0.0.1:80 to [fd00::2]:8080"));
}

TEST_F(Resolver, StopEndsAQueryInProgressBeforeAnythingIsStored) {
  StoreCamera();
  // A query that lasts until the resolver is stopped.
  class Blocking : public OnvifDeviceFetcher, public OnvifIdentityReader {
   public:
    Result<Device> GetDevice(const Ctx& ctx, const OnvifDeviceDTO&) override {
      started = true;
      ctx.Wait();
      return Resolver::Queried();
    }
    Result<DeviceIdentity> GetDeviceIdentity(const Ctx&, const OnvifDeviceDTO& dto) override {
      if (dto.Hostname == "10.0.0.1") return Unexpected(Error(ErrNoCameraThere));
      return DeviceIdentity{.SerialNumber = "SN-1"};
    }
    Result<DeviceIdentity> GetSignedDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) override {
      return GetDeviceIdentity(ctx, dto);
    }
    Result<DeviceIdentity> GetAnonymousDeviceIdentity(const Ctx& ctx, const OnvifDeviceDTO& dto) override {
      return GetDeviceIdentity(ctx, dto);
    }
    std::atomic<bool> started{false};
  } blocking;
  DeviceAddressResolver resolver(DeviceAddressResolverDeps{session_.get(), devices_.get(), profiles_.get(), &blocking,
                                                           &blocking, &reloader_, &clock_});
  ASSERT_TRUE(resolver.Start(Ctx::Background()));
  resolver.HandleDeviceFound(Report());
  ASSERT_TRUE(testing::WaitUntil([&] { return log_.Contains("does not answer at"); }));
  clock_.Advance(60s);
  resolver.HandleDeviceFound(Report());
  ASSERT_TRUE(testing::WaitUntil([&] { return blocking.started.load(); }));
  resolver.Stop();
  EXPECT_EQ(Stored().Host, "10.0.0.1");
  EXPECT_EQ(reloader_.reloads, 0);
  EXPECT_FALSE(resolver.Start(Ctx::Background()));
}

}  // namespace
}  // namespace brisol::services::onvif
