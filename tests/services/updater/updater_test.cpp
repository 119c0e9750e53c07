// The updater's rules (channels, versions, addresses, install kind, texts)
// and the whole service against the fake cloud's update server.
#include "services/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "base/encoding.h"
#include "config/config.h"
#include "services/updater/linux_installer.h"
#include "services/updater/tarball.h"
#include "support/fakecloud.h"
#include "support/test_support.h"

namespace brisol::updater {
namespace {

namespace fs = std::filesystem;
using brisol::testing::FakeCloud;
using brisol::testing::ReadFile;
using brisol::testing::TempDir;
using brisol::testing::WriteFile;
using nlohmann::json;

TEST(UpdateRules, Channels) {
  struct Case {
    std::string in, out;
  } good[] = {{" Production ", "stable"},
              {"stable", "stable"},
              {"DEV", "development"},
              {"development", "development"},
              {"internal", "internal"}};
  for (const auto& c : good) EXPECT_EQ(NormalizeChannel(c.in).value_or("?"), c.out) << c.in;
  auto beta = NormalizeChannel("beta");
  ASSERT_FALSE(beta);
  EXPECT_TRUE(Is(beta.error(), ErrUnknownUpdateChannel));
  EXPECT_EQ(beta.error().Message(), "unknown update channel \"beta\"");
  EXPECT_EQ(BuildChannel("nonsense"), "stable");
  EXPECT_EQ(NormalizeAvailableChannel("Production", "stable").value_or("?"), "stable");
  auto other = NormalizeAvailableChannel("internal", "stable");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "unknown update channel \"internal\"");
}

TEST(UpdateRules, Versions) {
  struct Case {
    std::string greater, smaller;
  } cases[] = {{"1.2.3", "1.2.3-rc.1"},    {"1.2.3-rc.10", "1.2.3-rc.9"},
               {"1.2.3-alpha", "1.2.3-1"}, {"1.2.3-a.b", "1.2.3-a"},
               {"1.10.0", "1.9.9"},        {"0.0.1", ""},
               {"2", "1.99.99"},           {"1.2.3-rc.0010", "1.2.3-rc.9"}};
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.greater, c.smaller), 1) << c.greater << " > " << c.smaller;
    EXPECT_EQ(CompareVersions(c.smaller, c.greater), -1) << c.smaller << " < " << c.greater;
  }
  EXPECT_EQ(CompareVersions("1.2", "1.2.0"), 0);
  EXPECT_EQ(CompareVersions("1.x.3", "1.0.3"), 0);
  Manifest m{.Version = "9.0.0", .CommitSHA = " abc "};
  EXPECT_FALSE(IsUpdateAvailable(m, "1.0.0", "abc"));
  EXPECT_TRUE(IsUpdateAvailable(m, "1.0.0", "def"));
  EXPECT_TRUE(IsUpdateAvailable(m, "1.0.0", ""));
}

TEST(UpdateRules, ManifestAddressesAndNames) {
  auto m = ParseManifest(R"({"Version":"1.4.0","CHANNEL":"stable","released_at":"2025-01-01T00:00:00Z",
      "extra":1,"platforms":{"linux-amd64":{"FileName":"a.tar.gz","url":"/artifacts/a.tar.gz","sha256":"ab"},
      "linux-arm64":{"filename":"b.tar.gz","url":"https://cdn.example/b.tar.gz","sha256":"cd"},
      "linux-x":{"filename":"c","url":"artifacts/c","sha256":""}}})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Version, "1.4.0");
  EXPECT_EQ(m->Channel, "stable");
  ResolveRelativeArtifactURLs(*m, "https://updates.example/base/");
  EXPECT_EQ(m->Platforms["linux-amd64"].URL, "https://updates.example/base/artifacts/a.tar.gz");
  EXPECT_EQ(m->Platforms["linux-amd64"].Filename, "a.tar.gz");
  EXPECT_EQ(m->Platforms["linux-arm64"].URL, "https://cdn.example/b.tar.gz");
  EXPECT_EQ(m->Platforms["linux-x"].URL, "https://updates.example/base/artifacts/c");
  EXPECT_FALSE(ParseManifest(R"({"version":1})"));
  EXPECT_FALSE(ParseManifest("[]"));
  Manifest none;
  EXPECT_EQ(none.ArtifactForCurrentPlatform().error().Message(),
            "no artifact for platform " + PlatformKey() + " in manifest");
  EXPECT_TRUE(PlatformKey() == "linux-amd64" || PlatformKey() == "linux-arm64") << PlatformKey();

  for (const char* name : {"brisol-hub-1.4.0.tar.gz", "a", "..x", "x.."}) EXPECT_TRUE(IsPlainFileName(name)) << name;
  const std::vector<std::string_view> bad = {"", ".", "..", "../x", "a/b", "/abs", std::string_view("a\0b", 3)};
  for (std::string_view name : bad) {
    EXPECT_FALSE(IsPlainFileName(name)) << name;
  }
  struct Address {
    std::string url;
    bool local, allowed;
  } addresses[] = {
      {"https://updates.example/x", false, true}, {"http://updates.example/x", false, false},
      {"http://127.0.0.1:9960/x", false, false},  {"http://127.0.0.1:9960/x", true, true},
      {"http://localhost:9960/x", true, true},    {"http://[::1]:9960/x", true, true},
      {"http://10.0.0.1/x", true, false},         {"ftp://updates.example/x", true, false},
      {"file:///etc/passwd", true, false},        {"/artifacts/x", false, false},
  };
  for (const auto& a : addresses) EXPECT_EQ(bool(CheckUpdateURL(a.url, a.local)), a.allowed) << a.url << " " << a.local;
  EXPECT_EQ(CheckUpdateURL("http://u:secret@updates.example/x?sig=1", false).error().Message(),
            "refusing update address \"http://u:REDACTED@updates.example/x\": only https is allowed");
}

