// Support log bundles read back with the real zip tools (zipinfo, unzip)
// and the sqlite3 shell; crash reports uploaded to the fake cloud's store.
#include "services/support/log_report_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/uuid.h"
#include "clients/cloud_fixture.h"
#include "clients/core_clients.h"
#include "logger/crash_log.h"
#include "notifications/change_notifier.h"
#include "repositories/account_repositories.h"
#include "repositories/device_repository.h"
#include "repositories/repo_test_support.h"
#include "repositories/user_repository.h"
#include "session/session.h"
#include "support/test_support.h"
#include "utils/platform.h"

namespace brisol::services {
namespace {

using testing::ReadFile;
using testing::RunCommand;
using testing::TempDir;
using testing::WriteFile;

struct ZipEntry {
  std::string name;
  int64_t size = 0;
  std::string method;  // "defN", "stor"
};

// The entries as zipinfo lists them, in archive order.
std::vector<ZipEntry> ZipInfo(const std::string& zip) {
  std::string out;
  EXPECT_EQ(RunCommand("zipinfo '" + zip + "'", &out), 0) << out;
  std::vector<ZipEntry> entries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '-') continue;
    std::istringstream fields(line);
    std::string perms, version, os, type, date, time;
    ZipEntry e;
    fields >> perms >> version >> os >> e.size >> type >> e.method >> date >> time >> e.name;
    entries.push_back(e);
  }
  return entries;
}

std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

std::string Unzip(const std::string& zip, const std::string& entry) {
  std::string out;
  EXPECT_EQ(RunCommand("unzip -p '" + zip + "' '" + entry + "'", &out), 0);
  return out;
}

// Text of `size` bytes whose lines carry their offset, so a tail is
// recognisable.
std::string Numbered(size_t size, const std::string& tag) {
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) out += tag + " line at " + std::to_string(out.size()) + "\n";
  out.resize(size);
  return out;
}

void SetAge(const std::string& path, int seconds_ago) {
  timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct Bundle {
  std::string zip;
  ~Bundle() {
    if (!zip.empty()) std::filesystem::remove_all(std::filesystem::path(zip).parent_path());
  }
};

TEST(LogBundle, LogsNewestFirstWithinTheBudget) {
  TempDir logs;
  const std::string app = Numbered(300, "app");
  const std::string crash = Numbered(600, "crash");
  WriteFile(logs.Join("app.log"), app);
  WriteFile(logs.Join("app-2025-01-02T00-00-00.000.log.gz"), std::string(800, 'z'));  // does not fit: skipped
  WriteFile(logs.Join("app-2025-01-01T00-00-00.000.log.gz"), std::string(200, 'y'));  // fits: stored
  WriteFile(logs.Join("crash.log"), crash);                                           // cut to 500 bytes
  WriteFile(logs.Join("crash-2024-12-31T00-00-00.000.log"), "older, beyond the budget");
  WriteFile(logs.Join("notes.log"), "not a log of ours");
  WriteFile(logs.Join("app.txt"), "not a log of ours");
  std::filesystem::create_directory(logs.Join("app-folder.log"));
  SetAge(logs.Join("app.log"), 10);
  SetAge(logs.Join("app-2025-01-02T00-00-00.000.log.gz"), 20);
  SetAge(logs.Join("app-2025-01-01T00-00-00.000.log.gz"), 30);
  SetAge(logs.Join("crash.log"), 40);
  SetAge(logs.Join("crash-2024-12-31T00-00-00.000.log"), 50);

  auto zip = BuildLogBundle(Ctx::Background(), {.LogDir = logs.Path(), .MaxLogBytes = 1000});
  ASSERT_TRUE(zip) << zip.error().Message();
  Bundle bundle{*zip};
  EXPECT_EQ(std::filesystem::path(*zip).filename(), "logs.zip");
  EXPECT_TRUE(std::filesystem::path(*zip).parent_path().filename().string().starts_with("brisol-logs-"));
  auto entries = ZipInfo(*zip);
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"report.json", "logs/app.log",
                                                      "logs/app-2025-01-01T00-00-00.000.log.gz", "logs/crash.log"}));
  EXPECT_EQ(entries[0].method, "defN");
  EXPECT_EQ(entries[1].method, "defN");
  EXPECT_EQ(entries[2].method, "stor");
  EXPECT_EQ(entries[3].size, 500);
  EXPECT_EQ(Unzip(*zip, "logs/app.log"), app);
  EXPECT_EQ(Unzip(*zip, "logs/crash.log"), crash.substr(100));
}

