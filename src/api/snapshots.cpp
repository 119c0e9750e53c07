/*
 * Answers GET and HEAD requests for single files below one folder. The route handler turns the
 * rest of the URL into a relative path; OpenBeneath checks it, opens it and reads the whole file
 * into memory, and ServeContent answers from that copy. A refused, missing or oversized file gets
 * the same 404, so the answer does not tell which it was.
 */
#include "api/snapshots.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "api/file_serve.h"
#include "api/respond.h"
#include "base/unique_fd.h"
#include "logger/logger.h"

namespace brisol::api {

namespace {

// Files above this are not served (snapshots are single pictures).
constexpr off_t kMaxSnapshotBytes = 64 << 20;

// Refuses an empty path, an absolute one and one with a ".." part. Whole parts are compared, so
// "a/../b" is refused while "a..b/c" passes.
bool IsLocalPath(const std::string& p) {
  if (p.empty() || p.front() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = p.find('/', start);
    const std::string_view part = std::string_view(p).substr(start, slash == std::string::npos ? slash : slash - start);
    if (part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::optional<OpenedFile> OpenBeneath(const std::string& dir, const std::string& path) {
  if (!IsLocalPath(path)) return std::nullopt;
  UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::nullopt;
  open_how how{};
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG test below then
  // refuses it.
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, root.Get(), path.c_str(), &how, sizeof(how))));
  if (!fd) return std::nullopt;
  struct stat st{};
  // The size limit is tested before the buffer is allocated; a file of exactly 64 MiB still
  // passes.
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSnapshotBytes) return std::nullopt;
  OpenedFile out;
  out.Data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.Data.size()) {
    const ssize_t n = ::read(fd.Get(), out.Data.data() + got, out.Data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank since fstat ends here early, and the resize after the loop cuts off the
    // unread tail of zeros.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.Data.resize(got);
  out.Modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return out;
}

void SnapshotNotFound(Context& c) {
  c.Abort();
  RespondErrorDTO(c, 404, "NOT_FOUND", "Snapshot not found");
}

void RegisterSnapshotRoutes(Group& group, const std::string& snapshot_dir) {
  auto handler = [snapshot_dir](Context& c) {
    std::string rel = c.Param("filepath");
    // IsLocalPath would refuse a leading slash as an absolute path, so the wildcard's one is
    // dropped first.
    if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    auto file = OpenBeneath(snapshot_dir, rel);
    if (!file) return SnapshotNotFound(c);
    ServeContent(c, rel, std::move(file->Data), file->Modified);
  };
  RouteDoc doc{.Tag = "snapshots",
               .Summary = "A snapshot file",
               .Description =
                   "A file under the snapshot folder, with Last-Modified, conditional requests and "
                   "byte ranges.",
               .Params = {{.Name = "filepath", .Description = "path under the snapshot folder"}},
               .Answers = {{200, ""}, {206, ""}, {304, ""}, {401, "object"}, {404, "ErrorDTO"}},
               .Produces = {"image/jpeg", "application/octet-stream"}};
  group.GET("/*filepath", handler, doc);
  group.HEAD("/*filepath", handler, doc);
}

}  // namespace brisol::api
