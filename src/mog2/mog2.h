// A small wrapper over one OpenCV MOG2 background subtractor, reached through
// plain grey byte buffers so that no OpenCV header leaks to its users.
//
//   auto model = mog2::MOG2::New(500, 16.0, false);
//   std::vector<uint8_t> fg(w * h);
//   if (auto st = model->Apply(frame, w, h, -1, fg); !st) ...
//
// A handle owns one subtractor and must not be used by two threads at once.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace brisol::mog2 {

// The opaque holder of one subtractor.
struct Mog2Holder;
using Mog2Handle = Mog2Holder*;

// Entry points over the handle. None keeps a caller's buffer past the call.
// Null when the holder cannot be allocated, OpenCV throws or returns nothing.
Mog2Handle Mog2_Create(int32_t history, double var_threshold, int32_t detect_shadows);
// 0 success; -1 null handle, input or output; -2 the mask is not 8-bit
// single-channel of height x width; -3 OpenCV threw.
int Mog2_Apply(Mog2Handle handle, const uint8_t* input, int width, int height, uint8_t* output, double learning_rate);
// 1 when the background image was copied into `output`, else 0.
int Mog2_Background(Mog2Handle handle, uint8_t* output, int width, int height);
// Releases the subtractor; null is ignored.
void Mog2_Close(Mog2Handle handle);

inline constexpr ErrorKind kCreateFailed{"mog2: create failed"};
inline constexpr ErrorKind kClosed{"mog2: closed"};
inline constexpr ErrorKind kBufferSizeMismatch{"mog2: buffer size mismatch"};
inline constexpr ErrorKind kApplyFailed{"mog2: apply failed"};

// Thread: its owner's, one frame at a time.
class MOG2 {
 public:
  // All MOG2 parameters but these three keep OpenCV's defaults.
  static Result<MOG2> New(int64_t history, double var_threshold, bool detect_shadows);

  MOG2(MOG2&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  MOG2& operator=(MOG2&& other) noexcept;
  MOG2(const MOG2&) = delete;
  MOG2& operator=(const MOG2&) = delete;
  ~MOG2() { Close(); }

  // Updates the model with `frame` (width x height grey bytes) and writes the
  // 8-bit foreground mask into `foreground` (same size).
  Status Apply(std::span<const uint8_t> frame, int width, int height, double learning_rate,
               std::span<uint8_t> foreground);
  // Copies the model's background image; false when it has none yet (or one
  // of another size).
  Result<bool> Background(std::span<uint8_t> background, int width, int height);
  // Idempotent.
  void Close();

 private:
  explicit MOG2(Mog2Handle handle) : handle_(handle) {}
  Mog2Handle handle_ = nullptr;
};

}  // namespace brisol::mog2
