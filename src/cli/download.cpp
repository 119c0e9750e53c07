/*
 * Streams a download into a temporary file beside the destination and renames it into place only
 * after the fetch and the close have succeeded, so a failed transfer leaves the destination as it
 * was. The fetcher drives the work: its reply handler checks the status, opens the file and
 * creates the writer, through which each piece of the body then passes. The reply must therefore
 * come before any data.
 */
#include "cli/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "base/gotext.h"
#include "base/unique_fd.h"
#include "cli/output.h"

namespace brisol::cli {

std::string ProgressLine(int64_t written, int64_t total) {
  // Without a positive total there is no percentage, and the division below is never by zero. With
  // 512 of 2048 bytes written it gives 25.0.
  if (total <= 0) return fmt::format("\r  Downloaded {}...", HumanBytes(written));
  const double percent = static_cast<double>(written) / static_cast<double>(total) * 100;
  return fmt::format("\r  {} {:.1f}% ({} / {})", RenderBar(30, percent), percent, HumanBytes(written),
                     HumanBytes(total));
}

Status ProgressWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Errorf("write: {}", std::strerror(errno)));
    written_ += n;
    // A write may take fewer bytes than asked: if 4096 of 10000 are taken, the loop goes on with
    // the other 5904.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (output_ != nullptr && live_) {
    std::fputs(ProgressLine(written_, total_).c_str(), output_);
    std::fflush(output_);
  }
  return Ok();
}

Status DownloadWithProgress(const Ctx& ctx, const Fetcher& fetch, const std::string& url,
                            const std::string& destination, std::FILE* progress) {
  const std::string tmp = destination + ".tmp";
  // Elsewhere than on a terminal a bar rewritten for every piece is only
  // noise (a log collects each one).
  const bool live = progress != nullptr && ::isatty(::fileno(progress)) == 1;
  UniqueFd fd;
  std::optional<ProgressWriter> writer;
  auto st = fetch(ctx, url,
                  client::FetchHandlers{
                      .OnReply = [&](int status, int64_t length) -> Status {
                        if (status != 200) return Unexpected(Errorf("download returned HTTP {}", status));
                        // Never written through a link someone left at the temporary name.
                        fd = UniqueFd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
                        // Named as the user named it: the temporary name is ours.
                        if (!fd)
                          return Unexpected(Errorf("cannot write {}: {}", GoQuote(destination), std::strerror(errno)));
                        writer.emplace(fd.Get(), progress, length, live);
                        return Ok();
                      },
                      .OnData = [&](std::string_view data) -> Status {
                        if (!writer) return Unexpected(Error("download returned a body before its status"));
                        return writer->Write(data);
                      },
                  });
  if (!st) {
    // Without a descriptor the open never succeeded, so whatever stands at the temporary name is
    // left alone.
    if (fd) {
      fd.Reset();
      ::unlink(tmp.c_str());
    }
    return st;
  }
  if (!fd) return Unexpected(Error("download returned no answer"));
  // Closed by hand because close can report a late write error; Release gives up ownership, so the
  // descriptor is not closed twice.
  if (::close(fd.Release()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int saved = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Errorf("cannot write {}: {}", GoQuote(destination), std::strerror(saved)));
  }
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Errorf("cannot put the file at {}: {}", GoQuote(destination), std::strerror(saved)));
  }
  if (progress != nullptr && !live && writer) {
    // One final line for a log, with the leading carriage return cut off.
    std::fputs(ProgressLine(writer->Written(), writer->Total()).substr(1).c_str(), progress);
    std::fflush(progress);
  }
  return Ok();
}

std::string CloudCAFile() {
  const char* ca = std::getenv("BRISOL_CLOUD_CA_FILE");
  return ca == nullptr ? "" : ca;
}

}  // namespace brisol::cli
