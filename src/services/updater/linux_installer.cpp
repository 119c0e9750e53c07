/*
 * Installs a downloaded gzip tar as a new version folder and switches the hub over to it. Install
 * unpacks the archive into a staging folder through Extraction, checks for the executable, renames
 * the folder into versions/, points the link "current" at it, removes older versions and asks
 * systemd for a restart. The order is what keeps the installation usable: until the link is
 * replaced, a failure leaves the old version current. Entry names are resolved one folder at a
 * time from open descriptors, so that extraction does not follow links on the way.
 */
#include "services/updater/linux_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/child_process.h"
#include "base/gotext.h"
#include "base/unique_fd.h"
#include "base/uuid.h"
#include "logger/logger.h"

namespace brisol::updater {
namespace {

constexpr std::string_view kTag = "updater";

// The caller passes errno as an argument, so it is read before the calls made in building the
// message can change it.
Error Errno(std::string_view what, std::string_view name, int err) {
  return Errorf("{} {}: {}", what, GoQuote(name), std::strerror(err));
}

// The pieces of a path between its "/" (empty ones included).
std::vector<std::string> Pieces(std::string_view path) {
  // "a//b/" gives "a", "", "b" and "", and an empty path gives one empty piece; callers skip the
  // empty ones themselves.
  std::vector<std::string> out;
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// The components of an entry name: "." and empty ones dropped; absolute
// names and ".." refused.
Result<std::vector<std::string>> EntryComponents(std::string_view name) {
  // "./top//bin/" gives top and bin. A ".." is refused even where it would stay inside, as in
  // "top/a/../b", so the result can be walked downwards only.
  if (name.starts_with('/')) return Unexpected(Errorf("entry {} has an absolute path", GoQuote(name)));
  std::vector<std::string> out;
  for (std::string& part : Pieces(name)) {
    if (part == "..") return Unexpected(Errorf("entry {} climbs out of its folder", GoQuote(name)));
    if (!part.empty() && part != ".") out.push_back(std::move(part));
  }
  return out;
}

std::string Joined(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Opens (creating them when `create`) the folders `parts[0..count)` below
// `root`, never through a link.
Result<UniqueFd> OpenFolder(int root, const std::vector<std::string>& parts, size_t count, bool create,
                            std::string_view entry) {
  // A duplicate, so that the result can be closed without closing the caller's root; with count 0
  // the result is the root folder itself.
  UniqueFd current(::dup(root));
  if (current.Get() < 0) return Unexpected(Errno("dup for", entry, errno));
  for (size_t i = 0; i < count; ++i) {
    // EEXIST also comes back when a file or link has the name; the openat below tells these from a
    // real folder.
    if (create && ::mkdirat(current.Get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return Unexpected(Errno("create folder for", entry, errno));
    }
    // O_NOFOLLOW guards only the last component of a path, which is why the folders are opened one
    // by one instead of as one joined path.
    UniqueFd next(::openat(current.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.Get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return Unexpected(Errorf("entry {} passes through a link or a file", GoQuote(entry)));
      }
      return Unexpected(Errno("open folder for", entry, errno));
    }
    current = std::move(next);
  }
  return current;
}

// Unpacks one archive into the folder dir_. The entry count, byte count, top folder and links
// build up over all entries, so an object serves a single Run. A failed Run leaves what it has
// written so far; removing it is up to the caller.
class Extraction {
 public:
  Extraction(const Ctx& ctx, int dir, int64_t max_bytes, int64_t max_entries)
      : ctx_(ctx), dir_(dir), max_bytes_(max_bytes), max_entries_(max_entries) {}

  Status Run(int fd) {
    // The file offset is shared with the caller too, so reading starts at the first byte wherever
    // an earlier read or write left it.
    if (::lseek(fd, 0, SEEK_SET) < 0) return Unexpected(Error(std::strerror(errno)));
    archive* a = archive_read_new();
    if (a == nullptr) return Unexpected(Error("out of memory"));
    std::unique_ptr<archive, decltype(&archive_read_free)> guard(a, &archive_read_free);
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    // The descriptor is shared with the caller: read it, never close it.
    if (archive_read_open_fd(a, fd, 64 * 1024) != ARCHIVE_OK) return Unexpected(ArchiveError(a));
    archive_entry* entry = nullptr;
    int rc;
    // Anything but ARCHIVE_OK ends the loop, ARCHIVE_WARN included: an entry that libarchive reads
    // only with reservations fails the update below.
    while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
      if (ctx_.Done()) return Unexpected(ctx_.Err());
      // Folders count as well. With a limit of 3 the third entry passes and the fourth fails
      // before it is unpacked.
      if (++entries_ > max_entries_) return Unexpected(Errorf("update archive has more than {} entries", max_entries_));
      if (auto s = Entry(a, entry); !s) return s;
    }
    if (rc != ARCHIVE_EOF) return Unexpected(ArchiveError(a));
    // top_ is set by the first entry that has a name, so an archive holding nothing but "./"
    // counts as empty.
    if (!top_) return Unexpected(Error("update archive is empty"));
    return CheckLinkChains();
  }

 private:
  static Error ArchiveError(archive* a) {
    const char* text = archive_error_string(a);
    return Error(text != nullptr ? text : "unreadable archive");
  }

  // The entry's components below the top folder.
  Result<std::vector<std::string>> Place(std::string_view name, bool is_dir) {
    // With the top folder "hub-1.4", the name "hub-1.4/bin/brisol" gives bin and brisol. Only a
    // folder may give an empty result, which stands for the top folder or "./"; callers passing
    // is_dir false can rely on at least one component.
    auto parts = EntryComponents(name);
    if (!parts) return parts;
    if (parts->empty()) {
      if (is_dir) return std::vector<std::string>();
      return Unexpected(Errorf("entry {} has no name", GoQuote(name)));
    }
    // The first named entry decides the top folder; later entries and hard link targets must lie
    // below the same one.
    if (!top_) top_ = parts->front();
    if (parts->front() != *top_ || (parts->size() == 1 && !is_dir)) {
      return Unexpected(Errorf("entry {} is outside the top folder {}", GoQuote(name), GoQuote(*top_)));
    }
    parts->erase(parts->begin());
    return parts;
  }

  Status Entry(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return Unexpected(Error("entry without a name"));
    const std::string name = raw;
    const mode_t type = archive_entry_filetype(entry);
    // A hard link entry may carry the type of a regular file or none, so here and below the link
    // is tested ahead of the type.
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return Unexpected(Errorf("entry {} is a device or special file", GoQuote(name)));
    }
    auto parts = Place(name, type == AE_IFDIR && hardlink == nullptr);
    if (!parts) return Unexpected(parts.error());
    if (parts->empty()) return Ok();  // the top folder itself
    if (type == AE_IFDIR && hardlink == nullptr) {
      // A folder that already exists is accepted, so repeated folder entries do no harm. Its mode
      // comes from OpenFolder, not from the archive.
      auto folder = OpenFolder(dir_, *parts, parts->size(), true, name);
      return folder ? Ok() : Status(Unexpected(folder.error()));
    }
    // Creates missing parents too, since an archive need not list a folder before the files in it.
    auto parent = OpenFolder(dir_, *parts, parts->size() - 1, true, name);
    if (!parent) return Unexpected(parent.error());
    const std::string& leaf = parts->back();
    if (hardlink != nullptr) return HardLink(name, hardlink, parent->Get(), leaf);
    if (type == AE_IFLNK) return SymLink(name, *parts, archive_entry_symlink(entry), parent->Get(), leaf);
    return File(a, entry, name, parent->Get(), leaf);
  }

  Status File(archive* a, archive_entry* entry, const std::string& name, int parent, const std::string& leaf) {
    // Compared with the bytes still left, which avoids adding up a huge declared size: with a
    // limit of 100 and 70 written, an entry of 40 is refused before its file is created. The count
    // in the loop below covers sizes that are not declared.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > max_bytes_ - total_) {
      return Unexpected(Errorf("update archive is larger than {} bytes", max_bytes_));
    }
    // O_EXCL refuses a name that an earlier entry already took, so a second entry can neither
    // overwrite a file nor write through a link. The file stays private to its owner until its
    // final mode is set.
    UniqueFd out(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.Get() < 0) return Unexpected(Errno("create", name, errno));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n < 0) return Unexpected(Wrapf(ArchiveError(a), "read {}", GoQuote(name)));
      if (n == 0) break;
      total_ += n;
      if (total_ > max_bytes_) return Unexpected(Errorf("update archive is larger than {} bytes", max_bytes_));
      // write may take only part of the piece, so it is repeated from where it stopped; an
      // interrupted call is simply tried again.
      for (la_ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out.Get(), buffer.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Unexpected(Errno("write", name, errno));
        done += w;
      }
    }
    // Executable bits are kept; set-id bits and write access for others are not.
    mode_t mode = (archive_entry_perm(entry) & 0755) | 0600;
    // Set on the open file, where the umask does not apply: 04777 in the archive becomes 0755, and
    // 0444 becomes 0644.
    if (::fchmod(out.Get(), mode) != 0) return Unexpected(Errno("chmod", name, errno));
    // Released first, so that the descriptor is closed once and an error that shows only on
    // closing still fails the update.
    if (::close(out.Release()) != 0) return Unexpected(Errno("close", name, errno));
    return Ok();
  }

