// LogReportService: support log bundles. A bundle is one zip archive
// ("logs.zip") with a report record, the newest logs up to 50 MiB and a copy
// of the local store with its secrets removed; it is uploaded through a
// presigned address that the cloud issues for this installation.
//
//   services::LogReportService reports({.LogDir = log_dir, .DB = db, .Installations = &installations,
//                                       .Uploader = &uploader, .Analytics = analytics.get(),
//                                       .HasCloudCredentials = [&] { return !tokens->Get().empty(); },
//                                       .StorageHostSuffix = cfg.StorageHostSuffix});
//   auto result = reports.Report(ctx, services::kLogReportTriggerUser, note);
//
// A report is made on request ("user", "cli") or for a crash of an earlier
// run ("crash"): ScanForCrash runs once at start and looks for crash markers
// in what "crash.log" gained since the last scan, keeping its progress in
// ".crash-report-state.json" in the log directory; UploadPendingCrashReport,
// run by a periodic job, uploads a pending crash report at most once a day
// and tries again at most once an hour.
//
// The store copy in a bundle is made with "VACUUM INTO"; in the copy the
// tokens of the auth row, the password hashes of the users, the camera
// passwords, the command-line token hashes and the user information of
// stored camera and stream addresses are cleared, and the copy is vacuumed
// again with secure_delete on, so that no old value survives in a free page.
// The live store is never changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/thread_annotations.h"
#include "models/account.h"

namespace brisol::analytics {
class AnalyticsServiceInterface;
}
namespace brisol::database {
class Database;
}

namespace brisol::services {

// Why a bundle was made.
using LogReportTrigger = std::string_view;
inline constexpr LogReportTrigger kLogReportTriggerCrash = "crash";
inline constexpr LogReportTrigger kLogReportTriggerCLI = "cli";
inline constexpr LogReportTrigger kLogReportTriggerUser = "user";

inline constexpr ErrorKind ErrLogReportInProgress{"a log report is already being uploaded"};
inline constexpr ErrorKind ErrInstallationNotRegisteredYet{"hub installation is not registered yet"};

// The most log bytes a report carries (50 MiB).
inline constexpr int64_t kMaxReportLogBytes = 52'428'800;
// The longest note kept, in characters.
inline constexpr size_t kMaxReportNoteChars = 4000;

struct LogReportResult {
  std::string Reference;  // the object key of the uploaded archive
  int64_t SizeBytes = 0;
};

// "report.json" of a bundle.
struct LogReportMetadata {
  SysTime ReportedAt{};
  std::string Trigger;
  std::string Note;  // left out of the JSON when empty
  std::string Version;
  std::string CommitSHA;
  std::string Environment;
  std::string OS;
  std::string Arch;
  std::string InstallationID;
};

// Two-space indented JSON, keys in the order of the record.
std::string EncodeLogReportMetadata(const LogReportMetadata& metadata);

// The note as it is stored: white space trimmed, at most 4000 characters.
std::string TrimReportNote(std::string_view note);

// Writes a consistent copy of the store to a path.
using SnapshotFunc = std::function<Status(const Ctx& ctx, const std::string& destination)>;

struct LogBundleOptions {
  std::string LogDir;
  int64_t MaxLogBytes = kMaxReportLogBytes;
  LogReportMetadata Metadata;
  // Without it the archive has no database entry.
  SnapshotFunc SnapshotDB;
  // Modification time of the log entries; the time of bundling.
  SysTime Now{};
};

// Builds "logs.zip" alone in a new temporary folder (prefix "brisol-logs-"
// under $TMPDIR) and returns its path; the caller removes the folder.
// Entries: "report.json", the chosen logs under "logs/" newest first
// (".gz" copies stored, the rest deflated; a file that does not fit the
// budget is cut to its last bytes, a ".gz" one skipped), then
// "database/default.db" (the cleared copy) or "database/snapshot-error.txt".
Result<std::string> BuildLogBundle(const Ctx& ctx, const LogBundleOptions& options);

// "VACUUM INTO" the destination; "database not available" without a
// database, "snapshot database: %w" when the statement fails.
Status SnapshotDatabase(const Ctx& ctx, database::Database* db, const std::string& destination);

// Clears the secrets in a copy of the store (never the live file) and
// vacuums it with secure_delete on.
Status ClearStoredSecrets(const std::string& path);

// `address` without the user information of its authority ("rtsp://u:p@h/x"
// gives "rtsp://h/x"); anything else unchanged.
std::string WithoutUserInfo(std::string_view address);

// The object key of a presigned upload address: its path without the
// leading "/", and without the bucket segment on a path-style account
// endpoint (a host of one label followed by "." and `storage_host_suffix`).
// Empty for an address that does not parse.
std::string ObjectKeyFromURL(std::string_view url, std::string_view storage_host_suffix);

// What the report needs of the installation service.
// Thread-safe: implementations are called from any report's thread.
class InstallationRegistrar {
 public:
  virtual ~InstallationRegistrar() = default;
  virtual Result<std::optional<models::Installation>> GetInstallation(const Ctx& ctx) = 0;
  // Saves the installation and reports it to the cloud.
  virtual Result<models::Installation> RegisterInstallation(const Ctx& ctx) = 0;
};

// What the report needs of the logs client.
// Thread-safe: implementations are called from any report's thread.
class LogBundleUploader {
 public:
  virtual ~LogBundleUploader() = default;
  virtual Result<std::string> GetUploadURL(const Ctx& ctx, const std::string& installation_id) = 0;
  // Uploads `size` bytes read from the open file `fd`.
  virtual Status Upload(const Ctx& ctx, const std::string& url, int fd, int64_t size) = 0;
};

// Reads the whole file into memory for a client whose Upload takes the
// bytes (the cloud's LogsClient).
Result<std::string> ReadBundle(int fd, int64_t size);

// Thread-safe: as safe as the client it holds, which serves every task.
template <typename Client>
class BytesLogBundleUploader final : public LogBundleUploader {
 public:
  explicit BytesLogBundleUploader(const Client& client) : client_(client) {}
  Result<std::string> GetUploadURL(const Ctx& ctx, const std::string& installation_id) override {
    return client_.GetUploadURL(ctx, installation_id);
  }
  Status Upload(const Ctx& ctx, const std::string& url, int fd, int64_t size) override {
    auto bytes = ReadBundle(fd, size);
    if (!bytes) return Unexpected(bytes.error());
    return client_.Upload(ctx, url, std::move(*bytes));
  }

