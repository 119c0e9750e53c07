// Downloads of the command line: a transfer into "<destination>.tmp" that is
// renamed over the destination only once every byte has arrived, with a
// progress line on a terminal stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "cli/client/client.h"

namespace brisol::cli {

// One GET: the reply's status and length first, then the body in pieces.
using Fetcher = std::function<Status(const Ctx& ctx, const std::string& url, const client::FetchHandlers& handlers)>;

// Counts what passes to the file and, on a terminal (`live`), rewrites the
// progress line after every piece.
class ProgressWriter {
 public:
  ProgressWriter(int fd, std::FILE* output, int64_t total, bool live = true)
      : fd_(fd), output_(output), total_(total), live_(live) {}
  Status Write(std::string_view data);
  int64_t Written() const { return written_; }
  int64_t Total() const { return total_; }

 private:
  int fd_;
  std::FILE* output_;  // null: no progress
  int64_t total_;      // 0 or less: unknown
  bool live_;
  int64_t written_ = 0;
};

// The progress text after `written` of `total` bytes (starts with "\r").
std::string ProgressLine(int64_t written, int64_t total);

// GET `url` into `destination`: "download returned HTTP %d" for a status
// other than 200; any failure removes the ".tmp" file and leaves no
// destination behind. `progress` (may be null: none) shows the bar as the
// bytes come when it is a terminal, else the finished transfer's line once
// (without a line end, like the bar).
Status DownloadWithProgress(const Ctx& ctx, const Fetcher& fetch, const std::string& url,
                            const std::string& destination, std::FILE* progress);

// The authority file trusted for addresses of the cloud and the update
// server ($BRISOL_CLOUD_CA_FILE), empty for the system's.
std::string CloudCAFile();

}  // namespace brisol::cli