TEST(LogBundle, MissingLogDirGivesOnlyTheReport) {
  TempDir dir;
  auto zip = BuildLogBundle(Ctx::Background(), {.LogDir = dir.Join("none")});
  ASSERT_TRUE(zip) << zip.error().Message();
  Bundle bundle{*zip};
  EXPECT_EQ(Names(ZipInfo(*zip)), std::vector<std::string>{"report.json"});
}

TEST(LogBundle, ReportRecord) {
  LogReportMetadata m{.ReportedAt = SysTime(std::chrono::milliseconds(1'700'000'000'250)),
                      .Trigger = "cli",
                      .Version = "1.4.0",
                      .CommitSHA = "abc123",
                      .Environment = "prod",
                      .OS = "linux",
                      .Arch = utils::Architecture(),
                      .InstallationID = "4f1c2d3e-0000-4000-8000-000000000001"};
  EXPECT_EQ(EncodeLogReportMetadata(m),
            "{\n  \"reportedAt\": \"2023-11-14T22:13:20.25Z\",\n  \"trigger\": \"cli\",\n"
            "  \"version\": \"1.4.0\",\n  \"commitSHA\": \"abc123\",\n"
            "  \"environment\": \"prod\",\n  \"os\": \"linux\",\n  \"arch\": \"" +
                utils::Architecture() + "\",\n  \"installationId\": \"4f1c2d3e-0000-4000-8000-000000000001\"\n}");
  m.Note = TrimReportNote("  " + std::string(4999, 'n') + "\xc3\xa9  \n");
  EXPECT_EQ(m.Note, std::string(4000, 'n'));
  EXPECT_EQ(TrimReportNote(std::string(3999, 'n') + "\xc3\xa9" + "x"), std::string(3999, 'n') + "\xc3\xa9");
  auto j = nlohmann::ordered_json::parse(EncodeLogReportMetadata(m));
  EXPECT_EQ(j["note"], m.Note);
  EXPECT_EQ(j.begin().key(), "reportedAt");
  EXPECT_TRUE(utils::Architecture() == "amd64" || utils::Architecture() == "arm64") << utils::Architecture();
  EXPECT_EQ(utils::ArchitectureOf("x86_64"), "amd64");
  EXPECT_EQ(utils::ArchitectureOf("aarch64"), "arm64");
}

TEST(LogBundle, FailedSnapshotBecomesAnErrorEntry) {
  TempDir logs;
  auto no_store = [](const Ctx& c, const std::string& d) { return SnapshotDatabase(c, nullptr, d); };
  auto zip = BuildLogBundle(Ctx::Background(), {.LogDir = logs.Path(), .SnapshotDB = no_store});
  ASSERT_TRUE(zip) << zip.error().Message();
  Bundle bundle{*zip};
  EXPECT_EQ(Names(ZipInfo(*zip)), (std::vector<std::string>{"report.json", "database/snapshot-error.txt"}));
  EXPECT_EQ(Unzip(*zip, "database/snapshot-error.txt"), "database not available");
}

TEST(LogBundle, AddressesWithoutUserInformation) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"rtsp://admin:secret@10.0.0.5:554/stream1", "rtsp://10.0.0.5:554/stream1"},
      {"http://u:p@ss@cam.local/onvif/snapshot?x=@", "http://cam.local/onvif/snapshot?x=@"},
      {"rtsp://user@10.0.0.5/s", "rtsp://10.0.0.5/s"},
      {"rtsp://10.0.0.5/path@x", "rtsp://10.0.0.5/path@x"},
      {"not an address with @ in it", "not an address with @ in it"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutUserInfo(c.in), c.out) << c.in;
}

