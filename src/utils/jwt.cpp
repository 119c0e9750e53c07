/*
 * Signs session tokens and finds the key that signs them. GenerateLocalJWT asks LocalJWTSecret for
 * the key and hands it, with the current time, to SignJWT, which touches neither files nor the
 * environment. LocalJWTSecret prefers the environment's value; without one, a process-wide
 * KeyCache serves the key file of the data directory and creates it when it does not exist.
 * Calling threads share the cache's fields, which its mutex guards.
 */
#include "utils/jwt.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/child_process.h"
#include "base/encoding.h"
#include "base/thread_annotations.h"
#include "base/uuid.h"
#include "logger/logger.h"
#include "utils/file_manager.h"

namespace brisol::utils {
namespace {

constexpr const char* kKeyFile = "local-jwt.key";

// Returns the raw digest, 32 bytes for SHA-256 and not hex text. It may hold zero bytes, so the
// string is built with an explicit length.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

Result<std::string> ReadKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Errorf("open {}: {}", path, std::strerror(errno)));
  std::string key = ReadAllFd(fd);
  ::close(fd);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  // CreateOrReadKey writes 32 random bytes as 64 hex digits plus a newline. With line ends
  // stripped, fewer than 64 characters cannot be a complete key of that form.
  if (key.size() < 64) return Unexpected(Errorf("signing key in {} is too short", path));
  return key;
}

}  // namespace

namespace {

// Made once: O_EXCL lets exactly one of two racing processes write it.
Result<std::string> CreateOrReadKey(const std::string& dir) {
  if (auto st = GetFileManager().EnsureDirectoryExists(dir); !st) return Unexpected(st.error());
  std::string path = dir + "/" + kKeyFile;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    unsigned char raw[32];
    SecureRandom(raw, sizeof raw);
    std::string key = HexEncode(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
    std::string line = key + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    // A half-written file must not stay: the next call would get EEXIST and ReadKey would refuse
    // the short key, each time anew. Removing it lets a later call start over.
    if (!ok) {
      ::unlink(path.c_str());
      return Unexpected(Errorf("write {}: {}", path, std::strerror(errno)));
    }
    return key;
  }
  if (errno != EEXIST) return Unexpected(Errorf("create {}: {}", path, std::strerror(errno)));
  return ReadKey(path);
}

// What tells one version of the key file from another.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  // The inode tells a file swapped in by rename from the old one, and ctime shows a rewrite of
  // equal size even when mtime was set back.
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<FileStamp> Stamp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// The installation's key in memory. Every token check asks for the key, so
// the file is looked at (one stat) at most once per kRecheck and read again
// only when it changed or another data directory is in use.
class KeyCache {
 public:
  static constexpr auto kRecheck = std::chrono::seconds(1);

  Result<std::string> Get(const std::string& dir) {
    const auto now = std::chrono::steady_clock::now();
    MutexLock lock(mu_);
    // With checked_ at 10.0 s, a call at 10.4 s gets the key from memory and one at 11.0 s goes on
    // to the stat. The difference can be negative when another thread refreshed the entry while
    // this one waited for the lock; that counts as recent too.
    if (key_ && dir == dir_ && now - checked_ < kRecheck) return *key_;
    const std::string path = dir + "/" + kKeyFile;
    if (key_ && dir == dir_) {
      if (auto stamp = Stamp(path); stamp && *stamp == stamp_) {
        checked_ = now;
        return *key_;
      }
    }
    // Dropped before the attempt, so after a failure no old key is served and the next call tries
    // again. When the file was deleted, this path makes a new random key, and tokens signed with
    // the old one no longer verify.
    key_.reset();
    auto key = CreateOrReadKey(dir);
    if (!key) return key;
    auto stamp = Stamp(path);
    if (!stamp) return *key;  // gone again at once: nothing to keep
    dir_ = dir;
    key_ = *key;
    stamp_ = *stamp;
    checked_ = now;
    return key;
  }

 private:
  Mutex mu_;
  std::string dir_ GUARDED_BY(mu_);
  std::optional<std::string> key_ GUARDED_BY(mu_);
  FileStamp stamp_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point checked_ GUARDED_BY(mu_);
};

}  // namespace

// The environment is read on each call and its value bypasses the cache, so it wins even after a
// file key has been loaded.
Result<std::string> LocalJWTSecret() {
  if (const char* env = std::getenv("JWT_SECRET"); env != nullptr && *env != '\0') return std::string(env);
  // Read at every token check: say it once, not once per request.
  static std::once_flag said;
  std::call_once(said, [] {
    logger::Info("jwt_util",
                 "JWT_SECRET is not set: session tokens are signed with this installation's own random key "
                 "({}, readable by this user only)",
                 kKeyFile);
  });
  auto dir = GetFileManager().GetBasePath("data");
  if (!dir) return Unexpected(dir.error());
  static KeyCache* cache = new KeyCache();  // lives for the process
  return cache->Get(*dir);
}

std::string SignJWT(std::string_view subject, std::string_view key, SysTime now) {
  auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Whole seconds: issued at 1700000000, a token expires at 1700003600.
  auto exp = iat + 3600;
  std::string header = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})");
  std::string claims = "{\"exp\":" + std::to_string(exp) + ",\"iat\":" + std::to_string(iat) + ",\"sub\":";
  std::string quoted;
  // The subject is a user id; escape it as a JSON string all the same.
  quoted += '"';
  for (char c : subject) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      quoted += fmt::format("\\u{:04x}", static_cast<int>(c));
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  claims += quoted + "}";
  std::string signing_input = header + "." + Base64URLEncode(claims);
  // The signature covers the two encoded parts joined by the dot, not the JSON itself, so a
  // verifier must hash the text exactly as received.
  return signing_input + "." + Base64URLEncode(HmacSha256(key, signing_input));
}

Result<std::string> GenerateLocalJWT(std::string_view subject) {
  auto key = LocalJWTSecret();
  if (!key) return Unexpected(key.error());
  return SignJWT(subject, *key, std::chrono::system_clock::now());
}

}  // namespace brisol::utils
