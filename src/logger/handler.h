// Line handlers: turn one log record into one text or JSON line and write it
// with a single write, so lines of different tasks never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "logger/logger.h"
#include "logger/rotating_writer.h"

namespace brisol::logger {

using Attr = std::pair<std::string, std::string>;

struct Record {
  SysTime time;
  Level level;
  std::string_view message;
  std::source_location source;
  std::vector<Attr> attrs;  // the tag comes first
};

// Thread-safe: implementations write whole lines from any thread under the output's lock.
class Handler {
 public:
  virtual ~Handler() = default;
  bool Enabled(Level level) const { return logger::Enabled(level); }
  virtual void Handle(const Record& record) = 0;
  // A copy that adds `attrs` to every record; it shares the mutex and output.
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  // Groups are not used by our lines: the same handler.
  virtual std::shared_ptr<Handler> WithGroup(std::string_view /*name*/) = 0;
};

// "[2025-03-04 05:06:07.089][INFO][tag]: message\n"
std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<LineWriter> out);
// {"time":...,"level":...,"source":{...},"msg":...,"tag":...}\n
std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<LineWriter> out);

}  // namespace brisol::logger
