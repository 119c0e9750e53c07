// Starts tools/fakecloud (the loopback stand-in for the cloud service) as a
// child process for integration tests, waits with a bound until it serves,
// scripts it and reads its journal through its control endpoint.
//
//   auto cloud = testing::FakeCloud::Start({.users = {{"a@b.c", "secret"}}});
//   ASSERT_TRUE(cloud) << cloud.error().Message();
//   auto& fc = **cloud;
//   fc.Endpoints().core;      // https://127.0.0.1:PORT, trusted through fc.Endpoints().ca_file
//   ASSERT_TRUE(fc.Script({.op = "PostApiV2Sync", .status = 500}));
//   ... let the code under test talk to the cloud ...
//   auto requests = fc.Journal({.op = "PostApiV2Sync"});
//
// Every port is chosen by the system. The cloud's certificate authority is
// made at start; clients trust it through its file, never by turning
// verification off. The destructor stops the cloud with SIGTERM.
//
// The cloud checks every core and platform request against the API documents
// (api/*.yaml) and refuses one that does not match them. Stopping it fails
// the running test for each such request it saw, naming what was wrong,
// unless the test said it sends them on purpose (`AllowInvalidRequests`).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/child_process.h"
#include "base/error.h"

namespace brisol::testing {

struct FakeCloudOptions {
  // Users who may sign in: e-mail and password.
  std::vector<std::pair<std::string, std::string>> users;
  // Seconds between the protocol pings the cloud sends on its sockets; 0 for
  // none.
  double ping_interval = 15;
  // One line per request on standard error.
  bool verbose = false;
  // The fixed ports the "local" environment names (9940 to 9990) in place
  // of ports the system chooses: for a daemon started with `--env local`,
  // and only inside a network namespace of the test's own.
  bool local_ports = false;
  // Further options of tools/fakecloud (--state FILE, --dir DIR,
  // --analysis-delay S...).
  std::vector<std::string> args;
};

struct FakeCloudEndpoints {
  std::string core;       // https://127.0.0.1:PORT (the core API and both sockets)
  std::string platform;   // https://127.0.0.1:PORT
  std::string signaling;  // wss://127.0.0.1:PORT/api/hub/connect
  std::string commands;   // wss://127.0.0.1:PORT/api/hub/commands
  std::string storage;    // https://127.0.0.1:PORT (presigned transfers)
  std::string updates;    // https://127.0.0.1:PORT (update manifests and artifacts)
  std::string analytics;  // https://127.0.0.1:PORT (product analytics sink)
  std::string control;    // http://127.0.0.1:PORT
  std::string ca_file;    // PEM file of the cloud's certificate authority
  std::string dir;        // folder of the CA files and the stored objects
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request that reached a cloud service.
struct JournalEntry {
  int64_t seq = 0;
  std::string service;  // "core", "platform", "storage", "updates", "analytics"
  std::string op;       // operation name ("PostApiV2Sync"), empty for an unknown path
  std::string method;
  std::string path;
  std::string query;  // as sent, without "?"
  HeaderList headers;
  std::string body;  // the first MiB, as text
  int64_t body_size = 0;
  std::string body_sha256;
  int status = 0;      // the answer's status; 0 for a reset connection or no answer
  bool reset = false;  // the connection was reset in place of an answer
  bool hung = false;   // a `hang` script held it: no answer was ever sent
  int64_t connection = 0;
  int64_t time_ms = 0;      // arrival, Unix milliseconds
  int64_t answered_ms = 0;  // when the answer (or reset) went out; 0 while none has
  // What the API documents say is wrong with the request ("$.devices[0].port:
  // expected an integer..."); empty for a request they accept.
  std::vector<std::string> invalid;

