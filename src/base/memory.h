// Process-wide memory settings of the hub's executables.
#pragma once

namespace brisol {

// Large buffers (a motion model of a few megabytes, frames, segment parts)
// come and go with every pipeline start. By default glibc raises its mmap
// threshold after the first such buffer is freed and from then on serves
// them from arenas that keep the pages, so the resident size grows with every
// pipeline restart. A fixed threshold keeps them mapped on their own and
// returned when freed.
//
// Small objects are the other way round: a request of the local API (a
// device list reads a few hundred records) frees a few hundred kilobytes at
// once, and with glibc's default trim threshold (128 KB, which the fixed
// mmap threshold also freezes) every such request hands the top of its
// thread's arena back with madvise, a TLB shootdown across the cores, and
// the next request faults the same pages in again. A thread's arena keeps up
// to kTrimThreshold free at its top instead.
//
// Call once at the start of main.
void ReturnLargeBuffersToTheSystem();

inline constexpr int kTrimThreshold = 4 << 20;

// Threads that come and go (GStreamer starts several for every live view
// session) each take one of glibc's per-thread malloc arenas, up to eight
// per core. Memory freed in an arena stays resident there, so the freed
// memory of many short-lived threads ends up scattered over dozens of
// arenas and the resident size creeps up with every session. A few arenas
// keep it where the next session reuses it: over 1,000 live view sessions
// the resident size grew by 2.9 MB with two, 4.5 MB with four and 9.8 MB
// with glibc's default. Fewer arenas cost waiting on their locks where
// threads allocate at once: with two, a health probe of the local API took
// about a fifth more CPU than with four (27 against 23 us), the device list
// about a tenth. Four keep both within
// their budgets. MALLOC_ARENA_MAX or a glibc tunable in the environment
// takes precedence. Call once at the start of main, before any thread
// starts.
void LimitMallocArenas();

inline constexpr int kMallocArenas = 4;

}  // namespace brisol
