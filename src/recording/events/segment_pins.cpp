#include "recording/events/segment_pins.h"

#include <filesystem>
#include <map>

#include "base/thread_annotations.h"

namespace brisol::events {
namespace {

// Process-wide: recorders of one folder do not know each other. The lock is
// a leaf, taken under a recorder's lock and never the other way round.
struct PinTable {
  Mutex mu;
  std::map<std::string, int> counts GUARDED_BY(mu);
};

PinTable& Table() {
  static PinTable table;
  return table;
}

// The scan at start and the segment writer may spell one file differently.
std::string Key(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

}  // namespace

SegmentPin::SegmentPin(std::vector<std::string> paths) : paths_(std::move(paths)) {
  auto& table = Table();
  MutexLock lock(table.mu);
  for (const auto& p : paths_) ++table.counts[p];
}

SegmentPin::~SegmentPin() { Release(); }

void SegmentPin::Release() {
  auto& table = Table();
  MutexLock lock(table.mu);
  for (const auto& p : paths_) {
    if (auto it = table.counts.find(p); it != table.counts.end() && --it->second <= 0) table.counts.erase(it);
  }
  paths_.clear();
}

std::shared_ptr<SegmentPin> PinSegments(const std::vector<segments::SegmentInfo>& segments) {
  std::vector<std::string> paths;
  paths.reserve(segments.size());
  for (const auto& s : segments) paths.push_back(Key(s.Path));
  return std::make_shared<SegmentPin>(std::move(paths));
}

bool IsSegmentPinned(const std::string& path) {
  auto& table = Table();
  MutexLock lock(table.mu);
  return table.counts.count(Key(path)) > 0;
}

}  // namespace brisol::events
