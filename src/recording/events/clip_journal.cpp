#include "recording/events/clip_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/uuid.h"
#include "logger/logger.h"
#include "recording/events/segment_pins.h"

namespace brisol::events {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
constexpr std::string_view kTag = "event_recorder";
constexpr std::string_view kSuffix = ".json";
// A record is written under this suffix, then renamed into place.
constexpr std::string_view kTempSuffix = ".tmp";
// When this process started (near enough: when the program was loaded). A
// temporary record last written before it is no write of this process.
const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

// "Permission denied (EACCES)".
std::string ErrnoText(int err) {
  const char* name = ::strerrorname_np(err);
  return fmt::format("{} ({})", std::strerror(err), name != nullptr ? name : std::to_string(err));
}

// Whether anything lies at `path`; a check that cannot tell is an error.
Result<bool> Exists(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return Unexpected(Errorf("stat {}: {}", path, ErrnoText(err)));
}

int64_t Nanos(SysTime t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }
SysTime FromNanos(int64_t ns) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns)));
}

json SegmentJSON(const segments::SegmentInfo& s) {
  return json{{"path", s.Path}, {"start", Nanos(s.StartTime)}, {"duration", s.Duration.count()}};
}

// Flushes what is written to `path` (a file or a folder) to the disk.
Status SyncPath(const std::string& path, bool folder) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
  if (fd < 0) return Unexpected(Errorf("sync {}: {}", path, std::strerror(errno)));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Unexpected(Errorf("sync {}: {}", path, std::strerror(err)));
  return Ok();
}

