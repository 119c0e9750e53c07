/*
 * Runs OpenCV's MOG2 background subtraction on 8-bit grey frames held in caller-owned buffers. The
 * Mog2_ functions work on a raw handle and turn exceptions and failures into null or integer
 * codes; the MOG2 class owns one handle, checks buffer sizes and maps those codes to errors. The
 * subtractor carries its learned background from one Apply to the next, so frames of different
 * streams need separate objects.
 */
#include "mog2/mog2.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

namespace brisol::mog2 {

struct Mog2Holder {
  cv::Ptr<cv::BackgroundSubtractorMOG2> subtractor;
};

namespace {

// Copies an 8-bit single-channel matrix of exactly height x width rows and
// columns into `out`; false for any other matrix.
bool CopyGrey(const cv::Mat& m, uint8_t* out, int width, int height) {
  if (m.type() != CV_8UC1 || m.rows != height || m.cols != width) return false;
  // Rows of a non-continuous matrix have gaps between them, so a single block copy would pull in
  // padding; those are copied row by row.
  if (m.isContinuous()) {
    std::memcpy(out, m.data, static_cast<size_t>(width) * static_cast<size_t>(height));
    return true;
  }
  for (int y = 0; y < height; ++y) {
    std::memcpy(out + static_cast<size_t>(y) * static_cast<size_t>(width), m.ptr<uint8_t>(y),
                static_cast<size_t>(width));
  }
  return true;
}

// The sign checks must come before the casts: -2 and -3 would turn into huge unsigned numbers
// whose product wraps to 6 and matches a six-byte buffer.
bool SizeMatches(size_t len, int width, int height) {
  return width > 0 && height > 0 && len == static_cast<size_t>(width) * static_cast<size_t>(height);
}

}  // namespace

Mog2Handle Mog2_Create(int32_t history, double var_threshold, int32_t detect_shadows) {
  auto* holder = new (std::nothrow) Mog2Holder();
  if (holder == nullptr) return nullptr;
  // OpenCV reports errors by throwing. Each failing path deletes the holder, since the caller gets
  // only null and could not free it.
  try {
    holder->subtractor = cv::createBackgroundSubtractorMOG2(history, var_threshold, detect_shadows != 0);
  } catch (...) {
    delete holder;
    return nullptr;
  }
  if (holder->subtractor.empty()) {
    delete holder;
    return nullptr;
  }
  return holder;
}

// Returns 0 on success, -1 for a null argument, -2 for a mask of the wrong shape or type and -3
// for an exception. The dimensions are taken on trust here, so the buffers must already hold width
// x height bytes, as MOG2::Apply checks.
int Mog2_Apply(Mog2Handle handle, const uint8_t* input, int width, int height, uint8_t* output, double learning_rate) {
  if (handle == nullptr || input == nullptr || output == nullptr) return -1;
  try {
    // Both wrapped, not copied: the matrices live only for this call. OpenCV
    // writes the mask straight into `output` when it keeps our matrix; should
    // it make one of its own, that one is checked and copied.
    cv::Mat in(height, width, CV_8UC1, const_cast<uint8_t*>(input));
    cv::Mat mask(height, width, CV_8UC1, output);
    handle->subtractor->apply(in, mask, learning_rate);
    if (mask.data == output && mask.type() == CV_8UC1 && mask.rows == height && mask.cols == width) return 0;
    if (!CopyGrey(mask, output, width, height)) return -2;
    return 0;
  } catch (...) {
    return -3;
  }
}

// Returns 1 when `output` holds the background; an empty image, an unexpected shape and an
// exception all give 0.
int Mog2_Background(Mog2Handle handle, uint8_t* output, int width, int height) {
  if (handle == nullptr || output == nullptr) return 0;
  try {
    cv::Mat bg(height, width, CV_8UC1, output);
    handle->subtractor->getBackgroundImage(bg);
    if (bg.empty()) return 0;
    if (bg.data == output && bg.type() == CV_8UC1 && bg.rows == height && bg.cols == width) return 1;
    return CopyGrey(bg, output, width, height) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void Mog2_Close(Mog2Handle handle) {
  if (handle == nullptr) return;
  handle->subtractor.reset();
  delete handle;
}

Result<MOG2> MOG2::New(int64_t history, double var_threshold, bool detect_shadows) {
  // OpenCV counts the history in an int; saturate rather than wrap.
  auto h = static_cast<int32_t>(
      std::clamp<int64_t>(history, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  Mog2Handle handle = Mog2_Create(h, var_threshold, detect_shadows ? 1 : 0);
  if (handle == nullptr) return Unexpected(kCreateFailed);
  return MOG2(handle);
}

MOG2& MOG2::operator=(MOG2&& other) noexcept {
  // Without the self check, Close would free the very handle about to be taken over. Clearing the
  // source's handle leaves a single owner, so it is not freed twice.
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

Status MOG2::Apply(std::span<const uint8_t> frame, int width, int height, double learning_rate,
                   std::span<uint8_t> foreground) {
  if (handle_ == nullptr) return Unexpected(kClosed);
  if (!SizeMatches(frame.size(), width, height) || !SizeMatches(foreground.size(), width, height)) {
    return Unexpected(kBufferSizeMismatch);
  }
  if (Mog2_Apply(handle_, frame.data(), width, height, foreground.data(), learning_rate) != 0) {
    return Unexpected(kApplyFailed);
  }
  return Ok();
}

Result<bool> MOG2::Background(std::span<uint8_t> background, int width, int height) {
  if (handle_ == nullptr) return Unexpected(kClosed);
  if (!SizeMatches(background.size(), width, height)) return Unexpected(kBufferSizeMismatch);
  // False is not an error value: it tells the caller that no background was delivered, while a
  // closed object or wrong buffer size yields an error.
  return Mog2_Background(handle_, background.data(), width, height) == 1;
}

void MOG2::Close() {
  if (handle_ == nullptr) return;
  Mog2_Close(handle_);
  // Clearing the handle makes a second Close harmless and lets Apply and Background report
  // kClosed.
  handle_ = nullptr;
}

}  // namespace brisol::mog2
