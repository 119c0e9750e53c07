// Which of a camera's streams the hub takes in, and which of a hub channel's
// streams is its main stream.
//
//   auto [recording, sub] = IngestProfiles(channel.Profiles);
//   const HubProfile* main = hub_channel.MainHubProfile();
//
// Two size measures exist: ProfileResolution, the plain pixel count other
// subsystems use, and the area of the choice rules, which counts a profile
// as unsized unless both sides are present and above 0.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "models/records.h"

namespace brisol::models {

// Width times height when both are present, else 0.
int64_t ProfileResolution(const Profile& profile);

// The recording profile and the sub-stream profile of a channel's profiles;
// either may be null. Both point into `profiles`.
std::pair<const Profile*, const Profile*> IngestProfiles(const std::vector<Profile>& profiles);

// The smallest profile other than `main` that may serve as its sub-stream,
// or null (always null without a main profile).
const Profile* SubStreamProfile(const std::vector<Profile>& profiles, const Profile* main);

// Whether `profile` may serve as a sub-stream of a main stream of
// `main_area` pixels: sized, smaller than the main, at least 320 wide, with
// an RTSP address.
bool IsSubStreamOf(const Profile* profile, int64_t main_area);

// Whether `address` parses and its scheme is "rtsp" or "rtsps".
bool IsRTSPURL(std::string_view address);

}  // namespace brisol::models