  Status SymLink(const std::string& name, const std::vector<std::string>& parts, const char* target_raw, int parent,
                 const std::string& leaf) {
    std::string target = target_raw != nullptr ? target_raw : "";
    if (target.empty() || target.starts_with('/')) {
      return Unexpected(Errorf("link {} points outside the update ({})", GoQuote(name), GoQuote(target)));
    }
    // Resolved by its words, the target must stay inside the tree.
    std::vector<std::string> resolved(parts.begin(), parts.end() - 1);
    // The walk starts in the link's own folder. For bin/tool with the target "../lib/x", ".."
    // empties the list and lib and x follow, which is accepted; "../../x" finds the list empty at
    // its second ".." and is refused.
    for (const std::string& part : Pieces(target)) {
      if (part == "..") {
        if (resolved.empty()) {
          return Unexpected(Errorf("link {} points outside the update ({})", GoQuote(name), GoQuote(target)));
        }
        resolved.pop_back();
      } else if (!part.empty() && part != ".") {
        resolved.push_back(part);
      }
    }
    if (::symlinkat(target.c_str(), parent, leaf.c_str()) != 0) return Unexpected(Errno("create link", name, errno));
    // Kept for CheckLinkChains, which must wait for the last entry: a later one may put a link on
    // this target's way.
    links_[Joined(parts, parts.size())] = target;
    return Ok();
  }

