// The installation record, the system information it carries, the usage
// reports of start-up and heartbeat, and the settings service, over a real
// store file; the cloud report against the fake cloud.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "base/uuid.h"
#include "buildinfo/buildinfo.h"
#include "clients/cloud_fixture.h"
#include "clients/core_clients.h"
#include "database/init_db.h"
#include "notifications/change_notifier.h"
#include "repositories/account_repositories.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/user_repository.h"
#include "services/support/analytics_reporter.h"
#include "services/support/app_config_service.h"
#include "services/support/installation_service.h"
#include "services/sysinfo/sysinfo.h"
#include "session/session.h"
#include "support/test_support.h"

namespace brisol::services {
namespace {

using analytics::Properties;

// The events a service tracked, in order.
class RecordingAnalytics : public analytics::AnalyticsServiceInterface {
 public:
  void Identify(const Ctx&, const std::string&, const Properties&) override {}
  void Reset() override {}
  void SetEnabled(bool on) override { enabled = on; }
  void SetSuperProperty(const std::string&, analytics::PropertyValue) override {}
  void SetUserProperties(const Ctx&, const Properties&) override {}
  void Track(const Ctx&, const std::string& event, const Properties& properties) override {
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
  std::vector<std::pair<std::string, Properties>> events;
  std::optional<bool> enabled;
};

std::string Text(const Properties& p, const std::string& name) {
  auto it = p.find(name);
  return it == p.end() ? "<absent>" : std::get<std::string>(it->second);
}

struct Store {
  Store() {
    auto opened = database::InitDBAt(dir.Join("default.db"), {.key_dir = dir.Join("keys")});
    EXPECT_TRUE(opened) << opened.error().Message();
    db = *opened;
    session = session::NewDbSession(db);
    notifier = notifications::NewChangeNotifier();
    installations = repositories::NewInstallationRepository(db);
    users = repositories::NewUserRepository(db, *session, notifier);
    configs = repositories::NewConfigRepository(db);
    hub_channels = repositories::NewHubChannelRepository(db, *session, notifier);
  }
  testing::TempDir dir;
  std::shared_ptr<database::Database> db;
  std::unique_ptr<session::Session> session;
  std::shared_ptr<notifications::ChangeNotifier> notifier;
  std::unique_ptr<repositories::InstallationRepository> installations;
  std::unique_ptr<repositories::UserRepository> users;
  std::unique_ptr<repositories::ConfigRepository> configs;
  std::unique_ptr<repositories::HubChannelsRepository> hub_channels;
  const Ctx ctx = Ctx::Background();
};

TEST(SystemInfo, LanguageAndLocaleFromTheEnvironment) {
  struct Case {
    std::string value, language, locale;
  };
  for (const auto& c : std::vector<Case>{{"", "en", "en_US"},
                                         {"C", "en", "en_US"},
                                         {"POSIX", "en", "en_US"},
                                         {"C.UTF-8", "C", "C"},
                                         {"de_DE.UTF-8", "de", "de_DE"},
                                         {"en_GB", "en", "en_GB"},
                                         {"fr", "fr", "fr"}}) {
    EXPECT_EQ(sysinfo::LanguageFromEnv(c.value), c.language) << c.value;
    EXPECT_EQ(sysinfo::LocaleFromEnv(c.value), c.locale) << c.value;
  }
}

TEST(SystemInfo, VersionAndModelFromTheirFiles) {
  testing::TempDir dir;
  testing::WriteFile(dir.Join("os-release"), "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  testing::WriteFile(dir.Join("product_name"), "  Standard PC (Q35 + ICH9, 2009)\n");
  auto info = sysinfo::Collect({.os_release = dir.Join("os-release"), .product_name = dir.Join("product_name")});
  EXPECT_EQ(info.OSVersion, "12");
  EXPECT_EQ(info.DeviceModel, "Standard PC (Q35 + ICH9, 2009)");
  auto missing = sysinfo::Collect({.os_release = dir.Join("none"), .product_name = dir.Join("none")});
  EXPECT_EQ(missing.OSVersion, "unknown");
  EXPECT_EQ(missing.DeviceModel, "unknown");
}

TEST(InstallationRecord, CreatedOnceThenKeptUpToDate) {
  Store s;
  InstallationService service(s.session.get(), s.installations.get(), nullptr, s.users.get(), [] {
    return sysinfo::SystemInfo{.OSVersion = "12", .DeviceModel = "box", .Language = "de", .Locale = "de_DE"};
  });
  auto first = service.EnsureInstallationUpToDate(s.ctx);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(std::regex_match(first->UDID.value_or(""), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(first->Platform, "linux");
  EXPECT_EQ(first->Language, "de");
  EXPECT_EQ(first->Locale, "de_DE");
  EXPECT_EQ(first->OSVersion, "12");
  EXPECT_EQ(first->DeviceModel, "box");
  EXPECT_FALSE(first->AppVersion.value_or("").empty());
  EXPECT_FALSE(first->UserID.has_value());
  EXPECT_FALSE(first->ID.empty());

  models::User user;
  user.ID = NewUUID();
  user.Email = "owner@example.com";
  ASSERT_TRUE(s.users->Create(s.ctx, user));
  auto second = service.EnsureInstallationUpToDate(s.ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->UDID, first->UDID);
  EXPECT_EQ(second->UserID, user.ID);
  EXPECT_NE(NewDeviceIdentifier(), NewDeviceIdentifier());
}

TEST(UsageReports, StartupAcrossVersionsAndHeartbeat) {
  Store s;
  RecordingAnalytics analytics;
  AnalyticsReporter first_run(&analytics, s.configs.get(), s.hub_channels.get(), [] { return 2; }, "1.4.0");
  first_run.ReportStartup(s.ctx);
  ASSERT_EQ(analytics.Names(), std::vector<std::string>{"app_started"});
  EXPECT_EQ(Text(analytics.events[0].second, "previous_version"), "");
  EXPECT_EQ(s.configs->GetConfig(s.ctx)->LastRunVersion, "1.4.0");

  // The same version again: only "app_started", nothing written.
  const auto written = s.configs->GetConfig(s.ctx)->UpdatedAt;
  first_run.ReportStartup(s.ctx);
  EXPECT_EQ(analytics.Names(), (std::vector<std::string>{"app_started", "app_started"}));
  EXPECT_EQ(s.configs->GetConfig(s.ctx)->UpdatedAt, written);

  AnalyticsReporter updated(&analytics, s.configs.get(), s.hub_channels.get(), {}, "1.5.0");
  updated.ReportStartup(s.ctx);
  ASSERT_EQ(analytics.Names().back(), "app_updated");
  EXPECT_EQ(Text(analytics.events.back().second, "previous_version"), "1.4.0");
  EXPECT_EQ(Text(analytics.events.back().second, "new_version"), "1.5.0");
  EXPECT_EQ(s.configs->GetConfig(s.ctx)->LastRunVersion, "1.5.0");

  ASSERT_TRUE(first_run.ReportHeartbeat(s.ctx));
  const auto& beat = analytics.events.back();
  EXPECT_EQ(beat.first, "app_heartbeat");
  EXPECT_EQ(std::get<int64_t>(beat.second.at("cameras_count")), 0);
  EXPECT_EQ(std::get<int64_t>(beat.second.at("live_viewers")), 2);
  EXPECT_TRUE(std::get<bool>(beat.second.at("auto_update_enabled")));
}

class FakeUpdater : public AppUpdater {
 public:
  Result<updater::UpdateInfo> CheckForUpdate(const Ctx&, const std::string& channel) override {
    calls.push_back("check " + channel);
    return status;
  }
  Status Download(const Ctx&) override { return Call("download"); }
  Status Install(const Ctx&) override { return Call("install"); }
  Status DownloadAndInstall(const Ctx&) override { return Call("download+install"); }
  updater::UpdateInfo GetStatus() const override { return status; }
  Status Call(const std::string& what) {
    calls.push_back(what);
    return Ok();
  }
  updater::UpdateInfo status;
  std::vector<std::string> calls;
};

TEST(AppSettings, SwitchesTrackedUpdatesPassedOnResetRefused) {
  Store s;
  RecordingAnalytics analytics;
  AppConfigService settings(s.configs.get(), &analytics);
  auto row = settings.GetConfig(s.ctx);
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->AutoUpdateEnabled);
  row->AutoUpdateEnabled = false;
  row->IsOnboardingCompleted = true;
  ASSERT_TRUE(settings.UpdateConfig(s.ctx, *row));
  EXPECT_EQ(analytics.Names(), (std::vector<std::string>{"automatic_update_disabled", "onboarding_completed"}));
  row->AutoUpdateEnabled = true;
  ASSERT_TRUE(settings.UpdateConfig(s.ctx, *row));
  EXPECT_EQ(analytics.events.back().first, "automatic_update_enabled");
  EXPECT_EQ(Text(analytics.events.back().second, "channel"), updater::BuildChannel(buildinfo::UpdateChannel()));
  EXPECT_FALSE(s.configs->GetConfig(s.ctx)->AnalyticsOptOut);

  ASSERT_TRUE(settings.SetAnalyticsEnabled(s.ctx, false));
  EXPECT_TRUE(s.configs->GetConfig(s.ctx)->AnalyticsOptOut);
  EXPECT_EQ(analytics.enabled, false);

  auto reset = settings.ResetHub(s.ctx);
  ASSERT_FALSE(reset);
  EXPECT_TRUE(Is(reset.error(), kErrResetNotSupported));
  EXPECT_EQ(*settings.GetUpdateChannels(s.ctx),
            std::vector<std::string>{updater::BuildChannel(buildinfo::UpdateChannel())});

  // Without an updater: idle, nothing to do.
  EXPECT_EQ(settings.GetUpdateStatus(s.ctx).Status, "idle");
  EXPECT_FALSE(settings.CheckForUpdates(s.ctx, "")->has_value());
  EXPECT_TRUE(settings.InstallUpdate(s.ctx));

  FakeUpdater updater;
  settings.SetUpdaterService(&updater);
  updater.status.Status = "ready";
  ASSERT_TRUE(settings.InstallUpdate(s.ctx));
  updater.status.Status = "available";
  ASSERT_TRUE(settings.InstallUpdate(s.ctx));
  ASSERT_TRUE(settings.DownloadUpdate(s.ctx));
  EXPECT_EQ((*settings.CheckForUpdates(s.ctx, "stable"))->Status, "available");
  EXPECT_EQ(updater.calls, (std::vector<std::string>{"install", "download+install", "download", "check stable"}));
}

TEST(UpdateChannels, Normalised) {
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{{" Dev ", "development"},
                                                                                {"development", "development"},
                                                                                {"PRODUCTION", "stable"},
                                                                                {"stable", "stable"},
                                                                                {"internal", "internal"}}) {
    EXPECT_EQ(*updater::NormalizeChannel(in), out);
  }
  auto bad = updater::NormalizeChannel("beta");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(unknown update channel "beta")");
  EXPECT_TRUE(Is(bad.error(), updater::ErrUnknownUpdateChannel));
}

class InstallationIntegration : public clients::CloudIntegration {};

TEST_F(InstallationIntegration, ReportedToTheCloud) {
  Store s;
  clients::InstallationClient client(clients_->Core());
  {
    InstallationService service(s.session.get(), s.installations.get(), &client, s.users.get());
    auto saved = service.EnsureInstallationUpToDate(ctx_);
    ASSERT_TRUE(saved);
    auto sent = cloud_->WaitForRequest({.op = "PostApiUsersInstallation"});
    ASSERT_TRUE(sent) << sent.error().Message();
    auto body = nlohmann::json::parse(sent->body);
    EXPECT_EQ(body["installationId"], saved->ID);
    EXPECT_EQ(body["platform"], "linux");
    EXPECT_EQ(body["udId"], saved->UDID.value_or(""));

    ASSERT_TRUE(cloud_->Script({.op = "PostApiUsersInstallation", .status = 500}));
    auto refused = service.RegisterInstallation(ctx_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Message().starts_with("register installation " + saved->ID + " with backend: "))
        << refused.error().Message();
  }
}

}  // namespace
}  // namespace brisol::services
