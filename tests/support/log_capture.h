// Sends the process log to a file of a temporary folder at debug level for
// the lifetime of the object, so a test can look for the lines it expects.
#pragma once

#include <string>
#include <string_view>

#include "logger/logger.h"
#include "support/test_support.h"

namespace brisol::testing {

class LogCapture {
 public:
  explicit LogCapture(logger::Level level = logger::Level::kDebug) {
    (void)logger::Initialize({.console = false, .file = true, .directory = dir_.Path(), .level = level});
  }
  ~LogCapture() { (void)logger::Initialize({.console = false, .file = false, .level = logger::Level::kInfo}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return ReadFile(dir_.Join("app.log")); }
  bool Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }
  // Lines holding `needle`.
  int Count(std::string_view needle) const {
    std::string text = Text();
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
    return n;
  }

 private:
  TempDir dir_;
};

}  // namespace brisol::testing