  Status HardLink(const std::string& name, std::string_view target, int parent, const std::string& leaf) {
    // The archive names the target in full, top folder included, so it goes through the same
    // checks as an entry name and loses its first component.
    auto source = Place(target, false);
    if (!source) return Unexpected(Wrapf(source.error(), "hard link {}", GoQuote(name)));
    // Nothing is created here: the target has to be an entry that was unpacked earlier.
    auto source_parent = OpenFolder(dir_, *source, source->size() - 1, false, name);
    if (!source_parent) return Unexpected(source_parent.error());
    if (::linkat(source_parent->Get(), source->back().c_str(), parent, leaf.c_str(), 0) != 0) {
      return Unexpected(Errno("create hard link", name, errno));
    }
    return Ok();
  }

  // A target is checked by its words; that holds for the file system only
  // when no folder on its way is itself a link.
  Status CheckLinkChains() const {
    // Take a link "a" and a link "c" to "a/../x". By its words c leads to x, but the file system
    // goes to the parent of whatever a points at, so c is refused when the walk meets a.
    for (const auto& [path, target] : links_) {
      std::vector<std::string> at = Pieces(path);  // the link's folder
      at.pop_back();
      const std::vector<std::string> steps = Pieces(target);
      for (size_t i = 0; i < steps.size(); ++i) {
        const std::string& step = steps[i];
        if (step.empty() || step == ".") continue;
        if (step == "..") {
          if (!at.empty()) at.pop_back();
          continue;
        }
        at.push_back(step);
        // The last component may be a link itself, as in lib.so to lib.so.1 to lib.so.1.2; that
        // link's own target is checked in its own turn.
        const bool last = i + 1 == steps.size();
        if (!last && links_.contains(Joined(at, at.size()))) {
          return Unexpected(Errorf("link {} runs through another link", GoQuote(*top_ + "/" + path)));
        }
      }
    }
    return Ok();
  }