TEST(UpdateRules, HomebrewInstalls) {
  TempDir dir;
  fs::create_directories(dir.Join("Cellar/brisol-hub/1.0/bin"));
  WriteFile(dir.Join("Cellar/brisol-hub/1.0/bin/brisol"), "x");
  fs::create_directories(dir.Join("bin"));
  fs::create_symlink(dir.Join("Cellar/brisol-hub/1.0/bin/brisol"), dir.Join("bin/brisol"));
  ::unsetenv("HOMEBREW_PREFIX");
  EXPECT_TRUE(IsHomebrewInstallAt(dir.Join("bin/brisol")));  // through the link
  EXPECT_FALSE(IsHomebrewInstallAt(dir.Join("other/brisol")));
  EXPECT_FALSE(IsHomebrewInstallAt(""));
  ::setenv("HOMEBREW_PREFIX", (dir.Join("other") + "/").c_str(), 1);
  EXPECT_TRUE(IsHomebrewInstallAt(dir.Join("other/brisol")));
  EXPECT_FALSE(IsHomebrewInstallAt(dir.Join("otherwise/brisol")));
  ::unsetenv("HOMEBREW_PREFIX");
}

TEST(UpdateRules, FailureTextsForAnalytics) {
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/root";
  Error err = Wrap(PathError::Make("open", home + "/.cache/BrisolHub/update/a.tar.gz", ENOENT), "downloading");
  EXPECT_EQ(SanitizedErrorMessage(err), "downloading: open a.tar.gz: No such file or directory");
  ::setenv("TMPDIR", "/var/tmp/x/", 1);
  EXPECT_EQ(SanitizedErrorMessage(Error("bad /var/tmp/x/f and " + home + "/g")), "bad $TMPDIR/f and ~/g");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(SanitizedErrorMessage(Error("in /tmp/y")), "in $TMPDIR/y");
  EXPECT_EQ(SanitizedErrorMessage(Error(std::string(300, 'e'))), std::string(200, 'e'));
}

TEST(UpdateRules, StatusRecord) {
  UpdateInfo info{.Status = "idle", .CurrentVersion = "", .Channel = "stable"};
  EXPECT_EQ(json(info).dump(), R"({"channel":"stable","currentVersion":"","status":"idle"})");
  info.Progress = 42;
  info.ManagedBy = "homebrew";
  info.NewVersion = "1.2.0";
  EXPECT_EQ(json(info)["progress"], 42);
  EXPECT_EQ(json(info)["managedBy"], "homebrew");
  EXPECT_FALSE(json(info).contains("error"));
}

// ---- against the fake cloud ------------------------------------------------------

