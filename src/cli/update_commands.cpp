// update: the daemon's update flow through the local API, and `update
// [track]`, which updates this installation itself from the update server.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/unique_fd.h"
#include "buildinfo/buildinfo.h"
#include "cli/command.h"
#include "cli/download.h"
#include "cli/output.h"
#include "config/config.h"
#include "services/updater/linux_installer.h"
#include "services/updater/updater.h"

namespace brisol::cli {

using json = nlohmann::json;

namespace {

struct Channel {
  const char* name;
  const char* alias;  // "" for none
  const char* description;
};
// BuildChannelEntry compares the build's own channel with these names and falls back to the first
// entry, so the order matters: stable has to stay first.
constexpr Channel kChannels[] = {
    {"stable", "production", "Customer releases"},
    {"internal", "", "Release candidates for internal testing (prod backend)"},
    {"development", "dev", "Development builds (dev backend)"},
};

// Returns a pointer into the static table and never null: a build channel that matches no name
// gets the stable entry.
const Channel* BuildChannelEntry() {
  const std::string own = updater::BuildChannel(buildinfo::UpdateChannel());
  for (const auto& c : kChannels) {
    if (own == c.name) return &c;
  }
  return &kChannels[0];
}

}  // namespace

std::string UpdateChannelsHelp() {
  const Channel* c = BuildChannelEntry();
  // For stable the label is "stable (or production)", 22 characters padded to 28 before the dash;
  // internal has no alias and shows its bare name.
  const std::string label = *c->alias != '\0' ? fmt::format("{} (or {})", c->name, c->alias) : c->name;
  return fmt::format("  {:<28}- {}\n", label, c->description);
}

// Gives "stable (production)" or plain "internal", for the error RunUpdate prints when a track is
// refused.
std::string ValidChannelsHint() {
  const Channel* c = BuildChannelEntry();
  return *c->alias != '\0' ? fmt::format("{} ({})", c->name, c->alias) : c->name;
}

namespace {

// The environment whose update server `update` asks: the running hub's
// (a hub on "local" has its update server on loopback), else the build's.
std::string UpdateEnvironment() {
  std::string env = RunningDaemonEnvironment();
  return env.empty() ? std::string(buildinfo::DefaultEnvironment()) : env;
}

// The update server: no limit on the whole exchange, but a connection must
// come up and a transfer must keep moving.
updater::HTTPOptions UpdateHTTP(const std::string& environment) {
  return updater::HTTPOptions{
      .CAFile = CloudCAFile(), .AllowLoopbackHTTP = environment == "local", .Timeout = std::chrono::milliseconds(0)};
}

Result<std::string> UpdateBaseURL(const std::string& environment) {
  // A whole configuration is built just to read the update address that belongs to this
  // environment; a build failure is passed on as it is.
  auto cfg = config::Build("", false, "", "", environment);
  if (!cfg) return Unexpected(cfg.error());
  return cfg->UpdateBaseURL;
}

// Shared by the check and status subcommands, whose replies are read by the same field names.
void PrintUpdateStatus(const json& s) {
  PrintConfigKV(stdout, {{"status", Str(s, "status")},
                         {"currentVersion", Str(s, "currentVersion")},
                         {"newVersion", Str(s, "newVersion")},
                         {"channel", Str(s, "channel")},
                         {"releasedAt", Str(s, "releasedAt")},
                         {"progress", NumStr(s, "progress")},
                         {"error", Str(s, "error")}});
}

// Fetches the artifact into the private download folder and checks its
// digest; returns the file's path.
Result<std::string> DownloadUpdate(const updater::PlatformArtifact& artifact, const updater::HTTPOptions& http) {
  // The manifest names the file; it must stay inside the download folder.
  if (!updater::IsPlainFileName(artifact.Filename)) {
    return Unexpected(
        Errorf("download failed: artifact file name {} is not a plain file name", GoQuote(artifact.Filename)));
  }
  auto dir = updater::DefaultDownloadDir();
  if (!dir) return Unexpected(Wrap(dir.error(), "failed to create temp directory"));
  if (auto made = updater::EnsurePrivateDir(*dir); !made) {
    return Unexpected(Wrap(made.error(), "failed to create temp directory"));
  }
  // Joined only after the name passed the check above, since the file name comes from the server.
  std::string path = *dir + "/" + artifact.Filename;
  fmt::print("\nDownloading...\n");
  // Progress goes to stderr, so stdout is flushed first to keep the heading ahead of it on a
  // terminal.
  std::fflush(stdout);
  // Adapts the updater's fetch to the handler type DownloadWithProgress expects, passing both
  // callbacks through. It holds `http` by reference, so it must not outlive this call.
  auto fetch = [&http](const Ctx& ctx, const std::string& url, const client::FetchHandlers& h) {
    return updater::Fetch(ctx, http, url, {}, updater::FetchHandlers{.OnReply = h.OnReply, .OnData = h.OnData});
  };
  if (auto done = DownloadWithProgress(Ctx::Background(), fetch, artifact.URL, path, stderr); !done) {
    return Unexpected(Wrap(done.error(), "download failed"));
  }
  fmt::print("\n\nVerifying integrity... ");
  std::fflush(stdout);
  // A file with the wrong digest is deleted, so it does not stay in the download folder under the
  // artifact's name. The digest comes from the manifest, and InstallUpdate checks it once more.
  if (auto ok = updater::VerifySHA256(path, artifact.SHA256); !ok) {
    ::unlink(path.c_str());
    return Unexpected(Wrap(ok.error(), "integrity check failed"));
  }
  fmt::print("OK\n");
  std::fflush(stdout);
  return path;
}

// Installs the downloaded file; ends the process with 0 once installed.
Status InstallUpdate(const std::string& path, const std::string& sha256, const std::string& version) {
  fmt::print("\nInstalling...\n");
  std::fflush(stdout);
  // Checked again and installed from one descriptor, so what was verified
  // is what gets installed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The time
  // between download and install can be long, as a prompt waits in between.
  if (!fd) return Unexpected(Wrap(Errorf("open {}: {}", path, std::strerror(errno)), "installation failed"));
  if (auto ok = updater::VerifySHA256FD(fd.Get(), sha256); !ok) {
    return Unexpected(Wrap(ok.error(), "installation failed"));
  }
  updater::LinuxInstaller installer;
  if (auto ok =
          installer.Install(Ctx::Background(), updater::Artifact{.fd = fd.Get(), .path = path, .version = version});
      !ok) {
    return Unexpected(Wrap(ok.error(), "installation failed"));
  }
  std::fflush(stdout);
  // Success leaves by exception, so a caller that gets a value back from this function is looking
  // at a failure. Output is flushed before the throw.
  throw ExitRequest{0};
}

// Returns the failure; ends the process with 0 once installed.
Status CliUpdate(const std::string& track, const std::string& base_url, const updater::HTTPOptions& http) {
  std::string head = fmt::format("\nBriSol Hub v{}", buildinfo::Version());
  if (const std::string commit(buildinfo::Commit()); !commit.empty()) {
    // The commit is cut to its first seven characters; a shorter one is printed whole, and an
    // empty one drops the bracketed part.
    head += fmt::format(" (commit: {})", commit.substr(0, 7));
  }
  head += fmt::format(" [{}]\n", updater::BuildChannel(buildinfo::UpdateChannel()));
  std::fputs(head.c_str(), stdout);
  // Refused before any request is made. RunUpdate recognises this error and exits with 2 rather
  // than 1.
  if (updater::IsHomebrewInstall()) return Unexpected(updater::ErrHomebrewManaged);
  fmt::print("\nChecking for updates on '{}' channel...\n", track);
  std::fflush(stdout);
  auto manifest = updater::FetchManifest(http, base_url + "/updates/" + track + "/latest/manifest.json");
  // This has to be tested ahead of the general failure below: a track without a release counts as
  // up to date and ends in success.
  if (!manifest && Is(manifest.error(), updater::ErrNoRelease)) {
    fmt::print("\nAlready up to date ({}): nothing is released on '{}' yet\n", buildinfo::Version(), track);
    return Ok();
  }
  if (!manifest) return Unexpected(Wrap(manifest.error(), "failed to fetch update manifest"));
  // Runs before the artifact is picked, so the address handed to DownloadUpdate is the resolved
  // one.
  updater::ResolveRelativeArtifactURLs(*manifest, base_url);
  // Picked before the version is compared, so a manifest with nothing for this platform is an
  // error even when this build is already current.
  auto artifact = manifest->ArtifactForCurrentPlatform();
  if (!artifact) return Unexpected(artifact.error());
  if (!updater::IsUpdateAvailable(*manifest, buildinfo::Version(), buildinfo::Commit())) {
    fmt::print("\nAlready up to date ({})\n", buildinfo::Version());
    return Ok();
  }
  std::string avail = fmt::format("\nUpdate available: {} \u2192 {}", buildinfo::Version(), manifest->Version);
  if (!manifest->ReleasedAt.empty()) avail += fmt::format(" (released: {})", manifest->ReleasedAt);
  fmt::print("{}\n", avail);
  std::fflush(stdout);
  // Declining either prompt returns Ok, so the command ends without an error. The prompts are
  // written to stderr, apart from the text on stdout.
  if (!PromptYesNo("\nDownload update?", stdin, stderr)) {
    fmt::print("Update cancelled.\n");
    return Ok();
  }
  auto path = DownloadUpdate(*artifact, http);
  if (!path) return Unexpected(path.error());
  if (!PromptYesNo("\nInstall update now? (the application will restart)", stdin, stderr)) {
    fmt::print("Update downloaded to {}. Run again to install.\n", *path);
    return Ok();
  }
  // The manifest's digest goes along because InstallUpdate verifies the file again through its own
  // descriptor.
  return InstallUpdate(*path, artifact->SHA256, manifest->Version);
}

// Registers a subcommand that makes one call to the local API and renders the reply. `text` prints
// the human-readable form, and RenderResult is handed the raw reply beside it.
void DaemonUpdateCommand(CLI::App& group, const CommandInfo& info, const std::string& method, const std::string& path,
                         const std::function<void(const json&)>& text) {
  // The strings and the printer are captured by value because the callback runs after this
  // function has returned.
  AddCommand(group, info, [method, path, text](Invocation& inv) {
    auto c = NewClient(inv);
    json res;
    Must(c.Do(method, path, nullptr, &res), inv.out);
    RenderResult(inv.out, res, [&] { text(res); });
  });
}

// The download and install replies are shown by their "message" field alone.
void PrintMessage(const json& res) { fmt::print("{}\n", Str(res, "message")); }

void RunUpdate(const Invocation& inv) {
  // Turned down before the server is contacted, since the flow below stops for answers at two
  // prompts. The exit code is 2, as for usage errors; failures of the update itself give 1.
  if (inv.out.format == "json") {
    ExitWith(Errorf("'{}' is interactive and has no --json mode; script it with '{}', 'update download' and "
                    "'update install'",
                    client::CommandLine("update"), client::CommandLine("update check")),
             2, inv.out);
  }
  // Does not return: it prints the error and the help hint, then throws. The code after each call
  // relies on that, such as the use of `normalized` below.
  auto usage = [&](const Error& err) {
    PrintError(stderr, err, inv.out.format, 2);
    fmt::print(stderr, "Run '{}' for usage.\n", client::CommandLine("update --help"));
    std::fflush(stderr);
    throw ExitRequest{2};
  };
  // Without an argument the build's own track is used.
  std::string channel = updater::BuildChannel(buildinfo::UpdateChannel());
  if (!inv.args.empty()) {
    // The build's channel is passed along with the argument, so whether a track is accepted can
    // depend on the build and not just on the spelling.
    auto normalized = updater::NormalizeAvailableChannel(inv.args[0], buildinfo::UpdateChannel());
    if (!normalized) {
      // The valid channel is put on a second line, for example "Valid channels: stable
      // (production)", and the first error is kept as the cause.
      usage(Error::WithCause(fmt::format("{}\nValid channels: {}", normalized.error().Message(), ValidChannelsHint()),
                             normalized.error()));
    }
    channel = *normalized;
  }
  // One value feeds both the server address and the HTTP options, so plain HTTP on loopback is
  // allowed exactly when the address was built for "local". Asking twice could give two answers if
  // the hub starts or stops in between.
  const std::string environment = UpdateEnvironment();
  auto base = UpdateBaseURL(environment);
  if (!base) ExitWith(base.error(), 1, inv.out);
  // What the server or the network did is no usage error; a Homebrew
  // install's refusal stays one.
  if (auto st = CliUpdate(channel, *base, UpdateHTTP(environment)); !st) {
    // usage throws, so the exit with 1 below is reached just by the other errors.
    if (Is(st.error(), updater::ErrHomebrewManaged)) usage(st.error());
    ExitWith(st.error(), 1, inv.out);
  }
}

// Returns the new command so that the subcommands can be attached to it. The help text is put
// together at registration and names the build's own track, not the whole table.
CLI::App* AddUpdateCommand(CLI::App& root) {
  const std::string long_text =
      "Check this build's release track for an update and interactively download and install it.\nA build only "
      "ever updates from the track it was built on.\n\nTrack:\n" +
      UpdateChannelsHelp() +
      "\nThe subcommands drive the running daemon's update flow instead (check ->\ndownload -> install, polled "
      "with status).";
  return AddCommand(root,
                    {.use = "update [track]",
                     .short_text = "Check for and install an update on this build's release track",
                     .args = ArgRule::kAtMost1,
                     .long_text = long_text},
                    [](Invocation& inv) { RunUpdate(inv); });
}

void AddUpdateChannelsCommand(CLI::App& update) {
  DaemonUpdateCommand(update,
                      {.use = "channels",
                       .short_text = "List available update channels",
                       .examples = {"brisol update channels --json"}},
                      "GET", "/api/v1/config/update-channels", [](const json& list) {
                        // A reply that is not an array is treated like an empty list.
                        if (!list.is_array() || list.empty()) {
                          fmt::print("No update channels.\n");
                          return;
                        }
                        // An entry that is not a string prints as a blank line, where a direct get
                        // would throw.
                        for (const auto& c : list) fmt::print("{}\n", c.is_string() ? c.get<std::string>() : "");
                      });
}

// A POST, unlike status: it asks the daemon to look for an update, then prints the status fields
// from the reply.
void AddUpdateCheckCommand(CLI::App& update) {
  DaemonUpdateCommand(
      update,
      {.use = "check", .short_text = "Check for an available update", .examples = {"brisol update check --json"}},
      "POST", "/api/v1/config/check-update", PrintUpdateStatus);
}

void AddUpdateDownloadCommand(CLI::App& update) {
  DaemonUpdateCommand(update,
                      {.use = "download",
                       .short_text = "Download an available update without installing",
                       .examples = {"brisol update download --json"}},
                      "POST", "/api/v1/config/download-update", PrintMessage);
}

void AddUpdateInstallCommand(CLI::App& update) {
  DaemonUpdateCommand(
      update,
      {.use = "install", .short_text = "Install a downloaded update", .examples = {"brisol update install --json"}},
      "POST", "/api/v1/config/install-update", PrintMessage);
}

// A plain GET, so a script can repeat it while the daemon works through the steps the other
// subcommands start.
void AddUpdateStatusCommand(CLI::App& update) {
  DaemonUpdateCommand(update,
                      {.use = "status",
                       .short_text = "Show the current update status",
                       .long_text = "GETs /config/update-status. Poll between `update check` -> `update download` -> "
                                    "`update install` to script the full daemon-driven update flow.",
                       .examples = {"brisol update status --json"}},
                      "GET", "/api/v1/config/update-status", PrintUpdateStatus);
}

}  // namespace

// The parent has to be added first, because the five subcommands are attached to the command it
// returns.
void RegisterUpdateCommands(CLI::App& root) {
  auto* update = AddUpdateCommand(root);
  AddUpdateChannelsCommand(*update);
  AddUpdateCheckCommand(*update);
  AddUpdateDownloadCommand(*update);
  AddUpdateInstallCommand(*update);
  AddUpdateStatusCommand(*update);
}

}  // namespace brisol::cli
