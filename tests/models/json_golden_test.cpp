// The JSON forms of the store records against golden files: camelCase keys,
// times as integers (never-set as -62135596800000), and the members left out
// when absent.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/account.h"
#include "models/records.h"
#include "models/settings.h"
#include "support/test_support.h"

namespace brisol::models {
namespace {

using nlohmann::json;

constexpr const char* kId = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
const Timestamp kCreated = Timestamp::FromUnixMilli(1700000000123);

json Golden(const std::string& name) {
  std::string text = testing::ReadFile(std::string(BRISOL_SOURCE_DIR) + "/tests/fixtures/models/" + name + ".json");
  return json::parse(text);
}

template <typename T>
void ExpectGolden(const std::string& name, const T& record) {
  json golden = Golden(name);
  json written = record;
  EXPECT_EQ(written, golden) << name << "\nwritten: " << written.dump(2) << "\ngolden:  " << golden.dump(2);
  // Reading the golden form and writing it again changes nothing.
  T read = golden.get<T>();
  EXPECT_EQ(json(read), golden) << name;
}

void FillBase(Base& b) {
  b.ID = kId;
  b.CreatedAt = kCreated;
  b.UpdatedAt = Timestamp::FromUnixMilli(1700000999000);  // never in JSON
}

TEST(RecordJSON, CameraRecordsMatchGoldenFiles) {
  Device device;
  FillBase(device);
  device.Name = "Front door";
  device.URL = "http://192.168.1.20/onvif/device_service";
  device.Scheme = "http";
  device.Host = "192.168.1.20";
  device.Port = 80;
  device.Path = "/onvif/device_service";
  device.Manufacturer = "Acme";
  device.URN = "urn:uuid:11111111-2222-4333-8444-555555555555";
  device.Username = "admin";
  device.Password = "cam-secret-123";
  device.DeviceType = "onvif";
  device.Color = "#ff0000";
  device.Channels.emplace_back();  // relations never reach JSON
  ExpectGolden("device", device);

  Channel channel;
  FillBase(channel);
  channel.Name = "Main";
  channel.SourceToken = "VideoSource_1";
  channel.DeviceID = "0b8e9c1a-2d3f-4e5a-9b6c-7d8e9f0a1b2c";
  ExpectGolden("channel", channel);

  Profile profile;
  FillBase(profile);
  profile.Name = "mainStream";
  profile.URL = "rtsp://192.168.1.20:554/stream1";
  profile.Token = "Profile_1";
  profile.Width = 1920;
  profile.Height = 1080;
  profile.ChannelID = "0b8e9c1a-2d3f-4e5a-9b6c-7d8e9f0a1b2c";
  profile.Transport = "udp";
  ExpectGolden("profile", profile);

  Layout layout;
  FillBase(layout);
  layout.Deleted = true;
  layout.ModifiedAt = Timestamp::FromUnixMilli(1700000500000);
  layout.Name = "Garden";
  layout.ChannelOrder = "b,a";
  layout.ResourceUsers = std::vector<std::string>{"friend@example.com"};
  layout.PreferHDStream = true;
  layout.Channels = std::vector<Channel>{channel};
  ExpectGolden("layout", layout);
}

TEST(RecordJSON, HubRecordsMatchGoldenFiles) {
  Hub hub;
  FillBase(hub);
  hub.Name = "Office hub";
  hub.HubChannelOrder = "c1,c2";
  hub.Role = "owner";
  ExpectGolden("hub", hub);

  HubChannel hc;
  FillBase(hc);
  hc.HubID = kId;
  hc.Name = "Front door";
  hc.ChannelID = "0b8e9c1a-2d3f-4e5a-9b6c-7d8e9f0a1b2c";
  hc.IsDeviceRecordingEnabled = true;
  ExpectGolden("hub_channel", hc);

  HubProfile hp;
  FillBase(hp);
  hp.Name = "mainStream";
  hp.HubChannelID = kId;
  hp.ProfileID = "0b8e9c1a-2d3f-4e5a-9b6c-7d8e9f0a1b2c";
  hp.RtspUrl = "rtsp://127.0.0.1:8554/a/b";
  ExpectGolden("hub_profile", hp);

  RemoteHubProfile remote;
  FillBase(remote);
  remote.HubID = "h1";
  remote.HubName = "Cabin";
  remote.HubChannelID = "hc1";
  remote.ChannelID = "c1";
  remote.CameraName = "Porch";
  remote.Width = 1280;
  remote.Height = 720;
  ExpectGolden("remote_hub_profile", remote);
}

TEST(RecordJSON, AccountRecordsMatchGoldenFiles) {
  User user;
  FillBase(user);
  user.Email = "owner@example.com";
  user.FirstName = "Ada";
  user.Storage.UsedMB = 12.5;
  ExpectGolden("user", user);

  Auth auth;
  FillBase(auth);
  auth.AccessToken = "access";
  auth.LocalAccessToken = "local";
  ExpectGolden("auth", auth);

  CliToken token;
  FillBase(token);
  token.TokenHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  token.UserID = "u1";
  token.Name = "laptop";
  ExpectGolden("cli_token", token);
  EXPECT_EQ(json(token).dump().find("9f86d08"), std::string::npos);

  Config config;
  FillBase(config);
  config.AutoUpdateEnabled = true;
  config.AutoUpdateTime = "03:00";
  config.UpdateChannel = "stable";
  config.TimeFormat = "24h";
  config.AnalyticsDeviceID = "d1";
  ExpectGolden("config", config);

  Installation installation;
  FillBase(installation);
  installation.Platform = "linux";
  installation.Language = "en";
  installation.UDID = "udid-1";
  ExpectGolden("installation", installation);

  SyncState state;
  FillBase(state);
  state.LastUpdateTime = 1700000000000;
  state.LastLocalSyncedTime = 1700000000000123456;
  ExpectGolden("sync_state", state);
}

TEST(RecordJSON, SettingsRecordsMatchGoldenFiles) {
  EventRecordingConfig events;
  FillBase(events);
  ExpectGolden("event_recording_config", events);

  FrameCaptureConfig capture;
  FillBase(capture);
  ExpectGolden("frame_capture_config", capture);

  FrameProcessingConfig processing;
  FillBase(processing);
  processing.UseGPU = false;
  ExpectGolden("frame_processing_config", processing);

  HubChannelConfig channel;
  FillBase(channel);
  channel.HubChannelID = kId;
  channel.TargetWidth = 640;
  channel.MotionDetectionMask = R"([{"x":0,"y":0,"width":2,"height":2}])";
  ExpectGolden("hub_channel_config", channel);
}

TEST(RecordJSON, OmissionsFollowPresence) {
  Device device;
  EXPECT_FALSE(json(device).contains("isDemo"));
  device.IsDemo = false;
  EXPECT_EQ(json(device)["isDemo"], false);

  Layout layout;
  EXPECT_TRUE(json(layout)["channels"].is_null());
  EXPECT_TRUE(json(layout)["resourceUsers"].is_null());
  layout.Channels = std::vector<Channel>{};
  EXPECT_EQ(json(layout)["channels"], json::array());

  User user;
  user.Password = "$2b$10$abcdefghijklmnopqrstuu";
  EXPECT_EQ(json(user)["password"], "$2b$10$abcdefghijklmnopqrstuu");
  EXPECT_EQ(json(user)["storage"], json::object());

  HubChannelConfig config;
  config.FrameRate = 5;
  EXPECT_EQ(json(config)["frameRate"], 5);
  EXPECT_FALSE(json(config).contains("targetWidth"));
}

TEST(RecordJSON, ReadingKeepsDeclaredDefaultsAndStoresExplicitValues) {
  // A member the JSON does not carry keeps the record's default; a value it
  // carries is taken as given, off included.
  auto absent = json::parse(R"({"id":"x","name":"n"})").get<HubChannel>();
  EXPECT_TRUE(absent.AllowRemoteAccess);
  EXPECT_EQ(absent.SnapshotIntervalSeconds, 60);
  auto refused = json::parse(R"({"allowRemoteAccess":false,"snapshotIntervalSeconds":0})").get<HubChannel>();
  EXPECT_FALSE(refused.AllowRemoteAccess);
  EXPECT_EQ(refused.SnapshotIntervalSeconds, 0);

  // null clears an optional member and leaves a plain one alone.
  auto nulls = json::parse(R"({"scheme":null,"name":null})").get<Device>();
  EXPECT_FALSE(nulls.Scheme.has_value());
  EXPECT_EQ(nulls.Name, "");
}

TEST(RecordJSON, TimesMustBeIntegers) {
  EXPECT_THROW(json::parse(R"({"createdAt":"2024-01-01T00:00:00Z"})").get<Hub>(), json::exception);
  EXPECT_THROW(json::parse(R"({"createdAt":1.5})").get<Hub>(), json::exception);
  EXPECT_THROW(json::parse(R"([1,2])").get<Hub>(), json::exception);
  auto hub = json::parse(R"({"createdAt":null,"modifiedAt":1700000000123})").get<Hub>();
  EXPECT_EQ(hub.CreatedAt, Timestamp::FromUnix(0, 0));
  EXPECT_EQ(hub.ModifiedAt.Nanosecond(), 123'000'000);
}

}  // namespace
}  // namespace brisol::models
