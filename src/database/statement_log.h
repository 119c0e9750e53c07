// Logging of failed statements. Only failures are logged (a lookup that
// finds no row included); the statement text carries placeholders where it
// has bound values, and the values never reach the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace brisol::database {

// `rows` is -1 when unknown; nothing is logged without an error.
void TraceStatement(const Ctx& ctx, std::chrono::steady_clock::time_point begin, std::string_view sql, int64_t rows,
                    const Error* err);

}  // namespace brisol::database
