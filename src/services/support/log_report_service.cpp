/*
 * Packs logs, metadata and a database copy into a temporary zip, uploads it, and watches the crash
 * log so that a crash leads to a report by itself. Report runs one upload at a time: RunReport
 * registers the installation, asks for an upload URL, builds the bundle and sends it. ScanForCrash
 * and UploadPendingCrashReport meet only through a small state file in the log directory. The scan
 * sets its pending flag, and a later upload clears it. Run the scan first, or a new crash goes
 * unnoticed until the next one.
 */
#include "services/support/log_report_service.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "buildinfo/buildinfo.h"
#include "clients/errors.h"
#include "database/database.h"
#include "logger/logger.h"
#include "utils/platform.h"

namespace brisol::services {
namespace {

constexpr std::string_view kTag = "log_report";
constexpr std::string_view kStateFileName = ".crash-report-state.json";
constexpr std::string_view kCrashLogName = "crash.log";
constexpr size_t kCopyChunk = 64 * 1024;
// The longest crash log line looked at; the rest of a longer line is skipped.
constexpr size_t kMaxCrashLineBytes = 1024 * 1024;
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

Error SysError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// ---- zip archive -----------------------------------------------------------

class ZipWriter {
 public:
  // Freeing an archive that was not closed may still write to the descriptor, so the writer must
  // be destroyed before the descriptor is closed; WriteArchive arranges that.
  ~ZipWriter() {
    if (a_ != nullptr) archive_write_free(a_);
  }

  Status Open(int fd) {
    a_ = archive_write_new();
    if (a_ == nullptr) return Unexpected(Error("out of memory"));
    // A last block size of 1 turns off padding, so the zip ends at its last real byte instead of
    // being filled up to a multiple of 4096.
    if (archive_write_set_format_zip(a_) != ARCHIVE_OK || archive_write_set_bytes_per_block(a_, 4096) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a_, 1) != ARCHIVE_OK || archive_write_open_fd(a_, fd) != ARCHIVE_OK) {
      return Unexpected(LastError());
    }
    return Ok();
  }

  // Starts an entry of `size` bytes, deflated unless `store`.
  Status Begin(const std::string& name, int64_t size, bool store, std::optional<SysTime> mtime) {
    // The compression choice applies to the entries begun after it, so it is set anew for each
    // entry and has to come before the header is written.
    int set = store ? archive_write_zip_set_compression_store(a_) : archive_write_zip_set_compression_deflate(a_);
    if (set != ARCHIVE_OK) {
      return Unexpected(Wrapf(LastError(), "add {}", name));
    }
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size is fixed in the header before any data, so callers must know it beforehand and then
    // write exactly that many bytes.
    archive_entry_set_size(entry, size);
    if (mtime) {
      auto since = mtime->time_since_epoch();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
      // The part left after whole seconds goes in separately: 12.5 s becomes 12 seconds and
      // 500000000 nanoseconds.
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
      archive_entry_set_mtime(entry, static_cast<time_t>(secs.count()), static_cast<long>(nanos.count()));
    } else {
      archive_entry_unset_mtime(entry);
    }
    int rc = archive_write_header(a_, entry);
    archive_entry_free(entry);
    if (rc != ARCHIVE_OK) return Unexpected(Wrapf(LastError(), "add {}", name));
    return Ok();
  }

