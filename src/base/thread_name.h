// Names the calling thread after its task, so that `ps -L`, `top -H`, perf
// and crash reports say what each thread does. Linux keeps 15 bytes of a
// name; longer names are cut.
#pragma once

#include <string>
#include <string_view>

namespace brisol {

void SetThreadName(std::string_view name);
// The calling thread's name ("" when it cannot be read).
std::string ThreadName();

}  // namespace brisol