  // The first value of a header (name in any case), or "".
  std::string Header(std::string_view name) const;
};

struct JournalFilter {
  int64_t since = 0;  // entries after this sequence number
  std::string service;
  std::string op;
  std::string method;
  std::string path;
  bool invalid = false;  // only requests the API documents refuse
};

// How the next requests of an operation are answered. Name the operation
// (`op`) or a path (glob, "*" matches any run of characters); narrow with
// `service` and `method`. Without status, body, headers or storage error the
// answer is the normal one, after `delay_ms`.
struct ScriptedAnswer {
  std::string service;
  std::string op;
  std::string method;
  std::string path;
  int times = 1;  // 0: every matching request until ClearScripts
  std::optional<int> status;
  std::optional<std::string> body;  // sent as it is
  std::string content_type;
  HeaderList headers;
  int delay_ms = 0;
  int trickle_ms = 0;         // send the answer's body piece by piece over this long
  bool reset = false;         // close the connection with a TCP reset, no answer
  bool hang = false;          // read the request and never answer (a silent peer)
  std::string storage_error;  // an object store's XML error with this code
};

struct Tokens {
  std::string access;
  std::string refresh;
};

// An object stored by a presigned PUT.
struct StoredObject {
  std::string key;
  std::string file;  // where its bytes lie
  int64_t size = 0;
  std::string sha256;
  std::string content_type;
  HeaderList metadata;  // "x-amz-meta-NAME" headers as (NAME, value)
};

// One frame or event on a cloud socket.
struct SocketMessage {
  int64_t seq = 0;
  std::string socket;  // "commands" or "signaling"
  int64_t connection = 0;
  std::string peer_id;               // the registered peer (signalling)
  std::string direction;             // "in" (from the client), "out", "event"
  std::string kind;                  // "text", "binary", "ping", "pong", "close", "reset", "open", "closed"
  std::string text;                  // the frame as sent, separators included
  std::vector<std::string> records;  // each record as JSON text
  std::string error;                 // framing or JSON fault of an incoming frame
};

struct HttpReply {
  long status = 0;      // 0 when no answer arrived
  std::string headers;  // the header block(s) as received
  std::string body;
  std::string error;  // the transfer's failure, when it failed
};

// One HTTP exchange on loopback (libcurl), for tests that speak to the fake
// cloud themselves. HTTPS trusts `ca_file` alone; headers are "Name: value"
// lines; bounded to 15 s.
HttpReply HttpExchange(const std::string& method, const std::string& url, const std::string& ca_file = "",
                       const std::string& body = "", const std::vector<std::string>& headers = {});

class FakeCloud {
 public:
  static Result<std::unique_ptr<FakeCloud>> Start(const FakeCloudOptions& options = {},
                                                  std::chrono::milliseconds ready_timeout = std::chrono::seconds(15));
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  const FakeCloudEndpoints& Endpoints() const { return endpoints_; }
  int Pid() const { return child_ ? child_->Pid() : -1; }
  // Stops the cloud with SIGTERM and waits for it (SIGKILL after 10 s),
  // failing the running test for every request it refused as not matching
  // the API documents (unless allowed).
  ExitStatus Stop();
  // The test sends requests that do not match the API documents on purpose.
  void AllowInvalidRequests() { allow_invalid_ = true; }

  // A control call; the answer's JSON text, or an error holding the
  // control's message.
  Result<std::string> Call(const std::string& method, const std::string& path, const std::string& json_body = "");

  Status AddUser(const std::string& email, const std::string& password);
  // Tokens for a user without a sign-in request.
  Result<Tokens> IssueTokens(const std::string& email);
  // Every access token issued so far stops working (and the refresh tokens
  // with `refresh_too`).
  Status ExpireTokens(bool refresh_too = false);

  Result<int> Script(const ScriptedAnswer& answer);
  Status ClearScripts();

  Result<std::vector<JournalEntry>> Journal(const JournalFilter& filter = {});
  Status ClearJournal();
  // Waits until a request matching `filter` was answered (or reset, or held
  // by a `hang` script).
  Result<JournalEntry> WaitForRequest(const JournalFilter& filter,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The account's synchronised records: {"devices": [...], ..., "timestamp": N}.
  Result<std::string> Account();
  // Adds or replaces a record cloud-side; kind is "devices", "channels",
  // "profiles", "layouts", "hubs", "hubChannels" or "hubProfiles".
  Status PutRecord(const std::string& kind, const std::string& record_json);
  // Deletes a record cloud-side: it leaves the id lists (and, with
  // `tombstone`, is sent once more marked deleted).
  Status DeleteRecord(const std::string& kind, const std::string& id, bool tombstone = false);
  // Another hub of the account with `cameras` cameras; the JSON of its ids.
  Result<std::string> AddHub(const std::string& name, int cameras = 1);
  // How the next sync answers go: {"omitIdLists": ["deviceIds"], "rejectIds":
  // [...], "errors": [...], "times": 1}.
  Status ScriptSync(const std::string& script_json);

  Result<std::vector<StoredObject>> Objects();

  // What the analytics sink received: {"events": [{"endpoint", "record",
  // "time"}]} as JSON text.
  Result<std::string> Analytics();

  // The cloud socket: "commands" or "signaling". An empty peer id means every
  // connection of that socket whose handshake is done.
  Status Invoke(const std::string& socket, const std::string& target, const std::string& arguments_json = "[]",
                const std::string& peer_id = "");
  Status SendRaw(const std::string& socket, const std::string& raw, const std::string& peer_id = "");
  // mode: "close" (close frame), "closeRecord" (a close record first) or
  // "reset" (TCP reset).
  Status Disconnect(const std::string& socket, const std::string& mode = "close", const std::string& peer_id = "");
  Result<std::vector<SocketMessage>> SocketMessages(const std::string& socket = "", int64_t since = 0);
  // Waits for a record with this target ("motionDetected", "registerClient",
  // "exchangeSdp"...) sent by the client on `socket`; returns its message.
  Result<SocketMessage> WaitForInvocation(const std::string& socket, const std::string& target,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until a connection of `socket` has completed its handshake.
  Status WaitForConnection(const std::string& socket, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Publishes a release on the update server ({"channel", "version", ...});
  // the manifest as JSON.
  Result<std::string> Release(const std::string& spec_json);

 private:
  FakeCloud() = default;
  void FailOnInvalidRequests();

  std::unique_ptr<ChildProcess> child_;
  FakeCloudEndpoints endpoints_;
  bool allow_invalid_ = false;
};

}  // namespace brisol::testing
