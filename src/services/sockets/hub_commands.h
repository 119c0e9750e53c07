// What the cloud command socket runs: a synchronisation round for "Sync",
// the sign-out for "Logout" and "DeleteAccount", and the token refresh after
// a refused connection. The synchronisation and authentication services
// meet these interfaces.
#pragma once

#include "base/ctx.h"
#include "base/error.h"
#include "models/account.h"

namespace brisol::services {

// What "Sync" runs; met by the synchronisation service.
// Thread-safe: implementations are called from the socket's tasks.
class SyncExecutor {
 public:
  virtual ~SyncExecutor() = default;
  virtual Status Sync(const Ctx& ctx, bool force) = 0;
};

// What "Logout", "DeleteAccount" and an expired token run; met by the
// authentication service.
// Thread-safe: implementations are called from the socket's tasks.
class AuthExecutor {
 public:
  virtual ~AuthExecutor() = default;
  virtual Status Logout(const Ctx& ctx) = 0;
  virtual Result<models::Auth> RefreshToken(const Ctx& ctx) = 0;
};

}  // namespace brisol::services
