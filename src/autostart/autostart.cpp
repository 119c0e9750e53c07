/*
 * Keeps the systemd user unit of an installed hub current and decides whether a desktop start is
 * handed to it. Ensure gathers the facts about this process, and EnsureWith acts on those inputs
 * alone, so it can run with a different path, folder or systemctl runner. The unit file is written
 * and systemd reloaded before the unit's state is asked for, since a start would otherwise use the
 * definition loaded earlier. A false result means that nothing was handed over.
 */
#include "autostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "base/child_process.h"
#include "base/strings.h"

namespace brisol::autostart {

namespace fs = std::filesystem;

namespace {
// The value of KEY=VALUE in `systemctl show` output.
std::string Property(const std::string& output, std::string_view key) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    // The size check keeps the index in range, and the "=" check stops a key from matching a
    // longer one. For "ActiveState=active" the key has 11 characters, position 11 is "=", and the
    // value starts at 12.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
      return std::string(Trim(std::string_view(line).substr(key.size() + 1), kLineSpace));
    }
  }
  // A missing key looks the same as an empty value.
  return {};
}
}  // namespace

std::optional<std::string> InstallRoot(const std::string& exe_path) {
  const fs::path p(exe_path);
  if (!p.is_absolute() || p.filename() != "brisol") return std::nullopt;
  // Walks up one level at a time: /opt/hub/versions/1.2/bin/brisol gives bin, then 1.2, then
  // versions, and the root /opt/hub.
  const fs::path bin = p.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  const fs::path version = bin.parent_path();
  const fs::path versions = version.parent_path();
  // For /bin/brisol the level above bin is "/", whose filename is empty, so it is turned down
  // here.
  if (version.filename().empty() || versions.filename() != "versions") return std::nullopt;
  const fs::path root = versions.parent_path();
  if (root.empty()) return std::nullopt;
  return root.string();
}

