/*
 * Looks up a setting under two environment names; an empty first one counts as unset.
 */
#include "utils/env.h"

#include <cstdlib>

namespace brisol::utils {

std::string GetenvFallback(const char* primary, const char* fallback) {
  if (const char* v = std::getenv(primary); v != nullptr && *v != '\0') return v;
  const char* f = std::getenv(fallback);
  return f != nullptr ? f : "";
}

}  // namespace brisol::utils
