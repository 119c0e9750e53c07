// TokenStore: the one in-memory copy of the cloud access token.
//
//   auto tokens = middleware::NewTokenStore(stored_access_token);
//   client options: WithRequestEditorFn(tokens->BearerTokenEditor())
//   tokens->Set(new_token);   // sign-in, refresh
//
// Every bearer header and every "x-brisol-access-token" header is read from
// it. It also runs the token refreshes of every chain that shares it, one at
// a time (RefreshShared), so that requests meeting a 401 together cause one
// refresh call between them.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "clients/httpclient/http.h"

namespace brisol::middleware {

// Thread-safe: the token under `mu_`, the refresh in flight under `flight_mu_`.
class TokenStore : public std::enable_shared_from_this<TokenStore> {
 public:
  explicit TokenStore(std::string initial_token = {}) : access_token_(std::move(initial_token)) {}
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // The access token; empty when none is known.
  std::string Get() const;
  void Set(std::string token);

  // Sets "Authorization: Bearer <token>" when a token is known (replacing
  // any value), else leaves the request alone. Never fails. The editor keeps
  // the store alive.
  httpclient::RequestEditorFn BearerTokenEditor();

  // A refresh of the token after a 401 to a request that carried `stale`
  // (empty for none). When the stored token is set and no longer `stale`, a
  // refresh already happened and the stored token is returned at once. When
  // another caller's refresh is running, waits for it (until `ctx` ends) and
  // returns its outcome; a refresh that ended because its own caller's
  // context ended is not handed on: the next waiter runs its own. Otherwise
  // runs `refresh` itself; it returns the new access token, which the store
  // must already hold.
  using RefreshFunc = std::function<Result<std::string>()>;
  Result<std::string> RefreshShared(const Ctx& ctx, const std::string& stale, const RefreshFunc& refresh);
  // Callers waiting for the refresh in flight.
  int RefreshWaiters();

 private:
  mutable SharedMutex mu_;
  std::string access_token_ GUARDED_BY(mu_);

  // The refresh in flight and the outcome of the last one.
  Mutex flight_mu_ ACQUIRED_BEFORE(mu_);
  std::condition_variable flight_done_;
  bool refreshing_ GUARDED_BY(flight_mu_) = false;
  int waiters_ GUARDED_BY(flight_mu_) = 0;
  uint64_t generation_ GUARDED_BY(flight_mu_) = 0;
  std::optional<Result<std::string>> last_ GUARDED_BY(flight_mu_);
};

std::shared_ptr<TokenStore> NewTokenStore(std::string initial_token);

}  // namespace brisol::middleware
