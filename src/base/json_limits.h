// Bounds on JSON that arrives from outside the hub (request bodies,
// WebSocket messages, cloud answers, files it did not write), checked before
// a parser builds a tree of it. A tree costs far more than its text: a body
// of half a million "[" takes some tens of megabytes once parsed, so a
// handful of them at once would take the daemon's memory before any
// sign-in. One pass over the text, which allocates nothing, refuses such a
// text first.
//
//   if (auto st = CheckJsonLimits(body); !st) return Refuse(400, st.error().Message());
//   auto j = nlohmann::json::parse(body, nullptr, false);
//
// Text that is not JSON passes when it stays within the bounds: the parse
// that follows says what is wrong with it.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace brisol {

struct JsonLimits {
  // Arrays and objects open at once.
  size_t MaxDepth = 64;
  // Values (arrays, objects, strings, numbers, literals) and member names.
  size_t MaxElements = 20000;
};

// What a request, a socket message or a small file may hold: far more than
// any the hub or its cloud writes.
inline constexpr JsonLimits kJsonLimits{};
// What an answer of the cloud may hold: a synchronisation answer lists
// every record of an account.
inline constexpr JsonLimits kCloudAnswerLimits{.MaxDepth = 64, .MaxElements = 2000000};

// The text's nesting and size against `limits`: an error naming the bound it
// passes ("JSON nested deeper than 64 levels", "JSON of more than 20000
// values and names").
Status CheckJsonLimits(std::string_view text, const JsonLimits& limits = kJsonLimits);

}  // namespace brisol
