// Live sources over lookups of a small in-memory account: the profile
// choice by quality, the order of the providers, remote hubs by presence,
// phones, the direct pull of a camera on the local network, and how a
// source is given back.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "services/live/live_source.h"
#include "streaming/stream.h"
#include "support/log_capture.h"
#include "webrtc/viewer_key.h"

namespace brisol::live {
namespace {

using namespace std::chrono_literals;

constexpr const char* kThisHub = "hub-this";
constexpr const char* kChannel = "channel-1";

models::Profile Profile(std::string id, std::optional<int> w, std::optional<int> h) {
  models::Profile p;
  p.ID = std::move(id);
  p.Width = w;
  p.Height = h;
  p.URL = "rtsp://10.0.0.5:554/" + p.ID;
  return p;
}

models::HubProfile HubProfile(std::string id, std::optional<int> w, std::optional<int> h) {
  models::HubProfile hp;
  hp.ID = std::move(id);
  hp.Profile = Profile("cam-" + hp.ID, w, h);
  return hp;
}

std::vector<std::string> Ids(const std::vector<const models::HubProfile*>& v) {
  std::vector<std::string> out;
  for (auto* p : v) out.push_back(p->ID);
  return out;
}

TEST(LiveProfiles, ChoiceByQuality) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::optional<int>, std::optional<int>>> sizes;
    std::string quality;
    std::vector<std::string> want;  // ProfileChoices
  };
  using P = std::pair<std::optional<int>, std::optional<int>>;
  std::vector<Case> cases = {
      {"sd: the smallest at least 320 wide, then the largest",
       {P{1920, 1080}, P{640, 360}, P{320, 180}},
       "sd",
       {"2", "0"}},
      {"sd: none wide enough gives the largest alone", {P{1920, 1080}, P{176, 144}}, "sd", {"0"}},
      {"hd720: the largest at most 720 high", {P{2560, 1440}, P{1280, 720}, P{640, 480}}, "hd720", {"1", "0"}},
      {"hd720 without one falls back to sd", {P{2560, 1440}, P{1920, 1080}}, "hd720", {"1", "0"}},
      {"equal areas: the earlier for both", {P{640, 360}, P{360, 640}}, "sd", {"0"}},
      {"hd and unknown qualities: the largest", {P{640, 360}, P{1280, 720}}, "4k", {"1"}},
      {"no sizes: the first", {P{std::nullopt, std::nullopt}, P{std::nullopt, 720}}, "hd", {"0"}},
      {"hd720: an eligible entry without a width counts 0", {P{std::nullopt, 720}, P{1280, 720}}, "hd720", {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<models::HubProfile> profiles;
    for (size_t i = 0; i < c.sizes.size(); i++)
      profiles.push_back(HubProfile(std::to_string(i), c.sizes[i].first, c.sizes[i].second));
    EXPECT_EQ(Ids(ProfileChoices(profiles, c.quality)), c.want);
  }
  EXPECT_TRUE(ProfileChoices({}, "sd").empty());
  std::vector<models::RemoteHubProfile> remote(3);
  remote[0].ID = "a", remote[0].Width = 1920, remote[0].Height = 1080;
  remote[1].ID = "b", remote[1].Width = 640, remote[1].Height = 360;
  remote[2].ID = "c";  // unset sizes are 0
  EXPECT_EQ(PickRemoteProfile(remote, "sd").ID, "b");
  EXPECT_EQ(PickRemoteProfile(remote, "hd").ID, "a");
  EXPECT_EQ(PickDirectProfile({Profile("x", 640, 360), Profile("y", 1920, 1080)}, "sd")->ID, "x");
}

// A small account, the WebRTC service and the supervisor as lambdas, with a
// record of what was asked.
struct World {
  std::vector<models::HubChannel> hub_channels;
  std::set<std::string> ready;  // hub profile ids whose stream resolves
  std::vector<models::RemoteHubProfile> remote;
  std::optional<models::Channel> channel;
  std::map<std::string, std::pair<bool, bool>> presence;  // default (false, false)
  std::set<std::string> reachable;                        // peers whose View succeeds
  bool pull_fails = false;
  bool full = false;
  bool answer_fails = false;

  std::vector<std::string> asked;  // "resolve X", "view P/C", "pull K URL"
  int released = 0;
  std::function<void()> on_end;
  std::shared_ptr<streaming::Stream> stream = std::make_shared<streaming::Stream>();

  std::unique_ptr<Service> Make() {
    ServiceDeps d;
    d.Installation = [](const Ctx&) -> Result<std::optional<models::Installation>> {
      models::Installation i;
      i.ID = kThisHub;
      return std::optional(i);
    };
    d.HubChannels = [this](const Ctx&, const std::string&) -> Result<std::vector<models::HubChannel>> {
      return hub_channels;
    };
    d.Streams = [this](const Ctx&, const std::string& id) -> Result<std::shared_ptr<streaming::Stream>> {
      asked.push_back("resolve " + id);
      if (!ready.contains(id)) return Unexpected(Errorf("stream {} is not ready", id));
      return stream;
    };
    d.RemoteProfiles = [this](const Ctx&, const std::string&) -> Result<std::vector<models::RemoteHubProfile>> {
      return remote;
    };
    d.Channels = [this](const Ctx&, const std::string&) -> Result<std::optional<models::Channel>> { return channel; };
    d.Presence = [this](const std::string& peer) {
      auto it = presence.find(peer);
      return it == presence.end() ? std::pair{false, false} : it->second;
    };
    auto held = [this] { return HeldStream{.Stream = stream, .Release = [this] { released++; }}; };
    d.Viewer = [this, held](const Ctx&, const std::string& peer, const std::string& channel_id) -> Result<HeldStream> {
      asked.push_back("view " + peer + "/" + channel_id);
      if (!reachable.contains(peer)) {
        return Unexpected(KindErrorf(webrtc::kErrPeerNotConnected, "no answer with video from view:{}/{} within 10s",
                                     peer, channel_id));
      }
      return held();
    };
    d.Pulls = [this, held](const Ctx&, const std::string& key, const std::string& url,
                           bool allow_basic) -> Result<HeldStream> {
      asked.push_back("pull " + key + " " + url + (allow_basic ? "" : " without Basic"));
      if (pull_fails) return Unexpected(Errorf("direct pull {}: dial {}: connection refused", key, url));
      return held();
    };
    d.Answerer.AnswerLocal = [this](const Ctx&, std::shared_ptr<streaming::Stream>, const std::string&,
                                    std::function<void()> end) -> Result<std::pair<std::string, std::string>> {
      if (answer_fails) return Unexpected(Errorf("webrtc: too many peers"));
      on_end = std::move(end);
      return std::pair<std::string, std::string>{"session-1", "v=0 answer"};
    };
    d.Answerer.CloseLocal = [this](const std::string&) {
      if (on_end) on_end();
    };
    d.Answerer.CheckCapacity = [this]() -> Status {
      if (full) return Unexpected(Errorf("webrtc: too many peers"));
      return Ok();
    };
    return NewService(std::move(d));
  }
};

models::HubChannel HubChannel(std::string hub, std::vector<models::HubProfile> profiles) {
  models::HubChannel hc;
  hc.HubID = std::move(hub);
  hc.ChannelID = kChannel;
  hc.HubProfiles = std::move(profiles);
  return hc;
}

models::RemoteHubProfile Remote(std::string id, std::string hub, int w, int h) {
  models::RemoteHubProfile r;
  r.ID = std::move(id);
  r.HubID = std::move(hub);
  r.Width = w;
  r.Height = h;
  return r;
}

std::optional<models::Channel> Camera(std::string type) {
  models::Channel c;
  c.ID = kChannel;
  models::Device d;
  d.ID = "device-1";
  d.DeviceType = std::move(type);
  d.Username = "cam";
  d.Password = "CAMPASS";
  c.Device = d;
  c.Profiles = {Profile("main", 1920, 1080), Profile("sub", 640, 360)};
  return c;
}

TEST(LiveSources, ThisHubFirstAndAloneWhenItServesTheCamera) {
  World w;
  w.hub_channels = {HubChannel("hub-other", {HubProfile("x", 640, 360)}),
                    HubChannel(kThisHub, {HubProfile("one", 1920, 1080)}),
                    HubChannel(kThisHub, {HubProfile("main", 1920, 1080), HubProfile("sub", 640, 360)})};
  w.remote = {Remote("r", "hub-other", 640, 360)};
  w.reachable = {"hub-other"};
  w.ready = {"main"};
  auto live = w.Make();
  auto started = live->Start(Ctx::Background(), kChannel, "sd", "v=0");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(w.asked, (std::vector<std::string>{"resolve sub", "resolve main"}))
      << "the hub channel with more profiles first; the sd choice, then the largest; no remote hub";
  live->Stop("session-1");

  w.ready.clear();
  w.asked.clear();
  auto offline = live->Start(Ctx::Background(), kChannel, "hd", "v=0");
  ASSERT_FALSE(offline);
  EXPECT_TRUE(Is(offline.error(), kErrCameraOffline));
  EXPECT_EQ(offline.error().Message(), "camera offline: stream one is not ready");
  EXPECT_EQ(w.asked, (std::vector<std::string>{"resolve main", "resolve one"})) << "no other provider is asked";
}

TEST(LiveSources, RemoteHubsByPresenceThenTheLANCamera) {
  ::brisol::testing::LogCapture log;
  World w;
  w.remote = {Remote("r1", "hub-maybe", 640, 360), Remote("r2", "hub-online", 1920, 1080),
              Remote("r3", "hub-online", 640, 360), Remote("r4", "hub-offline", 640, 360)};
  w.presence = {{"hub-online", {true, true}}, {"hub-offline", {false, true}}};
  w.channel = Camera("onvif");
  auto live = w.Make();
  auto started = live->Start(Ctx::Background(), kChannel, "sd", "v=0");
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(w.asked, (std::vector<std::string>{"view hub-online/r3", "view hub-maybe/r1",
                                               "pull direct/sub rtsp://cam:CAMPASS@10.0.0.5:554/sub"}))
      << "online hubs first, an offline one never; then the direct pull of the sd profile";
  EXPECT_TRUE(
      log.Contains("No hub streaming channel channel-1 is reachable (camera offline: no hub streaming channel-1 is "
                   "reachable), trying a direct LAN pull"));
  EXPECT_EQ(w.released, 0);
  live->Stop("session-1");
  EXPECT_EQ(w.released, 1) << "the pull is given back when the session ends";

  w.asked.clear();
  w.reachable = {"hub-maybe"};
  ASSERT_TRUE(live->Start(Ctx::Background(), kChannel, "sd", "v=0"));
  EXPECT_EQ(w.asked, (std::vector<std::string>{"view hub-online/r3", "view hub-maybe/r1"}));
  live->Stop("session-1");

  // A camera the hub moved on its own to an address the user never gave is
  // pulled without Basic.
  w.asked.clear();
  w.reachable.clear();
  w.remote.clear();
  w.channel->Device->Host = "10.0.0.5";
  w.channel->Device->UserAddress = "10.0.0.4:80";
  ASSERT_TRUE(live->Start(Ctx::Background(), kChannel, "sd", "v=0"));
  EXPECT_EQ(w.asked, (std::vector<std::string>{"pull direct/sub rtsp://cam:CAMPASS@10.0.0.5:554/sub without Basic"}));
  live->Stop("session-1");
  w.remote = {Remote("r1", "hub-maybe", 640, 360), Remote("r2", "hub-online", 1920, 1080),
              Remote("r3", "hub-online", 640, 360), Remote("r4", "hub-offline", 640, 360)};

  // Not on the local network: the camera is offline.
  w.reachable.clear();
  w.channel = Camera("mobileCamera");
  auto offline = live->Start(Ctx::Background(), kChannel, "sd", "v=0");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().Message(), "camera offline: no hub streaming channel-1 is reachable");

  // The pull of a LAN camera fails: offline, and the password stays out.
  w.remote.clear();
  w.channel = Camera("stream");
  w.pull_fails = true;
  auto failed = live->Start(Ctx::Background(), kChannel, "hd", "v=0");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), kErrCameraOffline));
  EXPECT_EQ(failed.error().Message().find("CAMPASS"), std::string::npos) << failed.error().Message();
  EXPECT_NE(failed.error().Message().find("pull direct/main"), std::string::npos);
}

