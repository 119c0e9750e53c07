// Fakes around the event clip recorder, shared by the recorder's and the
// recording manager's tests: a segment recorder whose segments the test
// completes, and a renderer that records its plans.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "recording/events/recorder.h"
#include "recording/segments/record_path.h"
#include "support/test_support.h"

namespace brisol::events::testing {

// A segment recorder that completes the segments the test hands it.
class FakeSegmentRecorder : public segments::SegmentRecorderInterface {
 public:
  explicit FakeSegmentRecorder(std::string path_format) : path_format_(std::move(path_format)) {}
  std::string GetPathFormat() const override { return path_format_; }
  segments::RecordFormat GetFormat() const override { return segments::RecordFormat::kFMP4; }
  segments::SegmentCompleteHook SetOnSegmentComplete(segments::SegmentCompleteHook hook) override {
    std::lock_guard lock(mu_);
    std::swap(hook, hook_);
    return hook;
  }
  void Complete(const segments::SegmentInfo& s) {
    segments::SegmentCompleteHook hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook(s);
  }
  bool HasHook() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(hook_);
  }
  // A closed segment of `length` starting at `start`, with a real file.
  segments::SegmentInfo Segment(SysTime start, std::chrono::seconds length = std::chrono::seconds(5)) const {
    segments::Path p{start, ""};
    segments::SegmentInfo s{p.Encode(path_format_) + ".mp4", start, start + length, length};
    std::filesystem::create_directories(std::filesystem::path(s.Path).parent_path());
    brisol::testing::WriteFile(s.Path, "segment");
    return s;
  }

 private:
  std::mutex mu_;
  std::string path_format_;
  segments::SegmentCompleteHook hook_;
};

// Records plans; a render blocks until released when `hold` is set, and
// notes the planned files that were gone by the time it finished reading.
class FakeRenderer : public Renderer {
 public:
  Status Render(const Ctx& ctx, const ClipPlan& plan, const std::string& output_path) override {
    {
      std::lock_guard lock(mu);
      plans.push_back(plan);
      outputs.push_back(output_path);
    }
    while (hold.load() && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ctx.Done()) return Unexpected(Wrap(ctx.Err(), "ffmpeg render cancelled"));
    if (fail.load()) return Unexpected(Error("ffmpeg render failed: exit status 1"));
    for (const auto& s : plan.Segments) {
      std::error_code ec;
      if (!std::filesystem::exists(s.Path, ec)) {
        std::lock_guard lock(mu);
        missing.push_back(s.Path);
      }
    }
    brisol::testing::WriteFile(output_path, "clip");
    return Ok();
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return plans.size();
  }
  ClipPlan Plan(size_t i) {
    std::lock_guard lock(mu);
    return plans.at(i);
  }
  std::mutex mu;
  std::vector<ClipPlan> plans;
  std::vector<std::string> outputs;
  std::vector<std::string> missing;
  std::atomic<bool> hold{false};
  std::atomic<bool> fail{false};
};

}  // namespace brisol::events::testing
