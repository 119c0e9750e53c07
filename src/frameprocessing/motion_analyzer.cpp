#include "frameprocessing/motion_analyzer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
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

// Sobel gradient magnitude of w x h grey bytes (rows `stride` bytes apart,
// 0: w), as w x h floats in `out`; `gx` and `gy` are scratch kept by the
// caller.
Status GradientMagnitude(const uint8_t* data, int w, int h, size_t stride, cv::Mat& gx, cv::Mat& gy, cv::Mat& out) {
  try {
    cv::Mat src = Wrap8U(data, w, h, stride);
    cv::Sobel(src, gx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::Sobel(src, gy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::magnitude(gx, gy, out);
    if (!out.isContinuous() || out.type() != CV_32FC1 || out.total() != static_cast<size_t>(w) * h) {
      return Unexpected(Error("unexpected gradient image"));
    }
    return Ok();
  } catch (const cv::Exception& e) {
    return Unexpected(CvError(e));
  }
}

std::span<const float> Floats(const cv::Mat& m) { return {m.ptr<float>(), m.total()}; }

// One blob's area and bounding box.
struct BlobStat {
  int area = 0;
  int min_x = std::numeric_limits<int>::max();
  int min_y = std::numeric_limits<int>::max();
  int max_x = -1;
  int max_y = -1;
};

// What the blob tests work in, kept from one analysis to the next.
struct Scratch {
  cv::Mat labels;
  std::vector<BlobStat> blob_stats;
  std::vector<uint8_t> blob;
  std::vector<int16_t> offset;
  cv::Mat gx, gy, grad_cur, grad_bg;
};

// How many analyses of a mature model may use the same background image: the
// model then learns at 1/history per frame, so its background barely moves
// between two readings; reading it costs a third of an update.
int64_t BackgroundReuse(int64_t history) { return std::clamp<int64_t>(history / 40, 1, 16); }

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
  // Analyses since the model was made, and the age of `background` in
  // analyses (-1: none read yet); a fast-learning update asks for a fresh one.
  int64_t analyses = 0;
  int64_t background_age = -1;
  bool has_background = false;
  bool background_stale = false;
  // Buffers reused by every analysis, so that one allocates nothing once
  // the sizes are known.
  std::vector<uint8_t> spare;
  std::vector<uint8_t> background;
  std::vector<uint8_t> foreground;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> relearn;
  cv::Mat opened;
  Scratch scratch;

  // Reads the model's background into `background` when it may have moved
  // since it was last read.
  void RefreshBackground(const AnalyzerConfig& cfg, int w, int h);
  // `foreground` with its specks removed and nearby pieces merged, into
  // `mask`; the part of the picture that may hold foreground (empty: none).
  Result<cv::Rect> CleanMask(const AnalyzerConfig& cfg, int w, int h);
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

// The blob labels of the part of the picture that holds foreground: `rect`
// in picture pixels, labels row by row over it (outside it there is none).
struct Labels {
  const int32_t* data = nullptr;
  cv::Rect rect;
  int32_t At(int x, int y) const {
    return data[static_cast<size_t>(y - rect.y) * static_cast<size_t>(rect.width) + static_cast<size_t>(x - rect.x)];
  }
};

double StructureCorrelation(const Work& wk, const std::vector<uint8_t>& mask, Scratch& s) {
  if (!GradientMagnitude(wk.current.data(), wk.w, wk.h, 0, s.gx, s.gy, s.grad_cur) ||
      !GradientMagnitude(wk.background.data(), wk.w, wk.h, 0, s.gx, s.gy, s.grad_bg)) {
    return 0;
  }
  return ShiftedMaskedPearsonBest(Floats(s.grad_cur), Floats(s.grad_bg), mask, wk.w, wk.h,
                                  static_cast<int>(wk.cfg.StructureSearchRadius), wk.cfg.FlatStdDevFloor);
}

// Whether a blob is only a change of light: it barely moved since the last
// frame and either differs from the background by a near-constant offset or
// keeps the background's texture.
// Labels are compared as 16-bit values, saturated as a conversion of the
// label image to 16 bits would leave them.
uint16_t Label16(int32_t label) { return static_cast<uint16_t>(std::clamp<int32_t>(label, 0, 65535)); }

bool IsLightingBlob(const Work& wk, const Labels& labels, int label, int left, int top, int width, int height,
                    Scratch& s) {
  const AnalyzerConfig& cfg = wk.cfg;
  if (!cfg.LightingBlobRejectionEnabled || !wk.has_background || labels.data == nullptr) return false;
  const auto pad = static_cast<int>(cfg.CropPadding);
  int x0 = std::max(0, left - pad);
  int y0 = std::max(0, top - pad);
  int x1 = std::min(wk.w, left + width + pad);
  int y1 = std::min(wk.h, top + height + pad);
  int cw = x1 - x0;
  int ch = y1 - y0;
  if (cw < cfg.CropMinDimension || ch < cfg.CropMinDimension) return false;

  const auto cells = static_cast<size_t>(cw) * static_cast<size_t>(ch);
  s.blob.assign(cells, 0);
  s.offset.assign(cells, 0);
  const uint16_t want = Label16(label);
  const bool has_prev = wk.prev_frame.size() == wk.n;
  // The crop reaches past the labelled part only where there is no blob.
  const int lx0 = std::max(x0, labels.rect.x), lx1 = std::min(x1, labels.rect.x + labels.rect.width);
  const int ly0 = std::max(y0, labels.rect.y), ly1 = std::min(y1, labels.rect.y + labels.rect.height);
  int64_t n = 0;
  int64_t moved = 0;
  for (int y = ly0; y < ly1; ++y) {
    for (int x = lx0; x < lx1; ++x) {
      if (Label16(labels.At(x, y)) != want) continue;
      size_t i = static_cast<size_t>(y) * static_cast<size_t>(wk.w) + static_cast<size_t>(x);
      size_t j = static_cast<size_t>(y - y0) * static_cast<size_t>(cw) + static_cast<size_t>(x - x0);
      s.blob[j] = 1;
      s.offset[j] = static_cast<int16_t>(static_cast<int>(wk.current[i]) - static_cast<int>(wk.background[i]));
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

  MaskedStats stats = MaskedMeanStdDev(s.offset, s.blob);
  if (stats.count > 0 && stats.std_dev <= cfg.LightingBlobUniformOffsetStdDev) return true;

  // The crops are read in place, rows a picture's width apart.
  const size_t at = static_cast<size_t>(y0) * static_cast<size_t>(wk.w) + static_cast<size_t>(x0);
  const auto stride = static_cast<size_t>(wk.w);
  if (!GradientMagnitude(wk.current.data() + at, cw, ch, stride, s.gx, s.gy, s.grad_cur) ||
      !GradientMagnitude(wk.background.data() + at, cw, ch, stride, s.gx, s.gy, s.grad_bg)) {
    return false;
  }
  const auto gc = Floats(s.grad_cur), gb = Floats(s.grad_bg);
  if (StdDevF32(gc) < cfg.FlatStdDevFloor || StdDevF32(gb) < cfg.FlatStdDevFloor) return false;
  return PearsonF32(gc, gb, cfg.FlatStdDevFloor) >= cfg.LightingBlobStructureCorrelation;
}

struct Blobs {
  std::vector<AnalysisRect> rects;
  int64_t area_sum = 0;
};

// Labels the blobs of the mask within `roi` (the part that holds all its
// foreground) and keeps those that pass the size, fill and lighting tests.
Result<Blobs> FilterBlobs(const Work& wk, const std::vector<uint8_t>& mask, cv::Rect roi, Scratch& s,
                          MotionAnalysis& out) {
  const AnalyzerConfig& cfg = wk.cfg;
  auto min_area =
      std::max<int64_t>(1, static_cast<int64_t>(std::ceil(static_cast<double>(wk.n) * cfg.MinimumObjectAreaRatio)));
  const cv::Mat part = Wrap8U(mask.data(), wk.w, wk.h)(roi);
  int count = 0;
  try {
    count = cv::connectedComponents(part, s.labels, 8, CV_32S, cv::CCL_GRANA);
  } catch (const cv::Exception& e) {
    return Unexpected(CvError(e));
  }
  if (s.labels.type() != CV_32SC1 || !s.labels.isContinuous() || s.labels.rows != roi.height ||
      s.labels.cols != roi.width || count < 1) {
    return Unexpected(Error("unexpected label image"));
  }
  const Labels labels{s.labels.ptr<int32_t>(), roi};
  // One pass over the labelled pixels gives each blob's area and bounding
  // box (what OpenCV's statistics variant reports, at a fraction of its cost
  // on a mostly empty mask).
  s.blob_stats.assign(static_cast<size_t>(count), BlobStat{});
  for (int y = roi.y; y < roi.y + roi.height; ++y) {
    const uint8_t* mrow = mask.data() + static_cast<size_t>(y) * static_cast<size_t>(wk.w);
    const int end = roi.x + roi.width;
    for (int x = roi.x; x < end; ++x) {
      // Most of the mask is empty: skip it eight pixels at a time.
      if (x + 8 <= end) {
        uint64_t chunk = 0;
        std::memcpy(&chunk, mrow + x, sizeof chunk);
        if (chunk == 0) {
          x += 7;
          continue;
        }
      }
      if (mrow[x] == 0) continue;
      const int32_t l = labels.At(x, y);
      if (l <= 0) continue;
      BlobStat& st = s.blob_stats[static_cast<size_t>(l)];
      ++st.area;
      st.min_x = std::min(st.min_x, x);
      st.max_x = std::max(st.max_x, x);
      st.min_y = std::min(st.min_y, y);
      st.max_y = std::max(st.max_y, y);
    }
  }

  Blobs blobs;
  for (int label = 1; label < count; ++label) {
    const BlobStat& st = s.blob_stats[static_cast<size_t>(label)];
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
    } else if (IsLightingBlob(wk, labels, label, left, top, width, height, s)) {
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
  // Analysis frames are small (320x180) and every stream has a processor of
  // its own running in parallel already: OpenCV's own pool would only hand
  // each step to threads that spin while they wait for the next one, at a
  // cost above the step's. OpenCV runs every call on the caller's thread.
  static std::once_flag one_thread;
  std::call_once(one_thread, [] { cv::setNumThreads(1); });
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

namespace {

// The frame scaled to the analysis size, into `current`.
Status ScaleInto(const GreyImage& frame, int w, int h, std::vector<uint8_t>& current) {
  const size_t n = current.size();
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
  return Ok();
}

// Clears what the exclusion mask (when set) leaves out of `roi` of the
// mask, and counts the foreground pixels left.
size_t CountIncluded(std::vector<uint8_t>& mask, const cv::Rect& roi, const std::vector<uint8_t>& exclusion, int w) {
  size_t count = 0;
  if (roi.empty()) return count;
  for (int y = roi.y; y < roi.y + roi.height; ++y) {
    uint8_t* row = mask.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
    if (exclusion.size() == mask.size()) {
      const uint8_t* keep = exclusion.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
      for (int x = roi.x; x < roi.x + roi.width; ++x) row[x] = keep[x] == 0 ? 0 : row[x];
    }
    count += static_cast<size_t>(cv::countNonZero(cv::Mat(1, roi.width, CV_8UC1, row + roi.x)));
  }
  return count;
}

}  // namespace

void MotionAnalyzer::Impl::RefreshBackground(const AnalyzerConfig& cfg, int w, int h) {
  if (!subtractor) return;
  // A young model (learning at 1/(2 x frames seen)) or one that just
  // learned fast moves its background quickly: read it every time; a
  // mature one only every few analyses.
  const bool young = analyses <= cfg.History / 2;
  if (young || background_stale || background_age < 0 || background_age + 1 >= BackgroundReuse(cfg.History)) {
    auto copied = subtractor->Background(background, w, h);
    has_background = copied && *copied;
    background_age = 0;
    background_stale = false;
  } else {
    ++background_age;
  }
}

Result<cv::Rect> MotionAnalyzer::Impl::CleanMask(const AnalyzerConfig& cfg, int w, int h) {
  // The model marks foreground 255 and the rest 0 (it detects no shadows),
  // so its mask is binary already. Merging reaches only a few pixels past
  // the pieces left once the specks are gone: it runs on the part of the
  // picture around them, and the rest of the mask stays empty.
  mask.assign(foreground.size(), 0);
  cv::Rect roi;
  try {
    cv::morphologyEx(Wrap8U(foreground.data(), w, h), opened, cv::MORPH_OPEN, cleanup_kernel);
    if (opened.type() != CV_8UC1 || opened.rows != h || opened.cols != w) {
      return Unexpected(Wrap(Error("cleaned mask has an unexpected layout"), "mask cleanup"));
    }
    const cv::Rect found = cv::boundingRect(opened);
    if (found.empty()) return roi;
    const int reach = static_cast<int>(cfg.MaskMergeKernelSize) + 1;
    // Even corners keep the blocks of the labelling on the same grid as
    // for the whole picture, so blobs are numbered alike.
    const int x0 = std::max(0, found.x - reach) & ~1, y0 = std::max(0, found.y - reach) & ~1;
    const int x1 = std::min(w, found.x + found.width + reach), y1 = std::min(h, found.y + found.height + reach);
    roi = cv::Rect(x0, y0, x1 - x0, y1 - y0);
    // Written straight into the mask: OpenCV keeps a destination of the
    // right size and type.
    cv::Mat closed = Wrap8U(mask.data(), w, h)(roi);
    uint8_t* const into = closed.data;
    cv::morphologyEx(opened(roi), closed, cv::MORPH_CLOSE, merge_kernel);
    if (closed.data != into) {
      if (closed.type() != CV_8UC1 || closed.size() != roi.size()) {
        return Unexpected(Wrap(Error("cleaned mask has an unexpected layout"), "mask cleanup"));
      }
      closed.copyTo(Wrap8U(mask.data(), w, h)(roi));
    }
  } catch (const cv::Exception& e) {
    return Unexpected(Wrap(CvError(e), "mask cleanup"));
  }
  return roi;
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
  if (auto scaled = ScaleInto(frame, w, h, current); !scaled) return Unexpected(scaled.error());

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
  ++s.analyses;
  std::vector<uint8_t>& background = s.background;
  background.resize(n);
  s.RefreshBackground(cfg_, w, h);
  const bool has_background = s.subtractor && s.has_background;
  if (cfg_.GainCompensationEnabled && has_background) {
    out.GainDelta = CompensateGain(background, current, cfg_.GainCompensationMaxDelta);
  }

  s.foreground.resize(n);
  Status applied = s.subtractor ? s.subtractor->Apply(current, w, h, -1, s.foreground) : Unexpected(mog2::kClosed);
  if (!applied) return Unexpected(Wrap(applied.error(), "mog2 apply"));

  auto roi = s.CleanMask(cfg_, w, h);
  if (!roi) return Unexpected(roi.error());
  const size_t count = CountIncluded(s.mask, *roi, s.exclusion, w);
  out.Foreground = static_cast<double>(count) / static_cast<double>(n);

  Work wk{cfg_, w, h, n, current, background, has_background, s.prev_frame};

  // A change over much of the picture that keeps the background's structure
  // is light, not motion: learn it faster and report nothing.
  if (cfg_.GlobalLightChangedRatio > 0 && out.Foreground > cfg_.GlobalLightChangedRatio && has_background) {
    out.StructureCorr = StructureCorrelation(wk, s.mask, s.scratch);
    if (out.StructureCorr >= cfg_.LightingBlobStructureCorrelation) {
      s.relearn.resize(n);
      (void)s.subtractor->Apply(current, w, h, cfg_.SuppressLearningRate, s.relearn);
      s.background_stale = true;
      out.GlobalReject = true;
      return out;
    }
  }

  if (count == 0 || out.Foreground > cfg_.MaximumForegroundAreaRatio) return out;

  auto blobs = FilterBlobs(wk, s.mask, *roi, s.scratch, out);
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
  impl_->analyses = 0;
  impl_->background_age = -1;
  impl_->has_background = false;
  return Ok();
}

void MotionAnalyzer::Close() {
  impl_->subtractor.reset();
  impl_->cleanup_kernel.release();
  impl_->merge_kernel.release();
}

}  // namespace brisol::frameprocessing