  Status Write(const std::string& name, std::string_view data) {
    while (!data.empty()) {
      la_ssize_t n = archive_write_data(a_, data.data(), data.size());
      // Zero counts as a failure too; otherwise the loop would offer the same bytes again without
      // end.
      if (n <= 0) return Unexpected(Wrapf(LastError(), "write {}", name));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  Status AddBytes(const std::string& name, std::string_view data, std::optional<SysTime> mtime) {
    if (auto s = Begin(name, static_cast<int64_t>(data.size()), false, mtime); !s) return s;
    return Write(name, data);
  }

  // Copies `size` bytes from `fd` (at its current offset) into a new entry.
  Status AddFromFd(const std::string& name, int fd, int64_t size, bool store, SysTime mtime) {
    if (auto s = Begin(name, size, store, mtime); !s) return s;
    std::string buffer(kCopyChunk, '\0');
    int64_t left = size;
    while (left > 0) {
      // Reads no further than the announced size, so a log that grows while it is copied does not
      // overrun its entry. With 100 KiB to copy, the first request is for 64 KiB and the second,
      // after a full read, for 36 KiB.
      ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(std::min<int64_t>(left, kCopyChunk)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Unexpected(Wrapf(Error(std::strerror(errno)), "write {}", name));
      // The file became shorter than its entry says. The header is already written, so the bundle
      // fails here instead of carrying a short entry.
      if (n == 0) return Unexpected(Wrapf(Error("unexpected EOF"), "write {}", name));
      if (auto s = Write(name, std::string_view(buffer.data(), static_cast<size_t>(n))); !s) return s;
      left -= n;
    }
    return Ok();
  }

  // Closing writes the zip's central directory, without which readers cannot list the entries, so
  // success of the whole archive is known only after this call.
  Status Finish() {
    if (archive_write_close(a_) != ARCHIVE_OK) return Unexpected(Wrap(LastError(), "finalize zip"));
    return Ok();
  }

 private:
  Error LastError() const {
    const char* text = a_ != nullptr ? archive_error_string(a_) : nullptr;
    return Error(text != nullptr ? text : "archive error");
  }
  archive* a_ = nullptr;
};

// ---- log files ---------------------------------------------------------------

struct LogCandidate {
  std::string name;
  std::string path;
  int64_t size = 0;
  timespec mod{};
};

// Accepts "app-1.log.gz" and "crash.log" but not "crash.log.1", whose ending differs. The scan
// state file begins with a dot and so stays out of the bundle.
bool TakesPart(std::string_view name) {
  return (name.starts_with("app") || name.starts_with("crash")) &&
         (HasSuffix(name, ".log") || HasSuffix(name, ".log.gz"));
}

// Nanoseconds decide only between equal seconds: 10 s + 1 ns is newer than 9 s + 999 ns.
bool Newer(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

Result<std::vector<LogCandidate>> ListLogs(const std::string& dir) {
  std::vector<LogCandidate> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A log directory that does not exist yet gives an empty list, and the report goes on without
  // logs.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return Unexpected(Errorf("read log dir {}: {}", dir, ec.message()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!TakesPart(name)) continue;
    struct stat st{};
    // Only plain files: the log directory holds no links or folders of ours.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({name, it->path().string(), static_cast<int64_t>(st.st_size), st.st_mtim});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only this check tells an error from a complete listing.
  if (ec) return Unexpected(Errorf("read log dir {}: {}", dir, ec.message()));
  // Newest first, because AddLogs spends its byte budget in this order. Names settle equal times,
  // so the order does not depend on how the directory is read.
  std::stable_sort(out.begin(), out.end(), [](const LogCandidate& a, const LogCandidate& b) {
    if (a.mod.tv_sec == b.mod.tv_sec && a.mod.tv_nsec == b.mod.tv_nsec) return a.name < b.name;
    return Newer(a.mod, b.mod);
  });
  return out;
}

Status AddLogs(const Ctx& ctx, ZipWriter& zip, const LogBundleOptions& options) {
  auto logs = ListLogs(options.LogDir);
  if (!logs) return Unexpected(logs.error());
  int64_t budget = options.MaxLogBytes;
  for (const LogCandidate& log : *logs) {
    if (budget < 1) break;
    // Cancellation is looked at between files, so a file already begun is copied to its end.
    if (ctx.Done()) return Unexpected(Wrap(ctx.Err(), "bundle logs"));
    const bool gz = HasSuffix(log.name, ".gz");
    // The tail of a gzip file cannot be unpacked by itself, so one that does not fit is left out
    // whole. The loop continues, as an older, smaller log may still fit.
    if (log.size > budget && gz) continue;
    const std::string entry = "logs/" + log.name;
    UniqueFd fd(::open(log.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Get() < 0) return Unexpected(Wrapf(SysError("open", log.path, errno), "open {}", entry));
    int64_t take = log.size;
    if (log.size > budget) {
      // The newest bytes of a live log are what support needs.
      struct stat st{};
      if (::fstat(fd.Get(), &st) != 0) return Unexpected(Wrapf(SysError("stat", log.path, errno), "seek {}", entry));
      // Uses the size at opening, not the listed one: a log listed at 70 that has grown to 90 is
      // read from offset 50 with a budget of 40, which yields its newest bytes.
      int64_t offset = std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - budget);
      if (::lseek(fd.Get(), offset, SEEK_SET) < 0) {
        return Unexpected(Wrapf(SysError("seek", log.path, errno), "seek {}", entry));
      }
      take = std::min<int64_t>(budget, static_cast<int64_t>(st.st_size));
    }
    // Gzipped logs are stored as they are, since deflating them again would gain next to nothing.
    if (auto s = zip.AddFromFd(entry, fd.Get(), take, gz, options.Now); !s) return s;
    budget = log.size > budget ? 0 : budget - log.size;
  }
  return Ok();
}

// The copy goes into the archive only after ClearStoredSecrets has succeeded on it. When the
// snapshot or the clearing fails, the message becomes a text entry instead and the report still
// goes out with its logs.
Status AddDatabase(const Ctx& ctx, ZipWriter& zip, const LogBundleOptions& options, const std::string& bundle_dir) {
  const std::string copy = bundle_dir + "/default.db";
  auto made = options.SnapshotDB(ctx, copy);
  if (made) made = ClearStoredSecrets(copy);
  if (!made) return zip.AddBytes("database/snapshot-error.txt", made.error().Message(), options.Now);
  const std::string entry = "database/default.db";
  UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Get() < 0) return Unexpected(Wrapf(SysError("open", copy, errno), "open {}", entry));
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return Unexpected(Wrapf(SysError("stat", copy, errno), "open {}", entry));
  return zip.AddFromFd(entry, fd.Get(), static_cast<int64_t>(st.st_size), false, options.Now);
}

Status WriteArchive(const Ctx& ctx, const LogBundleOptions& options, const std::string& bundle_dir,
                    const std::string& zip_path) {
  // O_EXCL insists on creating the file, so an existing path is an error and is not overwritten;
  // mode 0600 keeps it to the owner.
  UniqueFd fd(::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.Get() < 0) return Unexpected(Wrap(SysError("open", zip_path, errno), "create zip"));
  // The lambda limits the life of the ZipWriter: it is destroyed, with whatever it still writes,
  // before the descriptor is closed below.
  Status result = [&]() -> Status {
    ZipWriter zip;
    if (auto s = zip.Open(fd.Get()); !s) return Unexpected(Wrap(s.error(), "create zip"));
    std::string report = EncodeLogReportMetadata(options.Metadata);
    if (auto s = zip.AddBytes("report.json", report, std::nullopt); !s) return s;
    if (auto s = AddLogs(ctx, zip, options); !s) return s;
    if (options.SnapshotDB) {
      if (auto s = AddDatabase(ctx, zip, options, bundle_dir); !s) return s;
    }
    return zip.Finish();
  }();
  // Release hands the descriptor over, so the UniqueFd does not close it a second time. The result
  // of close is kept because a late write error can surface there; it is reported only when no
  // earlier error exists.
  int closed = ::close(fd.Release());
  if (result && closed != 0) return Unexpected(Wrap(SysError("close", zip_path, errno), "close zip"));
  return result;
}

std::string TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// ---- store copy ----------------------------------------------------------------

class SqliteFile {
 public:
  ~SqliteFile() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  Status Open(const std::string& path) {
    // Without the create flag a missing copy is an error and not a new, empty database. SQLite can
    // return a handle even when opening fails, which is why the message is read from it and the
    // destructor still closes it.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
      return Unexpected(Errorf("open database copy: {}", db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"));
    }
    return Ok();
  }
  Status Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      Error err = Errorf("{}: {}", sql, message != nullptr ? message : sqlite3_errmsg(db_));
      // The message is allocated by SQLite and must go back through sqlite3_free, after Errorf has
      // used its text; freeing null does nothing.
      sqlite3_free(message);
      return Unexpected(err);
    }
    return Ok();
  }
  // Rewrites `column` of `table` without the user information of the
  // addresses it holds.
  Status StripUserInfo(const std::string& table, const std::string& column) {
    // Table and column names are pasted into the statement, as SQL cannot bind them, so callers
    // must pass fixed names. The LIKE filter spares rows without an "@", which cannot hold user
    // information.
    const std::string select =
        "SELECT rowid, \"" + column + "\" FROM \"" + table + "\" WHERE \"" + column + "\" LIKE '%@%'";
    // Changes are collected first and written after the SELECT is finished, so the table is not
    // altered under a running query.
    std::vector<std::pair<int64_t, std::string>> changed;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, select.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return Unexpected(Errorf("{}: {}", select, sqlite3_errmsg(db_)));
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      std::string value = text != nullptr ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 1))) : "";
      std::string cleared = WithoutUserInfo(value);
      if (cleared != value) changed.emplace_back(sqlite3_column_int64(stmt, 0), std::move(cleared));
    }
    sqlite3_finalize(stmt);
    // The loop ends on any result other than a row; only SQLITE_DONE means that every matching row
    // was seen.
    if (rc != SQLITE_DONE) return Unexpected(Errorf("{}: {}", select, sqlite3_errmsg(db_)));
    const std::string update = "UPDATE \"" + table + "\" SET \"" + column + "\" = ? WHERE rowid = ?";
    for (const auto& [rowid, value] : changed) {
      if (sqlite3_prepare_v2(db_, update.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        return Unexpected(Errorf("{}: {}", update, sqlite3_errmsg(db_)));
      }
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text. Values are bound, so quotes
      // inside an address need no escaping.
      sqlite3_bind_text(stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, rowid);
      rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) return Unexpected(Errorf("{}: {}", update, sqlite3_errmsg(db_)));
    }
    return Ok();
  }
  Status Close() {
    // Unlike the destructor's sqlite3_close_v2, this call refuses while statements are still open,
    // so the problem is reported. db_ then stays set and the destructor closes it.
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return Unexpected(Errorf("close database copy: {}", sqlite3_errstr(rc)));
    db_ = nullptr;
    return Ok();
  }

 private:
  sqlite3* db_ = nullptr;
};

