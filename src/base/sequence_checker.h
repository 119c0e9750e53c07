// SequenceChecker: states, and in debug builds checks, that the methods of
// an object that is not free-threaded run on one sequence: a thread (an
// event loop's, a component's own task) or calls that follow one another on
// any thread (a pool's workers, an owner that calls from several).
//
// DCHECK_ON_SEQUENCE binds the calling thread on its first call; Detach
// frees the binding for an object handed over to another thread. Enter
// binds the calling thread for as long as the returned scope lives, for a
// sequence that moves between threads. A call on another thread while the
// sequence is bound stops the process with the place and both threads'
// names: such a call is a data race waiting for a load to show it.
//
// A release build (NDEBUG) keeps no state and evaluates nothing: declare the
// member [[no_unique_address]] and it takes no room either.
//
//   class Session {
//     void OnRead() { DCHECK_ON_SEQUENCE(loop_); ... }
//     void Drain() { const auto in = drains_.Enter(); ... }
//     [[no_unique_address]] SequenceChecker loop_;    // the loop's thread
//     [[no_unique_address]] SequenceChecker drains_;  // one drain at a time
//   };
#pragma once

#include <atomic>
#include <source_location>
#include <thread>

namespace brisol {

class SequenceChecker {
 public:
  SequenceChecker() = default;
  // A checker starts unbound: a copy or a moved-to object binds again.
  SequenceChecker(const SequenceChecker&) {}
  // Assigned to, a checker keeps its own binding.
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): it copies nothing, so assigning itself is harmless
  SequenceChecker& operator=(const SequenceChecker&) { return *this; }

#ifndef NDEBUG
  // While it lives, the sequence is the thread that entered it.
  class [[nodiscard]] Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() {
      if (bound_here_) checker_->Detach();
    }

   private:
    friend class SequenceChecker;
    Scope(SequenceChecker* checker, bool bound_here) : checker_(checker), bound_here_(bound_here) {}
    SequenceChecker* checker_;
    bool bound_here_;  // an outer scope of the same thread unbinds
  };

  // True on the bound thread; the first call binds the calling thread.
  bool OnSequence() const { return Bind() != Binding::kOther; }
  // The next call binds again.
  void Detach();
  // Stops the process, naming `where`, unless called on the bound thread.
  void Check(std::source_location where = std::source_location::current()) const;
  // Check, and the calling thread stays the sequence until the scope ends.
  Scope Enter(std::source_location where = std::source_location::current());

 private:
  enum class Binding { kNow, kAlready, kOther };
  Binding Bind() const;
  [[noreturn]] void Fail(std::source_location where) const;

  mutable std::atomic<std::thread::id> bound_{};
  // The bound thread's name, for the report.
  mutable std::atomic<bool> named_{false};
  mutable char name_[16] = {};
#else
  struct Scope {
    ~Scope() {}  // not trivial: a scope kept only for its lifetime is no unused variable
  };
  bool OnSequence() const { return true; }
  void Detach() {}
  void Check() const {}
  Scope Enter() { return {}; }
#endif
};

}  // namespace brisol

// Stops a debug build when the calling thread is not `checker`'s sequence;
// nothing at all in a release build.
#ifndef NDEBUG
#define DCHECK_ON_SEQUENCE(checker) (checker).Check()
#else
#define DCHECK_ON_SEQUENCE(checker) ((void)0)
#endif
