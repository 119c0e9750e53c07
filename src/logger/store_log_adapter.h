// StoreLogAdapter: how the local store reports its statements. With the
// store's settings (level 2, "error") only failed statements are logged; a
// lookup that finds no row is no failure and is logged at debug level only. Statement texts carry placeholders
// where values are bound; bound values never reach the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/ctx.h"
#include "base/error.h"
#include "logger/logger.h"

namespace brisol::logger {

// Thread-safe: const once set up; its lines go through the logger.
class StoreLogAdapter {
 public:
  // 1 silent, 2 error, 3 warn, 4 info.
  int LogLevel = 2;
  std::chrono::nanoseconds SlowThreshold = std::chrono::milliseconds(200);
  bool Colorful = true;  // no effect on the output
  bool IgnoreRecordNotFoundError = false;

  // The component tag of every line.
  static constexpr std::string_view kTag = "database";

  StoreLogAdapter LogMode(int level) const {
    StoreLogAdapter copy = *this;
    copy.LogLevel = level;
    return copy;
  }

  template <typename... Args>
  void Info(const Ctx&, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (LogLevel >= 4) Log<Args...>(Level::kInfo, kTag, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Warn(const Ctx&, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (LogLevel >= 3) Log<Args...>(Level::kWarning, kTag, f, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void Error(const Ctx&, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (LogLevel >= 2) Log<Args...>(Level::kError, kTag, f, std::forward<Args>(args)...);
  }

  // Reports one finished statement. `sql_and_rows` yields the statement text
  // and the number of rows (-1 when unknown); `err` is null on success.
  void Trace(const Ctx& ctx, std::chrono::steady_clock::time_point begin,
             const std::function<std::pair<std::string, int64_t>()>& sql_and_rows, const brisol::Error* err) const;
};

}  // namespace brisol::logger
