// Local access tokens: JSON Web Tokens signed with HMAC-SHA-256.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gotext.h"

namespace brisol::utils {

// The signing key: $JWT_SECRET when set and not empty, else this
// installation's own random key, made once and kept 0600 in the data
// directory ("local-jwt.key"). That key is held in memory: the file is
// looked at again at most once a second and read again only when it has
// changed, so a token check costs no file system call.
Result<std::string> LocalJWTSecret();

// A token for `subject` valid for one hour: header {"alg":"HS256","typ":"JWT"},
// claims "sub", "exp" and "iat" (whole Unix seconds).
Result<std::string> GenerateLocalJWT(std::string_view subject);

// The same with an explicit key and issue time (tests, verification).
std::string SignJWT(std::string_view subject, std::string_view key, SysTime now);

}  // namespace brisol::utils
