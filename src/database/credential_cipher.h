// CredentialCipher: encryption at rest of the store's credential columns
// (a camera's password, the stored tokens).
//
// Values are sealed with AES-256-GCM under a 256-bit key kept in a file of
// its own, readable by its owner only, outside the data directory
// ($XDG_CONFIG_HOME/BrisolHub/database.key, by default under ~/.config).
// A sealed value is the text "enc:v1:" followed by the base64 of a random
// 96-bit nonce, the cipher text and the 128-bit tag; the column's name is
// bound to it as associated data, so a value cannot be moved to another
// column. A stored value without that prefix (written before encryption
// existed) reads as it stands.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brisol::database {

// The key file is missing and was not to be created.
inline constexpr ErrorKind kErrCredentialKeyMissing{"credential key is missing"};

// Thread-safe: const after it read its key.
class CredentialCipher {
 public:
  static constexpr std::string_view kPrefix = "enc:v1:";
  static constexpr std::string_view kKeyFileName = "database.key";
  using Key = std::array<uint8_t, 32>;

  // $XDG_CONFIG_HOME/BrisolHub, else ~/.config/BrisolHub.
  static Result<std::string> DefaultKeyDir();
  // Reads the key file in `dir`, creating the folder (0700) and a new random
  // key (0600) when there is none.
  static Result<CredentialCipher> LoadOrCreate(const std::string& dir) { return Load(dir, true); }
  // The same; without `create_when_missing` a missing key file fails with
  // kErrCredentialKeyMissing and nothing is written.
  static Result<CredentialCipher> Load(const std::string& dir, bool create_when_missing);

  explicit CredentialCipher(const Key& key) : key_(key) {}

  // The sealed form of `plain`; `column` names the column ("devices.password").
  Result<std::string> Seal(std::string_view plain, std::string_view column) const;
  // The plain value of a stored one: sealed values are opened, anything
  // else is returned unchanged. A sealed value that does not open (another
  // key, altered bytes) is an error.
  Result<std::string> Open(std::string_view stored, std::string_view column) const;
  static bool IsSealed(std::string_view stored) { return stored.starts_with(kPrefix); }

 private:
  Key key_;
};

}  // namespace brisol::database
