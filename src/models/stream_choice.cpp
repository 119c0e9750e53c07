/*
 * Picks streams by picture size: one to record, a smaller one to go with it, and the main one of a
 * hub channel. IngestProfiles chooses the recording profile and passes it to SubStreamProfile,
 * which filters the candidates through IsSubStreamOf and keeps the smallest. The selection
 * functions return pointers into the caller's containers, so a result is valid only while that
 * container is alive and unchanged.
 */
#include "models/stream_choice.h"

#include <algorithm>

#include "base/url.h"

namespace brisol::models {
namespace {

constexpr int kRecordingLongSide = 2560;
constexpr int kRecordingShortSide = 1440;
constexpr int kSubStreamMinWidth = 320;

// Width times height when both are present and above 0, else 0.
int64_t Area(const Profile& p) {
  if (!p.Width || !p.Height || *p.Width <= 0 || *p.Height <= 0) return 0;
  return static_cast<int64_t>(*p.Width) * *p.Height;
}

// Landscape or portrait, the picture fits 2560 x 1440.
bool FitsRecordingCeiling(const Profile& p) {
  // Comparing long and short sides makes orientation irrelevant: 1440 x 2560 passes like 2560 x
  // 1440, while 2560 x 1920 fails because its short side exceeds 1440.
  int w = p.Width.value_or(0);
  int h = p.Height.value_or(0);
  return std::max(w, h) <= kRecordingLongSide && std::min(w, h) <= kRecordingShortSide;
}

// The empty-id guard matters because two unsaved profiles would otherwise match on their empty
// ids.
bool IsSameProfile(const Profile& p, const Profile& main) {
  // Profiles not stored yet have no id; they are told apart by address.
  return &p == &main || (!main.ID.empty() && p.ID == main.ID);
}

}  // namespace

int64_t ProfileResolution(const Profile& profile) {
  if (!profile.Width || !profile.Height) return 0;
  return static_cast<int64_t>(*profile.Width) * *profile.Height;
}

std::string HubChannel::CameraName() const {
  if (!Name.empty() || !Channel || !Channel->Device) return Name;
  return Channel->Device->Name;
}

const HubProfile* HubChannel::MainHubProfile() const {
  const HubProfile* best = nullptr;
  int64_t best_area = 0;
  for (const HubProfile& hp : HubProfiles) {
    if (!hp.Profile || hp.Profile->URL.empty()) continue;
    int64_t area = Area(*hp.Profile);
    // Strictly greater keeps the first profile on a tie. An unsized profile has area 0, so it is
    // held only until a sized one turns up.
    if (best == nullptr || area > best_area) {
      best = &hp;
      best_area = area;
    }
  }
  return best;
}

std::pair<const Profile*, const Profile*> IngestProfiles(const std::vector<Profile>& profiles) {
  const Profile* capped = nullptr;
  int64_t capped_area = 0;
  const Profile* smallest = nullptr;
  int64_t smallest_area = 0;
  const Profile* unsized = nullptr;
  for (const Profile& p : profiles) {
    if (p.URL.empty()) continue;
    int64_t area = Area(p);
    if (area == 0) {
      if (unsized == nullptr) unsized = &p;
      continue;
    }
    if (FitsRecordingCeiling(p) && area > capped_area) {
      capped = &p;
      capped_area = area;
    }
    if (smallest == nullptr || area < smallest_area) {
      smallest = &p;
      smallest_area = area;
    }
  }
  // With 3840 x 2160, 1920 x 1080 and 640 x 360, the 1920 x 1080 profile is recorded. If
  // everything sized is over the ceiling, the smallest is taken; an unsized profile is the last
  // resort.
  const Profile* recording = capped != nullptr ? capped : smallest != nullptr ? smallest : unsized;
  return {recording, SubStreamProfile(profiles, recording)};
}

const Profile* SubStreamProfile(const std::vector<Profile>& profiles, const Profile* main) {
  if (main == nullptr) return nullptr;
  // An unsized main gives 0 here, which IsSubStreamOf refuses for every candidate, so the result
  // is null.
  int64_t main_area = Area(*main);
  const Profile* best = nullptr;
  int64_t best_area = 0;
  for (const Profile& p : profiles) {
    if (IsSameProfile(p, *main) || !IsSubStreamOf(&p, main_area)) continue;
    int64_t area = Area(p);
    if (best == nullptr || area < best_area) {
      best = &p;
      best_area = area;
    }
  }
  return best;
}

bool IsSubStreamOf(const Profile* profile, int64_t main_area) {
  if (profile == nullptr || main_area <= 0) return false;
  int64_t area = Area(*profile);
  // The minimum applies to the width alone, so a 240 x 640 portrait picture is refused.
  return area > 0 && area < main_area && profile->Width.value_or(0) >= kSubStreamMinWidth && IsRTSPURL(profile->URL);
}

bool IsRTSPURL(std::string_view address) {
  if (address.empty()) return false;
  auto url = Url::Parse(address);
  if (!url) return false;
  return url->Scheme() == "rtsp" || url->Scheme() == "rtsps";
}

}  // namespace brisol::models