  const Ctx& ctx_;
  // Borrowed from the caller, and not closed here.
  int dir_;
  int64_t max_bytes_;
  int64_t max_entries_;
  // Bytes written over all files, as unpacked, not as compressed.
  int64_t total_ = 0;
  int64_t entries_ = 0;
  std::optional<std::string> top_;
  // Symbolic link entries: path below the top folder to the target as the archive gives it.
  std::map<std::string, std::string> links_;
};

std::string ReadLinkAt(int dir, const char* name) {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlinkat(dir, name, buffer.data(), buffer.size());
  // A missing name and one that is not a link both give an empty string, which VersionOfLink turns
  // into "no version".
  if (n < 0) return "";
  // readlinkat writes no terminating zero; its result is the only sign of the length.
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

// The first group of a UUID. Should a name be taken all the same, mkdirat or symlinkat fails
// instead of reusing it.
std::string RandomSuffix() {
  std::string id = NewUUID();
  return id.substr(0, 8);
}

// The version a `current` link names ("versions/1.4.0" gives "1.4.0").
std::string VersionOfLink(const std::string& target) {
  std::string_view t = target;
  while (t.ends_with('/')) t.remove_suffix(1);
  // Only the form that PointCurrentAt writes is recognised: "versions/1.4.0/bin" and absolute
  // targets give an empty string.
  if (!t.starts_with("versions/")) return "";
  t.remove_prefix(9);
  return t.find('/') == std::string_view::npos ? std::string(t) : "";
}

}  // namespace