std::string FolderOf(const std::string& path) {
  std::string folder = fs::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

Status WriteFileSynced(const std::string& path, const std::string& text) {
  const std::string tmp = path + std::string(kTempSuffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Errorf("create {}: {}", tmp, std::strerror(errno)));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error err = Errorf("write {}: {}", tmp, n < 0 ? std::strerror(errno) : "no progress");
      ::close(fd);
      ::unlink(tmp.c_str());
      return Unexpected(std::move(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Synced before the rename: after a crash the record is the old one or
  // the new one, whole.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    Error err = Errorf("write {}: {}", tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    return Unexpected(std::move(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = Errorf("rename {}: {}", tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    return Unexpected(std::move(err));
  }
  // The rename itself lives in the folder.
  return SyncPath(FolderOf(path), true);
}

Error Corrupt(const std::string& journal_path, std::string_view why) {
  return Error(kErrClipRecordCorrupt, fmt::format("read {}: {}", journal_path, why));
}

bool IsJournalName(const std::string& name) {
  return name.size() > 1 + kSuffix.size() && name.front() == '.' && name.ends_with(kSuffix) &&
         name.find(".mp4", 1) != std::string::npos;
}

}  // namespace

std::string ClipJournalPath(const std::string& clip_path) {
  fs::path p(clip_path);
  return (p.parent_path() / ("." + p.filename().string() + std::string(kSuffix))).string();
}

bool HasClipJournal(const std::string& clip_path) {
  std::error_code ec;
  return fs::exists(ClipJournalPath(clip_path), ec);
}

Status WriteClipJournal(const ClipJournal& journal) {
  json segments = json::array();
  for (const auto& s : journal.Plan.Segments) segments.push_back(SegmentJSON(s));
  json j{{"stage", journal.Stage == ClipStage::kRendered ? "rendered" : "rendering"},
         {"streamId", journal.StreamID},
         {"clip", fs::path(journal.ClipPath).filename().string()},
         {"clipStart", Nanos(journal.Plan.ClipStart)},
         {"clipEnd", Nanos(journal.Plan.ClipEnd)},
         {"sourceOffset", journal.Plan.SourceOffset.count()},
         {"duration", journal.Plan.Duration.count()},
         {"segments", std::move(segments)}};
  if (!journal.ID.empty()) j["id"] = journal.ID;
  return WriteFileSynced(ClipJournalPath(journal.ClipPath), j.dump());
}

Result<ClipJournal> ReadClipJournal(const std::string& journal_path) {
  int fd = ::open(journal_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Errorf("open {}: {}", journal_path, std::strerror(errno)));
  std::string text = ReadAllFd(fd);
  ::close(fd);
  try {
    json j = json::parse(text);
    ClipJournal out;
    const std::string stage = j.at("stage").get<std::string>();
    if (stage != "rendering" && stage != "rendered") return Unexpected(Corrupt(journal_path, "unknown stage " + stage));
    out.Stage = stage == "rendered" ? ClipStage::kRendered : ClipStage::kRendering;
    // An identity that is not one is no identity: the clip is still sent.
    if (auto id = j.find("id"); id != j.end() && id->is_string() && IsUUID(id->get<std::string>())) {
      out.ID = id->get<std::string>();
    }
    out.StreamID = j.at("streamId").get<std::string>();
    // The clip lies beside its record, whatever the record says of folders.
    const std::string clip = fs::path(j.at("clip").get<std::string>()).filename().string();
    if (clip.empty() || clip == "." || clip == "..") return Unexpected(Corrupt(journal_path, "no clip file name"));
    out.ClipPath = (fs::path(journal_path).parent_path() / clip).string();
    out.Plan.ClipStart = FromNanos(j.at("clipStart").get<int64_t>());
    out.Plan.ClipEnd = FromNanos(j.at("clipEnd").get<int64_t>());
    out.Plan.SourceOffset = std::chrono::nanoseconds(j.at("sourceOffset").get<int64_t>());
    out.Plan.Duration = std::chrono::nanoseconds(j.at("duration").get<int64_t>());
    for (const json& s : j.at("segments")) {
      segments::SegmentInfo info;
      info.Path = s.at("path").get<std::string>();
      info.StartTime = FromNanos(s.at("start").get<int64_t>());
      info.Duration = std::chrono::nanoseconds(s.at("duration").get<int64_t>());
      info.EndTime = info.StartTime + std::chrono::duration_cast<SysTime::duration>(info.Duration);
      out.Plan.Segments.push_back(std::move(info));
    }
    return out;
  } catch (const std::exception& e) {
    return Unexpected(Corrupt(journal_path, e.what()));
  }
}

Result<ClipJournal> ReadClipJournalOrSetAside(const std::string& journal_path) {
  auto journal = ReadClipJournal(journal_path);
  if (journal || !Is(journal.error(), kErrClipRecordCorrupt)) return journal;
  // Left where it is it would hold its clip name and be met again at every
  // start; aside it stays for whoever wants to look at it.
  const std::string aside = journal_path + ".corrupt";
  if (::rename(journal_path.c_str(), aside.c_str()) == 0) {
    logger::Warning(kTag, "Moved the unreadable clip record {} aside to {}: {}", journal_path, aside,
                    journal.error().Message());
  } else if (errno != ENOENT) {  // ENOENT: another reader moved it first
    logger::Warning(kTag, "Could not move the unreadable clip record {} aside: {}", journal_path, std::strerror(errno));
  }
  return journal;
}

Result<bool> ClipNameTaken(const std::string& clip_path) {
  auto clip = Exists(clip_path);
  if (!clip || *clip) return clip;
  const std::string record = ClipJournalPath(clip_path);
  auto has_record = Exists(record);
  if (!has_record || !*has_record) return has_record;
  auto journal = ReadClipJournalOrSetAside(record);
  if (journal) return true;
  if (Is(journal.error(), kErrClipRecordCorrupt)) return Exists(record);  // free once moved aside
  // Not read: gone meanwhile (its clip sent) frees the name; anything
  // else leaves the question open.
  if (auto still = Exists(record); still && !*still) return false;
  return Unexpected(journal.error());
}

Status RemoveClipJournal(const std::string& clip_path) {
  const std::string path = ClipJournalPath(clip_path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Unexpected(Errorf("remove {}: {}", path, std::strerror(errno)));
  }
  return Ok();
}

namespace {

// Calls `visit` with each entry of the stream folders (one per stream) below
// the events folder.
template <typename Visit>
void ForEachStreamEntry(const std::string& events_dir, Visit visit) {
  std::error_code ec;
  for (fs::directory_iterator streams(events_dir, ec), end; !ec && streams != end; streams.increment(ec)) {
    std::error_code entry_ec;
    if (!streams->is_directory(entry_ec)) continue;
    for (fs::directory_iterator files(streams->path(), entry_ec); !entry_ec && files != end;
         files.increment(entry_ec)) {
      visit(*files);
    }
  }
}

}  // namespace

std::vector<std::string> FindClipJournals(const std::string& events_dir) {
  std::vector<std::string> found;
  ForEachStreamEntry(events_dir, [&](const fs::directory_entry& file) {
    const std::string name = file.path().filename().string();
    std::error_code file_ec;
    if (IsJournalName(name) && file.is_regular_file(file_ec)) found.push_back(file.path().string());
  });
  std::sort(found.begin(), found.end());
  return found;
}

size_t RemoveLeftoverClipRecords(const std::string& events_dir) {
  // Coarse file times may lag the clock a little: a second of margin keeps
  // a record this process is writing from looking older than it is.
  const auto before = kProcessStart - std::chrono::seconds(1);
  size_t removed = 0;
  ForEachStreamEntry(events_dir, [&](const fs::directory_entry& file) {
    const std::string name = file.path().filename().string();
    if (!name.ends_with(kTempSuffix) || !IsJournalName(name.substr(0, name.size() - kTempSuffix.size()))) return;
    const std::string path = file.path().string();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const auto written =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (written >= before) return;
    if (::unlink(path.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      logger::Warning(kTag, "Could not remove the leftover clip record {}: {}", path, ErrnoText(errno));
    }
  });
  if (removed > 0) logger::Info(kTag, "Removed {} unfinished clip record(s) left by an earlier run", removed);
  return removed;
}

Result<CompletedClip> RenderJournaledClip(Renderer& renderer, const Ctx& ctx, const ClipJournal& journal) {
  auto rendered = renderer.Render(ctx, journal.Plan, journal.ClipPath);
  if (!rendered) {
    // The record stays either way: a render cut short is done at the next
    // start, a failed one is tried again or given up by the caller.
    if (ctx.Done())
      logger::Info(kTag, "Render of {} cut short; it is rendered again at the next start", journal.ClipPath);
    return Unexpected(rendered.error());
  }
  CompletedClip clip{journal.ClipPath, fs::path(journal.ClipPath).filename().string(), journal.Plan.ClipStart,
                     journal.Plan.ClipEnd, journal.ID};
  // The clip and its name reach the disk before the record vouches for them.
  auto flushed = SyncPath(journal.ClipPath, false);
  if (flushed) flushed = SyncPath(FolderOf(journal.ClipPath), true);
  if (!flushed) {
    // Still handed on; the record stays at "rendering", so that a crash
    // before the upload renders the clip again rather than sending what is
    // left of it.
    logger::Warning(kTag, "Could not flush the event clip {} to disk: {}", journal.ClipPath, flushed.error());
    return clip;
  }
  ClipJournal done = journal;
  done.Stage = ClipStage::kRendered;
  if (auto st = WriteClipJournal(done); !st) {
    // The clip still goes to the uploader; only a later start would not
    // find it again.
    logger::Warning(kTag, "Could not record the rendered clip {}: {}", journal.ClipPath, st.error());
  }
  return clip;
}

void ForEachClipJournal(const std::string& events_dir, std::string_view tag,
                        const std::function<bool(const std::string& path, ClipJournal journal)>& fn) {
  size_t unreadable = 0;
  for (const std::string& path : FindClipJournals(events_dir)) {
    auto journal = ReadClipJournalOrSetAside(path);
    if (journal) {
      if (!fn(path, std::move(*journal))) break;
      continue;
    }
    if (Is(journal.error(), kErrClipRecordCorrupt)) continue;  // moved aside, with its own warning
    if (unreadable++ == 0) logger::Warning(tag, "Skipping an unreadable clip record: {}", journal.error());
  }
  if (unreadable > 1) {
    logger::Warning(tag, "Skipping {} more unreadable clip records in {}", unreadable - 1, events_dir);
  }
}

std::vector<PendingRender> FindPendingRenders(const std::string& events_dir) {
  std::vector<PendingRender> pending;
  ForEachClipJournal(events_dir, kTag, [&](const std::string&, ClipJournal journal) {
    if (journal.Stage != ClipStage::kRendering) return true;
    // The render writes the identity into its "rendered" record, so the
    // clip handed on and the record a later scan finds are one clip.
    if (journal.ID.empty()) journal.ID = NewUUID();
    std::vector<segments::SegmentInfo> present;
    std::optional<Error> unchecked;
    for (const auto& s : journal.Plan.Segments) {
      auto exists = Exists(s.Path);
      if (!exists) {
        unchecked = exists.error();
        break;
      }
      if (*exists) present.push_back(s);
    }
    if (unchecked) {
      // Only files known to be gone retire a record.
      logger::Warning(kTag, "Event clip {} is left for a later start: {}", journal.ClipPath, *unchecked);
      return true;
    }
    if (present.size() != journal.Plan.Segments.size()) {
      logger::Warning(kTag, "Event clip {} cannot be rendered again: {} of its {} segment files are gone",
                      journal.ClipPath, journal.Plan.Segments.size() - present.size(), journal.Plan.Segments.size());
      (void)RemoveClipJournal(journal.ClipPath);
      return true;
    }
    auto pin = PinSegments(journal.Plan.Segments);
    pending.push_back(PendingRender{std::move(journal), std::move(pin)});
    return true;
  });
  return pending;
}

}  // namespace brisol::events
