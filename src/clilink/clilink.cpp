/*
 * Decides whether the command link should be made or replaced, does so, and falls back to a logged
 * command when it cannot. Ensure resolves the executable's path and hands over to EnsureWith,
 * which looks at the existing link first, then at the marker, and only then changes anything. File
 * access inside EnsureWith goes through Ops, and its decisions read errno right after Lstat and
 * Stat.
 */
#include "clilink/clilink.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "autostart/autostart.h"
#include "logger/logger.h"

namespace brisol::clilink {

namespace fs = std::filesystem;

namespace {
Error Errno(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Inside single quotes a POSIX shell takes every character literally except the quote itself,
// which has to be closed, escaped and reopened: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A link to another copy of the hub: its current or a versioned executable.
bool IsHubExecutable(const std::string& target) {
  return autostart::InstallRoot(target).has_value() || target.ends_with("/current/bin/brisol");
}
}  // namespace

std::string LinkCommand(const std::string& target, const std::string& link) {
  return "ln -sfn " + ShellQuote(target) + " " + ShellQuote(link);
}

Ops RealOps() {
  // Lstat and Stat hand back the raw result and leave the reason in errno, where EnsureWith reads
  // it; a replacement must set errno when it returns a failure.
  return Ops{
      .Lstat = [](const std::string& p, struct stat* st) { return ::lstat(p.c_str(), st); },
      .Stat = [](const std::string& p, struct stat* st) { return ::stat(p.c_str(), st); },
      .ReadLink = [](const std::string& p) -> Result<std::string> {
        std::error_code ec;
        auto target = fs::read_symlink(p, ec);
        if (ec) return Unexpected(Errorf("readlink {}: {}", p, ec.message()));
        return target.string();
      },
      .MkdirAll = [](const std::string& p) -> Status {
        std::error_code ec;
        fs::create_directories(p, ec);
        if (ec) return Unexpected(Errorf("mkdir {}: {}", p, ec.message()));
        return Ok();
      },
      .Symlink = [](const std::string& target, const std::string& link) -> Status {
        if (::symlink(target.c_str(), link.c_str()) != 0) return Unexpected(Errno("symlink", link, errno));
        return Ok();
      },
      .Remove = [](const std::string& p) -> Status {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Unexpected(Errno("remove", p, errno));
        return Ok();
      },
      .MarkerExists = [](const std::string& p) -> Result<bool> {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0) return true;
        // Only a missing file means "no marker"; any other failure is reported, not taken for an
        // answer.
        if (errno == ENOENT) return false;
        return Unexpected(Errno("stat", p, errno));
      },
      .WriteMarker = [](const std::string& p) -> Status {
        std::error_code ec;
        fs::create_directories(fs::path(p).parent_path(), ec);
        // Append mode creates a missing marker and leaves the content of an existing one alone;
        // its existence is all that counts.
        std::ofstream out(p, std::ios::app);
        if (!out) return Unexpected(Errno("write", p, errno));
        return Ok();
      },
      .Hint =
          [](const std::string& command) {
            logger::Info("main", "The brisol command could not be linked; to link it, run: {}", command);
          },
  };
}

Result<Outcome> EnsureWith(const Options& o, const Ops& ops) {
  auto root = autostart::InstallRoot(o.ExePath);
  if (!root) return Outcome::kNotInstalled;
  // Goes through "current" and not the version in ExePath, so the expected link text is the same
  // whichever version is running.
  const std::string target = (fs::path(*root) / "current" / "bin" / "brisol").string();
  struct stat st{};
  // lstat looks at the link itself, so a dangling link is found here and does not pass for a
  // missing file.
  if (ops.Lstat(o.LinkPath, &st) != 0) {
    if (errno != ENOENT) return Unexpected(Errno("lstat", o.LinkPath, errno));
  } else if (!S_ISLNK(st.st_mode)) {
    return Outcome::kLeftAlone;  // someone else's file
  } else {
    auto current = ops.ReadLink(o.LinkPath);
    if (!current || *current == target) return Outcome::kAlreadyLinked;
    if (!IsHubExecutable(*current)) {
      struct stat followed{};
      // A link to another hub copy is replaced even if it works. Any other link is replaced only
      // when following it ends in ENOENT; a different failure, such as denied access, leaves it
      // alone.
      if (ops.Stat(o.LinkPath, &followed) == 0 || errno != ENOENT) return Outcome::kLeftAlone;  // a working link
    }
  }
  if (!o.Force) {
    auto marked = ops.MarkerExists(o.MarkerPath);
    if (!marked) return Unexpected(Wrapf(marked.error(), "check marker {}", o.MarkerPath));
    if (*marked) return Outcome::kMarked;
  }
  // Each step runs only if the one before succeeded. Remove precedes Symlink because symlink fails
  // when the name already exists.
  Status made = ops.MkdirAll(fs::path(o.LinkPath).parent_path().string());
  if (made) made = ops.Remove(o.LinkPath);
  if (made) made = ops.Symlink(target, o.LinkPath);
  if (made) return Outcome::kLinked;
  // Hinted before the marker is written, so the command is logged even if the marker fails. The
  // marker then ends later unforced runs before they try again.
  ops.Hint(LinkCommand(target, o.LinkPath));
  if (auto st2 = ops.WriteMarker(o.MarkerPath); !st2) {
    return Unexpected(Wrapf(st2.error(), "write marker {}", o.MarkerPath));
  }
  return Unexpected(made.error());
}

Status Ensure(Options options) {
  std::error_code ec;
  // InstallRoot judges the path's text, so links are resolved first; if that fails, the path is
  // used as given.
  auto resolved = fs::canonical(options.ExePath, ec);
  if (!ec) options.ExePath = resolved.string();
  auto outcome = EnsureWith(options, RealOps());
  if (!outcome) return Unexpected(outcome.error());
  return Ok();
}

}  // namespace brisol::clilink
