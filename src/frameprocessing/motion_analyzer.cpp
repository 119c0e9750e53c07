#include "frameprocessing/motion_analyzer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "frameprocessing/motion_math.h"
#include "mog2/mog2.h"

namespace brisol::frameprocessing {
namespace {

double Unit(double x) { return std::min(1.0, std::max(0.0, x)); }

int64_t OddKernel(int64_t k) {
  if (k <= 0) return 1;
  return k % 2 == 0 ? k + 1 : k;
}

Error CvError(const cv::Exception& e) {
  std::string text = e.what();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return Error(std::move(text));
}

// Wraps a caller's bytes as a matrix without copying.
cv::Mat Wrap8U(const uint8_t* data, int width, int height, size_t stride = 0) {
  const size_t step = stride == 0 ? static_cast<size_t>(cv::Mat::AUTO_STEP) : stride;
  return cv::Mat(height, width, CV_8UC1, const_cast<uint8_t*>(data), step);
}

// Sobel gradient magnitude of w x h grey bytes, as w x h floats.
Result<std::vector<float>> GradientMagnitude(const uint8_t* data, int w, int h) {
  try {
    cv::Mat src = Wrap8U(data, w, h);
    cv::Mat gx, gy, mag;
    cv::Sobel(src, gx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(src, gy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::magnitude(gx, gy, mag);
    if (!mag.isContinuous() || mag.type() != CV_32FC1 || mag.total() != static_cast<size_t>(w) * h) {
      return Unexpected(Error("unexpected gradient image"));
    }
    const auto* p = mag.ptr<float>();
    return std::vector<float>(p, p + mag.total());
  } catch (const cv::Exception& e) {
    return Unexpected(CvError(e));
  }
}

}  // namespace

AnalyzerConfig DefaultAnalyzerConfig() { return AnalyzerConfig{}; }

AnalyzerConfig AnalyzerConfig::Clamped() const {
  AnalyzerConfig c = *this;
  if (c.AnalysisWidth <= 0) c.AnalysisWidth = 320;
  if (c.AnalysisHeight <= 0) c.AnalysisHeight = 180;
  if (c.GainCompensationMaxDelta < 0) c.GainCompensationMaxDelta = 0;
  if (c.History <= 0) c.History = 1;
  c.MaskCleanupKernelSize = OddKernel(c.MaskCleanupKernelSize);
  c.MaskMergeKernelSize = OddKernel(c.MaskMergeKernelSize);
  c.GlobalLightChangedRatio = Unit(c.GlobalLightChangedRatio);
  if (c.StructureSearchRadius < 0) c.StructureSearchRadius = 0;
  c.MaximumForegroundAreaRatio = Unit(c.MaximumForegroundAreaRatio);
  c.MinimumObjectAreaRatio = Unit(c.MinimumObjectAreaRatio);
  c.MinimumObjectFillRatio = Unit(c.MinimumObjectFillRatio);
  if (c.CropPadding < 0) c.CropPadding = 0;
  if (c.CropMinDimension <= 0) c.CropMinDimension = 1;
  if (c.BlobMotionPixelDelta < 0) c.BlobMotionPixelDelta = 0;
  c.BlobMotionPixelFraction = Unit(c.BlobMotionPixelFraction);
  c.LightingBlobStructureCorrelation = Unit(c.LightingBlobStructureCorrelation);
  return c;
}

struct MotionAnalyzer::Impl {
  std::optional<mog2::MOG2> subtractor;
  std::vector<uint8_t> prev_frame;
  std::vector<uint8_t> exclusion;
  cv::Mat cleanup_kernel;
  cv::Mat merge_kernel;
  // Buffers reused by every analysis.
  std::vector<uint8_t> spare;
  std::vector<uint8_t> background;
  std::vector<uint8_t> foreground;
  std::vector<uint8_t> mask;
  cv::Mat bin;
  cv::Mat opened;
  cv::Mat labels;
};

namespace {

// What one analysis works on; the helpers below read it.
struct Work {
  const AnalyzerConfig& cfg;
  int w;
  int h;
  size_t n;
  const std::vector<uint8_t>& current;     // after gain compensation
  const std::vector<uint8_t>& background;  // valid when has_background
  bool has_background;
  const std::vector<uint8_t>& prev_frame;  // empty until a frame was seen
};

double StructureCorrelation(const Work& wk, const std::vector<uint8_t>& mask) {
  auto gc = GradientMagnitude(wk.current.data(), wk.w, wk.h);
  auto gb = GradientMagnitude(wk.background.data(), wk.w, wk.h);
  if (!gc || !gb) return 0;
  return ShiftedMaskedPearsonBest(*gc, *gb, mask, wk.w, wk.h, static_cast<int>(wk.cfg.StructureSearchRadius),
                                  wk.cfg.FlatStdDevFloor);
}

// Whether a blob is only a change of light: it barely moved since the last
// frame and either differs from the background by a near-constant offset or
// keeps the background's texture.
// Labels are compared as 16-bit values, saturated as a conversion of the
// label image to 16 bits would leave them.
uint16_t Label16(int32_t label) { return static_cast<uint16_t>(std::clamp<int32_t>(label, 0, 65535)); }

bool IsLightingBlob(const Work& wk, const int32_t* labels, int label, int left, int top, int width, int height) {
  const AnalyzerConfig& cfg = wk.cfg;
  if (!cfg.LightingBlobRejectionEnabled || !wk.has_background || labels == nullptr) return false;
  const auto pad = static_cast<int>(cfg.CropPadding);
  int x0 = std::max(0, left - pad);
  int y0 = std::max(0, top - pad);
  int x1 = std::min(wk.w, left + width + pad);
  int y1 = std::min(wk.h, top + height + pad);
  int cw = x1 - x0;
  int ch = y1 - y0;
  if (cw < cfg.CropMinDimension || ch < cfg.CropMinDimension) return false;

  const auto cells = static_cast<size_t>(cw) * static_cast<size_t>(ch);
  std::vector<uint8_t> blob(cells, 0);
  std::vector<int16_t> offset(cells, 0);
  const uint16_t want = Label16(label);
  const bool has_prev = wk.prev_frame.size() == wk.n;
  int64_t n = 0;
  int64_t moved = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      size_t i = static_cast<size_t>(y) * static_cast<size_t>(wk.w) + static_cast<size_t>(x);
      if (Label16(labels[i]) != want) continue;
      size_t j = static_cast<size_t>(y - y0) * static_cast<size_t>(cw) + static_cast<size_t>(x - x0);
      blob[j] = 1;
      offset[j] = static_cast<int16_t>(static_cast<int>(wk.current[i]) - static_cast<int>(wk.background[i]));
      ++n;
      if (has_prev &&
          std::abs(static_cast<int>(wk.current[i]) - static_cast<int>(wk.prev_frame[i])) > cfg.BlobMotionPixelDelta) {
        ++moved;
      }
    }
  }
  if (n == 0) return false;
  if (has_prev) {
    auto need = std::max<int64_t>(1, static_cast<int64_t>(cfg.BlobMotionPixelFraction * static_cast<double>(n)));
    if (moved >= need) return false;
  }

  MaskedStats stats = MaskedMeanStdDev(offset, blob);
  if (stats.count > 0 && stats.std_dev <= cfg.LightingBlobUniformOffsetStdDev) return true;

  auto cur_crop = CropBytes(wk.current, wk.w, x0, y0, x1, y1);
  auto bg_crop = CropBytes(wk.background, wk.w, x0, y0, x1, y1);
  auto gc = GradientMagnitude(cur_crop.data(), cw, ch);
  auto gb = GradientMagnitude(bg_crop.data(), cw, ch);
  if (!gc || !gb) return false;
  if (StdDevF32(*gc) < cfg.FlatStdDevFloor || StdDevF32(*gb) < cfg.FlatStdDevFloor) return false;
  return PearsonF32(*gc, *gb, cfg.FlatStdDevFloor) >= cfg.LightingBlobStructureCorrelation;
}

struct Blobs {
  std::vector<AnalysisRect> rects;
  int64_t area_sum = 0;
};

Result<Blobs> FilterBlobs(const Work& wk, std::vector<uint8_t>& mask, cv::Mat& labels, MotionAnalysis& out) {
  const AnalyzerConfig& cfg = wk.cfg;
  auto min_area =
      std::max<int64_t>(1, static_cast<int64_t>(std::ceil(static_cast<double>(wk.n) * cfg.MinimumObjectAreaRatio)));
  int count = 0;
  try {
    count = cv::connectedComponents(Wrap8U(mask.data(), wk.w, wk.h), labels, 8, CV_32S, cv::CCL_GRANA);
  } catch (const cv::Exception& e) {
    return Unexpected(CvError(e));
  }
  if (labels.type() != CV_32SC1 || !labels.isContinuous() || labels.total() != wk.n || count < 1) {
    return Unexpected(Error("unexpected label image"));
  }
  // One pass over the labelled pixels gives each blob's area and bounding
  // box (what OpenCV's statistics variant reports, at a fraction of its cost
  // on a mostly empty mask).
  struct BlobStat {
    int area = 0;
    int min_x = std::numeric_limits<int>::max();
    int min_y = std::numeric_limits<int>::max();
    int max_x = -1;
    int max_y = -1;
  };
  std::vector<BlobStat> stats(static_cast<size_t>(count));
  const int32_t* lp = labels.ptr<int32_t>();
  for (int y = 0; y < wk.h; ++y) {
    const int32_t* row = lp + static_cast<size_t>(y) * static_cast<size_t>(wk.w);
    const uint8_t* mrow = mask.data() + static_cast<size_t>(y) * static_cast<size_t>(wk.w);
    for (int x = 0; x < wk.w; ++x) {
      // Most of the mask is empty: skip it eight pixels at a time.
      if (x + 8 <= wk.w) {
        uint64_t chunk = 0;
        std::memcpy(&chunk, mrow + x, sizeof chunk);
        if (chunk == 0) {
          x += 7;
          continue;
        }
      }
      if (mrow[x] == 0) continue;
      const int32_t l = row[x];
      if (l <= 0) continue;
      BlobStat& st = stats[static_cast<size_t>(l)];
      ++st.area;
      st.min_x = std::min(st.min_x, x);
      st.max_x = std::max(st.max_x, x);
      st.min_y = std::min(st.min_y, y);
      st.max_y = std::max(st.max_y, y);
    }
  }

  Blobs blobs;
  for (int label = 1; label < count; ++label) {
    const BlobStat& st = stats[static_cast<size_t>(label)];
    const int area = st.area;
    const int left = st.min_x;
    const int top = st.min_y;
    const int width = st.max_x - st.min_x + 1;
    const int height = st.max_y - st.min_y + 1;
    if (area < min_area) {
      ++out.RejectedSmall;
    } else if (width < 1 || height < 1 ||
               static_cast<double>(area) / (static_cast<double>(width) * height) < cfg.MinimumObjectFillRatio) {
      ++out.RejectedSparse;
    } else if (IsLightingBlob(wk, lp, label, left, top, width, height)) {
      ++out.RejectedLighting;
    } else {
      blobs.rects.push_back({left, top, left + width, top + height});
      blobs.area_sum += area;
    }
  }
  return blobs;
}

}  // namespace

MotionAnalyzer::MotionAnalyzer(AnalyzerConfig cfg, std::unique_ptr<Impl> impl) : cfg_(cfg), impl_(std::move(impl)) {}

MotionAnalyzer::~MotionAnalyzer() = default;

Result<std::unique_ptr<MotionAnalyzer>> MotionAnalyzer::New(const AnalyzerConfig& config) {
  AnalyzerConfig cfg = config.Clamped();
  auto subtractor = mog2::MOG2::New(cfg.History, cfg.VarThreshold, false);
  if (!subtractor) return Unexpected(Wrap(subtractor.error(), "create subtractor"));
  auto impl = std::make_unique<Impl>();
  impl->subtractor.emplace(std::move(*subtractor));
  try {
    auto k1 = static_cast<int>(cfg.MaskCleanupKernelSize);
    auto k2 = static_cast<int>(cfg.MaskMergeKernelSize);
    impl->cleanup_kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k1, k1));
    impl->merge_kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k2, k2));
  } catch (const cv::Exception& e) {
    return Unexpected(Wrap(CvError(e), "create kernels"));
  }
  return std::unique_ptr<MotionAnalyzer>(new MotionAnalyzer(cfg, std::move(impl)));
}

