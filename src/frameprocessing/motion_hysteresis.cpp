/*
 * Turns scores into an on/off state that flips only after enough consecutive scores call for the
 * change.
 */
#include "frameprocessing/motion_hysteresis.h"

namespace brisol::frameprocessing {

MotionHysteresis NewMotionHysteresis() { return MotionHysteresis(); }

bool MotionHysteresis::Update(double score) {
  if (is_reporting_) {
    // A score at or above this product restarts the quiet count, so only an unbroken quiet run
    // ends reporting.
    if (score < cfg_.DeactivationFactor * cfg_.Sensitivity) {
      if (++quiet_count_ >= cfg_.DeactivationSamples) {
        is_reporting_ = false;
        quiet_count_ = 0;
      }
    } else {
      quiet_count_ = 0;
    }
  } else {
    if (score >= cfg_.Sensitivity) {
      if (++active_count_ >= cfg_.ActivationSamples) {
        is_reporting_ = true;
        active_count_ = 0;
      }
    } else {
      active_count_ = 0;
    }
  }
  return is_reporting_;
}

void MotionHysteresis::Reset() {
  active_count_ = 0;
  quiet_count_ = 0;
  is_reporting_ = false;
}

}  // namespace brisol::frameprocessing
