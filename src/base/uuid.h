// UUID version 4 generation and checking.
#pragma once

#include <string>
#include <string_view>

namespace brisol {

// A new random (version 4, variant 1) UUID in lower-case text form.
std::string NewUUID();

// Whether `text` is a UUID in its 36-character text form (any version, any
// case). Ids from outside pass this before they become part of a path.
bool IsUUID(std::string_view text);

// Fills `out` with `n` bytes from the kernel's secure random source.
void SecureRandom(void* out, size_t n);

}  // namespace brisol
