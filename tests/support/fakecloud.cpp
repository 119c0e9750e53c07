/*
 * Starts a Python fake cloud as a child process and drives it from tests over an HTTP control
 * endpoint. Start learns the endpoints from the line the child prints when it is ready; after that
 * the methods turn their arguments into JSON, send it through Call and unpack the reply into
 * structs or hand it back as text. The waiting methods are polling loops over the same control
 * requests. Stop first turns the requests the cloud marked invalid into test failures, which needs
 * the child still running, and only then ends it.
 */
#include "support/fakecloud.h"

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "support/test_support.h"

namespace brisol::testing {
namespace {

using nlohmann::json;

// The size check comes first because std::equal reads as many characters of `b` as `a` has. The
// casts are needed since tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A libcurl write callback, used for the body and for the headers alike. Data may come in several
// pieces, hence the append; returning anything but the full size would make libcurl abort the
// transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A key that is absent, null or of another type gives "", so callers cannot tell those cases from
// an empty string.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only JSON integers count: 7 gives 7, while 7.5, "7" and a missing key all give 0.
int64_t Number(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Accepts [["A","1"],["A","2"]], which keeps order and repeated names, or an object such as
// {"A":1}, whose non-string values are written as JSON text, here "1". Anything else gives an
// empty list.
HeaderList Pairs(const json& j) {
  HeaderList out;
  if (j.is_array()) {
    for (const auto& p : j) out.emplace_back(p.at(0).get<std::string>(), p.at(1).get<std::string>());
  } else if (j.is_object()) {
    for (const auto& [k, v] : j.items()) out.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

// Passes on the error of a failed call, so callers can wrap Call directly and check once. Parsing
// runs with exceptions off: bad text comes back as a discarded value and becomes an error that
// quotes it.
Result<json> Parse(const Result<std::string>& text) {
  if (!text) return Unexpected(text.error());
  auto j = json::parse(*text, nullptr, false);
  if (j.is_discarded()) return Unexpected(Errorf("fake cloud control: not JSON: {}", *text));
  return j;
}

// Drops the reply text of a call whose success is all that matters, and keeps its error.
Status Done(const Result<std::string>& r) {
  if (!r) return Unexpected(r.error());
  return Ok();
}

SocketMessage ToMessage(const json& m) {
  SocketMessage out{.seq = Number(m, "seq"),
                    .socket = Text(m, "socket"),
                    .connection = Number(m, "connection"),
                    .peer_id = Text(m, "peerId"),
                    .direction = Text(m, "direction"),
                    .kind = Text(m, "kind"),
                    .text = Text(m, "text"),
                    .error = Text(m, "error")};
  // Records are kept as JSON text, so SocketMessage needs no JSON type; WaitForInvocation parses
  // them again.
  if (m.contains("records") && m["records"].is_array()) {
    for (const auto& r : m["records"]) out.records.push_back(r.dump());
  }
  return out;
}

}  // namespace

// Returns the first match, ignoring case. An absent header and one with an empty value both give
// "".
std::string JournalEntry::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

Result<std::unique_ptr<FakeCloud>> FakeCloud::Start(const FakeCloudOptions& o,
                                                    std::chrono::milliseconds ready_timeout) {
  ChildOptions opts;
  opts.path = "/usr/bin/python3";
  opts.args = {std::string(BRISOL_SOURCE_DIR) + "/tools/fakecloud/fakecloud.py", "--ping-interval",
               fmt::format("{}", o.ping_interval)};
  // Without local_ports the six port options are passed as 0; the endpoints in use are read from
  // the ready line either way.
  if (!o.local_ports) {
    for (const char* port :
         {"--core-port", "--platform-port", "--storage-port", "--updates-port", "--analytics-port", "--control-port"}) {
      opts.args.insert(opts.args.end(), {port, "0"});
    }
  }
  for (const auto& [email, password] : o.users) opts.args.insert(opts.args.end(), {"--user", email + ":" + password});
  if (o.verbose) opts.args.push_back("--verbose");
  opts.args.insert(opts.args.end(), o.args.begin(), o.args.end());
  // The ready line is read from this pipe, while stderr goes straight to the test's own output.
  opts.stdout_mode = Stdio::kPipe;
  opts.stderr_mode = Stdio::kInherit;
  auto child = ChildProcess::Start(Ctx::Background(), std::move(opts));
  if (!child) return Unexpected(Wrap(child.error(), "start fakecloud"));
  std::unique_ptr<FakeCloud> cloud(new FakeCloud());
  // The child is handed over before the wait, so any early return below destroys `cloud`, and its
  // destructor stops the process.
  cloud->child_ = std::move(*child);

  auto ready = ReadReadyLine(*cloud->child_, ready_timeout, "fakecloud");
  if (!ready) return Unexpected(ready.error());
  std::map<std::string, std::string> fields;
  std::istringstream words(*ready);
  for (std::string word; words >> word;) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  // operator[] yields "" for a key the line did not have. Only control and ca_file are required
  // below; another missing endpoint stays empty without an error.
  cloud->endpoints_ = {.core = fields["core"],
                       .platform = fields["platform"],
                       .signaling = fields["signaling"],
                       .commands = fields["commands"],
                       .storage = fields["storage"],
                       .updates = fields["updates"],
                       .analytics = fields["analytics"],
                       .control = fields["control"],
                       .ca_file = fields["ca"],
                       .dir = fields["dir"]};
  if (cloud->endpoints_.control.empty() || cloud->endpoints_.ca_file.empty()) {
    return Unexpected(Errorf("incomplete fakecloud endpoints: {}", *ready));
  }
  return cloud;
}

FakeCloud::~FakeCloud() { Stop(); }

// Asks the journal for entries marked invalid and reports each as a non-fatal failure, so the test
// fails even if its own checks passed. allow_invalid_ turns this off.
void FakeCloud::FailOnInvalidRequests() {
  if (allow_invalid_) return;
  auto refused = Journal({.invalid = true});
  if (!refused) return;  // the cloud is gone: what it saw is gone with it
  for (const JournalEntry& e : *refused) {
    std::string what;
    for (const std::string& problem : e.invalid) what += "\n  " + problem;
    ADD_FAILURE() << "the fake cloud refused " << e.method << " " << e.path << " (" << e.op
                  << "): the request does not match the API documents:" << what;
  }
}

// May be called more than once: after the first call child_ is empty and a default ExitStatus is
// returned. That lets a test stop the cloud itself and leave the destructor nothing to do.
ExitStatus FakeCloud::Stop() {
  if (!child_) return {};
  // Has to come before the signal, because the journal is fetched from the running child.
  FailOnInvalidRequests();
  child_->Signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<ExitStatus> status;
  // Polls every 10 ms for up to 10 seconds. If status is still empty after that, the child is
  // killed and waited for, so it does not outlive this call.
  while (!(status = child_->TryWait()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!status) {
    child_->Kill();
    status = child_->Wait();
  }
  child_.reset();
  return *status;
}

// Makes one request on a fresh curl handle. Transport failures go into `error`; an HTTP status
// such as 404 or 500 is not an error here and is left for the caller to judge.
HttpReply HttpExchange(const std::string& method, const std::string& url, const std::string& ca_file,
                       const std::string& body, const std::vector<std::string>& headers) {
  HttpReply r;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    r.error = "curl_easy_init failed";
    return r;
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  // Overrides the proxy variables of the environment, so a test that points HTTPS_PROXY at a proxy
  // for its client does not divert these requests.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Limits the whole transfer to 15 seconds, so an answer that never comes ends as an error, not a
  // stuck test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  // These methods get a body even when it is empty, so that a length of 0 is sent. Others skip
  // this, since setting POSTFIELDS makes curl send a body; CUSTOMREQUEST only changes the method's
  // name.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // curl does not copy this data, so `body` must live until the transfer ends. The explicit size
    // lets it contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  // The header list is only borrowed by the handle and must not be freed before the transfer is
  // over.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

// The common path of the control requests. Exactly 200 counts as success; any other status becomes
// an error carrying the reply body, which is where the cloud's explanation would be.
Result<std::string> FakeCloud::Call(const std::string& method, const std::string& path, const std::string& body) {
  HttpReply r = HttpExchange(method, endpoints_.control + path, "", body, {"Content-Type: application/json"});
  if (!r.error.empty()) return Unexpected(Errorf("fake cloud control {} {}: {}", method, path, r.error));
  if (r.status != 200) return Unexpected(Errorf("fake cloud control {} {}: {} {}", method, path, r.status, r.body));
  return r.body;
}

Status FakeCloud::AddUser(const std::string& email, const std::string& password) {
  return Done(Call("POST", "/users", json{{"email", email}, {"password", password}}.dump()));
}

// A reply that lacks a token field still succeeds, with that token empty.
Result<Tokens> FakeCloud::IssueTokens(const std::string& email) {
  auto j = Parse(Call("POST", "/tokens", json{{"email", email}}.dump()));
  if (!j) return Unexpected(j.error());
  return Tokens{Text(*j, "accessToken"), Text(*j, "refreshToken")};
}

Status FakeCloud::ExpireTokens(bool refresh_too) {
  return Done(Call("POST", "/tokens/expire", json{{"refresh", refresh_too}}.dump()));
}

// Builds a rule from the fields that are set and returns the first id of the reply. For example
// times 2, op "Login" and status 503 give {"op":"Login","status":503,"times":2}.
Result<int> FakeCloud::Script(const ScriptedAnswer& a) {
  json rule = {{"times", a.times}};
  for (const auto& [key, value] :
       {std::pair{"service", &a.service}, std::pair{"op", &a.op}, std::pair{"method", &a.method},
        std::pair{"path", &a.path}, std::pair{"contentType", &a.content_type},
        std::pair{"storageError", &a.storage_error}}) {
    // Empty strings are left out of the rule, not sent as "".
    if (!value->empty()) rule[key] = *value;
  }
  // Status and body are tested for presence, not for content, so an empty body can be scripted on
  // purpose.
  if (a.status) rule["status"] = *a.status;
  if (a.body) rule["body"] = *a.body;
  if (!a.headers.empty()) {
    rule["headers"] = json::object();
    for (const auto& [k, v] : a.headers) rule["headers"][k] = v;
  }
  if (a.delay_ms > 0) rule["delayMs"] = a.delay_ms;
  if (a.trickle_ms > 0) rule["trickleMs"] = a.trickle_ms;
  if (a.reset) rule["reset"] = true;
  if (a.hang) rule["hang"] = true;
  auto j = Parse(Call("POST", "/rules", rule.dump()));
  if (!j) return Unexpected(j.error());
  return (*j)["ids"].at(0).get<int>();
}

Status FakeCloud::ClearScripts() { return Done(Call("DELETE", "/rules")); }

// The filtering is left to the cloud: since 5 and op "Login" become "?since=5&op=Login". Values
// are escaped because a path may contain characters such as '&'.
Result<std::vector<JournalEntry>> FakeCloud::Journal(const JournalFilter& f) {
  std::string query = fmt::format("?since={}", f.since);
  for (const auto& [key, value] : {std::pair{"service", &f.service}, std::pair{"op", &f.op},
                                   std::pair{"method", &f.method}, std::pair{"path", &f.path}}) {
    if (!value->empty()) query += fmt::format("&{}={}", key, QueryEscape(*value));
  }
  if (f.invalid) query += "&invalid=1";
  auto j = Parse(Call("GET", "/journal" + query));
  if (!j) return Unexpected(j.error());
  std::vector<JournalEntry> out;
  for (const auto& e : (*j)["entries"]) {
    // The status is a number for a normal answer, or the word "reset" or "hang". The words become
    // flags and leave the numeric status at 0.
    const bool reset = e["status"].is_string() && e["status"].get<std::string>() == "reset";
    const bool hung = e["status"].is_string() && e["status"].get<std::string>() == "hang";
    out.push_back({.seq = Number(e, "seq"),
                   .service = Text(e, "service"),
                   .op = Text(e, "op"),
                   .method = Text(e, "method"),
                   .path = Text(e, "path"),
                   .query = Text(e, "query"),
                   .headers = Pairs(e["headers"]),
                   .body = Text(e, "body"),
                   .body_size = Number(e, "bodySize"),
                   .body_sha256 = Text(e, "bodySha256"),
                   .status = reset ? 0 : static_cast<int>(Number(e, "status")),
                   .reset = reset,
                   .hung = hung,
                   .connection = Number(e, "connection"),
                   .time_ms = Number(e, "time"),
                   .answered_ms = Number(e, "answered")});
    // The key has to be checked first, since operator[] on a const object must not be used with a
    // missing key.
    if (e.contains("invalid") && e["invalid"].is_array()) {
      for (const auto& problem : e["invalid"]) out.back().invalid.push_back(problem.get<std::string>());
    }
  }
  return out;
}

Status FakeCloud::ClearJournal() { return Done(Call("DELETE", "/journal")); }

// Polls the journal every 20 ms and returns the first matching entry. The deadline is checked
// after the query, so even a zero timeout looks once. A failed journal call ends the wait at once.
Result<JournalEntry> FakeCloud::WaitForRequest(const JournalFilter& filter, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto entries = Journal(filter);
    if (!entries) return Unexpected(entries.error());
    for (const auto& e : *entries) {
      // Status 0 with neither flag set means no outcome is recorded yet, so the loop goes on until
      // the entry has one.
      if (e.status != 0 || e.reset || e.hung) return e;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Unexpected(
          Errorf("no request {} {} {} reached the fake cloud in time", filter.method, filter.op, filter.path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::string> FakeCloud::Account() { return Call("GET", "/account"); }

// The text is parsed so that the record is nested as JSON and not as a quoted string; malformed
// text is refused before anything is sent.
Status FakeCloud::PutRecord(const std::string& kind, const std::string& record_json) {
  auto record = json::parse(record_json, nullptr, false);
  if (record.is_discarded()) return Unexpected(Error("the record is not JSON"));
  return Done(Call("POST", "/account/records", json{{"kind", kind}, {"record", record}}.dump()));
}

Status FakeCloud::DeleteRecord(const std::string& kind, const std::string& id, bool tombstone) {
  return Done(Call("POST", "/account/delete", json{{"kind", kind}, {"id", id}, {"tombstone", tombstone}}.dump()));
}

Result<std::string> FakeCloud::AddHub(const std::string& name, int cameras) {
  return Call("POST", "/account/hubs", json{{"name", name}, {"cameras", cameras}}.dump());
}

// The script is passed on unparsed, so a mistake in it shows only in the cloud's reply.
Status FakeCloud::ScriptSync(const std::string& script_json) {
  return Done(Call("POST", "/account/sync-script", script_json));
}

// Lists the entries the cloud reports as stored objects. Fields missing from an entry become "" or
// 0.
Result<std::vector<StoredObject>> FakeCloud::Objects() {
  auto j = Parse(Call("GET", "/objects"));
  if (!j) return Unexpected(j.error());
  std::vector<StoredObject> out;
  for (const auto& o : (*j)["objects"]) {
    out.push_back({.key = Text(o, "key"),
                   .file = Text(o, "file"),
                   .size = Number(o, "size"),
                   .sha256 = Text(o, "sha256"),
                   .content_type = Text(o, "contentType"),
                   .metadata = Pairs(o["metadata"])});
  }
  return out;
}

Result<std::string> FakeCloud::Analytics() { return Call("GET", "/analytics"); }

Status FakeCloud::Invoke(const std::string& socket, const std::string& target, const std::string& arguments_json,
                         const std::string& peer_id) {
  auto args = json::parse(arguments_json, nullptr, false);
  // An object or a single value is refused too: one argument must be written as "[5]", not "5".
  if (args.is_discarded() || !args.is_array()) return Unexpected(Error("the arguments are a JSON array"));
  json body = {{"socket", socket}, {"target", target}, {"arguments", args}};
  // peerId is sent only when given; SendRaw and Disconnect follow the same rule.
  if (!peer_id.empty()) body["peerId"] = peer_id;
  return Done(Call("POST", "/sockets/invoke", body.dump()));
}

// `raw` travels as a JSON string and is not parsed here, so unlike Invoke's arguments it may be
// malformed on purpose.
Status FakeCloud::SendRaw(const std::string& socket, const std::string& raw, const std::string& peer_id) {
  json body = {{"socket", socket}, {"raw", raw}};
  if (!peer_id.empty()) body["peerId"] = peer_id;
  return Done(Call("POST", "/sockets/send", body.dump()));
}

Status FakeCloud::Disconnect(const std::string& socket, const std::string& mode, const std::string& peer_id) {
  json body = {{"socket", socket}, {"mode", mode}};
  if (!peer_id.empty()) body["peerId"] = peer_id;
  return Done(Call("POST", "/sockets/disconnect", body.dump()));
}

Result<std::vector<SocketMessage>> FakeCloud::SocketMessages(const std::string& socket, int64_t since) {
  auto j = Parse(Call("GET", fmt::format("/sockets/messages?since={}&socket={}", since, QueryEscape(socket))));
  if (!j) return Unexpected(j.error());
  std::vector<SocketMessage> out;
  for (const auto& m : (*j)["messages"]) out.push_back(ToMessage(m));
  return out;
}

// Polls like WaitForRequest, but looks inside the messages. It returns the whole message that
// holds the matching record, which may carry other records as well.
Result<SocketMessage> FakeCloud::WaitForInvocation(const std::string& socket, const std::string& target,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto messages = SocketMessages(socket);
    if (!messages) return Unexpected(messages.error());
    for (const auto& m : *messages) {
      if (m.direction != "in") continue;
      for (const auto& r : m.records) {
        auto j = json::parse(r, nullptr, false);
        // A record that is not a JSON object is passed over, not treated as an error.
        if (j.is_object() && Text(j, "target") == target) return m;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Unexpected(Errorf("no {} invocation arrived on the {} socket in time", target, socket));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status FakeCloud::WaitForConnection(const std::string& socket, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto j = Parse(Call("GET", "/sockets"));
    if (!j) return Unexpected(j.error());
    for (const auto& c : (*j)["connections"]) {
      // A connection that is listed but has not finished its handshake does not count, and a
      // missing flag reads as false.
      if (Text(c, "socket") == socket && c.value("handshaken", false)) return Ok();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Unexpected(Errorf("no connection of the {} socket completed its handshake in time", socket));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Sends the release description as it is and returns the reply text unparsed.
Result<std::string> FakeCloud::Release(const std::string& spec_json) {
  return Call("POST", "/updates/releases", spec_json);
}

}  // namespace brisol::testing
