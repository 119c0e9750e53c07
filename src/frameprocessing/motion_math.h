// Numeric helpers of the motion analyzer: correlations, masked statistics
// and crops over plain buffers. All sums are taken in double precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brisol::frameprocessing {

// Pearson correlation from running sums. Two flat inputs (both standard
// deviations below `floor`) correlate as 1, one flat input as 0.
double PearsonFromSums(double n, double sum_a, double sum_b, double sum_a2, double sum_b2, double sum_ab, double floor);

// Pearson correlation over the first min(|a|, |b|) pairs.
double PearsonF32(std::span<const float> a, std::span<const float> b, double floor);

// The best correlation of `a` against `b` shifted by up to `r` pixels in each
// direction, over the pixels whose mask byte is not 0; -1 when no shift
// overlaps. The earliest shift (dy outer, dx inner, from -r) wins ties.
double ShiftedMaskedPearsonBest(std::span<const float> a, std::span<const float> b, std::span<const uint8_t> mask,
                                int w, int h, int r, double floor);

struct MaskedStats {
  int64_t count = 0;
  double mean = 0;
  double std_dev = 0;
};
// Mean and population standard deviation of the values whose mask byte is
// not 0.
MaskedStats MaskedMeanStdDev(std::span<const int16_t> values, std::span<const uint8_t> mask);

// Population standard deviation; 0 for an empty list.
double StdDevF32(std::span<const float> values);

// Rows min_y..max_y-1 and columns min_x..max_x-1 of a grey image, packed.
std::vector<uint8_t> CropBytes(std::span<const uint8_t> data, int stride, int min_x, int min_y, int max_x, int max_y);

// The median of background - current over all pixels (values -255..255):
// the first value whose cumulative count reaches half the pixels; 0 when no
// value does.
int MedianOfDiffInt16(std::span<const uint8_t> background, std::span<const uint8_t> current);

// Shifts `current` towards `background` by their median difference, limited
// to +-max_delta, when that is at least half a grey level; returns the
// limited median.
double CompensateGain(std::span<const uint8_t> background, std::span<uint8_t> current, double max_delta);

}  // namespace brisol::frameprocessing
