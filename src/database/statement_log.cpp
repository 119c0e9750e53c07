/*
 * Turns a failed statement into one error line with its message, elapsed time and SQL text; a null
 * error returns before the clock is read.
 */
#include "database/statement_log.h"

#include "logger/logger.h"

namespace brisol::database {

void TraceStatement(const Ctx& /*ctx*/, std::chrono::steady_clock::time_point begin, std::string_view sql,
                    int64_t rows, const Error* err) {
  if (err == nullptr) return;
  double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  // With -1 the Rows field is left out, while 0 is a real count and is printed.
  if (rows == -1) {
    logger::Error("database", "Error: {} | Elapsed: {:.3f}ms | SQL: {}", err->Message(), elapsed_ms, sql);
  } else {
    logger::Error("database", "Error: {} | Elapsed: {:.3f}ms | Rows: {} | SQL: {}", err->Message(), elapsed_ms, rows,
                  sql);
  }
}

}  // namespace brisol::database
