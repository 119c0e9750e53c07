// The self-updater. For the update channel the build follows, the update
// server publishes a JSON manifest with the latest version and one artifact
// per platform ("linux-amd64", "linux-arm64": a .tar.gz with one top folder
// holding bin/brisol). UpdaterService fetches the manifest, compares
// versions, downloads the artifact into "update" in the cache directory
// (0700), checks its SHA-256 digest and hands it to the installer; every
// status change goes to a listener (the shell pushes it to the web
// interface as "updateStatus").
//
//   auto installer = std::make_shared<updater::LinuxInstaller>();
//   auto updates = updater::NewUpdaterService(cfg, installer, [&](const updater::UpdateInfo& info) {
//     push.Broadcast("updateStatus", info);
//   });
//   updates->StartBackgroundCheck();          // check and download once, never install
//   auto [info, err] = updates->CheckForUpdate(ctx, "");
//   updates->Download(ctx);
//   updates->Install(ctx);                    // "restart_required" afterwards
//
// The manifest has no signature: what vouches for the artifact is the https
// channel it came over (see fetch.h) and the digest the manifest names. The
// artifact is opened once without following links; the digest is computed
// and the archive extracted from that one descriptor. An install made by a
// package manager (Homebrew) never updates itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/ctx.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "services/updater/fetch.h"

namespace brisol::analytics {
class AnalyticsServiceInterface;
}
namespace brisol::config {
struct Config;
}

namespace brisol::updater {

// The statuses of an update.
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusChecking = "checking";
inline constexpr std::string_view kStatusUpToDate = "up_to_date";
inline constexpr std::string_view kStatusAvailable = "available";
inline constexpr std::string_view kStatusDownloading = "downloading";
inline constexpr std::string_view kStatusVerifying = "verifying";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusInstalling = "installing";
inline constexpr std::string_view kStatusRestartRequired = "restart_required";
inline constexpr std::string_view kStatusError = "error";

inline constexpr ErrorKind ErrUnknownUpdateChannel{"unknown update channel"};
// The update server has no manifest for the channel (HTTP 404): nothing has
// been released there yet, so the running build is the newest.
inline constexpr ErrorKind ErrNoRelease{"no release published on this channel"};
inline constexpr ErrorKind ErrHomebrewManaged{
    "this install is managed by Homebrew; run 'brew upgrade brisol-hub' to update"};

// The status record, returned by GetStatus and pushed to the listener.
struct UpdateInfo {
  std::string Status;
  std::string CurrentVersion;
  std::string NewVersion;  // omitted from JSON when empty
  std::string Channel;
  std::string ReleasedAt;  // as the manifest gave it; omitted when empty
  std::string Error;       // omitted when empty
  int Progress = 0;        // 0 to 100; omitted when 0
  std::string ManagedBy;   // "homebrew"; omitted when empty

  bool operator==(const UpdateInfo&) const = default;
};
void to_json(nlohmann::json& j, const UpdateInfo& info);

struct PlatformArtifact {
  std::string Filename;  // must be a plain file name
  std::string URL;       // absolute, or relative to the server's base address
  std::string SHA256;    // lower-case hexadecimal
};

struct Manifest {
  std::string Version;
  std::string Channel;
  std::string ReleasedAt;
  std::string CommitSHA;
  std::map<std::string, PlatformArtifact> Platforms;

  // The artifact of PlatformKey(), or "no artifact for platform %s in
  // manifest".
  Result<PlatformArtifact> ArtifactForCurrentPlatform() const;
};

// Decodes a manifest (member names matched without regard to case).
Result<Manifest> ParseManifest(std::string_view json);

// "linux-" and the architecture ("amd64", "arm64").
std::string PlatformKey();

// Trims and lower-cases: "dev"/"development" -> "development",
// "stable"/"production" -> "stable", "internal" -> "internal"; anything else
// fails with ErrUnknownUpdateChannel followed by the input quoted.
Result<std::string> NormalizeChannel(std::string_view channel);
// The build's channel normalised, "stable" when it does not normalise.
std::string BuildChannel(std::string_view build_channel);
// NormalizeChannel, accepted only when it equals BuildChannel(build_channel).
Result<std::string> NormalizeAvailableChannel(std::string_view channel, std::string_view build_channel);

// Whether the executable belongs to a Homebrew install: its path (links
// resolved) contains "/Cellar/" or lies below $HOMEBREW_PREFIX.
bool IsHomebrewInstallAt(const std::string& executable);
bool IsHomebrewInstall();
// This process's executable, or empty when it cannot be found.
std::string ExecutablePath();

// Semantic version order: -1, 0 or 1.
int CompareVersions(std::string_view a, std::string_view b);
// Not when both commits are known and equal; else whether the manifest's
// version is greater than `version`.
bool IsUpdateAvailable(const Manifest& manifest, std::string_view version, std::string_view commit);
// Relative artifact addresses (not beginning with "http") become the base
// address without trailing "/", one "/" and the address without leading "/".
void ResolveRelativeArtifactURLs(Manifest& manifest, std::string_view base_url);

// GETs and decodes a manifest ("Cache-Control: no-cache"): "fetching
// manifest: %w", "manifest returned HTTP %d", "reading manifest body: %w",
// "parsing manifest JSON: %w".
Result<Manifest> FetchManifest(const HTTPOptions& http, const std::string& url);

// The per-user download folder: "update" in the cache directory.
Result<std::string> DefaultDownloadDir();
// Creates the folder, or makes an existing one ours and private (0700);
// refuses a link or another user's folder.
Status EnsurePrivateDir(const std::string& path);

// A name that stays one entry of the folder it is joined to: not empty, not
// "." or "..", no "/" and no NUL.
bool IsPlainFileName(std::string_view name);

// A file-system failure; the path is hidden in analytics texts.
struct PathError : ErrorDetail {
  std::string Op;
  std::string Path;
  static Error Make(std::string op, std::string path, int err);
};

// The SHA-256 of the file at `path` (opened without following a link), or
// of an open descriptor from its start, compared with `expected` exactly:
// "hash mismatch: got %s, want %s". "opening file for hash: %w", "hashing
// file: %w".
Status VerifySHA256(const std::string& path, const std::string& expected);
Status VerifySHA256FD(int fd, const std::string& expected);

// The text of a failure for analytics: the path of a file-system error
// replaced by its last element, $TMPDIR and the home folder replaced, at
// most 200 characters.
std::string SanitizedErrorMessage(const Error& err);

// A verified artifact, open for reading.
struct Artifact {
  int fd = -1;
  std::string path;
  std::string version;  // the manifest's version
};

// Thread-safe: implementations are called from any request or the background check.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual Status Install(const Ctx& ctx, const Artifact& artifact) = 0;
};

