/*
 * Debug-build half of the checker: Bind claims the sequence for the calling thread or reports who
 * holds it, and Check and Enter abort through Fail when that is another thread. Detach makes the
 * next call bind afresh.
 */
#include "base/sequence_checker.h"

#ifndef NDEBUG

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "base/thread_name.h"

namespace brisol {

SequenceChecker::Binding SequenceChecker::Bind() const {
  const std::thread::id self = std::this_thread::get_id();
  std::thread::id expected{};
  // On failure the exchange writes the current owner into expected, which the return below
  // compares with self.
  if (bound_.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
    // Kept for the report of a later call on another thread.
    if (::pthread_getname_np(::pthread_self(), name_, sizeof name_) != 0) name_[0] = '\0';
    // Published after name_ is filled, so Fail reads the name only once it is complete.
    named_.store(true, std::memory_order_release);
    return Binding::kNow;
  }
  return expected == self ? Binding::kAlready : Binding::kOther;
}

void SequenceChecker::Detach() {
  // Cleared before bound_ is released; the other way round could wipe the flag a new binder had
  // just set.
  named_.store(false, std::memory_order_release);
  bound_.store(std::thread::id{}, std::memory_order_release);
}

void SequenceChecker::Check(std::source_location where) const {
  if (Bind() == Binding::kOther) Fail(where);
}

SequenceChecker::Scope SequenceChecker::Enter(std::source_location where) {
  const Binding binding = Bind();
  if (binding == Binding::kOther) Fail(where);
  // Only the scope that made the binding undoes it, so nested scopes leave it to the outermost.
  return Scope(this, binding == Binding::kNow);
}

void SequenceChecker::Fail(std::source_location where) const {
  const char* bound_name = named_.load(std::memory_order_acquire) ? name_ : "?";
  // Not through the logger: this layer has none, and the process stops.
  std::fprintf(stderr, "%s:%u: %s called on thread \"%s\", but its object runs on thread \"%s\"\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(), ThreadName().c_str(), bound_name);
  std::fflush(stderr);
  std::abort();
}

}  // namespace brisol

#endif
