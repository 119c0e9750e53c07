// The render pool's backlog, as the hub's status shows it: how many event
// clips wait for their render, how late the oldest is, what their segments
// take against the events folder's budget, and how many were given up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace brisol::eventmanager {

struct RenderBacklog {
  // Clips not yet rendered: queued, paused before another attempt, or
  // rendering now.
  size_t Waiting = 0;
  size_t Rendering = 0;
  // The end of the oldest clip not yet rendered; none when nothing waits.
  std::optional<std::chrono::system_clock::time_point> OldestClipEnd;
  // What the segment files of the clips waiting for a worker take on disk
  // now, and what they may take (the events folder's budget as it stands
  // now; 0: no budget).
  int64_t WaitingBytes = 0;
  int64_t BudgetBytes = 0;
  // Clips given up since the pool was made.
  uint64_t GivenUp = 0;
};

}  // namespace brisol::eventmanager
