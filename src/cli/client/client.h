// The command line's client of the running daemon: finds it through the lock
// file, speaks plain HTTP to 127.0.0.1 with the command-line token, and turns
// every failure into one of the error values the command framework maps to
// exit statuses. Also owns "credentials.json", "discovery_cache.json" and the
// id-or-name rule of command arguments.
//
//   auto c = client::New(files, client::LoadToken(files));
//   nlohmann::json cams;
//   if (auto st = c->Do("GET", "/api/v1/devices", nullptr, &cams); !st) ...
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/ctx.h"
#include "base/error.h"

namespace brisol::utils {
class FileManager;
}

namespace brisol::cli::client {

inline constexpr ErrorKind ErrDaemonNotRunning{"daemon is not running \u2014 start it with 'brisol serve'"};

// The command the user typed to run the command line: "brisol", or the one
// that runs brisol in its stead and names itself in BRISOL_CLI_NAME
// (scripts/run), so that every command line shown can be typed as it is.
std::string CommandName();
// That command followed by `args`: CommandLine("cameras list") is
// "brisol cameras list".
std::string CommandLine(std::string_view args);
// What starts the hub: "brisol serve", or the command that runs brisol in
// its stead (it starts its hub without arguments).
std::string StartCommand();

// The hub answered with a status outside 200..299.
struct APIError : ErrorDetail {
  int Status = 0;
  std::string Message, Code;
  // The member of the request a refusal is about ("motionDetection.history").
  std::string Field;
};
struct NameNotFoundError : ErrorDetail {
  std::string Name, ListHint;
};
struct AmbiguousNameError : ErrorDetail {
  std::string Name;
  std::vector<std::string> Candidates;
};
Error MakeAPIError(int status, std::string message, std::string code, std::string field = {});
Error MakeNameNotFound(std::string name, std::string list_hint);
Error MakeAmbiguous(std::string name, std::vector<std::string> candidates);
// A request that got no answer within its limit; the daemon may well be
// running (a long sync, a slow upload), so this is not ErrDaemonNotRunning.
Error TimedOut(std::chrono::milliseconds limit);

using TokenLoader = std::function<Result<std::string>()>;

// One chunk of a streamed answer body; false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;
// Transfer progress: bytes received so far and the announced total (0: unknown).
using ProgressFn = std::function<void(int64_t received, int64_t total)>;

// Thread: its command's; the settings are set before the first request.
class Client {
 public:
  std::string BaseURL;
  std::chrono::milliseconds Timeout{30000};  // 0: none
  std::string Token;
  bool Debug = false;
  std::vector<std::pair<std::string, std::string>> Headers;

  // JSON request; `body` and `result` may be null.
  Status Do(const std::string& method, const std::string& path, const nlohmann::json* body,
            nlohmann::json* result) const;
  // Request whose answer is plain text (trimmed).
  Result<std::string> DoText(const std::string& method, const std::string& path) const;
  // GET of a line stream of JSON records; each record's bytes go to `on_record`.
  // A context that ends mid-stream ends it with success.
  Status DoStream(const Ctx& ctx, const std::string& path,
                  const std::function<Status(std::string_view record)>& on_record) const;
  // Multipart upload of one local file, streamed, with at least a 10-minute limit.
  Status DoUpload(const std::string& method, const std::string& path, const std::string& field,
                  const std::string& file_path, nlohmann::json* result) const;

  // Sends the "cli_command" usage event once per process (ignored failures).
  void Track(const std::string& command_path) const;
};

// A GET of an address outside the hub (a presigned download): no proxy,
// redirects followed, the authority file trusted when given.
struct FetchOptions {
  std::string CAFile;
  std::chrono::milliseconds Timeout{0};  // whole transfer; 0: none
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
  // Less than one byte a second for this long ends the transfer.
  std::chrono::milliseconds LowSpeedTime{std::chrono::seconds(30)};
};
struct FetchHandlers {
  // The final reply's status and length (-1: unknown), before any body.
  std::function<Status(int status, int64_t length)> OnReply;
  std::function<Status(std::string_view data)> OnData;
};
Status Fetch(const Ctx& ctx, const std::string& url, const FetchOptions& options, const FetchHandlers& handlers);

Result<std::string> DaemonDir(const utils::FileManager& files);
Result<Client> New(const utils::FileManager& files, const TokenLoader& loader);

// Name resolution: an exact id wins, else exactly one case-insensitive name.
using NamesFn = std::function<std::vector<std::string>(const nlohmann::json& item)>;
Result<std::string> MatchID(const nlohmann::json& items, const std::string& arg, const std::string& list_hint,
                            const NamesFn& names);
Result<std::string> ResolveID(const Client& c, const std::string& list_path, const std::string& arg,
                              const std::string& name_key, const std::string& list_hint);

Status SaveCredentials(const utils::FileManager& files, const std::string& token, const std::string& email);
Result<std::pair<std::string, std::string>> LoadCredentials(const utils::FileManager& files);
Status DeleteCredentials(const utils::FileManager& files);
TokenLoader LoadToken(const utils::FileManager& files);
Result<std::string> CredentialsPath(const utils::FileManager& files);

struct DiscoveredCamera {
  int index = 0;
  std::string hostname, port, path, urn, mac, name;
};
Status SaveDiscoveryCache(const utils::FileManager& files, const std::vector<DiscoveredCamera>& cams);
Result<std::vector<DiscoveredCamera>> LoadDiscoveryCache(const utils::FileManager& files);
Result<DiscoveredCamera> FindInDiscoveryCache(const utils::FileManager& files, const std::string& ref);

// Writes a file as a temporary beside it (O_NOFOLLOW, `mode` set with
// fchmod whatever the umask) renamed over the target, so an older file's
// looser permissions never survive.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace brisol::cli::client
