// Synthetic grey scenes and an in-process stand-in for a frame capturer, for
// the motion tests: deterministic textures, noise, moving squares, and a
// capturer that delivers such frames on a thread of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framecapture/frame_capturer.h"

namespace brisol::testing {

// A textured still scene: smooth shading plus a fixed fine pattern, so that
// gradients are nowhere flat.
inline std::vector<uint8_t> TexturedScene(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double v = 110 + 40 * std::sin(x / 11.0) * std::cos(y / 9.0) + ((x * 7 + y * 13) % 17);
      px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return px;
}

inline void AddNoise(std::vector<uint8_t>& px, std::mt19937& rng, int amplitude) {
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  for (auto& p : px) p = static_cast<uint8_t>(std::clamp(static_cast<int>(p) + d(rng), 0, 255));
}

inline void DrawSquare(std::vector<uint8_t>& px, int w, int h, int x0, int y0, int size, uint8_t value) {
  for (int y = std::max(0, y0); y < std::min(h, y0 + size); ++y) {
    for (int x = std::max(0, x0); x < std::min(w, x0 + size); ++x) px[static_cast<size_t>(y) * w + x] = value;
  }
}

inline void AddOffset(std::vector<uint8_t>& px, int offset) {
  for (auto& p : px) p = static_cast<uint8_t>(std::clamp(static_cast<int>(p) + offset, 0, 255));
}

inline framecapture::FramePtr MakeFrame(std::vector<uint8_t> px, int w, int h, const std::string& stream = "cam/1") {
  auto f = std::make_shared<framecapture::Frame>();
  f->Pixels = std::move(px);
  f->Width = w;
  f->Height = h;
  f->Timestamp = std::chrono::system_clock::now();
  f->StreamID = stream;
  return f;
}

// A capturer that needs no child: once started it delivers a noisy textured
// scene with a moving square every `interval`, until stopped or ended.
class SyntheticCapturer final : public framecapture::FrameCapturerInterface {
 public:
  SyntheticCapturer(std::string stream, int width, int height, std::chrono::milliseconds interval)
      : stream_(std::move(stream)),
        width_(width),
        height_(height),
        interval_(interval),
        chan_(std::make_shared<framecapture::FrameChan>(50)) {}
  ~SyntheticCapturer() override { Stop(); }

  std::pair<int, int> GetDimensions() const override { return {width_, height_}; }
  std::shared_ptr<framecapture::FrameChan> GetFrameChan() const override { return chan_; }
  std::vector<framecapture::FramePtr> GetLatestFrames() const override { return {}; }
  bool IsRunning() const override { return running_.load(); }
  Status Start() override {
    std::lock_guard lock(mu_);
    if (started_) return Unexpected(Error("already started"));
    started_ = true;
    running_ = true;
    thread_ = std::thread([this] { Run(); });
    return Ok();
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    running_ = false;
    if (started_) chan_->Close();
  }
  // Ends delivery as if the child had exited by itself.
  void EndNow() {
    ended_ = true;
    std::lock_guard lock(mu_);
    if (thread_.joinable()) thread_.join();
  }
  int Delivered() const { return delivered_.load(); }

 private:
  void Run() {
    std::mt19937 rng(7);
    const auto scene = TexturedScene(width_, height_);
    int step = 0;
    while (!stop_ && !ended_) {
      auto px = scene;
      AddNoise(px, rng, 2);
      int size = std::max(4, width_ / 10);
      DrawSquare(px, width_, height_, (step * 7) % std::max(1, width_ - size), height_ / 3, size, 250);
      ++step;
      chan_->TrySend(MakeFrame(std::move(px), width_, height_, stream_));
      ++delivered_;
      std::this_thread::sleep_for(interval_);
    }
    if (ended_) {
      running_ = false;
      chan_->Close();
    }
  }

  const std::string stream_;
  const int width_;
  const int height_;
  const std::chrono::milliseconds interval_;
  std::shared_ptr<framecapture::FrameChan> chan_;
  std::mutex mu_;
  bool started_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> delivered_{0};
  std::thread thread_;
};

}  // namespace brisol::testing