Result<MotionAnalysis> MotionAnalyzer::Analyze(const GreyImage& frame) {
  const auto w = static_cast<int>(cfg_.AnalysisWidth);
  const auto h = static_cast<int>(cfg_.AnalysisHeight);
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
  Impl& s = *impl_;

  // The analyzer keeps its buffers from frame to frame (one analysis at a
  // time); `spare` is the previous frame but one, reused for this one.
  std::vector<uint8_t> current = std::move(s.spare);
  current.resize(n);
  try {
    if (frame.Empty()) return Unexpected(Wrap(Error("empty frame"), "resize"));
    // Written straight into `current`: OpenCV keeps a destination of the
    // right size and type.
    cv::Mat resized = Wrap8U(current.data(), w, h);
    cv::resize(Wrap8U(frame.data, frame.width, frame.height, frame.stride), resized, cv::Size(w, h), 0, 0,
               cv::INTER_LINEAR);
    if (resized.data != current.data()) {
      if (resized.type() != CV_8UC1 || !resized.isContinuous() || resized.total() != n) {
        return Unexpected(Wrap(Error("resized frame has an unexpected layout"), "frame data"));
      }
      std::memcpy(current.data(), resized.data, n);
    }
  } catch (const cv::Exception& e) {
    return Unexpected(Wrap(CvError(e), "resize"));
  }

  // Whatever happens below, this frame is the previous one of the next call,
  // as it stands when we leave.
  struct StorePrevious {
    Impl& s;
    std::vector<uint8_t>& current;
    ~StorePrevious() {
      s.spare = std::move(s.prev_frame);
      s.prev_frame = std::move(current);
    }
  } store_previous{s, current};

  MotionAnalysis out;
  std::vector<uint8_t>& background = s.background;
  background.resize(n);
  bool has_background = false;
  if (s.subtractor) {
    auto copied = s.subtractor->Background(background, w, h);
    has_background = copied && *copied;
  }
  if (cfg_.GainCompensationEnabled && has_background) {
    out.GainDelta = CompensateGain(background, current, cfg_.GainCompensationMaxDelta);
  }

  std::vector<uint8_t>& foreground = s.foreground;
  foreground.resize(n);
  Status applied = s.subtractor ? s.subtractor->Apply(current, w, h, -1, foreground) : Unexpected(mog2::kClosed);
  if (!applied) return Unexpected(Wrap(applied.error(), "mog2 apply"));

  // Binary mask, specks removed, nearby pieces merged.
  std::vector<uint8_t>& mask = s.mask;
  mask.resize(n);
  try {
    cv::Mat closed = Wrap8U(mask.data(), w, h);
    cv::threshold(Wrap8U(foreground.data(), w, h), s.bin, 127, 255, cv::THRESH_BINARY);
    cv::morphologyEx(s.bin, s.opened, cv::MORPH_OPEN, s.cleanup_kernel);
    cv::morphologyEx(s.opened, closed, cv::MORPH_CLOSE, s.merge_kernel);
    if (closed.data != mask.data()) {
      if (closed.type() != CV_8UC1 || !closed.isContinuous() || closed.total() != n) {
        return Unexpected(Wrap(Error("cleaned mask has an unexpected layout"), "mask cleanup"));
      }
      std::memcpy(mask.data(), closed.data, n);
    }
  } catch (const cv::Exception& e) {
    return Unexpected(Wrap(CvError(e), "mask cleanup"));
  }

  if (s.exclusion.size() == n) {
    for (size_t i = 0; i < n; ++i) mask[i] = s.exclusion[i] == 0 ? 0 : mask[i];
  }
  const auto count = static_cast<size_t>(std::count_if(mask.begin(), mask.end(), [](uint8_t v) { return v != 0; }));
  out.Foreground = static_cast<double>(count) / static_cast<double>(n);

  Work wk{cfg_, w, h, n, current, background, has_background, s.prev_frame};

  // A change over much of the picture that keeps the background's structure
  // is light, not motion: learn it faster and report nothing.
  if (cfg_.GlobalLightChangedRatio > 0 && out.Foreground > cfg_.GlobalLightChangedRatio && has_background) {
    out.StructureCorr = StructureCorrelation(wk, mask);
    if (out.StructureCorr >= cfg_.LightingBlobStructureCorrelation) {
      std::vector<uint8_t> scratch(n);
      (void)s.subtractor->Apply(current, w, h, cfg_.SuppressLearningRate, scratch);
      out.GlobalReject = true;
      return out;
    }
  }

  if (count == 0 || out.Foreground > cfg_.MaximumForegroundAreaRatio) return out;

  auto blobs = FilterBlobs(wk, mask, s.labels, out);
  if (!blobs) return Unexpected(Wrap(blobs.error(), "blob filtering"));
  out.Boxes = std::move(blobs->rects);
  out.Objects = static_cast<int64_t>(out.Boxes.size());
  out.Score = static_cast<double>(blobs->area_sum) / static_cast<double>(n);
  out.Intensity = out.Score;
  out.Accepted = out.Score;
  return out;
}