TEST(LogBundle, ObjectKeys) {
  struct Case {
    std::string url, key;
  } cases[] = {
      {"https://acct42.objects.example.net/bucket/logs/a/1.zip?X-Amz-Signature=x", "logs/a/1.zip"},
      {"https://acct42.objects.example.net/bucket", "bucket"},
      {"https://bucket.s3.example.net/logs/a/1.zip?sig=1", "logs/a/1.zip"},
      {"https://a.b.objects.example.net/bucket/logs/1.zip", "bucket/logs/1.zip"},
      {"https://127.0.0.1:9970/brisol-fake/logs/x.zip", "brisol-fake/logs/x.zip"},
      {"://bad", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ObjectKeyFromURL(c.url, "objects.example.net"), c.key) << c.url;
}

// ---- the store copy ------------------------------------------------------------

class LogBundleStore : public repositories::StoreTest {
 protected:
  void SetUp() override {
    repositories::StoreTest::SetUp();
    if (HasFatalFailure()) return;
    const Ctx ctx = Ctx::Background();

    models::Auth auth;
    auth.AccessToken = kAccess;
    auth.RefreshToken = kRefresh;
    auth.LocalAccessToken = kLocal;
    ASSERT_TRUE(repositories::NewAuthRepository(db_)->Save(ctx, auth));
    models::User user;
    user.ID = NewUUID();
    user.Email = "owner@example.com";
    user.Password = kHash;
    ASSERT_TRUE(repositories::NewUserRepository(db_, *session_, notifier_)->CreateOrUpdate(ctx, user));
    models::CliToken token;
    token.TokenHash = kTokenHash;
    token.UserID = user.ID;
    token.Name = "laptop";
    ASSERT_TRUE(repositories::NewCliTokenRepository(db_)->Create(ctx, token));
    models::Device device;
    device.Name = "Porch";
    device.URL = "http://admin:" + std::string(kDevicePassword) + "@10.0.0.5/onvif/device_service";
    device.Username = "admin";
    device.Password = kDevicePassword;
    device.DeviceType = "onvif";
    models::Channel channel;
    channel.Name = "Porch 1";
    models::Profile profile;
    profile.Name = "main";
    profile.URL = "rtsp://admin:" + std::string(kDevicePassword) + "@10.0.0.5:554/main";
    profile.SnapshotURL = "http://admin:" + std::string(kDevicePassword) + "@10.0.0.5/snap.jpg";
    channel.Profiles.push_back(profile);
    device.Channels.push_back(channel);
    ASSERT_TRUE(repositories::NewDeviceRepository(db_, *session_, notifier_)->Create(ctx, device));
  }

  static constexpr char kAccess[] = "access-token-6f1d2c";
  static constexpr char kRefresh[] = "refresh-token-8a7b6c";
  static constexpr char kLocal[] = "local-token-1e2d3c";
  static constexpr char kHash[] = "$2b$10$abcdefghijklmnopqrstuuC6Pn1Dq8Wm0yYV0b4uKq3Yb1zV4yQxS";
  static constexpr char kTokenHash[] = "cli-token-hash-9f8e7d6c5b4a";
  static constexpr char kDevicePassword[] = "Camera-Pass-4242";

  std::string ShellOn(const std::string& file, const std::string& sql) {
    std::string out;
    RunCommand("sqlite3 '" + file + "' \"" + sql + "\" 2>&1", &out);
    return out;
  }
};

TEST_F(LogBundleStore, CopyHoldsNoSecrets) {
  TempDir logs;
  // The live file's stored secrets, as they lie on disk (sealed or plain).
  const std::vector<std::string> stored_secrets = [&] {
    std::vector<std::string> out;
    std::istringstream lines(
        Shell("SELECT access_token, refresh_token, local_access_token FROM auths; "
              "SELECT password FROM devices; SELECT password FROM users; "
              "SELECT token_hash FROM cli_tokens;"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      for (std::string f; std::getline(fields, f, '|');) {
        if (!f.empty()) out.push_back(f);
      }
    }
    return out;
  }();
  ASSERT_EQ(stored_secrets.size(), 6u);

  auto zip =
      BuildLogBundle(Ctx::Background(), {.LogDir = logs.Path(), .SnapshotDB = [&](const Ctx& c, const std::string& d) {
                                           return SnapshotDatabase(c, db_.get(), d);
                                         }});
  ASSERT_TRUE(zip) << zip.error().Message();
  Bundle bundle{*zip};
  ASSERT_EQ(Names(ZipInfo(*zip)), (std::vector<std::string>{"report.json", "database/default.db"}));
  const std::string copy = dir_.Join("copy.db");
  WriteFile(copy, Unzip(*zip, "database/default.db"));

  EXPECT_EQ(ShellOn(copy,
                    "SELECT count(*) FROM auths WHERE access_token IS NULL AND refresh_token IS NULL AND "
                    "local_access_token IS NULL; SELECT password IS NULL FROM users; "
                    "SELECT password IS NULL, url FROM devices; SELECT token_hash IS NULL FROM cli_tokens; "
                    "SELECT url, snapshot_url FROM profiles;"),
            "1\n1\n1|http://10.0.0.5/onvif/device_service\n1\nrtsp://10.0.0.5:554/main|http://10.0.0.5/snap.jpg\n");
  EXPECT_EQ(ShellOn(copy, "PRAGMA journal_mode;"), "delete\n");
  const std::string bytes = ReadFile(copy);
  for (const std::string& secret : stored_secrets) EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  for (const char* secret : {kAccess, kRefresh, kLocal, kHash, kTokenHash, kDevicePassword, "admin:"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  // The live store keeps everything.
  auto auth = repositories::NewAuthRepository(db_)->Get(Ctx::Background());
  ASSERT_TRUE(auth && auth->has_value());
  EXPECT_EQ((*auth)->AccessToken, kAccess);
  EXPECT_EQ(Shell("SELECT count(*) FROM devices WHERE password IS NOT NULL AND url LIKE "
                  "'%admin:%'; SELECT password FROM users;"),
            std::string("1\n") + kHash + "\n");
}

// hubdev log-bundle run as a program over the hub's files.
class LogBundleHubdevIntegration : public LogBundleStore {};

TEST_F(LogBundleHubdevIntegration, NewestLogCutToFiftyMiB) {
  TempDir logs;
  const std::string big = Numbered(60 * 1024 * 1024, "app");
  WriteFile(logs.Join("app.log"), big);
  WriteFile(logs.Join("app-2025-01-01T00-00-00.000.log.gz"), std::string(1000, 'g'));
  WriteFile(logs.Join("crash.log"), "panic: old\n");
  SetAge(logs.Join("app-2025-01-01T00-00-00.000.log.gz"), 60);
  SetAge(logs.Join("crash.log"), 120);
  const std::string out = dir_.Join("bundle.zip");
  std::string printed;
  ASSERT_EQ(RunCommand(std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev log-bundle --out '" + out + "' --logs '" +
                           logs.Path() + "' --store '" + dir_.Path() + "' --key-dir '" + dir_.Join("keys") +
                           "' --note 'from a test' 2>&1",
                       &printed),
            0)
      << printed;
  auto entries = ZipInfo(out);
  ASSERT_EQ(Names(entries), (std::vector<std::string>{"report.json", "logs/app.log", "database/default.db"}));
  EXPECT_EQ(entries[1].size, kMaxReportLogBytes);
  EXPECT_TRUE(Unzip(out, "logs/app.log") == big.substr(big.size() - kMaxReportLogBytes));
  auto report = nlohmann::json::parse(Unzip(out, "report.json"));
  EXPECT_EQ(report["trigger"], "cli");
  EXPECT_EQ(report["note"], "from a test");
  EXPECT_EQ(report["os"], "linux");
  const std::string copy = Unzip(out, "database/default.db");
  for (const char* secret : {kAccess, kRefresh, kLocal, kHash, kTokenHash, kDevicePassword, "enc:v1:", "admin:"}) {
    EXPECT_EQ(copy.find(secret), std::string::npos) << secret;
  }
}

// ---- crash scan -----------------------------------------------------------------

TEST(CrashScan, StateFollowsTheCrashLog) {
  TempDir logs;
  const std::string crash = logs.Join("crash.log");
  auto state = [&] {
    auto s = LoadCrashScanState(logs.Path());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : std::nullopt;
  };

  // No crash log: offset 0.
  ASSERT_TRUE(ScanCrashLog(logs.Path()));
  ASSERT_TRUE(state());
  EXPECT_EQ(state()->Offset, 0);
  EXPECT_FALSE(state()->Pending);
  std::filesystem::remove(logs.Join(".crash-report-state.json"));

  // The first scan only records where the log ends, old panics included.
  WriteFile(crash, "panic: before the first scan\n");
  ASSERT_TRUE(ScanCrashLog(logs.Path()));
  EXPECT_EQ(state()->Offset, 29);
  EXPECT_FALSE(state()->Pending);
  struct stat st{};
  ASSERT_EQ(::stat(logs.Join(".crash-report-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(logs.Join(".crash-report-state.json")),
            R"({"offset":29,"pending":false,"lastAutoUpload":"0001-01-01T00:00:00Z",)"
            R"("lastAttempt":"0001-01-01T00:00:00Z"})");

  // Plain lines, then an over-long one (more than 1 MiB), are no crash.
  {
    std::ofstream out(crash, std::ios::app);
    out << "some stderr line\n" << std::string(3 * 1024 * 1024, 'x') << " fatal error: not at the start\n";
  }
  ASSERT_TRUE(ScanCrashLog(logs.Path()));
  EXPECT_FALSE(state()->Pending);

  // A crash block appended after the scan.
  {
    auto writer = logger::NewCrashLogWriter(logs.Path());
    ASSERT_TRUE(writer);
    logger::WriteCrashReport(**writer, "main task failed");
  }
  ASSERT_TRUE(ScanCrashLog(logs.Path()));
  EXPECT_TRUE(state()->Pending);
  EXPECT_EQ(state()->Offset, static_cast<int64_t>(std::filesystem::file_size(crash)));

  // A log that shrank below the offset is read from its start; pending stays.
  WriteFile(crash, "fatal error: all goroutines are asleep\n");
  auto stored = *state();
  stored.Pending = false;
  ASSERT_TRUE(StoreCrashScanState(logs.Path(), stored));
  ASSERT_TRUE(ScanCrashLog(logs.Path()));
  EXPECT_TRUE(state()->Pending);
  EXPECT_EQ(state()->Offset, 39);

  // A state that is not JSON counts as none: the next scan starts at the end.
  WriteFile(logs.Join(".crash-report-state.json"), "{not json");
  EXPECT_FALSE(state());
  {
    std::ofstream out(crash, std::ios::app);
    out << "panic: after the damage\n";
  }
  ASSERT_TRUE(ScanCrashLog(logs.Path()));
  EXPECT_FALSE(state()->Pending);
  EXPECT_EQ(state()->Offset, 63);
}

// ---- reports against the fake cloud --------------------------------------------

// Saves this installation and reports it to the cloud, as the installation
// service does.
class StoreRegistrar : public InstallationRegistrar {
 public:
  StoreRegistrar(repositories::InstallationRepository& repo, const clients::InstallationClient& client)
      : repo_(repo), client_(client) {}
  Result<std::optional<models::Installation>> GetInstallation(const Ctx& ctx) override { return repo_.Get(ctx); }
  Result<models::Installation> RegisterInstallation(const Ctx& ctx) override {
    ++registered;
    auto row = repo_.Get(ctx);
    if (!row) return Unexpected(row.error());
    models::Installation installation = row->value_or(models::Installation{});
    installation.Platform = "linux";
    auto saved = repo_.Save(ctx, installation);
    if (!saved) return saved;
    auto sent = client_.UpdateInstallation(ctx, *saved);
    if (!sent) return Unexpected(sent.error());
    return saved;
  }
  int registered = 0;

 private:
  repositories::InstallationRepository& repo_;
  const clients::InstallationClient& client_;
};

class LogReportIntegration : public clients::CloudIntegration {
 protected:
  void SetUp() override {
    clients::CloudIntegration::SetUp();
    if (HasFatalFailure()) return;
    installations_.emplace(clients_->Core());
    logs_client_.emplace(clients_->Core(), Transfer());
    uploader_.emplace(*logs_client_);
    registrar_.emplace(*installation_repo_, *installations_);
    WriteFile(logs_.Join("app.log"), "[2025-01-01 00:00:00.000] [INFO] [app]: started\n");
    if (const char* tmp = std::getenv("TMPDIR")) saved_tmp_ = tmp;
    ::setenv("TMPDIR", tmp_.Path().c_str(), 1);
  }

  void TearDown() override {
    if (saved_tmp_) {
      ::setenv("TMPDIR", saved_tmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    clients::CloudIntegration::TearDown();
  }

  std::unique_ptr<LogReportService> Service() {
    return std::make_unique<LogReportService>(LogReportServiceOptions{
        .LogDir = logs_.Path(),
        .DB = db_,
        .Installations = &*registrar_,
        .Uploader = &*uploader_,
        .HasCloudCredentials = [this] { return signed_in_.load(); },
        .Version = "1.4.0",
        .clock = &clock_,
    });
  }

  TempDir logs_;
  TempDir tmp_;  // $TMPDIR while the test runs
  std::optional<std::string> saved_tmp_;
  FakeClock clock_;
  std::atomic<bool> signed_in_{true};
  std::optional<clients::InstallationClient> installations_;
  std::optional<clients::LogsClient> logs_client_;
  std::optional<BytesLogBundleUploader<clients::LogsClient>> uploader_;
  std::optional<StoreRegistrar> registrar_;
};

TEST_F(LogReportIntegration, ManualReportReachesTheStore) {
  auto service = Service();
  signed_in_ = false;
  auto refused = service->Report(ctx_, kLogReportTriggerCLI, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), clients::ErrNotSignedIn));
  EXPECT_EQ(registrar_->registered, 0);
  signed_in_ = true;

  auto result = service->Report(ctx_, kLogReportTriggerUser, "  camera 2 keeps dropping  ");
  ASSERT_TRUE(result) << result.error().Message();
  auto objects = cloud_->Objects();
  ASSERT_TRUE(objects && objects->size() == 1u);
  const auto& object = (*objects)[0];
  EXPECT_EQ(result->Reference, "brisol-fake/" + object.key);
  EXPECT_EQ(result->SizeBytes, object.size);
  EXPECT_EQ(object.content_type, "application/zip");
  auto names = Names(ZipInfo(object.file));
  EXPECT_EQ(names, (std::vector<std::string>{"report.json", "logs/app.log", "database/default.db"}));
  auto report = nlohmann::json::parse(Unzip(object.file, "report.json"));
  EXPECT_EQ(report["trigger"], "user");
  EXPECT_EQ(report["note"], "camera 2 keeps dropping");
  EXPECT_EQ(report["version"], "1.4.0");
  EXPECT_EQ(report["reportedAt"], FormatRFC3339NanoUTC(clock_.Now()));
  auto installation = installation_repo_->Get(ctx_);
  ASSERT_TRUE(installation && installation->has_value());
  EXPECT_EQ(report["installationId"], (*installation)->ID);
  EXPECT_EQ(object.key.find("logs/" + (*installation)->ID + "/"), 0u) << object.key;
  // The bundle's temporary folder is gone.
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Path()));
  // A manual report leaves the crash state alone.
  auto state = LoadCrashScanState(logs_.Path());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->has_value());
}

TEST_F(LogReportIntegration, SecondReportWhileOneRuns) {
  auto service = Service();
  ASSERT_TRUE(cloud_->Script({.op = "PutObject", .delay_ms = 1500}));
  std::thread first([&] { EXPECT_TRUE(service->Report(ctx_, kLogReportTriggerCLI, "")); });
  ASSERT_TRUE(cloud_->WaitForRequest({.op = "GetApiLogsUploadUrl"}));
  auto second = service->Report(ctx_, kLogReportTriggerUser, "");
  first.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrLogReportInProgress));
  EXPECT_EQ(second.error().Message(), "a log report is already being uploaded");
}

TEST_F(LogReportIntegration, CrashReportUploadedOnceADay) {
  using namespace std::chrono_literals;
  auto service = Service();
  service->ScanForCrash();  // the first scan: no crash log yet
  ASSERT_TRUE(service->UploadPendingCrashReport(ctx_));

  auto crash_block = [&] {
    auto writer = logger::NewCrashLogWriter(logs_.Path());
    ASSERT_TRUE(writer);
    logger::WriteCrashReport(**writer, "main task failed: boom");
  };
  crash_block();
  service->ScanForCrash();
  auto state = LoadCrashScanState(logs_.Path());
  ASSERT_TRUE(state && state->has_value());
  EXPECT_TRUE((*state)->Pending);

  // Without a registered installation the job waits quietly.
  ASSERT_TRUE(service->UploadPendingCrashReport(ctx_));
  EXPECT_TRUE(cloud_->Objects()->empty());
  ASSERT_TRUE(registrar_->RegisterInstallation(ctx_));

  // The first attempt fails at the store: still pending, tried again after an hour.
  ASSERT_TRUE(cloud_->Script({.op = "PutObject", .storage_error = "AccessDenied"}));
  EXPECT_FALSE(service->UploadPendingCrashReport(ctx_));
  EXPECT_TRUE((*LoadCrashScanState(logs_.Path()))->Pending);
  EXPECT_EQ((*LoadCrashScanState(logs_.Path()))->LastAttempt, clock_.Now());
  clock_.Advance(30min);
  ASSERT_TRUE(service->UploadPendingCrashReport(ctx_));
  EXPECT_TRUE(cloud_->Objects()->empty());
  clock_.Advance(31min);
  ASSERT_TRUE(service->UploadPendingCrashReport(ctx_));
  auto objects = cloud_->Objects();
  ASSERT_TRUE(objects && objects->size() == 1u);
  auto report = nlohmann::json::parse(Unzip((*objects)[0].file, "report.json"));
  EXPECT_EQ(report["trigger"], "crash");
  EXPECT_FALSE(report.contains("note"));
  EXPECT_NE(Unzip((*objects)[0].file, "logs/crash.log").find("=== CRASH REPORT ==="), std::string::npos);
  state = LoadCrashScanState(logs_.Path());
  EXPECT_FALSE((*state)->Pending);
  EXPECT_EQ((*state)->LastAutoUpload, clock_.Now());

  // Another crash within the day waits for the day to pass.
  crash_block();
  service->ScanForCrash();
  clock_.Advance(2h);
  ASSERT_TRUE(service->UploadPendingCrashReport(ctx_));
  EXPECT_EQ(cloud_->Objects()->size(), 1u);
  clock_.Advance(23h);
  ASSERT_TRUE(service->UploadPendingCrashReport(ctx_));
  EXPECT_EQ(cloud_->Objects()->size(), 2u);
}

}  // namespace
}  // namespace brisol::services
