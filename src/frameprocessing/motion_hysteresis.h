// Turns per-frame motion scores into a steady reporting state: a few active
// frames in a row switch reporting on, a few quiet ones switch it off.
#pragma once

namespace brisol::frameprocessing {

struct HysteresisConfig {
  double Sensitivity = 0.002;       // score at or above which a frame is active
  int ActivationSamples = 3;        // active frames in a row that switch reporting on
  double DeactivationFactor = 0.5;  // quiet below DeactivationFactor x Sensitivity
  int DeactivationSamples = 2;      // quiet frames in a row that switch reporting off
};

// Thread: its owner's, one frame at a time (the motion processor holds its lock).
class MotionHysteresis {
 public:
  MotionHysteresis() = default;
  // Feeds one analysed frame's score; returns the reporting state after it.
  bool Update(double score);
  void Reset();

 private:
  HysteresisConfig cfg_;
  int active_count_ = 0;
  int quiet_count_ = 0;
  bool is_reporting_ = false;
};

MotionHysteresis NewMotionHysteresis();

}  // namespace brisol::frameprocessing