// ---- crash scan ------------------------------------------------------------------

std::string StatePath(const std::string& log_dir) { return log_dir + "/" + std::string(kStateFileName); }

// An absent time is written as the zero time, which ParseStateTime turns back into an absent one,
// so a state survives storing and loading unchanged.
std::string FormatStateTime(const std::optional<SysTime>& t) {
  return t ? FormatRFC3339NanoUTC(*t) : std::string(kZeroTime);
}

// The time of a state field: none for the zero time; false when it is not
// a time.
bool ParseStateTime(const nlohmann::json& j, const char* key, std::optional<SysTime>& out) {
  auto it = j.find(key);
  // A missing or null key is no error and leaves `out` as it was, which for a fresh state means no
  // time.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const std::string text = it->get<std::string>();
  // The year is checked on the parsed fields, before any conversion to SysTime, so the zero time
  // of year 1 does not reach ParseRFC3339.
  auto fields = ParseRFC3339Fields(text, false);
  if (!fields) return false;
  // Times before 1900 (the zero time among them) mean "never".
  if (fields->seconds < std::chrono::sys_days(std::chrono::year(1900) / 1 / 1)) {
    out.reset();
    return true;
  }
  auto parsed = ParseRFC3339(text);
  if (!parsed) return false;
  out = *parsed;
  return true;
}

