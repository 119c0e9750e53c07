/*
 * Computes similarity and brightness statistics over pixel and feature buffers. The statistics
 * gather plain sums in one pass and turn them into means, deviations or correlations at the end;
 * both correlation functions finish in PearsonFromSums. CompensateGain takes its shift from
 * MedianOfDiffInt16 and is the one function here that changes a caller's buffer. No state is kept
 * between calls.
 */
#include "frameprocessing/motion_math.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace brisol::frameprocessing {

// Covariance is the mean of the products minus the product of the means, divided by both
// deviations. For a = 1, 2, 3 and b = 2, 4, 6 the sums 6, 12, 14, 56, 28 give covariance 1.33 and
// deviations 0.816 and 1.633, so the result is 1.
double PearsonFromSums(double n, double sum_a, double sum_b, double sum_a2, double sum_b2, double sum_ab,
                       double floor) {
  if (n == 0) return 0;
  double ma = sum_a / n;
  double mb = sum_b / n;
  // Rounding can push the variance of a nearly flat input just below 0, and the square root would
  // then be NaN.
  double va = std::max(0.0, sum_a2 / n - ma * ma);
  double vb = std::max(0.0, sum_b2 / n - mb * mb);
  double sa = std::sqrt(va);
  double sb = std::sqrt(vb);
  // Both deviations are tested before the division, so a positive floor keeps the divisor above 0.
  if (sa < floor) return sb < floor ? 1 : 0;
  if (sb < floor) return 0;
  return (sum_ab / n - ma * mb) / (sa * sb);
}

double PearsonF32(std::span<const float> a, std::span<const float> b, double floor) {
  size_t n = std::min(a.size(), b.size());
  double sa = 0, sb = 0, sa2 = 0, sb2 = 0, sab = 0;
  for (size_t i = 0; i < n; ++i) {
    double x = a[i];
    double y = b[i];
    sa += x;
    sb += y;
    sa2 += x * x;
    sb2 += y * y;
    sab += x * y;
  }
  return PearsonFromSums(static_cast<double>(n), sa, sb, sa2, sb2, sab, floor);
}

// Pairs a(x, y) with b(x - dx, y - dy) and reads the mask at a's position. With w = 10, dx = 2
// visits columns 2..9 of a against 0..7 of b; dx = -2 visits 0..7 against 2..9.
double ShiftedMaskedPearsonBest(std::span<const float> a, std::span<const float> b, std::span<const uint8_t> mask,
                                int w, int h, int r, double floor) {
  double best = -1;
  const size_t need = static_cast<size_t>(w) * static_cast<size_t>(h);
  // A negative w or h makes `need` meaningless, so the sign tests come before the size tests.
  if (w <= 0 || h <= 0 || a.size() < need || b.size() < need || mask.size() < need) return best;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      int ow = w - std::abs(dx);
      int oh = h - std::abs(dy);
      if (ow <= 0 || oh <= 0) continue;
      int x0 = std::max(dx, 0);
      int y0 = std::max(dy, 0);
      double n = 0, sa = 0, sb = 0, sa2 = 0, sb2 = 0, sab = 0;
      for (int y = y0; y < y0 + oh; ++y) {
        const size_t row = static_cast<size_t>(y) * static_cast<size_t>(w);
        const size_t brow = static_cast<size_t>(y - dy) * static_cast<size_t>(w);
        for (int x = x0; x < x0 + ow; ++x) {
          if (mask[row + static_cast<size_t>(x)] == 0) continue;
          double va = a[row + static_cast<size_t>(x)];
          double vb = b[brow + static_cast<size_t>(x - dx)];
          n += 1;
          sa += va;
          sb += vb;
          sa2 += va * va;
          sb2 += vb * vb;
          sab += va * vb;
        }
      }
      // An overlap whose pixels are all masked out has n = 0 and scores 0, which still beats the
      // initial -1.
      double v = PearsonFromSums(n, sa, sb, sa2, sb2, sab, floor);
      if (v > best) best = v;
    }
  }
  return best;
}

