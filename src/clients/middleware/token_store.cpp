/*
 * Holds one access token behind a reader-writer lock and folds concurrent refreshes into one. In
 * RefreshShared the first caller runs the refresh while the others sleep until generation_ moves,
 * then share last_. The new token is not written here: the refresh callback has to store it.
 */
#include "clients/middleware/token_store.h"

namespace brisol::middleware {

std::string TokenStore::Get() const {
  ReaderLock lock(mu_);
  return access_token_;
}

void TokenStore::Set(std::string token) {
  WriterLock lock(mu_);
  access_token_ = std::move(token);
}

httpclient::RequestEditorFn TokenStore::BearerTokenEditor() {
  return [self = shared_from_this()](const Ctx&, httpclient::Request& request) -> Status {
    if (std::string token = self->Get(); !token.empty()) request.header.Set("Authorization", "Bearer " + token);
    return {};
  };
}

Result<std::string> TokenStore::RefreshShared(const Ctx& ctx, const std::string& stale, const RefreshFunc& refresh) {
  // Registered before the lock is taken: an ended context runs it at once,
  // and it takes the lock itself. Destroyed after the lock is released.
  CtxRegistration wake = ctx.OnDone([this] {
    MutexLock lock(flight_mu_);
    flight_done_.notify_all();
  });
  MutexLock lock(flight_mu_);
  for (;;) {
    if (!refreshing_) {
      if (std::string current = Get(); !current.empty() && current != stale) return current;
      refreshing_ = true;
      // Unlocked during the call so that others can queue up as waiters; refreshing_ keeps them
      // from starting a second run.
      lock.Unlock();
      Result<std::string> outcome = refresh();
      lock.Lock();
      refreshing_ = false;
      ++generation_;
      last_ = outcome;
      flight_done_.notify_all();
      return outcome;
    }
    const uint64_t waited_for = generation_;
    ++waiters_;
    flight_done_.wait(lock.Native(), [&]() REQUIRES(flight_mu_) { return generation_ != waited_for || ctx.Done(); });
    --waiters_;
    // An unchanged generation means the wait ended through this caller's own context.
    if (generation_ == waited_for) return Unexpected(ctx.Err());
    const Result<std::string>& outcome = *last_;
    // The runner's context ended, not necessarily this one's, so looping lets one waiter become
    // the next runner.
    if (!outcome && (Is(outcome.error(), kCanceled) || Is(outcome.error(), kDeadlineExceeded))) continue;
    return outcome;
  }
}

int TokenStore::RefreshWaiters() {
  MutexLock lock(flight_mu_);
  return waiters_;
}

std::shared_ptr<TokenStore> NewTokenStore(std::string initial_token) {
  return std::make_shared<TokenStore>(std::move(initial_token));
}

}  // namespace brisol::middleware