std::string ExecStartCommand(const std::string& path) {
  // systemd refuses an executable path holding a double quote or a
  // backslash; such a path goes to /usr/bin/env as an argument, where C
  // escapes apply and "$$" stands for "$". "%%" stands for "%" in both.
  const bool as_argument = path.find_first_of("\"\\") != std::string::npos;
  // Each character is handled once, so added escapes are not escaped again. /opt/50% becomes
  // "/opt/50%%", while /opt/a"$b becomes /usr/bin/env "/opt/a\"$$b".
  std::string out = as_argument ? "/usr/bin/env \"" : "\"";
  for (char c : path) {
    if (c == '%') {
      out += "%%";
    } else if (as_argument && c == '\\') {
      out += "\\\\";
    } else if (as_argument && c == '"') {
      out += "\\\"";
    } else if (as_argument && c == '$') {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string UnitText(const std::string& install_root) {
  // The path goes through "current" and not the running version, so the text stays the same across
  // updates and the unit needs no rewrite.
  const std::string exe = (fs::path(install_root) / "current" / "bin" / "brisol").string();
  return fmt::format(
      "[Unit]\n"
      "Description=BriSol Hub\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "Restart=on-failure\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      ExecStartCommand(exe));
}

Result<bool> EnsureWith(const EnsureInputs& in) {
  auto root = InstallRoot(in.ExePath);
  if (!root) return false;
  const fs::path dir = fs::path(in.ConfigHome) / "systemd" / "user";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Unexpected(Errorf("failed to create the systemd user folder: {}", ec.message()));
  const fs::path unit = dir / std::string(kUnitName);
  const std::string text = UnitText(*root);
  // The branch below reads errno from this open, so no call that may change errno belongs in
  // between. Only ENOENT means "no unit yet"; on another failure, such as a denied read, the
  // existing file is left alone.
  std::ifstream current(unit);
  bool write = true;
  if (current) {
    std::stringstream existing;
    existing << current.rdbuf();
    write = Trim(existing.str(), kLineSpace) != Trim(text, kLineSpace);
  } else if (errno != ENOENT) {
    return Unexpected(Errorf("failed to read existing unit: {}", std::strerror(errno)));
  }
  if (write) {
    // The temporary file lies in the same folder, so the rename replaces the unit in one step and
    // a reader sees either the old text or the new.
    const fs::path tmp = unit.string() + ".tmp";
    {
      // The inner block closes the stream, which flushes it, before the rename.
      std::ofstream out(tmp, std::ios::trunc);
      out << text;
      if (!out) return Unexpected(Errorf("failed to write unit: {}", tmp.string()));
    }
    ::chmod(tmp.c_str(), 0644);
    fs::rename(tmp, unit, ec);
    if (ec) return Unexpected(Errorf("failed to write unit: {}", ec.message()));
    if (in.Systemctl) (void)in.Systemctl({"daemon-reload"});
  }
  // The unit file has been refreshed by now for every installed start. A process started by the
  // unit must not hand itself over to it again.
  if (in.StartedByUnit || !in.DesktopLaunch) return false;
  if (in.Running && in.Running()) return false;
  if (!in.Systemctl) return false;
  auto shown = in.Systemctl({"show", std::string(kUnitName), "--property=LoadState,ActiveState"});
  if (!shown) return Unexpected(Wrap(shown.error(), "systemctl --user show failed"));
  const std::string load = Property(*shown, "LoadState");
  const std::string active = Property(*shown, "ActiveState");
  if (load == "not-found") {
    if (auto st = in.Systemctl({"enable", "--now", std::string(kUnitName)}); !st) {
      return Unexpected(Wrapf(st.error(), "systemctl --user enable --now {} failed", kUnitName));
    }
    return true;
  }
  // Other states, such as inactive or failed, or an empty value from Property, go on to the start
  // below.
  if (active == "active" || active == "activating" || active == "reloading") return false;
  if (auto st = in.Systemctl({"start", std::string(kUnitName)}); !st) {
    return Unexpected(Wrapf(st.error(), "systemctl --user start {} failed", kUnitName));
  }
  return true;
}

namespace {
Result<std::string> RunSystemctl(const std::vector<std::string>& args) {
  std::vector<std::string> full{"--user"};
  full.insert(full.end(), args.begin(), args.end());
  auto child = ChildProcess::Start(
      Ctx::Background(),
      ChildOptions{.path = "systemctl", .args = full, .stdout_mode = Stdio::kPipe, .stderr_mode = Stdio::kToStdout});
  if (!child) return Unexpected(child.error());
  std::string out;
  char buf[4096];
  // Reads to the end before Wait: a child blocked on a full pipe would never exit. Errors share
  // this pipe, so one reader is enough.
  for (;;) {
    const ssize_t n = ::read((*child)->StdoutFd(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // An interrupted read is repeated. End of file or another error ends the loop, and the exit
    // status then decides the result.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  auto status = (*child)->Wait();
  if (!status.Success()) return Unexpected(Errorf("{}: {}", status.Text(), Trim(out, kLineSpace)));
  return out;
}

std::string ConfigHome() {
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of HOME.
  if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return (fs::path(home != nullptr ? home : "/") / ".config").string();
}
}  // namespace

Result<bool> Ensure(bool desktop_launch, std::function<bool()> running) {
  std::error_code ec;
  // Resolving the links turns a start through ROOT/current into the ROOT/versions/VERSION path
  // that InstallRoot recognises.
  auto exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return Unexpected(Errorf("cannot find executable path: {}", ec.message()));
  const char* invocation = std::getenv("INVOCATION_ID");
  return EnsureWith({.ExePath = exe.string(),
                     .ConfigHome = ConfigHome(),
                     .StartedByUnit = invocation != nullptr && *invocation != '\0',
                     .DesktopLaunch = desktop_launch,
                     .Running = std::move(running),
                     .Systemctl = RunSystemctl});
}

}  // namespace brisol::autostart