// Called after every status change, on the task that changed it.
using StatusBroadcaster = std::function<void(const UpdateInfo&)>;

struct UpdaterOptions {
  // Where artifacts are downloaded; empty: "update" in the cache directory.
  std::string DownloadDir;
  // Authorities to trust for the update server (a test server's).
  std::string CAFile;
  // The executable whose install is updated; empty: this process's.
  std::string Executable;
  // The build's version, commit and channel; the build information when
  // not given.
  std::optional<std::string> Version;
  std::optional<std::string> Commit;
  std::optional<std::string> Channel;
  std::chrono::milliseconds ManifestTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds DownloadTimeout{std::chrono::seconds(600)};
  // Larger artifacts are refused.
  int64_t MaxArtifactBytes = int64_t{1} << 30;
};

// Thread-safe: the status, manifest and download under `mu_`; the background check on its task.
class UpdaterService {
 public:
  // The status of a check, and its failure. The status is none only when
  // the check was refused before it began (a channel that is not offered).
  struct CheckResult {
    std::optional<UpdateInfo> Info;
    std::optional<Error> Err;
  };

  UpdaterService(const config::Config& cfg, std::shared_ptr<Installer> installer, StatusBroadcaster listener,
                 UpdaterOptions options = {});
  ~UpdaterService();
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;

  void SetBroadcaster(StatusBroadcaster listener);
  // May be null; must outlive the service.
  void SetAnalytics(analytics::AnalyticsServiceInterface* analytics);

  UpdateInfo GetStatus() const;
  CheckResult CheckForUpdate(const Ctx& ctx, std::string_view channel);
  Status Download(const Ctx& ctx);
  Status Install(const Ctx& ctx);
  Status DownloadAndInstall(const Ctx& ctx);
  // A check on the build's channel and, when an update is available and
  // the install is not a Homebrew one, its download.
  Status CheckAndDownload(const Ctx& ctx);
  // CheckAndDownload once on a task of its own; a failure is logged.
  void StartBackgroundCheck();
  // Ends the background check and waits for it.
  void Stop();

 private:
  UpdateInfo Base(std::string_view status) const;
  void Publish(const UpdateInfo& info);
  void Track(const Ctx& ctx, const std::string& event, std::map<std::string, std::string> props);
  void TrackFailure(const Ctx& ctx, std::string_view stage, const std::string& version, const Error& err);
  Status Fail(const Ctx& ctx, std::string_view stage, const std::string& version, Error err, std::string_view wrap);
  Status DownloadArtifact(const Ctx& ctx, const std::string& url, const std::string& destination,
                          const UpdateInfo& downloading);

  const std::string base_url_;
  const HTTPOptions manifest_http_;
  const HTTPOptions download_http_;
  const std::shared_ptr<Installer> installer_;
  const UpdaterOptions options_;
  const std::string version_;
  const std::string commit_;
  const std::string channel_;
  const bool homebrew_;

  mutable SharedMutex mu_;
  StatusBroadcaster broadcaster_ GUARDED_BY(mu_);
  analytics::AnalyticsServiceInterface* analytics_ GUARDED_BY(mu_) = nullptr;
  UpdateInfo current_ GUARDED_BY(mu_);
  std::optional<Manifest> manifest_ GUARDED_BY(mu_);
  std::string artifact_path_ GUARDED_BY(mu_);
  std::string last_available_tracked_ GUARDED_BY(mu_);

  // The context of background checks, ended by Stop.
  Ctx background_;
  CancelFunc stop_background_;
  TaskGroup tasks_;
};

std::unique_ptr<UpdaterService> NewUpdaterService(const config::Config& cfg, std::shared_ptr<Installer> installer,
                                                  StatusBroadcaster listener, UpdaterOptions options = {});

}  // namespace brisol::updater