// True for a name that is one path component and neither "." nor "..", such as "1.4.0-rc.1+5".
// With no "/" allowed, "versions/" plus the version cannot lead out of that folder.
bool IsPlainVersion(std::string_view version) {
  if (version.empty() || version == "." || version == ".." || version.size() > 128) return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
              c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status ExtractUpdateArchive(const Ctx& ctx, int fd, int dir_fd, int64_t max_bytes, int64_t max_entries) {
  return Extraction(ctx, dir_fd, max_bytes, max_entries).Run(fd);
}

// systemctl is looked up once, here; if it is not found the path stays empty and RequestRestart
// only logs.
LinuxInstaller::LinuxInstaller(LinuxInstallerOptions options) : options_(std::move(options)) {
  systemctl_ = options_.Systemctl;
  if (systemctl_.empty()) systemctl_ = LookPath("systemctl").value_or("");
}

Result<std::string> LinuxInstaller::InstallRoot() const {
  std::string exe = options_.Executable.empty() ? ExecutablePath() : options_.Executable;
  std::error_code ec;
  // Links are resolved first: started as /srv/hub/current/bin/brisol, the program is found at
  // /srv/hub/versions/1.4.0/bin/brisol, and the root is /srv/hub.
  auto path = std::filesystem::weakly_canonical(exe, ec);
  if (exe.empty() || ec) return Unexpected(Error("cannot find the running executable"));
  auto bin = path.parent_path();
  auto version_dir = bin.parent_path();
  auto versions = version_dir.parent_path();
  // The whole layout is checked because Install later deletes folders below ROOT/versions; an
  // executable run from a build folder must not lead it to someone else's files.
  if (path.filename() != "brisol" || bin.filename() != "bin" || versions.filename() != "versions" ||
      !IsPlainVersion(version_dir.filename().string())) {
    return Unexpected(
        Errorf("{} is not an installed brisol (ROOT/versions/VERSION/bin/brisol); "
               "it does not update itself",
               path.string()));
  }
  return versions.parent_path().string();
}

namespace {

// Points the link `current` in the folder `root` (open as `root_fd`) at
// the installed `version`: the new link is made beside it and renamed over
// it, so `current` always names a complete version.
Status PointCurrentAt(int root_fd, const std::string& root, const std::string& version) {
  const std::string link = ".current-" + RandomSuffix();
  // Relative to the root, so the link stays right when the whole installation is moved.
  const std::string target = "versions/" + version;
  if (::symlinkat(target.c_str(), root_fd, link.c_str()) != 0) {
    return Unexpected(PathError::Make("symlink", root + "/" + link, errno));
  }
  // The rename replaces the old link in one step: whoever opens "current" sees the old version or
  // the new one, never a missing link.
  if (::renameat(root_fd, link.c_str(), root_fd, "current") != 0) {
    // Saved because unlinkat may change errno.
    int err = errno;
    ::unlinkat(root_fd, link.c_str(), 0);
    return Unexpected(PathError::Make("rename", root + "/current", err));
  }
  return Ok();
}

// Removes every installed version of `root` but those named in `kept`.
void RemoveVersionsBut(const std::string& root, std::initializer_list<std::string_view> kept) {
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator(root + "/versions", ec)) {
    const std::string name = dir.path().filename().string();
    if (std::ranges::find(kept, name) != kept.end()) continue;
    // Each folder has its own error, so one that cannot be removed is logged and the rest are
    // still tried. An empty name in kept matches no folder.
    std::error_code removed;
    std::filesystem::remove_all(dir.path(), removed);
    if (removed) {
      logger::Warning(kTag, "Could not remove old version {}: {}", name, removed.message());
    } else {
      logger::Info(kTag, "Removed old version {}", name);
    }
  }
}

}  // namespace

