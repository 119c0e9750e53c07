// The Linux installer of updates. An installed hub lives in an install root
// (by default ~/.local/lib/brisol-hub):
//
//   ROOT/versions/1.4.0/bin/brisol      one folder per installed version
//   ROOT/versions/1.5.0/bin/brisol
//   ROOT/current -> versions/1.5.0      what the service unit starts
//
// The root is the folder above "versions/" of the running executable; an
// executable anywhere else (a build tree, a distribution package) is not
// updated. An update artifact is a .tar.gz with one top folder holding
// bin/brisol. It is extracted into a temporary folder inside the root,
// renamed to versions/VERSION, and `current` is replaced by a new link in
// one rename; the version that ran before is kept (older ones are removed).
// Under the systemd user unit (INVOCATION_ID set) the unit is then
// restarted with `systemctl --user restart --no-block brisol-hub.service`,
// whose SIGTERM takes the daemon's orderly shutdown.
//
// Extraction trusts nothing in the archive: absolute names, ".." anywhere,
// entries outside the one top folder, links whose target leaves the tree or
// runs through another link, devices, FIFOs and sockets fail the install;
// nothing is followed through a link while writing; the extracted size is
// capped.
#pragma once

#include <cstdint>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "services/updater/updater.h"

namespace brisol::updater {

struct LinuxInstallerOptions {
  // The executable whose install root is updated; empty: this process's.
  std::string Executable;
  // The service manager; empty: "systemctl" looked up on PATH once, at
  // construction.
  std::string Systemctl;
  std::string ServiceUnit = "brisol-hub.service";
  // Limits of one extraction.
  int64_t MaxExtractedBytes = int64_t{2} << 30;
  int64_t MaxEntries = 100000;
};

// Thread-safe: const after construction; each install runs its own children.
class LinuxInstaller final : public Installer {
 public:
  explicit LinuxInstaller(LinuxInstallerOptions options = {});

  // The folder above "versions/" of the executable, which must lie at
  // ROOT/versions/VERSION/bin/brisol.
  Result<std::string> InstallRoot() const;

  Status Install(const Ctx& ctx, const Artifact& artifact) override;

 private:
  void RequestRestart(const Ctx& ctx, const std::string& version) const;

  LinuxInstallerOptions options_;
  std::string systemctl_;
};

// Extracts the gzip-compressed tar archive read from `fd` (from its start)
// into the folder `dir_fd`, dropping the archive's one top folder.
Status ExtractUpdateArchive(const Ctx& ctx, int fd, int dir_fd, int64_t max_bytes, int64_t max_entries);

// Whether `version` may name a folder: letters, digits, ".", "-", "+" and
// "_", not "." or "..".
bool IsPlainVersion(std::string_view version);

}  // namespace brisol::updater