// The first two markers count only at the start of a line, so a log message that merely quotes
// them does not match. The report banner is accepted anywhere in the line.
bool IsCrashMarker(std::string_view line) {
  return line.starts_with("panic: ") || line.starts_with("fatal error: ") ||
         line.find("=== CRASH REPORT ===") != std::string_view::npos;
}

// Reads `length` bytes of `fd` line by line; true at the first crash marker.
Result<bool> FindCrashMarker(int fd, int64_t length) {
  std::string buffer(64 * 1024, '\0');
  // Carries an unfinished line from one read to the next, so a marker split by a buffer border is
  // still recognised.
  std::string line;
  bool overlong = false;
  int64_t left = length;
  while (left > 0) {
    ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(std::min<int64_t>(left, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Error(std::strerror(errno)));
    // The file became shorter than `length`; what was read so far is judged.
    if (n == 0) break;
    left -= n;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!overlong) {
        // Room left under the 1 MiB limit. With 1048570 bytes held, room is 6: of a 10-byte piece
        // 6 are added and `overlong` is set, so later pieces are dropped until the newline clears
        // both.
        size_t room = kMaxCrashLineBytes - line.size();
        line.append(piece.substr(0, room));
        if (piece.size() > room) overlong = true;
      }
      // No newline in the rest of this chunk: the line is still open, so it is kept and not tested
      // yet.
      if (nl == std::string_view::npos) break;
      if (IsCrashMarker(line)) return true;
      line.clear();
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its newline, as when a process dies while writing, and is tested all
  // the same.
  return !line.empty() && IsCrashMarker(line);
}

}  // namespace

// ---- metadata ---------------------------------------------------------------------

