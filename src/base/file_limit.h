// The process's budget of open files. The daemon raises its soft limit to
// the hard one at start (a systemd user unit starts it with a soft limit of
// 1024); servers that face the network size their connection caps from what
// is left once a reserve for cameras, recordings, the store and the logs is
// set aside, so that a flood of connections can never take the descriptors
// the recordings need.
//
//   RaiseFileLimit();                                   // once, at start
//   size_t cap = ConnectionBudget(FileLimit(), 4096);   // at most 4096
#pragma once

#include <cstddef>

namespace brisol {

// Raises the soft RLIMIT_NOFILE to the hard limit (when it is lower) and
// returns the soft limit in effect.
size_t RaiseFileLimit();

// The soft RLIMIT_NOFILE now; an unlimited one reads as a very large number.
size_t FileLimit();

// Connections a server may hold with `limit` open files: what is left after
// the reserve (half the limit, at least 128 and at most 8192 descriptors),
// at most `max` and at least 16.
size_t ConnectionBudget(size_t limit, size_t max);

}  // namespace brisol
