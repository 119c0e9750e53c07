#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/records.h"
#include "models/stream_choice.h"

namespace brisol::models {
namespace {

// "WxH" (or "-" for unsized) with an address; ids p0, p1, ... in order.
struct P {
  std::string size;
  std::string url = "rtsp://cam/s";
};

std::vector<Profile> Profiles(const std::vector<P>& wanted) {
  std::vector<Profile> out;
  for (size_t i = 0; i < wanted.size(); ++i) {
    Profile p;
    p.ID = "p" + std::to_string(i);
    p.URL = wanted[i].url;
    if (wanted[i].size != "-") {
      auto x = wanted[i].size.find('x');
      p.Width = std::stoi(wanted[i].size.substr(0, x));
      p.Height = std::stoi(wanted[i].size.substr(x + 1));
    }
    out.push_back(p);
  }
  return out;
}

std::string IdOf(const Profile* p) { return p == nullptr ? "none" : p->ID; }

TEST(StreamChoice, RecordingProfileAndSubStream) {
  struct Case {
    const char* name;
    std::vector<P> profiles;
    const char* recording;
    const char* sub;
  };
  const std::vector<Case> cases = {
      {"4K, 1080p and 360p", {{"3840x2160"}, {"1920x1080"}, {"640x360"}}, "p1", "p2"},
      {"everything above the ceiling", {{"3840x2160"}, {"2688x1520"}}, "p1", "none"},
      {"portrait fits the ceiling", {{"3840x2160"}, {"1080x1920"}}, "p1", "none"},
      {"2560x1440 fits", {{"2560x1440"}, {"640x360"}}, "p0", "p1"},
      {"2561x1440 does not", {{"2561x1440"}, {"3000x2000"}}, "p0", "none"},
      {"equal sizes keep the earlier", {{"1280x720"}, {"1280x720"}, {"640x360"}, {"640x360"}}, "p0", "p2"},
      {"a profile without address is skipped", {{"1920x1080", ""}, {"1280x720"}}, "p1", "none"},
      {"unsized only: the first with an address", {{"-", ""}, {"-"}, {"-"}}, "p1", "none"},
      {"sized beats unsized", {{"-"}, {"640x480"}}, "p1", "none"},
      {"too narrow for a sub-stream", {{"1920x1080"}, {"300x200"}}, "p0", "none"},
      {"320 wide is enough", {{"1920x1080"}, {"320x180"}}, "p0", "p1"},
      {"sub-streams need RTSP", {{"1920x1080"}, {"640x360", "http://cam/mjpeg"}}, "p0", "none"},
      {"rtsps counts as RTSP", {{"1920x1080"}, {"640x360", "RTSPS://cam/s"}}, "p0", "p1"},
      {"nothing", {}, "none", "none"},
  };
  for (const Case& c : cases) {
    auto profiles = Profiles(c.profiles);
    auto [recording, sub] = IngestProfiles(profiles);
    EXPECT_EQ(IdOf(recording), c.recording) << c.name;
    EXPECT_EQ(IdOf(sub), c.sub) << c.name;
  }
}

TEST(StreamChoice, SubStreamOfProfilesWithoutIds) {
  // Profiles that are not stored yet have no ids; the main one is still told
  // apart from the others.
  auto profiles = Profiles({{"1920x1080"}, {"640x360"}});
  for (auto& p : profiles) p.ID.clear();
  auto [recording, sub] = IngestProfiles(profiles);
  EXPECT_EQ(recording, &profiles[0]);
  EXPECT_EQ(sub, &profiles[1]);
  EXPECT_EQ(SubStreamProfile(profiles, nullptr), nullptr);
}

TEST(StreamChoice, IsSubStreamOf) {
  auto p = Profiles({{"640x360"}, {"640x0"}});
  EXPECT_TRUE(IsSubStreamOf(&p[0], 1920 * 1080));
  EXPECT_FALSE(IsSubStreamOf(&p[0], 640 * 360));  // not smaller
  EXPECT_FALSE(IsSubStreamOf(&p[0], 0));          // unsized main
  EXPECT_FALSE(IsSubStreamOf(&p[1], 1920 * 1080));
  EXPECT_FALSE(IsSubStreamOf(nullptr, 1920 * 1080));
  EXPECT_FALSE(IsRTSPURL(""));
  EXPECT_FALSE(IsRTSPURL("rtsp://[bad"));
  EXPECT_TRUE(IsRTSPURL("rtsp://user:pw@cam:554/s"));
}

TEST(StreamChoice, MainHubProfile) {
  struct Case {
    const char* name;
    std::vector<P> profiles;  // one hub profile per camera profile
    const char* main;
  };
  const std::vector<Case> cases = {
      {"largest wins", {{"640x360"}, {"1920x1080"}, {"1280x720"}}, "p1"},
      {"ties keep the earlier", {{"1280x720"}, {"1280x720"}}, "p0"},
      {"all unsized: the first with an address", {{"-", ""}, {"-"}, {"-"}}, "p1"},
      {"unsized then sized", {{"-"}, {"640x480"}}, "p1"},
      {"no address is never main", {{"3840x2160", ""}, {"640x480"}}, "p1"},
      {"nothing", {{"1920x1080", ""}}, "none"},
  };
  for (const Case& c : cases) {
    HubChannel hc;
    for (const Profile& p : Profiles(c.profiles)) {
      HubProfile hp;
      hp.ID = "hp-" + p.ID;
      hp.ProfileID = p.ID;
      hp.Profile = p;
      hc.HubProfiles.push_back(hp);
    }
    const HubProfile* main = hc.MainHubProfile();
    EXPECT_EQ(main == nullptr ? "none" : main->ProfileID, c.main) << c.name;
  }
  // Hub profiles whose camera profile is not loaded do not count.
  HubChannel unloaded;
  unloaded.HubProfiles.emplace_back();
  EXPECT_EQ(unloaded.MainHubProfile(), nullptr);
}

TEST(StreamChoice, ProfileResolutionIsThePlainPixelCount) {
  auto p = Profiles({{"1920x1080"}, {"-"}});
  EXPECT_EQ(ProfileResolution(p[0]), 1920 * 1080);
  EXPECT_EQ(ProfileResolution(p[1]), 0);
  Profile negative;
  negative.Width = -2;
  negative.Height = 3;
  EXPECT_EQ(ProfileResolution(negative), -6);
}

TEST(DeviceAddress, ClearTextOnlyWhileTheAddressIsTheUsers) {
  struct Case {
    std::optional<std::string> host;
    std::optional<int> port;
    std::optional<std::string> user_address;
    std::string address;
    bool clear_text;
  };
  const Case cases[] = {
      {"10.0.0.2", 8080, std::nullopt, "10.0.0.2:8080", true},  // never moved by the hub
      {"10.0.0.2", 8080, "10.0.0.1:80", "10.0.0.2:8080", false},
      {"10.0.0.1", std::nullopt, "10.0.0.1:80", "10.0.0.1:80", true},  // back where the user put it
      {"10.0.0.1", 8080, "10.0.0.1:80", "10.0.0.1:8080", false},       // same host, another port
      {"fd00::2", 80, "[fd00::2]:80", "[fd00::2]:80", true},
  };
  for (const Case& c : cases) {
    Device d;
    d.Host = c.host;
    d.Port = c.port;
    d.UserAddress = c.user_address;
    EXPECT_EQ(DeviceAddress(d), c.address);
    EXPECT_EQ(ClearTextCredentialsAllowed(d), c.clear_text) << c.address << " given " << c.user_address.value_or("-");
  }
}

}  // namespace
}  // namespace brisol::models
