/*
 * Seals text into prefixed base64 strings with AES-256-GCM and opens them again, using a key read
 * from a file or newly created there. Load comes first: it reads the key file, or generates one
 * when allowed, and hands back a cipher holding the key. Seal and Open then share that key and one
 * byte layout, nonce, cipher text, tag, so a change to one has to be matched in the other.
 * Failures come back as error results.
 */
#include "database/credential_cipher.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/uuid.h"

namespace brisol::database {
namespace {

constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Turns n bytes into padded base64: 28 bytes give 4 * ((28 + 2) / 3) = 40 characters.
// EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own terminator.
std::string Base64Encode(const uint8_t* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Reverses Base64Encode. For 40 characters ending in "==", the decoder reports 30 bytes, and
// taking off the two padding bytes leaves 28.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Unexpected(Error("sealed value is not valid base64"));
  std::vector<uint8_t> out(3 * text.size() / 4);
  int len =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (len < 0) return Unexpected(Error("sealed value is not valid base64"));
  // EVP_DecodeBlock counts the padding bytes as data.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(len) - pad);
  return out;
}

// Takes the errno value as an argument because callers save it before close or unlink, which may
// overwrite it.
Error SysError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

Result<CredentialCipher::Key> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(SysError("open credential key", path, errno));
  CredentialCipher::Key key{};
  uint8_t extra = 0;
  ssize_t n = ::read(fd, key.data(), key.size());
  // A full first read is followed by a try for one more byte, so that a longer file is rejected
  // instead of being cut to its first 32 bytes.
  ssize_t more = n == static_cast<ssize_t>(key.size()) ? ::read(fd, &extra, 1) : 0;
  int err = errno;
  ::close(fd);
  if (n < 0 || more < 0) return Unexpected(SysError("read credential key", path, err));
  if (n != static_cast<ssize_t>(key.size()) || more != 0) {
    return Unexpected(Errorf("credential key {} is not {} bytes long", path, key.size()));
  }
  return key;
}

// Writes a new key under a temporary name and links it into place, so that
// a process starting at the same moment reads either no key or a whole one,
// and the first one written wins.
Result<CredentialCipher::Key> CreateKeyFile(const std::string& dir, const std::string& path) {
  CredentialCipher::Key key{};
  SecureRandom(key.data(), key.size());
  std::string tmp = dir + "/.database.key." + NewUUID() + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(SysError("create credential key", tmp, errno));
  // The bytes are synced before the link below gives them their final name.
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Unexpected(SysError("write credential key", tmp, err));
  }
  // Unlike a rename, link fails when the target exists, so it cannot replace a key that another
  // process has installed.
  int rc = ::link(tmp.c_str(), path.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    // Another process was first: its key is returned and the one generated here is dropped.
    if (err == EEXIST) return ReadKeyFile(path);
    return Unexpected(SysError("install credential key", path, err));
  }
  return key;
}

}  // namespace

Result<std::string> CredentialCipher::DefaultKeyDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored, and the home directory decides.
  if (xdg != nullptr && *xdg == '/') return std::string(xdg) + "/BrisolHub";
  const char* home = std::getenv("HOME");
  std::string home_dir = home != nullptr ? home : "";
  if (home_dir.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) home_dir = pw->pw_dir;
  }
  if (home_dir.empty()) return Unexpected(Error("could not get home directory"));
  return home_dir + "/.config/BrisolHub";
}

Result<CredentialCipher> CredentialCipher::Load(const std::string& dir, bool create_when_missing) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Unexpected(Errorf("could not create directory '{}': {}", dir, ec.message()));
  // Only the owner needs to enter the folder that holds the key.
  ::chmod(dir.c_str(), 0700);
  std::string path = dir + "/" + std::string(kKeyFileName);
  auto key = ReadKeyFile(path);
  if (!key) {
    // A key file that exists but cannot be read, or has the wrong length, is an error. Creating a
    // new key here would leave values sealed with the old one unreadable.
    if (::access(path.c_str(), F_OK) == 0) return Unexpected(key.error());
    // This error kind lets Database::LoadCredentialKey tell a missing key from other failures.
    if (!create_when_missing) return Unexpected(Error(kErrCredentialKeyMissing, key.error().Message()));
    key = CreateKeyFile(dir, path);
    if (!key) return Unexpected(key.error());
  }
  return CredentialCipher(*key);
}

Result<std::string> CredentialCipher::Seal(std::string_view plain, std::string_view column) const {
  // An 8-byte password takes 12 + 8 + 16 = 36 bytes here, which become 48 base64 characters, 55
  // with the prefix.
  std::vector<uint8_t> buf(kNonceSize + plain.size() + kTagSize);
  // GCM must not repeat a nonce under one key, so each call draws a new one; sealing the same text
  // twice therefore gives different results.
  SecureRandom(buf.data(), kNonceSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the column goes in first, with a null output pointer marking it as
  // associated data, then the text; the tag can be read only after the final call.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), buf.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(column.data()),
                        static_cast<int>(column.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), buf.data() + kNonceSize, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), buf.data() + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, buf.data() + kNonceSize + plain.size()) == 1;
  if (!ok) return Unexpected(Errorf("encrypting {} failed", column));
  return std::string(kPrefix) + Base64Encode(buf.data(), buf.size());
}

Result<std::string> CredentialCipher::Open(std::string_view stored, std::string_view column) const {
  if (!IsSealed(stored)) return std::string(stored);
  auto raw = Base64Decode(stored.substr(kPrefix.size()));
  // The size check keeps the subtraction below from wrapping around. A sealed empty string is
  // exactly 28 bytes and passes.
  if (!raw || raw->size() < kNonceSize + kTagSize) {
    return Unexpected(Errorf("cannot decrypt {}: malformed sealed value", column));
  }
  size_t text_size = raw->size() - kNonceSize - kTagSize;
  std::string plain(text_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The column must equal the one given to Seal, or the tag does not match. Decrypted bytes reach
  // `plain` before EVP_DecryptFinal_ex compares the tag, so they are returned only once the whole
  // chain has succeeded.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), raw->data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(column.data()),
                              static_cast<int>(column.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, raw->data() + kNonceSize,
                              static_cast<int>(text_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, raw->data() + kNonceSize + text_size) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
  if (!ok) return Unexpected(Errorf("cannot decrypt {}: wrong credential key or altered value", column));
  return plain;
}

}  // namespace brisol::database
