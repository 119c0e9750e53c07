// The motion analyzer: measures one grey frame against an adaptive MOG2
// background model at a fixed analysis size and explains its decision.
//
// Per frame it scales to the analysis size, compensates a global brightness
// offset against the background, extracts and cleans the foreground, drops
// excluded pixels, rejects whole-frame lighting changes and blobs that are
// only lighting, and returns the accepted blobs with a score (their share of
// the analysis pixels). Not safe for concurrent use; its owner serialises
// every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace brisol::frameprocessing {

struct AnalyzerConfig {
  int64_t AnalysisWidth = 320;
  int64_t AnalysisHeight = 180;
  bool GainCompensationEnabled = true;
  double GainCompensationMaxDelta = 40.0;
  int64_t History = 500;
  double VarThreshold = 16.0;
  int64_t MaskCleanupKernelSize = 3;
  int64_t MaskMergeKernelSize = 5;
  double GlobalLightChangedRatio = 0.3;
  int64_t StructureSearchRadius = 3;
  double SuppressLearningRate = 0.02;
  double MaximumForegroundAreaRatio = 1.0;
  double MinimumObjectAreaRatio = 0.0006;
  double MinimumObjectFillRatio = 0.08;
  bool LightingBlobRejectionEnabled = true;
  int64_t CropPadding = 2;
  int64_t CropMinDimension = 4;
  int64_t BlobMotionPixelDelta = 15;
  double BlobMotionPixelFraction = 0.05;
  double LightingBlobUniformOffsetStdDev = 12.0;
  double LightingBlobStructureCorrelation = 0.6;
  double FlatStdDevFloor = 0.001;

  // A copy with every value brought into its usable range.
  AnalyzerConfig Clamped() const;
};

AnalyzerConfig DefaultAnalyzerConfig();

// A rectangle in analysis pixels; the minimum corner is inclusive, the
// maximum corner exclusive.
struct AnalysisRect {
  int MinX = 0;
  int MinY = 0;
  int MaxX = 0;
  int MaxY = 0;
  bool operator==(const AnalysisRect&) const = default;
};

struct MotionAnalysis {
  double Score = 0;  // accepted blob area / analysis pixels
  std::vector<AnalysisRect> Boxes;
  double Intensity = 0;   // equal to Score
  double Foreground = 0;  // watched foreground pixels / analysis pixels
  double Accepted = 0;    // equal to Score
  int64_t Objects = 0;
  int64_t RejectedSmall = 0;
  int64_t RejectedSparse = 0;
  int64_t RejectedLighting = 0;
  bool GlobalReject = false;
  double GainDelta = 0;
  double StructureCorr = 0;
};

// A borrowed view of 8-bit grey pixels, rows `stride` bytes apart.
struct GreyImage {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;  // 0 means `width`
  bool Empty() const { return data == nullptr || width <= 0 || height <= 0; }
};

// Thread: its owner's, one call at a time (the motion processor holds its lock).
class MotionAnalyzer {
 public:
  // Builds an analyzer from a clamped copy of `config`; shadow detection of
  // the model is always off.
  static Result<std::unique_ptr<MotionAnalyzer>> New(const AnalyzerConfig& config);
  ~MotionAnalyzer();
  MotionAnalyzer(const MotionAnalyzer&) = delete;
  MotionAnalyzer& operator=(const MotionAnalyzer&) = delete;

  // Analyses one full-size frame.
  Result<MotionAnalysis> Analyze(const GreyImage& frame);
  // Installs the exclusion mask (0 = excluded, anything else = watched),
  // scaled to the analysis size; an empty image removes it.
  void SetExclusionMask(const GreyImage& mask);
  // A fresh background model; the previous frame is forgotten. On failure
  // the old model stays in use.
  Status Reset();
  // Releases the model; the analyzer is not used afterwards.
  void Close();

  // The clamped settings in use.
  const AnalyzerConfig& Config() const { return cfg_; }

 private:
  struct Impl;
  MotionAnalyzer(AnalyzerConfig cfg, std::unique_ptr<Impl> impl);
  AnalyzerConfig cfg_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisol::frameprocessing
