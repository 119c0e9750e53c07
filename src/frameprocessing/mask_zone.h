// Motion exclusion zones in cells of a mask grid (16 x 16 unless set
// otherwise). The stored mask of a hub channel is a JSON array of zones with
// the keys "x", "y", "width" and "height".
#pragma once

#include <cstdint>
#include <vector>

namespace brisol::frameprocessing {

// Covers the cells X..X+Width-1 and Y..Y+Height-1.
struct MaskZone {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  bool operator==(const MaskZone&) const = default;
};

inline constexpr int64_t kDefaultMaskGrid = 16;

struct MaskConfig {
  std::vector<MaskZone> Zones;
  int64_t GridWidth = kDefaultMaskGrid;
  int64_t GridHeight = kDefaultMaskGrid;
  bool operator==(const MaskConfig&) const = default;
};

}  // namespace brisol::frameprocessing
