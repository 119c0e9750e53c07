// The hub data services, the sync service and sign-in over a real store
// file, as the shell wires them, for the tests of those services: the
// store's repositories, an analytics recorder, a counter of the "user"
// changes published, and the sqlite3 shell over the same file.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics.h"
#include "base/chan.h"
#include "base/uuid.h"
#include "database/init_db.h"
#include "notifications/change_notifier.h"
#include "notifications/notifier.h"
#include "repositories/repositories.h"
#include "services/hub/device_service.h"
#include "services/hub/hub_service.h"
#include "session/session.h"
#include "support/test_support.h"

namespace brisol::services {

// Every Track call, in order; the other calls are counted.
class RecordingAnalytics : public analytics::AnalyticsServiceInterface {
 public:
  struct Tracked {
    std::string event;
    analytics::Properties props;
  };
  void Identify(const Ctx&, const std::string& user_id, const analytics::Properties&) override {
    std::lock_guard lock(mu_);
    identified_.push_back(user_id);
  }
  void Reset() override {
    std::lock_guard lock(mu_);
    ++resets_;
  }
  void SetEnabled(bool) override {}
  void SetSuperProperty(const std::string& name, analytics::PropertyValue value) override {
    std::lock_guard lock(mu_);
    super_[name] = std::move(value);
  }
  void SetUserProperties(const Ctx&, const analytics::Properties&) override {}
  void Track(const Ctx&, const std::string& event, const analytics::Properties& props) override {
    std::lock_guard lock(mu_);
    tracked_.push_back({event, props});
  }
  std::vector<Tracked> Events(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<Tracked> out;
    for (const Tracked& t : tracked_) {
      if (t.event == name) out.push_back(t);
    }
    return out;
  }
  int Resets() const {
    std::lock_guard lock(mu_);
    return resets_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Tracked> tracked_;
  std::vector<std::string> identified_;
  std::map<std::string, analytics::PropertyValue> super_;
  int resets_ = 0;
};

// The property as text ("" when absent or not text).
inline std::string PropText(const analytics::Properties& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return "";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (const auto* b = std::get_if<bool>(&it->second)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int64_t>(&it->second)) return std::to_string(*i);
  return "";
}

// Counts the changes published per origin (every kind).
class ChangeCounter {
 public:
  ChangeCounter(notifications::ChangeNotifier& notifier, std::string origin) : notifier_(notifier), origin_(origin) {
    for (const char* type : kTypes) notifier_.Subscribe(type, origin_, queue_);
  }
  ~ChangeCounter() {
    for (const char* type : kTypes) notifier_.Unsubscribe(type, origin_, queue_);
  }
  // Every event received so far (drained from the queue).
  const std::vector<notifications::ChangeEvent>& Events() {
    while (auto got = queue_->TryRecv()) events_.push_back(got->Change);
    return events_;
  }
  size_t Count() { return Events().size(); }

 private:
  static constexpr const char* kTypes[] = {"device", "channel", "profile",    "layout",
                                           "user",   "hub",     "hubChannel", "hubProfile"};
  notifications::ChangeNotifier& notifier_;
  std::string origin_;
  notifications::ChangeQueue queue_ = std::make_shared<notifications::ChangeFeed>(10000);
  std::vector<notifications::ChangeEvent> events_;
};

// A real store file with every repository.
struct HubStore {
  void Open(const std::string& dir) {
    path = dir + "/default.db";
    auto opened = database::InitDBAt(path, {.key_dir = dir + "/keys"});
    ASSERT_TRUE(opened) << opened.error().Message();
    db = *opened;
    session = session::NewDbSession(db);
    repos = repositories::NewRepositories(db, *session, notifier);
  }

  // What the sqlite3 shell prints for `sql` over the store file (rows on
  // lines, columns separated by "|").
  std::string Sql(const std::string& sql) const {
    std::string out;
    const int rc = testing::RunCommand("sqlite3 -batch '" + path + "' \"" + sql + "\"", &out);
    EXPECT_EQ(rc, 0) << sql;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string path;
  std::shared_ptr<database::Database> db;
  std::unique_ptr<session::Session> session;
  std::shared_ptr<notifications::ChangeNotifier> notifier = notifications::NewChangeNotifier();
  std::shared_ptr<notifications::Notifier> events = notifications::NewNotifier();
  repositories::Repositories repos;
};

// The hub and device services over a store; `analytics` and
// `stream_logins` may be null.
struct DataServices {
  DataServices(HubStore& store, analytics::AnalyticsServiceInterface* analytics,
               repositories::HubProfilesRepository* hub_profiles = nullptr, StreamLoginChecker* stream_logins = nullptr)
      : app_config(NewRepositoryAppConfig(store.repos.Configs.get())),
        hubs({.Session = store.session.get(),
              .Hubs = store.repos.Hubs.get(),
              .HubChannels = store.repos.HubChannels.get(),
              .HubProfiles = hub_profiles != nullptr ? hub_profiles : store.repos.HubProfiles.get(),
              .Installations = store.repos.Installations.get(),
              .AppConfig = app_config.get(),
              .Analytics = analytics}),
        devices({.Session = store.session.get(),
                 .Devices = store.repos.Devices.get(),
                 .Channels = store.repos.Channels.get(),
                 .Profiles = store.repos.Profiles.get(),
                 .HubChannels = store.repos.HubChannels.get(),
                 .HubProfiles = store.repos.HubProfiles.get(),
                 .Hubs = &hubs,
                 .Analytics = analytics,
                 .StreamLogins = stream_logins}) {}

  std::unique_ptr<AppConfigAccess> app_config;
  HubService hubs;
  DeviceService devices;
};

// A camera of `channels` channels, each with a 1920x1080 main stream and a
// 640x360 sub-stream.
inline models::Device MakeCamera(const std::string& name, int channels, const std::string& password = "cam-Secret-9") {
  models::Device device;
  device.Name = name;
  device.URL = "rtsp://192.0.2.20:554/main";
  device.DeviceType = std::string(models::kDeviceTypeOnvif);
  device.Username = "admin";
  device.Password = password;
  device.Manufacturer = "Acme";
  device.Model = "C1";
  for (int n = 1; n <= channels; ++n) {
    models::Channel channel;
    channel.Name = "ch" + std::to_string(n);
    for (auto [profile_name, w, h] : {std::tuple{"main", 1920, 1080}, std::tuple{"sub", 640, 360}}) {
      models::Profile profile;
      profile.Name = profile_name;
      profile.URL = "rtsp://192.0.2.20:554/" + std::string(profile_name) + std::to_string(n);
      profile.Width = w;
      profile.Height = h;
      profile.Transport = std::string(models::kTransportUDP);
      channel.Profiles.push_back(profile);
    }
    device.Channels.push_back(channel);
  }
  return device;
}

// Saves this installation's record (a new id); returns the id.
inline std::string SaveInstallation(HubStore& store) {
  models::Installation installation;
  installation.ID = NewUUID();
  installation.Platform = "linux";
  auto saved = store.repos.Installations->Save(Ctx::Background(), installation);
  EXPECT_TRUE(saved) << saved.error().Message();
  return installation.ID;
}

}  // namespace brisol::services