std::string EncodeLogReportMetadata(const LogReportMetadata& m) {
  // The ordered type writes keys in the order of assignment, where the plain json type would sort
  // them.
  nlohmann::ordered_json j;
  j["reportedAt"] = FormatRFC3339NanoUTC(m.ReportedAt);
  j["trigger"] = m.Trigger;
  if (!m.Note.empty()) j["note"] = m.Note;
  j["version"] = m.Version;
  j["commitSHA"] = m.CommitSHA;
  j["environment"] = m.Environment;
  j["os"] = m.OS;
  j["arch"] = m.Arch;
  j["installationId"] = m.InstallationID;
  // The replace handler swaps invalid UTF-8 for the replacement character; by default dump would
  // throw, and a note may contain any bytes.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string TrimReportNote(std::string_view note) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!note.empty() && space(note.front())) note.remove_prefix(1);
  while (!note.empty() && space(note.back())) note.remove_suffix(1);
  // Cut at a character boundary after kMaxReportNoteChars characters.
  size_t chars = 0;
  for (size_t i = 0; i < note.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and do not start a character. With a limit
    // of 2, "aéb" is 4 bytes: a and é count, the second byte of é is skipped, and at b the cut
    // falls after byte 3, leaving "aé".
    if ((static_cast<unsigned char>(note[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxReportNoteChars) return std::string(note.substr(0, i));
    ++chars;
  }
  return std::string(note);
}

// ---- bundle -----------------------------------------------------------------------

Result<std::string> BuildLogBundle(const Ctx& ctx, const LogBundleOptions& options) {
  // On success the caller owns the new directory around the returned path and must remove it, as
  // RunReport does. On failure it is removed here, half-written zip and database copy included.
  std::string pattern = TempRoot() + "/brisol-logs-XXXXXX";
  // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards, and
  // creates the directory for the owner alone.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Unexpected(Wrap(SysError("mkdirtemp", pattern, errno), "create bundle dir"));
  }
  const std::string dir = pattern;
  std::string zip_path = dir + "/logs.zip";
  auto written = WriteArchive(ctx, options, dir, zip_path);
  if (written) return zip_path;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) {
    return Unexpected(
        Error::Joining({written.error(), Wrap(Errorf("remove {}: {}", dir, ec.message()), "remove bundle dir")}));
  }
  return Unexpected(written.error());
}

Status SnapshotDatabase(const Ctx& ctx, database::Database* db, const std::string& destination) {
  if (db == nullptr) return Unexpected(Error("database not available"));
  database::Value path = database::Text(destination);
  // VACUUM INTO writes a consistent copy while the store stays in use. It refuses a destination
  // that already has content, which the fresh bundle directory avoids.
  auto done = db->Exec(ctx, "VACUUM INTO ?", std::span<const database::Value>(&path, 1));
  if (!done) return Unexpected(Wrap(done.error(), "snapshot database"));
  return Ok();
}

// Works on the snapshot, not on the live store, and must be given the copy's path. An error midway
// leaves the transaction uncommitted, and closing the connection rolls it back; AddDatabase then
// keeps the copy out of the archive.
Status ClearStoredSecrets(const std::string& path) {
  SqliteFile copy;
  if (auto s = copy.Open(path); !s) return s;
  // A rollback journal, so that closing leaves one file; secure_delete so
  // that cleared values are overwritten wherever they lay.
  for (const char* sql : {"PRAGMA journal_mode = DELETE", "PRAGMA secure_delete = ON", "BEGIN IMMEDIATE",
                          "UPDATE auths SET access_token = NULL, refresh_token = NULL, local_access_token = NULL",
                          "UPDATE users SET password = NULL", "UPDATE devices SET password = NULL",
                          "UPDATE cli_tokens SET token_hash = NULL",
                          // A value sealed with the credential key: no secret, but nothing the copy needs.
                          "DELETE FROM credential_key_check"}) {
    if (auto s = copy.Exec(sql); !s) return Unexpected(Wrap(s.error(), "clear stored secrets"));
  }
  // Runs inside the transaction opened above, so the column updates and the address rewrites are
  // committed together.
  for (const auto& [table, column] : {std::pair{"devices", "url"}, {"profiles", "url"}, {"profiles", "snapshot_url"}}) {
    if (auto s = copy.StripUserInfo(table, column); !s) return Unexpected(Wrap(s.error(), "clear stored secrets"));
  }
  // VACUUM cannot run inside a transaction, so COMMIT comes first. It then rebuilds the file
  // without the pages that the changes left free.
  for (const char* sql : {"COMMIT", "VACUUM"}) {
    if (auto s = copy.Exec(sql); !s) return Unexpected(Wrap(s.error(), "clear stored secrets"));
  }
  return copy.Close();
}

std::string WithoutUserInfo(std::string_view address) {
  size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  size_t start = scheme_end + 3;
  // The search ends at the first "/", "?" or "#", so an "@" in a path or query is not mistaken for
  // the end of user information.
  size_t end = address.find_first_of("/?#", start);
  std::string_view authority = address.substr(start, end == std::string_view::npos ? end : end - start);
  // The last "@" separates the host: in the authority "u:p@q@cam" it is the second one, and "cam"
  // remains. Taking the first would leave "q@cam".
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start));
  out += address.substr(start + at + 1);
  return out;
}

