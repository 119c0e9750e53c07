// The process-wide logger.
//
//   logger::Info("stream_supervisor", "Stream {} ready", path);
//
// Each call takes a component tag, a compile-time format string ({fmt}
// syntax; outside text is always an argument) and its arguments. A call below
// the current level returns before anything is formatted. Before
// Initialize() lines go to standard error in a plain fallback form.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "base/error.h"

namespace brisol::logger {

enum class Level : int { kDebug = -4, kInfo = 0, kWarning = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// Lower-cases the name: "debug", "warning" and "error" select those levels;
// everything else ("info", "warn", anything) selects info.
Level ParseLevel(std::string_view name);

struct LoggerOptions {
  bool console = true;         // lines to standard output
  bool file = true;            // lines to "app.log" in `directory`
  std::string directory;       // log directory
  int max_size_mb = 100;       // rotate "app.log" at this size (MiB)
  int max_backups = 30;        // rotated copies kept
  int max_age_days = 90;       // rotated copies older than this are deleted
  Level level = Level::kInfo;  // current level
  bool local_time = true;      // rotated copies named in local time
  bool compress = true;        // rotated copies gzip-compressed
  bool json = false;           // JSON lines instead of text lines
  int64_t max_size_bytes = 0;  // when non-zero, replaces max_size_mb (tests)
};

// Sets up outputs, level and line format; a later call replaces them. Fails
// only when file output is on and the directory cannot be created.
Status Initialize(const LoggerOptions& options);

// The current level, read and replaced atomically.
Level CurrentLevel();
void SetLevel(Level level);
bool Enabled(Level level);

// Path of "app.log" while file output is on, else empty.
std::string LogFilePath();

// A format string that also records where the log call was made.
using brisol::FormatAt;

// How an argument is formatted: as itself, except that an Error in a debug
// line shows where its chain was made ("<message> [at src/a.cpp:10 <- ...]");
// lines of the other levels read the same at every level.
struct ErrorWithPlaces {
  const brisol::Error& err;
};
template <typename T>
inline const T& Shown(const T& arg) {
  return arg;  // NOLINT(bugprone-return-const-ref-from-parameter): used within the log call's own expression
}
inline ErrorWithPlaces Shown(const brisol::Error& err) { return {err}; }

// Writes one formatted message; the level calls below end here.
void Write(Level level, std::string_view tag, std::string_view message, const std::source_location& where);

template <typename... Args>
inline void Log(Level level, std::string_view tag, const FormatAt<std::type_identity_t<Args>...>& f, Args&&... args) {
  if (!Enabled(level)) return;
  if constexpr ((std::is_same_v<std::remove_cvref_t<Args>, brisol::Error> || ...)) {
    if (level == Level::kDebug) {
      Write(level, tag, fmt::vformat(f.format, fmt::make_format_args(Shown(args)...)), f.location);
      return;
    }
  }
  Write(level, tag, fmt::vformat(f.format, fmt::make_format_args(args...)), f.location);
}

template <typename... Args>
inline void Debug(std::string_view tag, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Log<Args...>(Level::kDebug, tag, f, std::forward<Args>(args)...);
}
template <typename... Args>
inline void Info(std::string_view tag, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Log<Args...>(Level::kInfo, tag, f, std::forward<Args>(args)...);
}
template <typename... Args>
inline void Warning(std::string_view tag, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Log<Args...>(Level::kWarning, tag, f, std::forward<Args>(args)...);
}
template <typename... Args>
inline void Error(std::string_view tag, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  Log<Args...>(Level::kError, tag, f, std::forward<Args>(args)...);
}

}  // namespace brisol::logger

template <>
struct fmt::formatter<brisol::logger::ErrorWithPlaces> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const brisol::logger::ErrorWithPlaces& e, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", brisol::ErrorTrace(e.err));
  }
};