MaskedStats MaskedMeanStdDev(std::span<const int16_t> values, std::span<const uint8_t> mask) {
  size_t n = std::min(values.size(), mask.size());
  double count = 0, sum = 0, sum2 = 0;
  for (size_t i = 0; i < n; ++i) {
    if (mask[i] == 0) continue;
    double v = values[i];
    count += 1;
    sum += v;
    sum2 += v * v;
  }
  if (count == 0) return {};
  double mean = sum / count;
  double var = std::max(0.0, sum2 / count - mean * mean);
  return {static_cast<int64_t>(count), mean, std::sqrt(var)};
}

double StdDevF32(std::span<const float> values) {
  if (values.empty()) return 0;
  double sum = 0, sum2 = 0;
  for (float f : values) {
    sum += f;
    // The cast makes the product a double; a float product would be rounded before it is summed.
    sum2 += static_cast<double>(f) * f;
  }
  double n = static_cast<double>(values.size());
  double mean = sum / n;
  return std::sqrt(std::max(0.0, sum2 / n - mean * mean));
}

// An empty or inverted rectangle gives an empty result. Any other must lie inside the image,
// because the rows are copied by iterator arithmetic from `stride`.
std::vector<uint8_t> CropBytes(std::span<const uint8_t> data, int stride, int min_x, int min_y, int max_x, int max_y) {
  std::vector<uint8_t> out;
  if (max_x <= min_x || max_y <= min_y) return out;
  const auto cw = static_cast<size_t>(max_x - min_x);
  out.reserve(cw * static_cast<size_t>(max_y - min_y));
  for (int y = min_y; y < max_y; ++y) {
    auto begin = data.begin() + static_cast<ptrdiff_t>(y) * stride + min_x;
    out.insert(out.end(), begin, begin + static_cast<ptrdiff_t>(cw));
  }
  return out;
}

int MedianOfDiffInt16(std::span<const uint8_t> background, std::span<const uint8_t> current) {
  const size_t n = std::min(background.size(), current.size());
  if (n == 0) return 0;
  // Four interleaved histograms: neighbouring pixels mostly fall into the
  // same bin, and one table would serialise on that bin's counter.
  std::array<std::array<uint32_t, 511>, 4> parts{};
  const uint8_t* bg = background.data();
  const uint8_t* cur = current.data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // The offset 255 maps differences -255..255 to bins 0..510: background 10 and current 30 land
    // in bin 235, which reads back as -20.
    ++parts[0][static_cast<size_t>(255 + bg[i] - cur[i])];
    ++parts[1][static_cast<size_t>(255 + bg[i + 1] - cur[i + 1])];
    ++parts[2][static_cast<size_t>(255 + bg[i + 2] - cur[i + 2])];
    ++parts[3][static_cast<size_t>(255 + bg[i + 3] - cur[i + 3])];
  }
  for (; i < n; ++i) ++parts[0][static_cast<size_t>(255 + bg[i] - cur[i])];
  uint64_t cumulative = 0;
  for (size_t b = 0; b < 511; ++b) {
    cumulative += static_cast<uint64_t>(parts[0][b]) + parts[1][b] + parts[2][b] + parts[3][b];
    // With an even count this picks the lower middle value: for -1, 0, 2, 5 the count reaches 2 of
    // 4 at 0.
    if (2 * cumulative >= n) return static_cast<int>(b) - 255;
  }
  return 0;
}

double CompensateGain(std::span<const uint8_t> background, std::span<uint8_t> current, double max_delta) {
  double median = MedianOfDiffInt16(background, current);
  double delta = std::max(-max_delta, std::min(max_delta, median));
  // The median is a whole number, so the shift is skipped when it is 0 or when max_delta is below
  // 0.5.
  if (std::abs(delta) >= 0.5) {
    const int shift = static_cast<int>(std::round(delta));
    std::array<uint8_t, 256> lut{};
    // Clamping stops bright pixels from wrapping to dark: with a shift of 10, 250 becomes 255 and
    // not 4.
    for (int v = 0; v < 256; ++v) lut[static_cast<size_t>(v)] = static_cast<uint8_t>(std::clamp(v + shift, 0, 255));
    for (uint8_t& px : current) px = lut[px];
  }
  return delta;
}

}  // namespace brisol::frameprocessing