TEST(LiveSources, PhonesUnknownCamerasAndRefusals) {
  World w;
  w.channel = Camera("mobileCamera");
  w.presence = {{"device-1", {false, true}}};
  auto live = w.Make();
  auto offline = live->Start(Ctx::Background(), kChannel, "hd", "v=0");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().Message(), "camera offline: mobileCamera device-1 is offline");
  EXPECT_TRUE(w.asked.empty()) << "no offer to a phone known offline";

  w.presence.clear();
  w.reachable = {"device-1"};
  ASSERT_TRUE(live->Start(Ctx::Background(), kChannel, "hd", "v=0"));
  EXPECT_EQ(w.asked, std::vector<std::string>{"view device-1/"}) << "a phone is viewed with an empty channel";

  w.channel.reset();
  auto unknown = live->Start(Ctx::Background(), kChannel, "hd", "v=0");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), kErrCameraNotFound));

  // A full hub refuses before it views or pulls anything.
  w.channel = Camera("mobileCamera");
  w.asked.clear();
  w.full = true;
  auto full = live->Start(Ctx::Background(), kChannel, "hd", "v=0");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "live: start session for channel-1: webrtc: too many peers");
  EXPECT_TRUE(w.asked.empty());

  // The answer fails: the source is given back once.
  w.full = false;
  w.answer_fails = true;
  w.released = 0;
  ASSERT_FALSE(live->Start(Ctx::Background(), kChannel, "hd", "v=0"));
  EXPECT_EQ(w.released, 1);
}

}  // namespace
}  // namespace brisol::live