// Errors are returned only up to the replacing of "current"; what follows, clean-up and restart,
// is logged at most, because the new version is then in place.
Status LinuxInstaller::Install(const Ctx& ctx, const Artifact& artifact) {
  auto root = InstallRoot();
  if (!root) return Unexpected(root.error());
  if (!IsPlainVersion(artifact.version)) {
    return Unexpected(Errorf("version {} cannot name a folder", GoQuote(artifact.version)));
  }
  UniqueFd root_fd(::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.Get() < 0) return Unexpected(PathError::Make("open", *root, errno));
  if (::mkdirat(root_fd.Get(), "versions", 0755) != 0 && errno != EEXIST) {
    return Unexpected(PathError::Make("mkdir", *root + "/versions", errno));
  }
  // O_NOFOLLOW refuses a "versions" that is a link, so the new version cannot end up in another
  // place.
  UniqueFd versions(::openat(root_fd.Get(), "versions", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (versions.Get() < 0) return Unexpected(PathError::Make("open", *root + "/versions", errno));

  // Staging lies in the root because a rename works only within one file system, and outside
  // versions/ so that an unfinished tree never looks like a version.
  const std::string staging = ".install-" + RandomSuffix();
  const std::string staging_path = *root + "/" + staging;
  logger::Info(kTag, "Extracting update {} into {}", artifact.version, staging_path);
  if (::mkdirat(root_fd.Get(), staging.c_str(), 0755) != 0) {
    return Unexpected(PathError::Make("mkdir", staging_path, errno));
  }
  // Removes the staging folder on every return before the tree has been moved into versions/.
  struct RemoveStaging {
    std::string path;
    bool keep = false;
    ~RemoveStaging() {
      if (keep) return;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{staging_path};
  UniqueFd staging_fd(::openat(root_fd.Get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (staging_fd.Get() < 0) return Unexpected(PathError::Make("open", staging_path, errno));
  auto extracted =
      ExtractUpdateArchive(ctx, artifact.fd, staging_fd.Get(), options_.MaxExtractedBytes, options_.MaxEntries);
  if (!extracted) return Unexpected(Wrap(extracted.error(), "extracting update"));
  struct stat st{};
  // The entry itself must be a regular file that its owner may execute; a link of that name is
  // refused.
  if (::fstatat(staging_fd.Get(), "bin/brisol", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & S_IXUSR) == 0) {
    return Unexpected(Error("update holds no executable bin/brisol"));
  }

  // Read before "current" is moved, since afterwards it names the new version.
  const std::string previous = VersionOfLink(ReadLinkAt(root_fd.Get(), "current"));
  // May differ from previous when an earlier update was installed without a restart: with 1.3
  // running and "current" at 1.4, installing 1.5 keeps all three.
  const std::string running = [&] {
    auto exe = std::filesystem::weakly_canonical(options_.Executable.empty() ? ExecutablePath() : options_.Executable);
    return exe.parent_path().parent_path().filename().string();
  }();
  const std::string& version = artifact.version;
  // RENAME_NOREPLACE makes an existing folder an error, even an empty one, which a plain rename
  // would silently replace. The finished tree appears under its version name in one step.
  if (::renameat2(root_fd.Get(), staging.c_str(), versions.Get(), version.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST && errno != ENOTEMPTY) {
      return Unexpected(PathError::Make("rename", staging_path, errno));
    }
    // A folder of this version from an earlier, unfinished attempt.
    if (version == previous || version == running) {
      // Removing this folder would take the files away from the running hub or leave "current"
      // pointing at nothing.
      return Unexpected(Errorf("version {} is already installed", version));
    }
    std::error_code ec;
    std::filesystem::remove_all(*root + "/versions/" + version, ec);
    if (ec) return Unexpected(Errorf("remove {}: {}", *root + "/versions/" + version, ec.message()));
    if (::renameat2(root_fd.Get(), staging.c_str(), versions.Get(), version.c_str(), RENAME_NOREPLACE) != 0) {
      return Unexpected(PathError::Make("rename", staging_path, errno));
    }
  }
  // The staging name is gone now. If the link below fails, the tree stays in versions/, and a
  // later attempt at the same version clears it through the branch above.
  cleanup.keep = true;

  if (auto linked = PointCurrentAt(root_fd.Get(), *root, version); !linked) return linked;
  ::fsync(versions.Get());
  ::fsync(root_fd.Get());
  logger::Info(kTag, "Installed version {} in {} (previous: {})", version, *root,
               previous.empty() ? running : previous);

  // The version that ran before stays for a manual roll-back; older ones go.
  RemoveVersionsBut(*root, {version, previous, running});
  RequestRestart(ctx, version);
  return Ok();
}

void LinuxInstaller::RequestRestart(const Ctx& ctx, const std::string& version) const {
  // systemd sets INVOCATION_ID for the services it starts; without it the hub was started in some
  // other way, and there is no unit to restart.
  const char* invocation = std::getenv("INVOCATION_ID");
  if (invocation == nullptr || *invocation == '\0') {
    logger::Info(kTag, "Update {} installed; restart the hub to run it", version);
    return;
  }
  if (systemctl_.empty()) {
    logger::Warning(kTag, "Update {} installed, but systemctl was not found; restart the hub to run it", version);
    return;
  }
  logger::Info(kTag, "Restarting {} via systemctl", options_.ServiceUnit);
  auto [bounded, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  // --no-block only queues the restart. Without it systemctl would wait for a job that begins by
  // stopping this very process, which in turn waits for systemctl.
  auto ran = RunOutput(bounded, systemctl_, {"--user", "restart", "--no-block", options_.ServiceUnit});
  cancel();
  if (!ran) {
    logger::Warning(kTag, "systemctl restart failed: {}; restart the hub to run version {}", ran.error().Message(),
                    version);
  }
}

}  // namespace brisol::updater