class RecordingAnalytics : public analytics::AnalyticsServiceInterface {
 public:
  void Identify(const Ctx&, const std::string&, const analytics::Properties&) override {}
  void Reset() override {}
  void SetEnabled(bool) override {}
  void SetSuperProperty(const std::string&, analytics::PropertyValue) override {}
  void SetUserProperties(const Ctx&, const analytics::Properties&) override {}
  void Track(const Ctx&, const std::string& event, const analytics::Properties& properties) override {
    std::lock_guard lock(mu);
    events.emplace_back(event, properties);
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, analytics::Properties>> events;
};

class UpdaterIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = FakeCloud::Start();
    ASSERT_TRUE(cloud) << cloud.error().Message();
    cloud_ = std::move(*cloud);
    cfg_ = *config::Build("dev", false, "", "", "dev");
    cfg_.UpdateBaseURL = cloud_->Endpoints().updates;
    root_ = base_.Join("brisol-hub");
    fs::create_directories(root_ + "/versions/1.0.0/bin");
    WriteFile(root_ + "/versions/1.0.0/bin/brisol", "old");
    fs::create_directory_symlink("versions/1.0.0", root_ + "/current");
  }

  std::unique_ptr<UpdaterService> Service(UpdaterOptions options = {}) {
    options.DownloadDir = options.DownloadDir.empty() ? base_.Join("cache/update") : options.DownloadDir;
    options.CAFile = cloud_->Endpoints().ca_file;
    if (options.Executable.empty()) options.Executable = Exe();
    if (!options.Version) options.Version = "1.0.0";
    if (!options.Commit) options.Commit = "0000000";
    if (!options.Channel) options.Channel = "stable";
    auto installer = std::make_shared<LinuxInstaller>(
        LinuxInstallerOptions{.Executable = options.Executable, .Systemctl = "/nonexistent/systemctl"});
    auto service = NewUpdaterService(
        cfg_, installer,
        [this](const UpdateInfo& info) {
          std::lock_guard lock(mu_);
          statuses_.push_back(info);
        },
        options);
    service->SetAnalytics(&analytics_);
    return service;
  }

  Result<json> Release(json release) {
    release["channel"] = release.value("channel", "stable");
    auto manifest = cloud_->Release(release.dump());
    if (!manifest) return Unexpected(manifest.error());
    return json::parse(*manifest);
  }
  static std::string Tar(const std::string& bytes) { return Base64Encode(bytes); }

  std::string Exe() const { return root_ + "/versions/1.0.0/bin/brisol"; }
  std::vector<UpdateInfo> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::string> StatusNames() {
    std::vector<std::string> out;
    for (const auto& s : Statuses()) {
      if (out.empty() || out.back() != s.Status) out.push_back(s.Status);
    }
    return out;
  }

  TempDir base_;
  std::string root_;
  std::unique_ptr<FakeCloud> cloud_;
  config::Config cfg_;
  RecordingAnalytics analytics_;
  std::mutex mu_;
  std::vector<UpdateInfo> statuses_;
  const Ctx ctx_ = Ctx::Background();
};

