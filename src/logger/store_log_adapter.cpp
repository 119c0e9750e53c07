/*
 * Turns one finished store statement into at most one log line. Trace tries its cases in order: a
 * lookup without a row, a failure, a slow success, then any success at level 4, and each case that
 * logs returns before the next. The text and row count come from a callback that is called only
 * just before a line is logged, so a quiet statement never pays for building them.
 */
#include "logger/store_log_adapter.h"

#include "base/gotext.h"

namespace brisol::logger {

void StoreLogAdapter::Trace(const Ctx& ctx, std::chrono::steady_clock::time_point begin,
                            const std::function<std::pair<std::string, int64_t>()>& sql_and_rows,
                            const brisol::Error* err) const {
  (void)ctx;
  if (LogLevel < 2) return;
  double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  // This test has to come before the general error case, which would otherwise log an empty lookup
  // as an error.
  if (err != nullptr && Is(*err, kRecordNotFound)) {
    // A lookup that finds no row is an answer its caller handles (no hub
    // yet, no stored token), not a failure of the store.
    if (IgnoreRecordNotFoundError) return;
    auto [sql, rows] = sql_and_rows();
    logger::Debug(kTag, "Not found: {} | Elapsed: {:.3f}ms | Rows: {} | SQL: {}", *err, elapsed_ms, rows, sql);
    return;
  }
  if (err != nullptr && LogLevel >= 2) {
    auto [sql, rows] = sql_and_rows();
    // A count of -1 means unknown, so the line leaves the rows out.
    if (rows == -1) {
      logger::Error(kTag, "Error: {} | Elapsed: {:.3f}ms | SQL: {}", *err, elapsed_ms, sql);
    } else {
      logger::Error(kTag, "Error: {} | Elapsed: {:.3f}ms | Rows: {} | SQL: {}", *err, elapsed_ms, rows, sql);
    }
    return;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin);
  // A zero threshold turns the slow check off. With the default 200 ms, a 250 ms statement warns
  // at levels 3 and 4 but not at level 2.
  if (SlowThreshold.count() != 0 && elapsed > SlowThreshold && LogLevel >= 3) {
    auto [sql, rows] = sql_and_rows();
    std::string slow = "SLOW SQL >= " + FormatDuration(SlowThreshold);
    if (rows == -1) {
      logger::Warning(kTag, "{} | Elapsed: {:.3f}ms | SQL: {}", slow, elapsed_ms, sql);
    } else {
      logger::Warning(kTag, "{} | Elapsed: {:.3f}ms | Rows: {} | SQL: {}", slow, elapsed_ms, rows, sql);
    }
    return;
  }
  if (LogLevel == 4) {
    auto [sql, rows] = sql_and_rows();
    if (rows == -1) {
      logger::Info(kTag, "Elapsed: {:.3f}ms | SQL: {}", elapsed_ms, sql);
    } else {
      logger::Info(kTag, "Elapsed: {:.3f}ms | Rows: {} | SQL: {}", elapsed_ms, rows, sql);
    }
  }
}

}  // namespace brisol::logger