// Turns an upload URL into the reference shown for the report, leaving the query with its
// signature out. With one label before the suffix, as in host "acct.store" for suffix "store", the
// first path segment is dropped: "bucket/a/b.zip" gives "a/b.zip". With two labels,
// "bucket.acct.store", the path "a/b.zip" is returned whole. An unparsable URL gives an empty
// string.
std::string ObjectKeyFromURL(std::string_view url, std::string_view storage_host_suffix) {
  auto parsed = Url::Parse(url);
  if (!parsed) return "";
  std::string path = parsed->Path();
  if (path.starts_with("/")) path.erase(0, 1);
  const std::string host = parsed->Hostname();
  // The host needs at least one character and a dot before the suffix. For suffix "store",
  // "mystore" also ends with it, but is turned away by the dot test below.
  if (!storage_host_suffix.empty() && host.size() > storage_host_suffix.size() + 1 &&
      host.ends_with(storage_host_suffix)) {
    std::string_view label(host.data(), host.size() - storage_host_suffix.size());
    if (label.ends_with('.')) {
      label.remove_suffix(1);
      if (!label.empty() && label.find('.') == std::string_view::npos) {
        size_t slash = path.find('/');
        if (slash != std::string::npos) return path.substr(slash + 1);
      }
    }
  }
  return path;
}

Result<std::string> ReadBundle(int fd, int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    // pread takes an explicit offset and leaves the descriptor's own position alone, so the same
    // bundle can be read again without seeking back.
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Wrap(Error(std::strerror(errno)), "read log bundle"));
    if (n == 0) return Unexpected(Error("read log bundle: unexpected EOF"));
    done += static_cast<size_t>(n);
  }
  return bytes;
}

// ---- crash state ------------------------------------------------------------------

Result<std::optional<CrashScanState>> LoadCrashScanState(const std::string& log_dir) {
  const std::string path = StatePath(log_dir);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return std::optional<CrashScanState>();
    return Unexpected(Wrap(SysError("open", path, errno), "read crash scan state"));
  }
  std::string text;
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Wrap(SysError("read", path, errno), "read crash scan state"));
    if (n == 0) break;
    text.append(buffer.data(), static_cast<size_t>(n));
  }
  // With exceptions switched off, text that is not JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::optional<CrashScanState>();
  CrashScanState state;
  if (auto it = j.find("offset"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::optional<CrashScanState>();
    state.Offset = it->get<int64_t>();
  }
  if (auto it = j.find("pending"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::optional<CrashScanState>();
    state.Pending = it->get<bool>();
  }
  if (!ParseStateTime(j, "lastAutoUpload", state.LastAutoUpload) ||
      !ParseStateTime(j, "lastAttempt", state.LastAttempt)) {
    return std::optional<CrashScanState>();
  }
  return std::optional<CrashScanState>(state);
}

// Writes a temporary file and renames it over the old state, so a reader finds either the old or
// the new text, not a partial one. A failure before the rename leaves the previous state in place.
Status StoreCrashScanState(const std::string& log_dir, const CrashScanState& state) {
  nlohmann::ordered_json j;
  j["offset"] = state.Offset;
  j["pending"] = state.Pending;
  j["lastAutoUpload"] = FormatStateTime(state.LastAutoUpload);
  j["lastAttempt"] = FormatStateTime(state.LastAttempt);
  const std::string text = j.dump();
  const std::string path = StatePath(log_dir);
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.Get() < 0) return Unexpected(Wrap(SysError("open", tmp, errno), "write crash scan state"));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Wrap(SysError("write", tmp, errno), "write crash scan state"));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Closed before the rename, so an error reported by close still prevents the replacement.
  if (::close(fd.Release()) != 0) return Unexpected(Wrap(SysError("close", tmp, errno), "write crash scan state"));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Unexpected(Wrap(SysError("rename", tmp, errno), "replace crash scan state"));
  }
  return Ok();
}

// Looks at the bytes added since the last scan and records the result. The state is stored only
// after a successful read, so a failed scan leaves the offset alone and the next one covers the
// same bytes again.
Status ScanCrashLog(const std::string& log_dir) {
  auto loaded = LoadCrashScanState(log_dir);
  if (!loaded) return Unexpected(loaded.error());
  const std::string path = log_dir + "/" + std::string(kCrashLogName);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno != ENOENT) return Unexpected(Wrap(SysError("open", path, errno), "open crash log"));
    CrashScanState state = loaded->value_or(CrashScanState{});
    // Without a crash log the offset returns to 0, so a log created later is read from its
    // beginning. A crash already pending stays pending.
    state.Offset = 0;
    return StoreCrashScanState(log_dir, state);
  }
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return Unexpected(Wrap(SysError("stat", path, errno), "stat crash log"));
  const int64_t size = static_cast<int64_t>(st.st_size);
  if (!loaded->has_value()) {
    // What the log held before the first scan is never reported.
    return StoreCrashScanState(log_dir, CrashScanState{.Offset = size});
  }
  CrashScanState state = **loaded;
  int64_t offset = state.Offset;
  // A log smaller than the stored offset was cut or replaced, so it is read from the start: with
  // offset 500 and size 120, all 120 bytes are scanned.
  if (size < offset || offset < 0) offset = 0;
  if (::lseek(fd.Get(), offset, SEEK_SET) < 0) return Unexpected(Wrap(SysError("seek", path, errno), "seek crash log"));
  auto found = FindCrashMarker(fd.Get(), size - offset);
  if (!found) return Unexpected(Wrap(found.error(), "read crash log"));
  // The size seen by fstat, not the current end: bytes appended during the scan are left for the
  // next one.
  state.Offset = size;
  // A clean stretch of log does not cancel an earlier crash; the flag stays until
  // UploadPendingCrashReport succeeds.
  state.Pending = state.Pending || *found;
  return StoreCrashScanState(log_dir, state);
}

