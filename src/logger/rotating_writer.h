// RotatingWriter: an append-only log file that is moved aside before a write
// would take it past its size limit. Moved copies are named after the
// rotation time ("app-2025-03-04T05-06-07.089.log"), compressed with gzip and
// thinned by count and age on a task of the writer's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace brisol::logger {

// Where log lines go. Write is called with one whole line at a time.
// Thread-safe: implementations take whole lines from any thread.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual Status Write(std::string_view data) = 0;
};

struct RotatingWriterOptions {
  std::string filename;  // path of the live file, e.g. ".../app.log"
  int64_t max_bytes = 100LL * 1024 * 1024;
  int max_backups = 30;    // 0 keeps every copy
  int max_age_days = 90;   // 0 keeps copies of any age
  bool local_time = true;  // name copies in local time (else UTC)
  bool compress = true;    // gzip moved copies
  Clock* clock = nullptr;  // time source of rotation names; RealClock() when null
};

// Thread-safe: writes and rotation under its lock; compression and clean-up on its own task.
class RotatingWriter : public LineWriter {
 public:
  explicit RotatingWriter(RotatingWriterOptions options);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends `data`, rotating first when it would pass the limit. A single
  // write larger than the limit fails.
  Status Write(std::string_view data) override;
  // Moves the live file aside now and starts a new one.
  Status Rotate();
  // Closes the live file and waits for compression and clean-up to finish.
  Status Close();
  // Waits until compression and clean-up caught up (tests).
  void WaitForMaintenance();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brisol::logger
