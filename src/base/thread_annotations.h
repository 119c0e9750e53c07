// Lock annotations checked by clang's thread-safety analysis (the `clang`
// preset builds with -Wthread-safety); other compilers ignore them.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void AddLocked() REQUIRES(mu_) { count_++; }
//   void Add() { MutexLock lock(mu_); AddLocked(); }
//   void Report() { MutexLock lock(mu_); int n = count_; lock.Unlock(); Tell(n); }
//
// The standard library's mutexes carry no annotations, so annotated state is
// guarded by Mutex or SharedMutex and locked through MutexLock, WriterLock
// and ReaderLock. A condition variable waits on MutexLock::Native().
//
// Where two locks are held together, the first one's declaration says so
// (`Mutex outer_ ACQUIRED_BEFORE(inner_);`: scripts/lint checks the order).
// A member that needs no lock says why at its declaration: set before any
// other thread sees the object, or touched from one thread only (which).
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define BRISOL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRISOL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BRISOL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BRISOL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BRISOL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BRISOL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BRISOL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BRISOL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) BRISOL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BRISOL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BRISOL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BRISOL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) BRISOL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRISOL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BRISOL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) BRISOL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BRISOL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS BRISOL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace brisol {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  std::mutex& Native() { return mu_; }

 private:
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.Native()) {}
  // Takes over a mutex this thread already holds (after a try_lock).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : lock_(mu.Native(), std::adopt_lock) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  // Gives the mutex back before the scope ends (work after it must not run
  // under the lock); the end of the scope then leaves it alone.
  void Unlock() RELEASE() { lock_.unlock(); }
  // Takes the mutex again after Unlock.
  void Lock() ACQUIRE() { lock_.lock(); }
  // For std::condition_variable::wait: the wait gives the mutex back before
  // this lock's scope ends.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  // Gives the mutex back before the scope ends; the end of the scope then
  // leaves it alone.
  void Unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() {
    if (held_) mu_.unlock_shared();
  }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  // Gives the mutex back before the scope ends; the end of the scope then
  // leaves it alone.
  void Unlock() RELEASE() {
    mu_.unlock_shared();
    held_ = false;
  }

 private:
  SharedMutex& mu_;
  bool held_ = true;
};

}  // namespace brisol