TEST_F(UpdaterIntegration, CheckDownloadInstall) {
  ASSERT_TRUE(Release({{"version", "1.1.0"}, {"contentBase64", Tar(testing::GoodUpdate("1.1.0"))}}));
  // An older download folder open to others is made private.
  fs::create_directories(base_.Join("cache/update"));
  fs::permissions(base_.Join("cache/update"), fs::perms(0755));
  auto service = Service();
  EXPECT_EQ(service->GetStatus().Status, "idle");
  auto checked = service->CheckForUpdate(ctx_, "");
  ASSERT_FALSE(checked.Err) << checked.Err->Message();
  EXPECT_EQ(checked.Info->Status, "available");
  EXPECT_EQ(checked.Info->NewVersion, "1.1.0");
  EXPECT_FALSE(checked.Info->ReleasedAt.empty());
  ASSERT_FALSE(service->CheckForUpdate(ctx_, "production").Err);
  EXPECT_EQ(analytics_.Names(), std::vector<std::string>{"update_available"});  // once per version
  auto journal = cloud_->Journal({.op = "GetManifest"});
  ASSERT_TRUE(journal && !journal->empty());
  EXPECT_EQ((*journal)[0].Header("Cache-Control"), "no-cache");

  auto downloaded = service->Download(ctx_);
  ASSERT_TRUE(downloaded) << downloaded.error().Message();
  struct stat st{};
  ASSERT_EQ(::stat(base_.Join("cache/update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(base_.Join("cache/update/brisol-hub-1.1.0.tar.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(service->GetStatus().Status, "ready");
  auto statuses = Statuses();
  bool progressed = false;
  for (const auto& s : statuses) progressed = progressed || (s.Status == "downloading" && s.Progress == 100);
  EXPECT_TRUE(progressed);
  // A second download reuses the verified file.
  cloud_->ClearJournal();
  ASSERT_TRUE(service->Download(ctx_));
  EXPECT_TRUE(cloud_->Journal({.op = "GetArtifact"})->empty());
  EXPECT_EQ(analytics_.Names(), (std::vector<std::string>{"update_available", "update_downloaded"}));

  statuses_.clear();
  auto installed = service->Install(ctx_);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(StatusNames(), (std::vector<std::string>{"installing", "restart_required"}));
  EXPECT_EQ(service->GetStatus().NewVersion, "1.1.0");
  EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/1.1.0");
  EXPECT_EQ(ReadFile(root_ + "/versions/1.0.0/bin/brisol"), "old");
}

TEST_F(UpdaterIntegration, RefusedArtifactsWriteNothing) {
  const std::string good = Tar(testing::GoodUpdate("1.1.0"));
  const std::string t = "brisol-hub-1.1.0/";
  auto hostile = [&](std::vector<testing::TarEntry> extra) {
    std::vector<testing::TarEntry> entries = {{.name = t, .type = 'd'},
                                              {.name = t + "bin/brisol", .content = "x", .mode = 0755}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return Tar(testing::MakeTarGz(entries));
  };
  struct Case {
    std::string what;
    json release;
    std::string error;  // of Download, or of Install when the download succeeds
    bool install;
  } cases[] = {
      {"file name ../x", {{"manifestFilename", "../x"}, {"contentBase64", good}}, "is not a plain file name", false},
      {"http artifact",
       {{"url", "http://127.0.0.1:1/artifacts/a.tar.gz"}, {"contentBase64", good}},
       "only https is allowed",
       false},
      {"wrong digest",
       {{"wrongDigest", true}, {"contentBase64", good}},
       "SHA-256 verification failed: hash mismatch",
       false},
      {"upper-case digest", {{"upperCaseDigest", true}, {"contentBase64", good}}, "hash mismatch", false},
      {"../evil", {{"contentBase64", hostile({{.name = t + "../evil", .content = "x"}})}}, "climbs out", true},
      {"absolute path",
       {{"contentBase64", hostile({{.name = "/tmp/brisol-update-evil", .content = "x"}})}},
       "absolute path",
       true},
      {"link to /etc",
       {{"contentBase64", hostile({{.name = t + "etc", .type = 'l', .link = "/etc"}})}},
       "points outside the update",
       true},
  };
  auto tree = [&] {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(base_.Path()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().string().find("/cache/update/") == std::string::npos) out.insert(it->path().string());
    }
    return out;
  };
  fs::create_directories(base_.Join("cache/update"));
  const auto before = tree();
  int version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json release = c.release;
    release["version"] = "1.1." + std::to_string(version++);
    ASSERT_TRUE(Release(release));
    auto service = Service();
    ASSERT_FALSE(service->CheckForUpdate(ctx_, "").Err);
    {
      std::lock_guard lock(analytics_.mu);
      analytics_.events.clear();
    }
    auto downloaded = service->Download(ctx_);
    Status result = downloaded;
    if (c.install) {
      ASSERT_TRUE(downloaded) << downloaded.error().Message();
      result = service->Install(ctx_);
    }
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().Message().find(c.error), std::string::npos) << result.error().Message();
    EXPECT_EQ(service->GetStatus().Status, "error");
    ASSERT_FALSE(analytics_.Names().empty());
    EXPECT_EQ(analytics_.Names().back(), "update_failed");
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/1.0.0");
  }
  EXPECT_FALSE(fs::exists(base_.Join("x")));
  EXPECT_FALSE(fs::exists(base_.Join("cache/x")));
  EXPECT_FALSE(fs::exists("/tmp/brisol-update-evil"));
  // A file that failed verification is not kept.
  for (const auto& e : fs::directory_iterator(base_.Join("cache/update"))) {
    EXPECT_EQ(e.path().filename().string().find("1.1.3"), std::string::npos) << e.path();
  }
}

TEST_F(UpdaterIntegration, RedirectsOnlyToHttps) {
  ASSERT_TRUE(Release({{"version", "1.1.0"}, {"contentBase64", Tar(testing::GoodUpdate("1.1.0"))}}));
  auto service = Service();
  ASSERT_FALSE(service->CheckForUpdate(ctx_, "").Err);
  const std::string plain = "http://127.0.0.1:1/artifacts/brisol-hub-1.1.0.tar.gz";
  ASSERT_TRUE(cloud_->Script({.op = "GetArtifact", .status = 302, .headers = {{"Location", plain}}}));
  auto refused = service->Download(ctx_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("downloading artifact: GET "), std::string::npos);
  EXPECT_NE(refused.error().Message().find("\"http\" not supported"), std::string::npos) << refused.error().Message();
  EXPECT_EQ(service->GetStatus().Status, "error");
  // An https redirect is followed.
  const std::string secure = cloud_->Endpoints().updates + "/artifacts/brisol-hub-1.1.0.tar.gz";
  ASSERT_TRUE(cloud_->Script({.op = "GetArtifact", .status = 302, .headers = {{"Location", secure}}}));
  auto followed = service->Download(ctx_);
  EXPECT_TRUE(followed) << followed.error().Message();
}

TEST_F(UpdaterIntegration, ManifestVariants) {
  // Relative address, no length: no progress in any status.
  ASSERT_TRUE(Release({{"version", "1.2.0"}, {"relativeUrl", true}, {"noLength", true}, {"size", 300000}}));
  auto service = Service();
  ASSERT_FALSE(service->CheckForUpdate(ctx_, "").Err);
  ASSERT_TRUE(service->Download(ctx_));
  for (const auto& s : Statuses()) EXPECT_EQ(s.Progress, 0) << s.Status;

  // The running commit is never an update; a build without a version asks nothing.
  auto manifest = Release({{"version", "2.0.0"}, {"commitSha", "feedbeef"}});
  ASSERT_TRUE(manifest);
  EXPECT_EQ(Service({.Commit = "feedbeef"})->CheckForUpdate(ctx_, "").Info->Status, "up_to_date");
  cloud_->ClearJournal();
  auto dev = Service({.Version = ""})->CheckForUpdate(ctx_, "");
  EXPECT_EQ(dev.Info->Status, "up_to_date");
  EXPECT_TRUE(cloud_->Journal({.op = "GetManifest"})->empty());

  // Another platform only; no release on a channel; a channel this build does not follow.
  ASSERT_TRUE(Release({{"version", "2.1.0"}, {"platform", "linux-sparc"}}));
  auto other = Service()->CheckForUpdate(ctx_, "");
  ASSERT_TRUE(other.Err);
  EXPECT_EQ(other.Info->Status, "error");
  EXPECT_EQ(other.Info->Error, "no artifact for platform " + PlatformKey() + " in manifest");
  // Nothing released on a channel yet (404): the running build is the newest.
  auto missing = Service({.Channel = "internal"})->CheckForUpdate(ctx_, "");
  EXPECT_FALSE(missing.Err) << missing.Err->Message();
  EXPECT_EQ(missing.Info->Status, "up_to_date");
  EXPECT_EQ(missing.Info->Error, "");
  ASSERT_TRUE(cloud_->Script({.op = "GetManifest", .status = 500}));
  auto broken = Service()->CheckForUpdate(ctx_, "");
  ASSERT_TRUE(broken.Err);
  EXPECT_EQ(broken.Err->Message(), "fetching manifest: manifest returned HTTP 500");
  EXPECT_EQ(broken.Info->Status, "error");
  auto refused = Service()->CheckForUpdate(ctx_, "beta");
  EXPECT_FALSE(refused.Info);
  EXPECT_EQ(refused.Err->Message(), "checking for update: unknown update channel \"beta\"");
}

TEST_F(UpdaterIntegration, HomebrewNeverUpdatesItself) {
  fs::create_directories(base_.Join("Cellar/brisol-hub/1.0.0/bin"));
  WriteFile(base_.Join("Cellar/brisol-hub/1.0.0/bin/brisol"), "x");
  ASSERT_TRUE(Release({{"version", "1.1.0"}}));
  auto service = Service({.Executable = base_.Join("Cellar/brisol-hub/1.0.0/bin/brisol")});
  EXPECT_EQ(service->GetStatus().ManagedBy, "homebrew");
  auto checked = service->CheckForUpdate(ctx_, "");
  EXPECT_EQ(checked.Info->ManagedBy, "homebrew");
  EXPECT_TRUE(service->CheckAndDownload(ctx_));
  EXPECT_TRUE(Is(service->Download(ctx_).error(), ErrHomebrewManaged));
  EXPECT_TRUE(Is(service->Install(ctx_).error(), ErrHomebrewManaged));
  EXPECT_TRUE(cloud_->Journal({.op = "GetArtifact"})->empty());
}

TEST_F(UpdaterIntegration, BackgroundCheckDownloadsButNeverInstalls) {
  ASSERT_TRUE(Release({{"version", "1.1.0"}, {"contentBase64", Tar(testing::GoodUpdate("1.1.0"))}}));
  auto service = Service();
  service->StartBackgroundCheck();
  ASSERT_TRUE(brisol::testing::WaitUntil([&] { return service->GetStatus().Status == "ready"; }));
  service->Stop();
  EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/1.0.0");
}

}  // namespace
}  // namespace brisol::updater
