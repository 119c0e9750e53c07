// The single-instance lock: holding an exclusive advisory lock on "hubd.lock"
// in the lock directory means being the running daemon; "hubd.json" names
// the holder (process id, HTTP port, version, start time, arguments) for
// clients, and is always replaced whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/gotext.h"

namespace brisol::lockfile {

struct Info {
  int PID = 0;
  int Port = 0;
  std::string Version;
  SysTime StartedAt{};
  std::vector<std::string> Args;
  // The holder is shutting down: it still holds the lock until it exits.
  bool Stopping = false;

  // Compact JSON, members in the order above, "args" left out when empty
  // and "stopping" when false.
  std::string ToJSON() const;
};

// Another live process holds the lock; carries what it wrote.
struct AlreadyRunningError : ErrorDetail {
  Info info;
};

// Thread: its owner's, the daemon's start and stop.
class Lock {
 public:
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  Status Release();
  Status SetPort(int port);
  Status SetArgs(std::vector<std::string> args);
  // Tells clients that the holder is shutting down (and no longer serves).
  Status SetStopping();
  const Info& Current() const { return info_; }

 private:
  friend Result<std::unique_ptr<Lock>> Acquire(const std::string& dir, const std::string& version);
  Lock() = default;
  int fd_ = -1;
  std::string dir_;
  Info info_;
  bool released_ = false;
};

// Takes the lock for this process. Another live holder gives an error whose
// detail is an AlreadyRunningError and whose text reads
// "another instance is running (pid N, port N)", or "another instance is
// stopping (pid N)" while that one shuts down.
Result<std::unique_ptr<Lock>> Acquire(const std::string& dir, const std::string& version);

// The record in `dir` ("hubd.json", else an older "hubd.lock" holding one).
// On a decoding failure the error comes with whatever could be decoded.
struct ReadResult {
  Info info;
  std::optional<Error> error;
};
ReadResult Read(const std::string& dir);

// True when no live process holds the lock (also false when asked from
// inside the holder).
bool IsStale(const std::string& dir);

}  // namespace brisol::lockfile
