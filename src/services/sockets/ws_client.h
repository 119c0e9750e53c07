// WSClient: the hub's connection to the cloud's command socket. While a user
// is signed in and the hub is paired, it keeps one WebSocket open over
// which the cloud says "Sync", "Logout" or "DeleteAccount", and the hub
// sends motion alerts. It dials with the stored access token and the
// standard client headers, shakes hands in the JSON hub protocol, answers
// nothing but keeps the connection alive with ping control frames, and
// reconnects after 5, 10, 20, 40, then every 60 s. An upgrade the cloud
// refuses with 401 (an expired token) refreshes the token before the next
// attempt; a connect that finds no access token, or a "Logout" command, ends
// the run until the next Start.
//
//   services::WSClient client(cfg.SocketURL, auth_repo, &sync, &auth, &push_hub, cloud.Headers());
//   client.Start();                           // returns at once
//   client.SendMotionDetected(device_id);     // "not connected" while down
//   client.Stop();                            // closes, waits for its tasks
//
// Reading never waits for a command: the commands run one after the other,
// in the order received, on a worker of their own, so a long "Sync" cannot
// hold up pongs until the read deadline drops the connection. Log tag
// "ws_client".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/repeat_limiter.h"
#include "base/thread_annotations.h"
#include "eventmanager/recording_manager.h"
#include "models/account.h"
#include "services/sockets/hub_commands.h"
#include "services/support/app_start_service.h"

namespace brisol::ws {
class Conn;
}
namespace brisol::repositories {
class AuthRepository;
}
namespace brisol::middleware {
class StandardHeaders;
}

namespace brisol::services {

class Broadcaster;
struct WSClientRun;

inline constexpr ErrorKind kErrWSClientRunning{"ws client already running, call Stop() first"};
inline constexpr ErrorKind kErrWSNotConnected{"not connected"};
// A connect that finds no stored access token: the run ends until the next
// Start.
inline constexpr ErrorKind kErrNoAccessToken{"no valid access token available"};

// A command handler, run with the run's context.
using MessageHandler = std::function<Status(const Ctx& ctx)>;

// Timings; tests shorten them.
struct WSClientOptions {
  // Reconnect waits and pings run on this clock (RealClock when null).
  Clock* TimerClock = nullptr;
  // Extra trusted CA file (a test cloud's authority).
  std::string CAFile;
  std::chrono::nanoseconds ReconnectDelay = std::chrono::seconds(5);
  std::chrono::nanoseconds MaxReconnectDelay = std::chrono::seconds(60);
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(45);
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds PingInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds RefreshTimeout = std::chrono::seconds(30);
  // Commands waiting for the worker; a command beyond it is dropped with a
  // warning.
  size_t CommandQueue = 32;
};

// Thread: any; the connection is served by its run's own tasks.
class WSClient final : public eventmanager::MotionAlertSender, public CommandSocket {
 public:
  // Registers the handlers of "Sync", "Logout" and "DeleteAccount". Every
  // pointer must outlive the client; `broadcaster` and `headers` may be
  // null.
  WSClient(std::string socket_url, repositories::AuthRepository* auth_repo, SyncExecutor* sync_service,
           AuthExecutor* auth_service, Broadcaster* broadcaster, std::shared_ptr<middleware::StandardHeaders> headers,
           WSClientOptions options = {});
  ~WSClient() override;  // stops
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  // Starts a run on a task of its own; kErrWSClientRunning while running.
  Status Start() override;
  // Ends the run: cancels it (a dial, a refresh or a command in progress is
  // cut short), closes the connection and waits for the run's tasks. A
  // client that is not running is left alone. Always succeeds.
  Status Stop();
  // One motion alert: {"arguments":[device id],"invocationId":
  // "motionDetected-N","target":"motionDetected","type":1}, N counting
  // every call of the process from 1 (also calls that fail).
  // kErrWSNotConnected without an open connection; nothing is queued.
  Status SendMotionDetected(const std::string& device_id) override;
  // Whether a connection is open, and the last connection error.
  std::pair<bool, std::optional<Error>> ConnectionStatus() const;
  bool IsRunning() const;

  // The wait before the next connection attempt after `attempts` failed or
  // lost connections in a row: base x 2^(attempts-1), at most `max`.
  static std::chrono::nanoseconds ReconnectWait(std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                                                int attempts);

 private:
  using Run = WSClientRun;
  void RunLoop(const std::shared_ptr<Run>& run);
  Result<std::shared_ptr<ws::Conn>> Connect(const std::shared_ptr<Run>& run);
  void ReadLoop(const std::shared_ptr<Run>& run, const std::shared_ptr<ws::Conn>& conn);
  Status Dispatch(const std::shared_ptr<Run>& run, const std::string& frame);
  void HandleConnectionError(const std::shared_ptr<Run>& run, const Error& err);
  void RunCommands(const std::shared_ptr<Run>& run);
  Status HandleSync(const Ctx& ctx);
  Status HandleLogout(const Ctx& ctx);
  Status HandleDeleteAccount(const Ctx& ctx);
  void Broadcast(std::string_view action);

  const std::string socket_url_;
  repositories::AuthRepository* auth_repo_;
  SyncExecutor* sync_service_;
  AuthExecutor* auth_service_;
  Broadcaster* broadcaster_;
  std::shared_ptr<middleware::StandardHeaders> standard_headers_;
  const WSClientOptions options_;
  Clock& clock_;

  mutable SharedMutex mu_;
  std::map<std::string, MessageHandler> handlers_ GUARDED_BY(mu_);

  mutable SharedMutex conn_mu_;
  std::shared_ptr<ws::Conn> conn_ GUARDED_BY(conn_mu_);
  bool is_connected_ GUARDED_BY(conn_mu_) = false;
  std::optional<Error> last_error_ GUARDED_BY(conn_mu_);
  int connection_attempts_ GUARDED_BY(conn_mu_) = 0;
  bool reconnection_stopped_ GUARDED_BY(conn_mu_) = false;
  // The lines each reconnect writes: a cloud that drops the socket as soon
  // as it opens would otherwise write them over and over. It locks itself.
  RepeatLimiter reconnect_lines_;
  bool running_ GUARDED_BY(conn_mu_) = false;
  std::shared_ptr<Run> run_ GUARDED_BY(conn_mu_);
  // Runs that ended themselves; their tasks are joined later.
  std::vector<std::shared_ptr<Run>> ended_ GUARDED_BY(conn_mu_);

  std::atomic<int64_t> invocation_seq_{0};
};

}  // namespace brisol::services