// ---- service ----------------------------------------------------------------------

LogReportService::LogReportService(LogReportServiceOptions options) : options_(std::move(options)) {
  if (options_.Version.empty()) options_.Version = std::string(buildinfo::Version());
  if (options_.CommitSHA.empty()) options_.CommitSHA = std::string(buildinfo::Commit());
  if (options_.Environment.empty()) options_.Environment = std::string(buildinfo::DefaultEnvironment());
  if (options_.clock == nullptr) options_.clock = &RealClock();
}

void LogReportService::Track(const Ctx& ctx, const std::string& event, std::map<std::string, std::string> props) {
  if (options_.Analytics == nullptr) return;
  analytics::Properties properties;
  for (auto& [name, value] : props) properties.emplace(name, std::move(value));
  options_.Analytics->Track(ctx, event, properties);
}

Result<LogReportResult> LogReportService::Report(const Ctx& ctx, LogReportTrigger trigger, std::string_view note) {
  // A second caller is refused at once instead of queueing behind a long upload, and no event is
  // sent for it. Past this point each started event is followed by either a failed or a completed
  // one.
  if (!mu_.try_lock()) return Unexpected(ErrLogReportInProgress);
  // The lock is already held; adopt_lock only takes over releasing it on every return path.
  MutexLock lock(mu_, std::adopt_lock);
  const std::string trigger_text(trigger);
  Track(ctx, "logs_upload_started", {{"trigger", trigger_text}});
  auto result = RunReport(ctx, trigger, note);
  if (!result) {
    logger::Error(kTag, "Log report ({}) failed: {}", trigger_text, result.error().Message());
    Track(ctx, "logs_upload_failed", {{"trigger", trigger_text}, {"error_message", result.error().Message()}});
    return result;
  }
  logger::Info(kTag, "Log report ({}) uploaded: {} ({} bytes)", trigger_text, result->Reference, result->SizeBytes);
  Track(ctx, "logs_upload_completed", {{"trigger", trigger_text}, {"archive", result->Reference}});
  return result;
}

// The order puts the inexpensive refusals first: sign-in, registration and the upload URL must all
// succeed before logs and database are copied. An unset HasCloudCredentials skips the sign-in
// check.
Result<LogReportResult> LogReportService::RunReport(const Ctx& ctx, LogReportTrigger trigger, std::string_view note) {
  if (options_.HasCloudCredentials && !options_.HasCloudCredentials()) return Unexpected(clients::ErrNotSignedIn);
  auto installation = options_.Installations->RegisterInstallation(ctx);
  if (!installation) return Unexpected(Wrap(installation.error(), "register installation"));
  if (installation->ID.empty()) return Unexpected(ErrInstallationNotRegisteredYet);
  auto url = options_.Uploader->GetUploadURL(ctx, installation->ID);
  if (!url) return Unexpected(url.error());

  // One reading of the clock serves both the metadata and the entry times, so they agree within a
  // bundle.
  const SysTime now = options_.clock->Now();
  LogBundleOptions bundle{
      .LogDir = options_.LogDir,
      .MaxLogBytes = kMaxReportLogBytes,
      .Metadata = {.ReportedAt = now,
                   .Trigger = std::string(trigger),
                   .Note = TrimReportNote(note),
                   .Version = options_.Version,
                   .CommitSHA = options_.CommitSHA,
                   .Environment = options_.Environment,
                   .OS = std::string(utils::kOperatingSystem),
                   .Arch = utils::Architecture(),
                   .InstallationID = installation->ID},
      .SnapshotDB = [db = options_.DB](const Ctx& c,
                                       const std::string& dest) { return SnapshotDatabase(c, db.get(), dest); },
      .Now = now,
  };
  auto zip_path = BuildLogBundle(ctx, bundle);
  if (!zip_path) return Unexpected(Wrap(zip_path.error(), "build log bundle"));
  const std::string dir = std::filesystem::path(*zip_path).parent_path().string();
  // Removes the bundle directory on every way out, after a successful upload as well as after an
  // error. `fd` is declared later and therefore closed before the directory goes.
  struct RemoveDir {
    std::string dir;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (ec) logger::Warning(kTag, "Failed to remove log bundle dir {}: {}", dir, ec.message());
    }
  } remove_dir{dir};

  UniqueFd fd(::open(zip_path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Get() < 0) return Unexpected(Wrap(SysError("open", *zip_path, errno), "open log bundle"));
  struct stat st{};
  if (::fstat(fd.Get(), &st) != 0) return Unexpected(Wrap(SysError("stat", *zip_path, errno), "stat log bundle"));
  const int64_t size = static_cast<int64_t>(st.st_size);
  if (auto uploaded = options_.Uploader->Upload(ctx, *url, fd.Get(), size); !uploaded) {
    return Unexpected(uploaded.error());
  }
  return LogReportResult{.Reference = ObjectKeyFromURL(*url, options_.StorageHostSuffix), .SizeBytes = size};
}

