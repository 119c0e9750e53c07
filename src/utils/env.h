#pragma once

#include <string>

namespace brisol::utils {

// The value of `primary` when it is set and not empty, else that of
// `fallback` (possibly empty).
std::string GetenvFallback(const char* primary, const char* fallback);

}  // namespace brisol::utils