 private:
  const Client& client_;
};

// The crash scan's progress, ".crash-report-state.json".
struct CrashScanState {
  int64_t Offset = 0;
  bool Pending = false;
  std::optional<SysTime> LastAutoUpload;  // none: the zero time
  std::optional<SysTime> LastAttempt;
};

// Loads the state: none for a missing file or one that is not valid JSON;
// "read crash scan state: %w" for other failures.
Result<std::optional<CrashScanState>> LoadCrashScanState(const std::string& log_dir);
// Writes it to a ".tmp" file (0600) and renames it over the state file.
Status StoreCrashScanState(const std::string& log_dir, const CrashScanState& state);

// Thread-safe: implementations serve any request thread.
class LogReportServiceInterface {
 public:
  virtual ~LogReportServiceInterface() = default;
  virtual Result<LogReportResult> Report(const Ctx& ctx, LogReportTrigger trigger, std::string_view note) = 0;
};

struct LogReportServiceOptions {
  std::string LogDir;
  std::shared_ptr<database::Database> DB;  // may be absent
  InstallationRegistrar* Installations = nullptr;
  LogBundleUploader* Uploader = nullptr;
  analytics::AnalyticsServiceInterface* Analytics = nullptr;  // may be absent
  // Whether the hub holds a cloud access token; may be absent.
  std::function<bool()> HasCloudCredentials;
  // Host suffix of the object store's path-style account endpoints.
  std::string StorageHostSuffix;
  // Build facts for "report.json"; the build information when empty.
  std::string Version;
  std::string CommitSHA;
  std::string Environment;
  Clock* clock = &RealClock();
};

// Thread-safe: set once; one report at a time under `mu_`.
class LogReportService final : public LogReportServiceInterface {
 public:
  explicit LogReportService(LogReportServiceOptions options);

  // One report at a time: a second one fails at once with
  // ErrLogReportInProgress.
  Result<LogReportResult> Report(const Ctx& ctx, LogReportTrigger trigger, std::string_view note) override;
  // Scans what "crash.log" gained since the last scan for crash markers.
  void ScanForCrash();
  // Uploads a pending crash report when a day passed since the last
  // automatic one and an hour since the last attempt.
  Status UploadPendingCrashReport(const Ctx& ctx);

 private:
  // Runs while Report holds mu_: one report at a time.
  Result<LogReportResult> RunReport(const Ctx& ctx, LogReportTrigger trigger, std::string_view note) REQUIRES(mu_);
  void Track(const Ctx& ctx, const std::string& event, std::map<std::string, std::string> props);

  // Set by the constructor; read-only afterwards.
  LogReportServiceOptions options_;
  // Held for a whole report; taken with try_lock, so a second report fails
  // at once.
  Mutex mu_;
};

// The crash scan on a log directory (ScanForCrash without the logging).
Status ScanCrashLog(const std::string& log_dir);

}  // namespace brisol::services
