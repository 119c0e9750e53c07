/*
 * Checks a server for a newer release, downloads and verifies its artifact and hands it to the
 * platform installer. CheckForUpdate caches the parsed manifest, Download uses that manifest and
 * records the path of a verified file, and Install needs both, so the calls run in that order. The
 * steps share the manifest, the path, the current status, the listener and the analytics pointer
 * under one lock, mu_, and work on copies taken while holding it. Publish stores a new status and
 * passes it to the listener. The free functions before the service order versions, normalise
 * channels, hash files and shorten error texts.
 */
#include "services/updater/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "base/gotext.h"
#include "base/json_limits.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "logger/logger.h"
#include "utils/file_manager.h"
#include "utils/platform.h"

namespace brisol::updater {
namespace {

constexpr std::string_view kTag = "updater";
constexpr size_t kMaxManifestBytes = 1024 * 1024;
constexpr std::string_view kHomebrewSkipDownload =
    "Homebrew-managed install; skipping download (run 'brew upgrade brisol-hub')";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// matched again: doubling the backslash in a\b gives a\\b and stops. An empty `from` would match
// at every position, hence the early return.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The root folder "/" trims to an empty string, which HideFolder skips; otherwise each slash in a
// message would be replaced.
std::string TrimTrailingSeparators(std::string s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return s;
}

// Replaces `folder` (and its form with doubled backslashes) by `name`.
void HideFolder(std::string& text, std::string folder, std::string_view name) {
  folder = TrimTrailingSeparators(std::move(folder));
  if (folder.empty()) return;
  ReplaceAll(text, folder, name);
  std::string doubled = folder;
  ReplaceAll(doubled, "\\", "\\\\");
  // A folder without backslashes is unchanged by the doubling, so the second pass runs just for
  // names that contain one.
  if (doubled != folder) ReplaceAll(text, doubled, name);
}

// An unset or empty HOME falls back to the password database entry of the effective user. An empty
// result makes HideFolder do nothing.
std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

// A member of a JSON object matched without regard to case (an exact match
// first).
const nlohmann::json* Member(const nlohmann::json& object, std::string_view name) {
  // The exact spelling wins, so with both "URL" and "url" present a lookup of "url" takes the
  // latter. Without an exact match the first key that differs in case alone is used.
  if (auto it = object.find(std::string(name)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// A missing or null field leaves `out` as it was and succeeds, so required fields are not enforced
// here; a value of another type fails the whole manifest.
Status ReadText(const nlohmann::json& object, std::string_view name, std::string& out) {
  const nlohmann::json* value = Member(object, name);
  if (value == nullptr || value->is_null()) return Ok();
  if (!value->is_string()) return Unexpected(Errorf("field {} is not a string", name));
  out = value->get<std::string>();
  return Ok();
}

struct ParsedVersion {
  int64_t major = 0, minor = 0, patch = 0;
  // Unset means a release; set but empty comes from a trailing dash such as "1.2.0-" and still
  // ranks below the release 1.2.0.
  std::optional<std::string> pre;
};

// Anything but 1 to 18 decimal digits counts as 0. Eighteen digits stay below 10^18, which int64_t
// holds, so the loop needs no overflow check.
int64_t Number(std::string_view s) {
  if (s.empty() || s.size() > 18) return 0;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Returns at least one part, as "" gives one empty part, and keeps empty parts, so "1..2" gives
// three. The views point into the caller's text and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

ParsedVersion ParseVersion(std::string_view v) {
  ParsedVersion out;
  if (v.empty()) return out;
  // The first dash ends the numeric part, so dashes inside the pre-release text survive:
  // "1.5.0-rc-2.1" gives 1, 5, 0 and "rc-2.1". Missing parts stay 0, which makes "1.5" equal to
  // "1.5.0".
  if (size_t dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(v.substr(dash + 1));
    v = v.substr(0, dash);
  }
  auto parts = Split(v, '.');
  if (parts.size() > 0) out.major = Number(parts[0]);
  if (parts.size() > 1) out.minor = Number(parts[1]);
  if (parts.size() > 2) out.patch = Number(parts[2]);
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// string_view::compare promises just the sign of its result, so it is reduced to -1, 0 or 1 here.
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Digit-only identifiers compare as numbers and rank below the others: "2" comes before "10", and
// "10" before "beta". Other pairs compare byte by byte.
int CompareIdentifiers(std::string_view a, std::string_view b) {
  const bool na = AllDigits(a), nb = AllDigits(b);
  if (na && nb) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // Without leading zeros the longer number is the larger, and equal lengths compare correctly
    // as text. Nothing is converted to an integer, so long identifiers cannot overflow: "007"
    // against "10" becomes "7" against "10" and gives -1.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return Sign(a.compare(b));
  }
  if (na) return -1;
  if (nb) return 1;
  return Sign(a.compare(b));
}

// The first differing identifier decides, so "rc.2" comes before "rc.10". When the shared ones are
// equal the shorter list ranks lower: "rc.1" comes before "rc.1.1".
int ComparePrerelease(std::string_view a, std::string_view b) {
  auto pa = Split(a, '.'), pb = Split(b, '.');
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    if (int c = CompareIdentifiers(pa[i], pb[i]); c != 0) return c;
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

// Writes the SHA-256 digest of the whole file to `hex` as 64 lower-case digits. On failure `hex`
// is not usable.
Status HashFd(int fd, std::string& hex) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Unexpected(Error("sha256 unavailable"));
  std::vector<char> buffer(256 * 1024);
  off_t offset = 0;
  for (;;) {
    // pread with its own offset hashes from the start whatever the descriptor's position is, and
    // leaves that position alone. Install relies on this when it passes the same descriptor on to
    // the installer.
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Unexpected(Error(std::strerror(errno)));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buffer.data(), static_cast<size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static const char* kHex = "0123456789abcdef";
  hex.clear();
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return Ok();
}

}  // namespace

// Makes sure `path` is a real folder of this user with mode 0700. Missing parents are created with
// default permissions; just the last folder is made private.
Status EnsurePrivateDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return Unexpected(Errorf("mkdir {}: {}", path, ec.message()));
  // An existing entry is accepted here because the checks below decide whether it may be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected(PathError::Make("mkdir", path, errno));
  struct stat st{};
  // lstat does not follow a link in the last component, so a link to a folder fails the S_ISDIR
  // test instead of passing as its target.
  if (::lstat(path.c_str(), &st) != 0) return Unexpected(PathError::Make("lstat", path, errno));
  if (!S_ISDIR(st.st_mode)) return Unexpected(Errorf("{} is not a folder", path));
  if (st.st_uid != ::geteuid()) return Unexpected(Errorf("{} belongs to another user", path));
  // Brings an older folder, say with mode 0755, down to 0700. The mask 07777 also covers the
  // set-id and sticky bits.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    return Unexpected(PathError::Make("chmod", path, errno));
  }
  return Ok();
}

Result<std::string> DefaultDownloadDir() {
  auto cache = utils::GetFileManager().GetCachePath();
  if (!cache) return Unexpected(cache.error());
  return *cache + "/update";
}

// ---- records ----------------------------------------------------------------

void to_json(nlohmann::json& j, const UpdateInfo& info) {
  j = nlohmann::ordered_json{{"status", info.Status}, {"currentVersion", info.CurrentVersion}};
  if (!info.NewVersion.empty()) j["newVersion"] = info.NewVersion;
  j["channel"] = info.Channel;
  if (!info.ReleasedAt.empty()) j["releasedAt"] = info.ReleasedAt;
  if (!info.Error.empty()) j["error"] = info.Error;
  if (info.Progress != 0) j["progress"] = info.Progress;
  if (!info.ManagedBy.empty()) j["managedBy"] = info.ManagedBy;
}

std::string PlatformKey() { return std::string(utils::kOperatingSystem) + "-" + utils::Architecture(); }

// The key must match exactly, case included, unlike the field names that Member looks up. The
// artifact is returned as a copy.
Result<PlatformArtifact> Manifest::ArtifactForCurrentPlatform() const {
  const std::string key = PlatformKey();
  auto it = Platforms.find(key);
  if (it == Platforms.end()) return Unexpected(Errorf("no artifact for platform {} in manifest", key));
  return it->second;
}

// Accepts manifests with missing fields, which stay empty, and rejects fields of the wrong type.
// An absent "platforms" gives an empty map, so that case fails later, in
// ArtifactForCurrentPlatform.
Result<Manifest> ParseManifest(std::string_view json) {
  if (auto st = CheckJsonLimits(json); !st) return Unexpected(Wrap(st.error(), "invalid JSON"));
  // With exceptions turned off a syntax error comes back as a discarded value, which has to be
  // tested before any other use.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return Unexpected(Error("invalid JSON"));
  if (!j.is_object()) return Unexpected(Error("manifest is not a JSON object"));
  Manifest m;
  for (auto [name, field] : {std::pair{"version", &m.Version},
                             {"channel", &m.Channel},
                             {"released_at", &m.ReleasedAt},
                             {"commit_sha", &m.CommitSHA}}) {
    if (auto s = ReadText(j, name, *field); !s) return Unexpected(s.error());
  }
  const nlohmann::json* platforms = Member(j, "platforms");
  if (platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object()) return Unexpected(Error("field platforms is not an object"));
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      // One malformed platform entry fails the manifest as a whole, even when it is not the entry
      // for this platform.
      if (!it->is_object()) return Unexpected(Errorf("platform {} is not an object", GoQuote(it.key())));
      PlatformArtifact a;
      for (auto [name, field] : {std::pair{"filename", &a.Filename}, {"url", &a.URL}, {"sha256", &a.SHA256}}) {
        if (auto s = ReadText(*it, name, *field); !s) return Unexpected(s.error());
      }
      m.Platforms[it.key()] = std::move(a);
    }
  }
  return m;
}

// ---- channels, versions and install kind -------------------------------------------

Result<std::string> NormalizeChannel(std::string_view channel) {
  const std::string c = ToLower(TrimSpace(channel));
  if (c == "dev" || c == "development") return std::string("development");
  if (c == "stable" || c == "production") return std::string("stable");
  if (c == "internal") return std::string("internal");
  return Unexpected(
      Error(ErrUnknownUpdateChannel, fmt::format("{} {}", ErrUnknownUpdateChannel.Text(), GoQuote(channel))));
}

// An unrecognised build setting falls back to "stable" instead of failing, so callers always have
// a channel to put in the manifest path.
std::string BuildChannel(std::string_view build_channel) { return NormalizeChannel(build_channel).value_or("stable"); }

// Both sides are normalised before they are compared: a build set to "production" accepts "Stable"
// and returns "stable". It refuses "internal" with the same error as an unknown name, since a
// build is served its own channel alone.
Result<std::string> NormalizeAvailableChannel(std::string_view channel, std::string_view build_channel) {
  auto normalized = NormalizeChannel(channel);
  if (!normalized) return normalized;
  if (*normalized != BuildChannel(build_channel)) {
    return Unexpected(
        Error(ErrUnknownUpdateChannel, fmt::format("{} {}", ErrUnknownUpdateChannel.Text(), GoQuote(channel))));
  }
  return normalized;
}

// Reads the link the Linux kernel keeps for the running process. A failure gives an empty string,
// which IsHomebrewInstallAt treats as not managed by Homebrew.
std::string ExecutablePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

bool IsHomebrewInstallAt(const std::string& executable) {
  if (executable.empty()) return false;
  std::error_code ec;
  // Homebrew links its programs from a bin folder into the Cellar, so links are resolved before
  // the path is searched. If that fails, the path is tested as given.
  auto resolved = std::filesystem::canonical(executable, ec);
  const std::string path = ec ? executable : resolved.string();
  if (path.find("/Cellar/") != std::string::npos) return true;
  const char* prefix = std::getenv("HOMEBREW_PREFIX");
  if (prefix == nullptr || *prefix == '\0') return false;
  std::string root(prefix);
  while (!root.empty() && root.back() == '/') root.pop_back();
  // The added slash keeps the match at a folder boundary: a prefix /opt/brew does not match
  // /opt/brewery/bin/brisol.
  return path.starts_with(root + "/");
}

bool IsHomebrewInstall() { return IsHomebrewInstallAt(ExecutablePath()); }

// Returns -1, 0 or 1. The three numbers decide first, so "1.10.0" is above "1.9.0"; with equal
// numbers a release ranks above its pre-releases, so "1.5.0-rc.1" is below "1.5.0".
int CompareVersions(std::string_view a, std::string_view b) {
  ParsedVersion va = ParseVersion(a), vb = ParseVersion(b);
  for (auto [x, y] : {std::pair{va.major, vb.major}, {va.minor, vb.minor}, {va.patch, vb.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  if (!va.pre && !vb.pre) return 0;
  if (!vb.pre) return -1;
  if (!va.pre) return 1;
  return ComparePrerelease(*va.pre, *vb.pre);
}

// Equal commits mean the same build and rule out an update, whatever the versions say. Different
// or missing commits decide nothing by themselves; the manifest's version must then be strictly
// higher, so an older one is not offered.
bool IsUpdateAvailable(const Manifest& manifest, std::string_view version, std::string_view commit) {
  std::string_view theirs = TrimSpace(manifest.CommitSHA), ours = TrimSpace(commit);
  if (!theirs.empty() && !ours.empty() && theirs == ours) return false;
  return CompareVersions(manifest.Version, version) > 0;
}

void ResolveRelativeArtifactURLs(Manifest& manifest, std::string_view base_url) {
  std::string base(base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (auto& [key, artifact] : manifest.Platforms) {
    if (artifact.URL.empty() || artifact.URL.starts_with("http")) continue;
    std::string_view rel = artifact.URL;
    while (rel.starts_with('/')) rel.remove_prefix(1);
    artifact.URL = base + "/" + std::string(rel);
  }
}

Result<Manifest> FetchManifest(const HTTPOptions& http, const std::string& url) {
  // The client's time-out bounds the request, not the caller's context.
  std::string body;
  // These flags record which handler refused the reply, as Fetch reports its failures through one
  // error. They choose the wrapping below, and a bad status goes back unwrapped so that
  // CheckForUpdate can recognise ErrNoRelease.
  bool bad_status = false;
  bool too_large = false;
  FetchHandlers handlers{
      .OnReply = [&](int code, int64_t) -> Status {
        if (code == 200) return Ok();
        bad_status = true;
        if (code == 404) return Unexpected(Error(ErrNoRelease));
        return Unexpected(Errorf("manifest returned HTTP {}", code));
      },
      .OnData = [&](std::string_view data) -> Status {
        // Tested before appending, so the body holds at most 1,048,576 bytes whatever length the
        // server announced.
        if (body.size() + data.size() > kMaxManifestBytes) {
          too_large = true;
          return Unexpected(Errorf("manifest is larger than {} bytes", kMaxManifestBytes));
        }
        body.append(data);
        return Ok();
      },
  };
  // The request header asks caches on the way to check with the server, so that a new release is
  // not hidden behind a stored manifest.
  auto fetched = Fetch(Ctx::Background(), http, url, {"Cache-Control: no-cache"}, handlers);
  if (!fetched) {
    if (bad_status) return Unexpected(fetched.error());
    if (too_large) return Unexpected(Wrap(fetched.error(), "reading manifest body"));
    return Unexpected(Wrap(fetched.error(), "fetching manifest"));
  }
  auto manifest = ParseManifest(body);
  if (!manifest) return Unexpected(Wrap(manifest.error(), "parsing manifest JSON"));
  return manifest;
}

// Keeps a name from the manifest to a single entry of the download folder. The NUL test matters
// because c_str() callers would see the name end there: "a", NUL, "b" would open "a".
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Keeps the path as a detail next to the message, which lets SanitizedErrorMessage find and
// shorten it later. `err` is an errno value that the caller reads right after the failing call.
Error PathError::Make(std::string op, std::string path, int err) {
  auto detail = std::make_shared<PathError>();
  detail->Op = std::move(op);
  detail->Path = std::move(path);
  std::string message = fmt::format("{} {}: {}", detail->Op, detail->Path, std::strerror(err));
  return Error::WithDetail(std::move(message), std::move(detail));
}

// The comparison is exact, so `expected` must be lower-case hex like HashFd's output. The
// descriptor stays open and belongs to the caller.
Status VerifySHA256FD(int fd, const std::string& expected) {
  std::string got;
  if (auto hashed = HashFd(fd, got); !hashed) return Unexpected(Wrap(hashed.error(), "hashing file"));
  if (got != expected) return Unexpected(Errorf("hash mismatch: got {}, want {}", got, expected));
  return Ok();
}

Status VerifySHA256(const std::string& path, const std::string& expected) {
  // O_NOFOLLOW makes the open fail if the last component is a link, so the hash belongs to the
  // named file and not to a link's target.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Get() < 0) return Unexpected(Wrap(PathError::Make("open", path, errno), "opening file for hash"));
  return VerifySHA256FD(fd.Get(), expected);
}

// Prepares an error for analytics by removing local folder names. The failing path goes first,
// while it still stands in the text unchanged: "open /home/u/x/a.tgz: ..." becomes "open a.tgz:
// ...".
std::string SanitizedErrorMessage(const Error& err) {
  std::string text = err.Message();
  if (const auto* path_error = As<PathError>(err); path_error != nullptr && !path_error->Path.empty()) {
    ReplaceAll(text, path_error->Path, std::filesystem::path(path_error->Path).filename().string());
  }
  const char* tmp = std::getenv("TMPDIR");
  // The temporary folder is replaced before the home folder because it may lie inside it: with
  // TMPDIR=/home/u/tmp, hiding /home/u first would leave ~/tmp and this match would fail.
  HideFolder(text, tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", "$TMPDIR");
  HideFolder(text, HomeFolder(), "~");
  // At most 200 characters, cut at a character boundary.
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. A text of 201 two-byte
    // characters is cut at byte 400, where the 201st begins, so no character is split.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == 200) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// ---- service -----------------------------------------------------------------------

UpdaterService::UpdaterService(const config::Config& cfg, std::shared_ptr<Installer> installer,
                               StatusBroadcaster listener, UpdaterOptions options)
    : base_url_(cfg.UpdateBaseURL),
      manifest_http_{.CAFile = options.CAFile,
                     .AllowLoopbackHTTP = cfg.Environment == "local",
                     .Timeout = options.ManifestTimeout},
      download_http_{.CAFile = options.CAFile,
                     .AllowLoopbackHTTP = cfg.Environment == "local",
                     .Timeout = options.DownloadTimeout},
      installer_(std::move(installer)),
      options_(std::move(options)),
      version_(options_.Version.value_or(std::string(buildinfo::Version()))),
      commit_(options_.Commit.value_or(std::string(buildinfo::Commit()))),
      channel_(options_.Channel.value_or(std::string(buildinfo::UpdateChannel()))),
      homebrew_(IsHomebrewInstallAt(options_.Executable.empty() ? ExecutablePath() : options_.Executable)),
      broadcaster_(std::move(listener)) {
  std::tie(background_, stop_background_) = WithCancel(Ctx::Background());
  // Base reads version_ and homebrew_, which the initialiser list has set by now.
  current_ = Base(kStatusIdle);
  if (const char* over = std::getenv("BRISOL_UPDATE_BASE_URL"); over != nullptr && *over != '\0') {
    logger::Warning(kTag, "Update server overridden by BRISOL_UPDATE_BASE_URL: {}", base_url_);
  }
}

// Background tasks hold `this`, so they must have ended before the members are destroyed.
UpdaterService::~UpdaterService() { Stop(); }

std::unique_ptr<UpdaterService> NewUpdaterService(const config::Config& cfg, std::shared_ptr<Installer> installer,
                                                  StatusBroadcaster listener, UpdaterOptions options) {
  return std::make_unique<UpdaterService>(cfg, std::move(installer), std::move(listener), std::move(options));
}

// The new listener hears of later changes alone; the present status is not sent again and can be
// read with GetStatus.
void UpdaterService::SetBroadcaster(StatusBroadcaster listener) {
  WriterLock lock(mu_);
  broadcaster_ = std::move(listener);
}

// The pointer is borrowed. Track uses it after releasing the lock, so the object must outlive
// calls in progress, even when it is replaced here. Null turns events off.
void UpdaterService::SetAnalytics(analytics::AnalyticsServiceInterface* analytics) {
  WriterLock lock(mu_);
  analytics_ = analytics;
}

UpdateInfo UpdaterService::GetStatus() const {
  ReaderLock lock(mu_);
  return current_;
}

// Starts a fresh record for each operation, so an error, a percentage or a new version from an
// earlier one does not linger. Channel is left for the caller to fill in.
UpdateInfo UpdaterService::Base(std::string_view status) const {
  UpdateInfo info;
  info.Status = std::string(status);
  info.CurrentVersion = version_;
  if (homebrew_) info.ManagedBy = "homebrew";
  return info;
}

// The listener is copied under the lock and called after it is released. It may therefore call
// GetStatus or SetBroadcaster without deadlock, and a slow listener does not hold up readers.
void UpdaterService::Publish(const UpdateInfo& info) {
  StatusBroadcaster listener;
  {
    WriterLock lock(mu_);
    current_ = info;
    listener = broadcaster_;
  }
  if (listener) listener(info);
}

void UpdaterService::Track(const Ctx& ctx, const std::string& event, std::map<std::string, std::string> props) {
  analytics::AnalyticsServiceInterface* sender;
  {
    ReaderLock lock(mu_);
    sender = analytics_;
  }
  if (sender == nullptr) return;
  analytics::Properties properties;
  for (auto& [name, value] : props) properties.emplace(name, std::move(value));
  sender->Track(ctx, event, properties);
}

void UpdaterService::TrackFailure(const Ctx& ctx, std::string_view stage, const std::string& version,
                                  const Error& err) {
  Track(ctx, "update_failed",
        {{"stage", std::string(stage)}, {"new_version", version}, {"error_message", SanitizedErrorMessage(err)}});
}

// Publishes "checking", then one final status, and returns that record together with an error if
// there was one. An empty channel means the build's own.
UpdaterService::CheckResult UpdaterService::CheckForUpdate(const Ctx& ctx, std::string_view channel_in) {
  logger::Info(kTag, "Checking for updates...");
  std::string channel;
  if (!channel_in.empty()) {
    auto normalized = NormalizeAvailableChannel(channel_in, channel_);
    // A refused channel returns before anything is published, so the current status stays and the
    // result carries no record.
    if (!normalized) return {std::nullopt, Wrap(normalized.error(), "checking for update")};
    channel = *normalized;
  } else {
    channel = BuildChannel(channel_);
  }
  UpdateInfo info = Base(kStatusChecking);
  info.Channel = channel;
  Publish(info);

  // An empty version would compare as 0.0.0 and make nearly any release look newer, so such a
  // build reports "up_to_date" without a request.
  if (version_.empty()) {
    info.Status = std::string(kStatusUpToDate);
    Publish(info);
    logger::Info(kTag, "Dev build detected (no version set), skipping update check");
    return {info, std::nullopt};
  }
  std::string base = base_url_;
  const std::string url = fmt::format("{}/updates/{}/latest/manifest.json", base, channel);
  logger::Info(kTag, "Fetching manifest from {} (channel={})", url, channel);
  auto manifest = FetchManifest(manifest_http_, url);
  // A channel without a release is not a failure. The cached manifest is dropped so that Download
  // and Install cannot go on with one from an earlier check.
  if (!manifest && Is(manifest.error(), ErrNoRelease)) {
    {
      WriterLock lock(mu_);
      manifest_.reset();
    }
    info.Status = std::string(kStatusUpToDate);
    Publish(info);
    logger::Info(kTag, "No release on channel {} yet: {} is the newest", channel, version_);
    return {info, std::nullopt};
  }
  // Other failures keep the manifest of an earlier check, so a passing network error does not undo
  // it.
  if (!manifest) {
    info.Status = std::string(kStatusError);
    info.Error = manifest.error().Message();
    Publish(info);
    return {info, Wrap(manifest.error(), "fetching manifest")};
  }
  // Done before caching, because Download passes the cached URL to Fetch as it stands.
  ResolveRelativeArtifactURLs(*manifest, base);
  {
    WriterLock lock(mu_);
    // Cached before the versions are compared, and Download does not compare them again. Callers
    // therefore look at the returned status first, as CheckAndDownload does.
    manifest_ = *manifest;
  }
  // A manifest without an artifact for this platform is an error even if its version is not newer.
  if (auto artifact = manifest->ArtifactForCurrentPlatform(); !artifact) {
    info.Status = std::string(kStatusError);
    info.Error = artifact.error().Message();
    Publish(info);
    return {info, Wrap(artifact.error(), "platform artifact")};
  }
  if (IsUpdateAvailable(*manifest, version_, commit_)) {
    info.Status = std::string(kStatusAvailable);
    info.NewVersion = manifest->Version;
    info.ReleasedAt = manifest->ReleasedAt;
    Publish(info);
    logger::Info(kTag, "Update available: {} -> {}", version_, manifest->Version);
    bool first;
    {
      WriterLock lock(mu_);
      // Test and update share one lock, so two checks at once cannot both count as first. Finding
      // 1.5.0 twice sends one event; a later 1.6.0 sends another.
      first = last_available_tracked_ != manifest->Version;
      last_available_tracked_ = manifest->Version;
    }
    if (first) Track(ctx, "update_available", {{"new_version", manifest->Version}});
  } else {
    info.Status = std::string(kStatusUpToDate);
    Publish(info);
    logger::Info(kTag, "Already up to date ({})", version_);
  }
  return {info, std::nullopt};
}

// Common end of a failed step: the published status carries the plain message, analytics gets the
// shortened one, and the caller gets the error wrapped with `wrap`.
Status UpdaterService::Fail(const Ctx& ctx, std::string_view stage, const std::string& version, Error err,
                            std::string_view wrap) {
  UpdateInfo info = Base(kStatusError);
  info.NewVersion = version;
  info.Channel = BuildChannel(channel_);
  info.Error = err.Message();
  Publish(info);
  TrackFailure(ctx, stage, version, err);
  return Unexpected(Wrap(std::move(err), wrap));
}

// Streams the reply into `destination` and republishes `downloading` with the percentage filled
// in. A failure can leave a partial file behind; the next Download finds its hash wrong and
// removes it.
Status UpdaterService::DownloadArtifact(const Ctx& ctx, const std::string& url, const std::string& destination,
                                        const UpdateInfo& downloading) {
  logger::Info(kTag, "Downloading {}", url);
  UniqueFd out;
  int64_t length = -1;
  int64_t received = 0;
  int last_percent = 0;
  Status write_error;
  FetchHandlers handlers{
      .OnReply = [&](int code, int64_t content_length) -> Status {
        if (code != 200) return Unexpected(Errorf("download returned HTTP {}", code));
        logger::Info(kTag, "Download response content-length: {}", content_length);
        if (content_length > options_.MaxArtifactBytes) {
          return Unexpected(Errorf("artifact is larger than {} bytes", options_.MaxArtifactBytes));
        }
        length = content_length;
        // Opened once the status and announced size are accepted, so a refused reply leaves no
        // file. O_TRUNC drops old content, O_NOFOLLOW refuses a link, and 0600 keeps the file to
        // this user.
        out.Reset(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out) return Unexpected(PathError::Make("open", destination, errno));
        return Ok();
      },
      .OnData = [&](std::string_view data) -> Status {
        // Checked again on the bytes received, since the announced length may be missing or too
        // small.
        if (received + static_cast<int64_t>(data.size()) > options_.MaxArtifactBytes) {
          return Unexpected(Errorf("artifact is larger than {} bytes", options_.MaxArtifactBytes));
        }
        // write may take just part of the data, so the loop goes on with the remainder and repeats
        // a call interrupted by a signal.
        while (!data.empty()) {
          ssize_t n = ::write(out.Get(), data.data(), data.size());
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return Unexpected(PathError::Make("write", destination, errno));
          data.remove_prefix(static_cast<size_t>(n));
          received += n;
        }
        // Without a positive length there is no percentage, and the test also avoids a division by
        // zero. 50 of 200 bytes give 25; a chunk that leaves the whole percentage unchanged
        // publishes nothing.
        if (length > 0) {
          int percent = static_cast<int>(received * 100 / length);
          if (percent != last_percent) {
            last_percent = percent;
            UpdateInfo progress = downloading;
            progress.Progress = percent;
            Publish(progress);
          }
        }
        return Ok();
      },
  };
  if (auto fetched = Fetch(ctx, download_http_, url, {}, handlers); !fetched) return fetched;
  if (!out) return Unexpected(Error("download returned no body"));
  // Some file systems report a failed write as late as close, so its result counts. Release gives
  // up ownership first, which keeps the destructor from closing the descriptor again.
  if (::close(out.Release()) != 0) return Unexpected(PathError::Make("close", destination, errno));
  logger::Info(kTag, "Download complete: {} bytes to {}", received, destination);
  return Ok();
}

// Leaves a verified artifact in the download folder and its path in artifact_path_. It needs a
// manifest cached by CheckForUpdate.
Status UpdaterService::Download(const Ctx& ctx) {
  if (homebrew_) {
    logger::Info(kTag, "{}", kHomebrewSkipDownload);
    return Unexpected(ErrHomebrewManaged);
  }
  std::optional<Manifest> manifest;
  {
    ReaderLock lock(mu_);
    // Works on a copy, so a check running meanwhile can replace manifest_ without changing the
    // URL, name or hash in the middle of this download.
    manifest = manifest_;
  }
  if (!manifest) return Unexpected(Error("no manifest cached; call CheckForUpdate first"));
  auto artifact = manifest->ArtifactForCurrentPlatform();
  if (!artifact) return Unexpected(artifact.error());
  const std::string& version = manifest->Version;
  // The name becomes part of a path; it must stay one entry of the folder.
  if (!IsPlainFileName(artifact->Filename)) {
    return Fail(ctx, "download", version,
                Errorf("artifact file name {} is not a plain file name", GoQuote(artifact->Filename)),
                "downloading artifact");
  }
  std::string dir = options_.DownloadDir;
  if (dir.empty()) {
    auto standard = DefaultDownloadDir();
    if (!standard) return Unexpected(Wrap(standard.error(), "creating download dir"));
    dir = *standard;
  }
  if (auto made = EnsurePrivateDir(dir); !made) return Unexpected(Wrap(made.error(), "creating download dir"));
  const std::string path = dir + "/" + artifact->Filename;
  logger::Info(kTag, "Checking for existing artifact at {}", path);

  UpdateInfo info = Base(kStatusDownloading);
  info.NewVersion = version;
  info.Channel = BuildChannel(channel_);

  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    logger::Info(kTag, "Existing artifact found, verifying hash...");
    // A file left by an earlier run is reused when its hash matches; it goes straight to "ready"
    // and sends no "update_downloaded" event. Links and other non-regular entries are not hashed
    // but removed below.
    if (S_ISREG(st.st_mode) && VerifySHA256(path, artifact->SHA256)) {
      logger::Info(kTag, "Hash valid, skipping download");
      {
        WriterLock lock(mu_);
        artifact_path_ = path;
      }
      info.Status = std::string(kStatusReady);
      Publish(info);
      return Ok();
    }
    logger::Info(kTag, "Hash mismatch, re-downloading");
    ::unlink(path.c_str());
  }

  Publish(info);
  if (auto downloaded = DownloadArtifact(ctx, artifact->URL, path, info); !downloaded) {
    return Fail(ctx, "download", version, downloaded.error(), "downloading artifact");
  }
  info.Status = std::string(kStatusVerifying);
  Publish(info);
  // A file that fails the check is deleted, and artifact_path_ is not set to it.
  if (auto verified = VerifySHA256(path, artifact->SHA256); !verified) {
    ::unlink(path.c_str());
    return Fail(ctx, "verify", version, verified.error(), "SHA-256 verification failed");
  }
  logger::Info(kTag, "SHA-256 verified for {}", artifact->Filename);
  {
    WriterLock lock(mu_);
    // Set after verification, because Install takes a non-empty path to mean that a download
    // succeeded.
    artifact_path_ = path;
  }
  info.Status = std::string(kStatusReady);
  Publish(info);
  logger::Info(kTag, "Artifact ready for installation at {}", path);
  Track(ctx, "update_downloaded", {{"new_version", version}});
  return Ok();
}

// Installs what Download left behind, hashing it again because the file may have changed on disk
// since. Success ends in "restart_required".
Status UpdaterService::Install(const Ctx& ctx) {
  if (homebrew_) {
    logger::Info(kTag, "Homebrew-managed install; skipping install (run 'brew upgrade brisol-hub')");
    return Unexpected(ErrHomebrewManaged);
  }
  std::string path;
  std::optional<Manifest> manifest;
  {
    ReaderLock lock(mu_);
    path = artifact_path_;
    manifest = manifest_;
  }
  if (path.empty() || !manifest) return Unexpected(Error("no artifact downloaded; call Download first"));
  struct stat st{};
  // A vanished file gets its own message; other lstat failures are left to the open below, which
  // reports them with their cause.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return Unexpected(Errorf("artifact file missing at {}; re-download required", path));
  }
  auto artifact = manifest->ArtifactForCurrentPlatform();
  if (!artifact) return Unexpected(artifact.error());
  const std::string& version = manifest->Version;

  // Hashed and extracted from one descriptor, so that what was checked is
  // what gets installed.
  logger::Info(kTag, "Re-verifying artifact hash before install");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  Status verified = fd ? VerifySHA256FD(fd.Get(), artifact->SHA256)
                       : Status(Unexpected(Wrap(PathError::Make("open", path, errno), "opening file for hash")));
  if (!verified) {
    {
      WriterLock lock(mu_);
      // Forgetting the path makes the next Install ask for a Download instead of trying the same
      // file again.
      artifact_path_.clear();
    }
    TrackFailure(ctx, "verify", version, verified.error());
    return Unexpected(Wrap(verified.error(), "pre-install hash verification failed"));
  }

  UpdateInfo info = Base(kStatusInstalling);
  info.NewVersion = version;
  info.Channel = BuildChannel(channel_);
  Publish(info);
  logger::Info(kTag, "Handing off to platform installer");
  // The installer borrows the descriptor, which closes when this method returns, so it must finish
  // reading before then. A service built without an installer fails here like a failed
  // installation.
  auto installed = installer_ ? installer_->Install(ctx, Artifact{.fd = fd.Get(), .path = path, .version = version})
                              : Status(Unexpected(Error("no installer")));
  if (!installed) return Fail(ctx, "install", version, installed.error(), "installation failed");
  info.Status = std::string(kStatusRestartRequired);
  Publish(info);
  return Ok();
}

Status UpdaterService::DownloadAndInstall(const Ctx& ctx) {
  if (auto downloaded = Download(ctx); !downloaded) return downloaded;
  return Install(ctx);
}

// Checks the build's own channel. Homebrew installs stop after the check, so they still learn of a
// new version without the error that Download would return.
Status UpdaterService::CheckAndDownload(const Ctx& ctx) {
  auto checked = CheckForUpdate(ctx, "");
  if (checked.Err) return Unexpected(*checked.Err);
  if (checked.Info && checked.Info->Status == kStatusAvailable && !homebrew_) return Download(ctx);
  return Ok();
}

// Runs one check as a task and returns at once. A failure is logged, as no caller is left to
// receive it.
void UpdaterService::StartBackgroundCheck() {
  tasks_.Go(
      [this] {
        if (auto done = CheckAndDownload(background_); !done) {
          logger::Warning(kTag, "Background update check failed: {}", done.error().Message());
        }
      },
      "update-check");
}

// Cancelling comes first, so that a download under way can end early instead of being waited out.
// The manifest request has a context of its own, so waiting for that one can last until its
// time-out.
void UpdaterService::Stop() {
  stop_background_();
  // A check that never ran is the next one's to do.
  (void)tasks_.Wait();
}

}  // namespace brisol::updater
