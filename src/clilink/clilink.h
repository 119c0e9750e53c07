// The command link: ~/.local/bin/brisol pointing at the installed hub's
// ROOT/current/bin/brisol, so that `brisol` works in a terminal. Only an
// installed build (ROOT/versions/VERSION/bin/brisol) makes it. Nothing asks
// for privileges: when the link cannot be made, the `ln -sfn` command that
// makes it is logged once and the marker file records that.
#pragma once

#include <sys/stat.h>
#include <functional>
#include <string>

#include "base/error.h"

namespace brisol::clilink {

struct Options {
  std::string ExePath;     // links resolved by Ensure
  std::string LinkPath;    // ~/.local/bin/brisol
  std::string MarkerPath;  // "cli-link-prompted" in the lock directory
  bool Force = false;      // asked for from the menu: the marker is ignored
};

// The operating system's side, replaceable in tests.
struct Ops {
  std::function<int(const std::string&, struct stat*)> Lstat;
  std::function<int(const std::string&, struct stat*)> Stat;
  std::function<Result<std::string>(const std::string&)> ReadLink;
  std::function<Status(const std::string&)> MkdirAll;
  std::function<Status(const std::string& target, const std::string& link)> Symlink;
  std::function<Status(const std::string&)> Remove;  // a missing file is no failure
  std::function<Result<bool>(const std::string&)> MarkerExists;
  std::function<Status(const std::string&)> WriteMarker;
  std::function<void(const std::string& command)> Hint;  // the command to run by hand
};

Ops RealOps();

// What Ensure decided (tests).
enum class Outcome { kNotInstalled, kAlreadyLinked, kLeftAlone, kMarked, kLinked, kHinted };

Result<Outcome> EnsureWith(const Options& options, const Ops& ops);
Status Ensure(Options options);

// `ln -sfn TARGET LINK` with both quoted for a POSIX shell.
std::string LinkCommand(const std::string& target, const std::string& link);

}  // namespace brisol::clilink
