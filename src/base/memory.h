// Process-wide memory settings of the hub's executables.
#pragma once

namespace brisol {

// Large buffers (a motion model of a few megabytes, frames, segment parts)
// come and go with every pipeline start. By default glibc raises its mmap
// threshold after the first such buffer is freed and from then on serves
// them from arenas that keep the pages, so the resident size grows with every
// pipeline restart. A fixed threshold keeps them mapped on their own and
// returned when freed. Call once at the start of main.
void ReturnLargeBuffersToTheSystem();

}  // namespace brisol