void MotionAnalyzer::SetExclusionMask(const GreyImage& mask) {
  Impl& s = *impl_;
  if (mask.Empty()) {
    s.exclusion.clear();
    return;
  }
  const auto w = static_cast<int>(cfg_.AnalysisWidth);
  const auto h = static_cast<int>(cfg_.AnalysisHeight);
  try {
    cv::Mat scaled;
    cv::resize(Wrap8U(mask.data, mask.width, mask.height, mask.stride), scaled, cv::Size(w, h), 0, 0,
               cv::INTER_NEAREST);
    if (scaled.type() != CV_8UC1 || !scaled.isContinuous()) {
      s.exclusion.clear();
      return;
    }
    s.exclusion.assign(scaled.ptr<uint8_t>(), scaled.ptr<uint8_t>() + scaled.total());
  } catch (const cv::Exception&) {
    s.exclusion.clear();
  }
}

Status MotionAnalyzer::Reset() {
  auto fresh = mog2::MOG2::New(cfg_.History, cfg_.VarThreshold, false);
  if (!fresh) return Unexpected(Wrap(fresh.error(), "recreate subtractor"));
  impl_->subtractor.emplace(std::move(*fresh));
  impl_->prev_frame.clear();
  return Ok();
}

void MotionAnalyzer::Close() {
  impl_->subtractor.reset();
  impl_->cleanup_kernel.release();
  impl_->merge_kernel.release();
}

}  // namespace brisol::frameprocessing