void LogReportService::ScanForCrash() {
  if (auto scanned = ScanCrashLog(options_.LogDir); !scanned) {
    logger::Warning(kTag, "Crash log scan failed: {}", scanned.error().Message());
    return;
  }
  // ScanCrashLog returns only a status, so the state is read back to learn whether a crash is
  // pending. This serves the log line alone; a failed read is passed over.
  auto state = LoadCrashScanState(options_.LogDir);
  if (state && state->has_value() && (*state)->Pending) {
    logger::Info(kTag, "Previous run crashed; a crash report will be uploaded");
  }
}

// Returns Ok whenever there is nothing to do yet, so it can be called repeatedly. Among the
// methods here it alone clears the pending flag; a report asked for by other means leaves it set.
Status LogReportService::UploadPendingCrashReport(const Ctx& ctx) {
  using namespace std::chrono_literals;
  auto loaded = LoadCrashScanState(options_.LogDir);
  if (!loaded) return Unexpected(loaded.error());
  if (!loaded->has_value()) return Ok();
  const CrashScanState before = **loaded;
  const SysTime now = options_.clock->Now();
  if (!before.Pending) return Ok();
  // After a success, the next automatic report waits a full day: uploaded at 10:00, a crash found
  // at 15:00 is held until 10:00 the next day.
  if (before.LastAutoUpload && now - *before.LastAutoUpload < 24h) return Ok();
  // Failed attempts are spaced by an hour: after one at 10:00, a call at 10:40 does nothing and
  // one at 11:00 tries again.
  if (before.LastAttempt && now - *before.LastAttempt < 1h) return Ok();
  // Not being signed in does not count as an attempt, so no waiting time starts and a call after
  // the login can report at once.
  if (options_.HasCloudCredentials && !options_.HasCloudCredentials()) return Ok();
  auto installation = options_.Installations->GetInstallation(ctx);
  if (!installation) return Unexpected(Wrap(installation.error(), "load installation"));
  if (!installation->has_value() || (*installation)->ID.empty()) return Ok();

  auto reported = Report(ctx, kLogReportTriggerCrash, "");
  // Another report holds the lock, so nothing was tried. Returning before the store keeps
  // LastAttempt unchanged and the hour does not start.
  if (!reported && Is(reported.error(), ErrLogReportInProgress)) return Unexpected(reported.error());

  // A scan may have moved the offset meanwhile; keep what it stored.
  CrashScanState next = before;
  if (auto again = LoadCrashScanState(options_.LogDir); again && again->has_value()) next = **again;
  // Read again because the upload may have taken long; the waiting times count from its end.
  const SysTime done = options_.clock->Now();
  if (reported) {
    next.Pending = false;
    next.LastAutoUpload = done;
  }
  // Recorded for success and failure alike, while Pending stays set after a failure so that a
  // later call retries.
  next.LastAttempt = done;
  auto stored = StoreCrashScanState(options_.LogDir, next);
  std::vector<Error> errors;
  if (!reported) errors.push_back(reported.error());
  if (!stored) errors.push_back(stored.error());
  // A failed upload and a failed store are returned together, so neither hides the other; with no
  // errors Join yields nothing and the result is Ok.
  if (auto joined = Join(std::move(errors))) return Unexpected(*joined);
  return Ok();
}

}  // namespace brisol::services
