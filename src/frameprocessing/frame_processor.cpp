/*
 * Turns a processor kind's number into a name in static storage, so the view never dangles.
 */
#include "frameprocessing/frame_processor.h"

namespace brisol::frameprocessing {

std::string_view FrameProcessorType::String() const {
  switch (value) {
    case 0:
      return "motion_detection";
    case 1:
      return "face_detection";
    // Catches just the values IsValid refuses, such as 2 or -1.
    default:
      return "unknown";
  }
}

}  // namespace brisol::frameprocessing
