/*
 * Sends HTTP requests to the local hub daemon through libcurl, and keeps the credentials and
 * discovery cache files. New reads the daemon's port from the lock file and picks a token; Do,
 * DoText, DoStream and DoUpload then fill a Transfer, hand it to Run and turn the Outcome into an
 * answer or an error whose detail ExitCodeFor maps to an exit status. Fetch uses the same Run for
 * a URL of the caller's choice. Run blocks and makes a new curl handle for each transfer, so what
 * transfers share is the one-time libcurl setup. ResolveID builds on Do, and both saved files are
 * replaced through WriteFileAtomic.
 */
#include "cli/client/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>
#include <wchar.h>
#include <wctype.h>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/curl_cloexec.h"
#include "base/gotext.h"
#include "lockfile/lockfile.h"
#include "utils/file_manager.h"

namespace brisol::cli::client {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string CommandName() {
  const char* name = std::getenv("BRISOL_CLI_NAME");
  // A variable that is set but empty counts as unset, so hints never start with a blank command
  // name.
  return name != nullptr && *name != '\0' ? name : "brisol";
}

// Joins the name and the arguments for hints: "status" becomes "brisol status", or "cam status"
// when BRISOL_CLI_NAME is "cam".
std::string CommandLine(std::string_view args) { return fmt::format("{} {}", CommandName(), args); }

// Under another name the bare name is the start command, without "serve"; only "brisol" itself
// gets the subcommand.
std::string StartCommand() {
  const std::string name = CommandName();
  return name == "brisol" ? "brisol serve" : name;
}

namespace {

// ErrDaemonNotRunning, telling the command that starts the hub.
Error DaemonNotRunning() {
  // Built on ErrDaemonNotRunning so that Is() still recognises it: ExitCodeFor relies on that to
  // return 3, whatever the text says.
  return Error(ErrDaemonNotRunning, fmt::format("daemon is not running \u2014 start it with '{}'", StartCommand()));
}

}  // namespace

// The status and code travel as an APIError detail, which ExitCodeFor and HintFor read back with
// As(): 401 exits with 4, 404 with 5 and 409 with 6, and the code "hub_required" selects its own
// hint.
Error MakeAPIError(int status, std::string message, std::string code) {
  auto d = std::make_shared<APIError>();
  d->Status = status;
  d->Message = std::move(message);
  d->Code = std::move(code);
  // Reads d->Message because the parameter has been moved from by now. The text must also be
  // complete before d is handed over below.
  std::string text =
      d->Message.empty() ? fmt::format("API error {}", status) : fmt::format("API error {}: {}", status, d->Message);
  return Error::WithDetail(std::move(text), std::move(d));
}

Error MakeNameNotFound(std::string name, std::string list_hint) {
  // The text is formatted before name and list_hint are moved into the detail; after the moves
  // both would be unspecified.
  std::string text = list_hint.empty() ? fmt::format("no item matches {}", GoQuote(name))
                                       : fmt::format("no item matches {} \u2014 run '{}'", GoQuote(name), list_hint);
  auto d = std::make_shared<NameNotFoundError>();
  d->Name = std::move(name);
  d->ListHint = std::move(list_hint);
  return Error::WithDetail(std::move(text), std::move(d));
}

Error MakeAmbiguous(std::string name, std::vector<std::string> candidates) {
  std::string joined;
  // The separator goes before each candidate but the first, giving "a1 (Front), b2 (front)".
  for (const auto& c : candidates) joined += (joined.empty() ? "" : ", ") + c;
  std::string text =
      fmt::format("{} is ambiguous \u2014 matches {} items: {}", GoQuote(name), candidates.size(), joined);
  auto d = std::make_shared<AmbiguousNameError>();
  d->Name = std::move(name);
  d->Candidates = std::move(candidates);
  return Error::WithDetail(std::move(text), std::move(d));
}

// A plain error with no detail attached, so a time-out exits with 1 and not with the 3 of a daemon
// that is not running.
Error TimedOut(std::chrono::milliseconds limit) {
  return Errorf("timed out waiting for the hub ({})", FormatDuration(limit));
}

namespace {

std::string Trim(std::string_view s) {
  const auto* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // Text made up of whitespace alone has no first character to keep; without this return the
  // substr below would start at npos and throw.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

void EnsureCurl() {
  static std::once_flag once;
  // libcurl's global setup must come before its first handle and is not guaranteed to be
  // thread-safe, so call_once makes concurrent first transfers wait for a single run.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Everything Run needs for one request. It points into the caller's variables (body, ctx and
// whatever the callbacks capture), so those must live until Run returns.
struct Transfer {
  std::string method, url;
  std::vector<std::string> headers;
  // Not owned. When it is set, reader is ignored, as SetRequest tests the body first.
  const std::string* body = nullptr;
  // Streamed request body (sent chunked): fills the buffer, returns bytes
  // written, 0 at the end, CURL_READFUNC_ABORT on failure.
  std::function<size_t(char*, size_t)> reader;
  // Limits the whole transfer, connecting and body included; zero sets no limit.
  std::chrono::milliseconds timeout{0};
  // Null means the transfer cannot be canceled, since Run then installs no progress callback.
  const Ctx* ctx = nullptr;
  BodySink sink;  // empty: the body is collected
  // Downloads from outside the hub: a trusted authority file, limits on
  // connecting and on a stalled transfer, redirects followed, and the reply's
  // status and length before its first piece (false ends the transfer).
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds low_speed_time{0};
  bool follow_redirects = false;
  std::function<bool(long status, int64_t length)> on_reply;
};

// The two results are independent: code tells how the transfer went and status what the server
// answered. A transfer can fail with status 200 already received, and a status of 0 means that no
// reply came.
struct Outcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  bool sink_stopped = false;
  bool canceled = false;
};

// The request: address, method, body and headers. Returns the header list,
// which the handle uses until it is cleaned up.
curl_slist* SetRequest(CURL* h, Transfer& t) {
  curl_slist* hdrs = nullptr;
  for (const auto& line : t.headers) hdrs = curl_slist_append(hdrs, line.c_str());
  curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  if (t.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (t.body != nullptr) {
    // libcurl does not copy this data, so the string must outlive the transfer. The size is set
    // apart because the body may hold zero bytes, at which libcurl would otherwise stop counting.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
  } else if (t.reader) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The length of a streamed body is not known here, so it is sent in chunks until reader
    // returns 0.
    hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(
        h, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
          return static_cast<Transfer*>(p)->reader(buf, size * n);
        });
  } else if (t.method != "GET" && t.method != "HEAD") {
    // An explicit empty body makes libcurl send a length of 0 for requests such as a POST or
    // DELETE without content, and keeps it from reading a body from its default source, stdin.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  // The answer to HEAD may announce a length but carries no body; without this option libcurl
  // would wait for the announced bytes.
  if (t.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // The method stays custom: libcurl would turn POST into GET on a body-less
  // request otherwise.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, t.method.c_str());
  // A header name with nothing after the colon removes that header. Otherwise libcurl may announce
  // a larger body with "Expect: 100-continue" and pause until the server agrees.
  hdrs = curl_slist_append(hdrs, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  return hdrs;
}

// The limits of a transfer, the authority it trusts and the redirects it
// follows.
void SetLimits(CURL* h, const Transfer& t) {
  if (t.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout.count()));
  if (!t.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t.ca_file.c_str());
  if (t.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect_timeout.count()));
  }
  if (t.low_speed_time.count() > 0) {
    // Together with the time below, this ends a transfer that stays under 1 byte per second for
    // that long.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl takes whole seconds here, so the value is rounded up: 1500 ms becomes 2499 / 1000 =
    // 2 s and 1 ms becomes 1 s. Rounding down would turn 1 ms into 0, which switches the check
    // off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((t.low_speed_time.count() + 999) / 1000));
  }
  if (t.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Both the first address and the redirects are held to HTTP and HTTPS, so a reply cannot send
    // the download on to another scheme such as file.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
}

// Where the answer of one transfer goes, shared by its callbacks.
struct Sink {
  Transfer* t;
  Outcome* out;
  CURL* h;
  // Set at the first piece, so that status and length are examined once per transfer, however many
  // pieces follow.
  bool checked = false;
  bool collect = false;  // an error answer: kept whole, never streamed
};

// A piece of the answer: to the transfer's sink once the reply's status and
// length are accepted, else (or for an error answer) into the body.
size_t WriteAnswer(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  const size_t len = size * n;
  // By the first piece of the body the headers are in, so the status can be asked for here.
  // Without a sink there is nothing to decide and the body is simply collected.
  if (s->t->sink && !s->checked) {
    s->checked = true;
    long code = 0;
    curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &code);
    // An error answer is kept in Outcome::body so that DecodeAPIError can read it. For DoStream, a
    // 404 with a JSON body never reaches the record handler.
    s->collect = code < 200 || code > 299;
    if (s->t->on_reply) {
      // Stays at -1 when the server gives no length, as with a chunked reply.
      curl_off_t length = -1;
      curl_easy_getinfo(s->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (!s->t->on_reply(code, static_cast<int64_t>(length))) {
        s->out->sink_stopped = true;
        // Taking fewer bytes than offered makes curl_easy_perform fail with a write error. Callers
        // therefore look at the failure they recorded themselves before they look at the code.
        return 0;
      }
      // Once on_reply has accepted a reply it is streamed whatever its status, so the handler
      // decides which statuses are errors.
      s->collect = false;
    }
  }
  if (s->t->sink && !s->collect) {
    if (!s->t->sink(std::string_view(data, len))) {
      s->out->sink_stopped = true;
      return 0;
    }
  } else {
    s->out->body.append(data, len);
  }
  return len;
}

// Ends the transfer once its context is done.
int AbortWhenDone(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(p);
  // The context is not checked for null: Run installs this callback only when the transfer has
  // one.
  if (s->t->ctx->Done()) {
    s->out->canceled = true;
    // Any nonzero value makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

Outcome Run(Transfer& t) {
  EnsureCurl();
  Outcome out;
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    out.code = CURLE_FAILED_INIT;
    return out;
  }
  // Set before the transfer opens its first connection, as it concerns the sockets the handle
  // creates.
  UseCloexecSockets(h);
  curl_slist* hdrs = SetRequest(h, t);
  SetLimits(h, t);
  Sink sink{&t, &out, h};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteAnswer);
  if (t.ctx != nullptr) {
    // Progress callbacks are off by default; without this line AbortWhenDone would never run and a
    // canceled context would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &AbortWhenDone);
  }
  out.code = curl_easy_perform(h);
  // Read even after a failed transfer: a stream broken halfway still has its status, while 0 tells
  // DoStream that no reply arrived. It must come before the handle is cleaned up.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(h);
  return out;
}

// No answer: a time-out is told apart from a daemon that is not there.
Error TransportError(const Outcome& o, std::chrono::milliseconds limit) {
  if (o.code == CURLE_OPERATION_TIMEDOUT) return TimedOut(limit);
  return DaemonNotRunning();
}

Error DecodeAPIError(long status, const std::string& body) {
  std::string message, code, err;
  // With exceptions off, a body that is not JSON gives a discarded value, which is no object. The
  // error then carries the status alone, such as "API error 502".
  auto j = json::parse(body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("message"); it != j.end() && it->is_string()) message = it->get<std::string>();
    if (auto it = j.find("error"); it != j.end() && it->is_string()) err = it->get<std::string>();
    if (auto it = j.find("code"); it != j.end() && it->is_string()) code = it->get<std::string>();
  }
  // "message" wins over "error", which is used only when the former is absent, empty or not a
  // string.
  return MakeAPIError(static_cast<int>(status), message.empty() ? err : message, code);
}

// Case folding of UTF-8 text through the C library's UTF-8 tables, so
// "Café" and "CAFÉ" name the same item.
std::string FoldCaseImpl(std::string_view s) {
  // Opened once and kept for the life of the process. If it cannot be opened, the loop below
  // lowers the text byte by byte instead.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  // uselocale changes the calling thread only, unlike setlocale, so other threads keep theirs. The
  // old locale is put back before returning.
  locale_t old = loc != nullptr ? uselocale(loc) : nullptr;
  std::mbstate_t in_state{}, out_state{};
  const char* p = s.data();
  const char* end = s.data() + s.size();
  while (p < end) {
    wchar_t wc = 0;
    size_t n = loc != nullptr ? std::mbrtowc(&wc, p, static_cast<size_t>(end - p), &in_state) : 0;
    // The cases are a zero byte or a missing locale (0), an invalid sequence (-1) and one cut off
    // at the end (-2). One byte is consumed and the decoder state cleared, so the loop always
    // advances and picks up again at the next valid character.
    if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
      ++p;
      in_state = {};
      continue;
    }
    char buf[MB_LEN_MAX];
    size_t m = std::wcrtomb(buf, static_cast<wchar_t>(std::towlower(static_cast<wint_t>(wc))), &out_state);
    // A lowered character that cannot be encoded is replaced by its original bytes, so no text is
    // lost.
    if (m == static_cast<size_t>(-1)) {
      out.append(p, n);
    } else {
      out.append(buf, m);
    }
    p += n;
  }
  if (old != nullptr) uselocale(old);
  return out;
}

// The common end of a JSON exchange: transport failure, error status, or
// the decoded answer.
Status Finish(const Outcome& o, std::chrono::milliseconds limit, const std::string& method, const std::string& path,
              json* result) {
  // The order matters: without a completed transfer the status and body may be missing or partial,
  // so neither is looked at first.
  if (o.code != CURLE_OK) return Unexpected(TransportError(o, limit));
  if (o.status < 200 || o.status > 299) return Unexpected(DecodeAPIError(o.status, o.body));
  // With a null result the body is ignored, so an empty success answer is fine. With a result
  // wanted, an empty body is a decode error.
  if (result != nullptr) {
    try {
      *result = json::parse(o.body);
    } catch (const json::exception& e) {
      return Unexpected(Errorf("decode answer of {} {}: {}", method, path, e.what()));
    }
  }
  return Ok();
}

std::string AuthHeader(const std::string& token) { return "Authorization: Bearer " + token; }

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

Status Client::Do(const std::string& method, const std::string& path, const json* body, json* result) const {
  Transfer t{.method = method, .url = BaseURL + path};
  // Declared outside the block because t.body points at it until Run returns.
  std::string encoded;
  if (body != nullptr) {
    encoded = body->dump() + "\n";
    t.body = &encoded;
    t.headers.push_back("Content-Type: application/json");
  }
  if (!Token.empty()) t.headers.push_back(AuthHeader(Token));
  for (const auto& [k, v] : Headers) t.headers.push_back(std::string(k).append(": ").append(v));
  t.timeout = Timeout;
  if (Debug) fmt::print(stderr, "> {} {}\n", method, path);
  Outcome o = Run(t);
  if (Debug && o.code == CURLE_OK) fmt::print(stderr, "< {} {} {}\n", o.status, method, path);
  return Finish(o, Timeout, method, path, result);
}

// For endpoints that answer in plain text: the body is returned trimmed, not decoded. The error
// code stays empty, so HintFor cannot recognise "hub_required" from here.
Result<std::string> Client::DoText(const std::string& method, const std::string& path) const {
  Transfer t{.method = method, .url = BaseURL + path};
  if (!Token.empty()) t.headers.push_back(AuthHeader(Token));
  t.timeout = Timeout;
  if (Debug) fmt::print(stderr, "> {} {}\n", method, path);
  Outcome o = Run(t);
  if (o.code != CURLE_OK) return Unexpected(TransportError(o, Timeout));
  if (Debug) fmt::print(stderr, "< {} {} {}\n", o.status, method, path);
  if (o.status >= 200 && o.status <= 299) return Trim(o.body);
  std::string message;
  auto j = json::parse(o.body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("message"); it != j.end() && it->is_string()) message = it->get<std::string>();
    if (message.empty()) {
      if (auto it = j.find("error"); it != j.end() && it->is_string()) message = it->get<std::string>();
    }
  }
  // An error body without a usable JSON message is shown as it is, so a plain-text error still
  // reaches the user.
  if (message.empty()) message = Trim(o.body);
  return Unexpected(MakeAPIError(static_cast<int>(o.status), message, ""));
}

Status Client::DoStream(const Ctx& ctx, const std::string& path,
                        const std::function<Status(std::string_view)>& on_record) const {
  Transfer t{.method = "GET", .url = BaseURL + path};
  if (!Token.empty()) t.headers.push_back(AuthHeader(Token));
  // A nonzero limit covers the whole stream and not the gap between records, so a stream meant to
  // stay open needs a Timeout of 0.
  t.timeout = Timeout;
  t.ctx = &ctx;
  constexpr size_t kMaxLine = 1 << 20;
  // Bytes after the last newline, kept for the next piece. A piece ending in {"a":1}, a newline
  // and {"b" delivers one record and leaves {"b" here.
  std::string pending;
  std::optional<Error> failure;
  auto handle_line = [&](std::string_view line) -> bool {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && line.front() == '\x1e') line.remove_prefix(1);
    while (!line.empty() && line.back() == '\x1e') line.remove_suffix(1);
    std::string rec = Trim(line);
    // Blank lines and lines that do not begin an object are skipped without an error; only objects
    // reach on_record.
    if (rec.empty() || rec.front() != '{') return true;
    if (auto st = on_record(rec); !st) {
      failure = st.error();
      return false;
    }
    return true;
  };
  t.sink = [&](std::string_view chunk) -> bool {
    pending.append(chunk);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (!handle_line(std::string_view(pending).substr(start, nl - start))) return false;
    }
    pending.erase(0, start);
    // Tested after whole lines are removed, so the 1,048,576 bytes limit a single unfinished line
    // and not the size of a piece.
    if (pending.size() > kMaxLine) {
      failure = Error("bufio.Scanner: token too long");
      return false;
    }
    return true;
  };
  Outcome o = Run(t);
  // Comes first because a handler that stops the stream also makes the transfer fail, and its own
  // error tells more than libcurl's.
  if (failure) return Unexpected(*failure);
  if (o.code != CURLE_OK && o.status == 0) {
    // Canceling is the normal way to end a stream, so it counts as success, here before a reply
    // and below in the middle of one.
    if (ctx.Done()) return Ok();
    return Unexpected(TransportError(o, Timeout));
  }
  if (o.status < 200 || o.status > 299) return Unexpected(DecodeAPIError(o.status, o.body));
  if (o.code != CURLE_OK) {
    if (ctx.Done()) return Ok();
    return Unexpected(Errorf("read stream: {}", curl_easy_strerror(o.code)));
  }
  // The last record may lack its newline. It is handled only after a complete transfer, so a line
  // cut off by a broken connection is not passed on as a record.
  if (!pending.empty() && !handle_line(pending) && failure) return Unexpected(*failure);
  return Ok();
}

Status Client::DoUpload(const std::string& method, const std::string& path, const std::string& field,
                        const std::string& file_path, json* result) const {
  auto file = std::make_shared<std::ifstream>(file_path, std::ios::binary);
  if (!file->is_open()) {
    std::error_code ec(errno, std::generic_category());
    return Unexpected(Errorf("open {}: {}", file_path, ec.message()));
  }
  std::random_device rd;
  std::string boundary = fmt::format("{:016x}{:016x}", (uint64_t{rd()} << 32) | rd(), (uint64_t{rd()} << 32) | rd());
  std::string filename = fs::path(file_path).filename().string();
  std::string quoted_name;
  // A quote or backslash would end or distort the quoted filename in the header, so both are
  // escaped: a"b.mp4 is sent as a\"b.mp4.
  for (char ch : filename) quoted_name += (ch == '"' || ch == '\\') ? std::string("\\") + ch : std::string(1, ch);
  std::string head = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: "
      "application/octet-stream\r\n\r\n",
      boundary, field, quoted_name);
  std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
  // Streams head, file and tail without holding the file in memory.
  int stage = 0;
  // Position within head or tail, reset at each change of stage. The stages are 0 for head, 1 for
  // the file, 2 for tail and 3 for done; the file keeps its own position.
  size_t offset = 0;
  bool read_failed = false;
  Transfer t{.method = method, .url = BaseURL + path};
  t.headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
  if (!Token.empty()) t.headers.push_back(AuthHeader(Token));
  t.reader = [&](char* buf, size_t cap) -> size_t {
    while (stage < 3) {
      if (stage == 1) {
        file->read(buf, static_cast<std::streamsize>(cap));
        auto n = static_cast<size_t>(file->gcount());
        // A short read is passed on as it is. The next call then reads nothing and tells the end
        // of the file from an error; an empty file goes straight on to the tail.
        if (n > 0) return n;
        if (file->bad()) {
          read_failed = true;
          return CURL_READFUNC_ABORT;
        }
        stage = 2;
        offset = 0;
        continue;
      }
      const std::string& s = stage == 0 ? head : tail;
      if (offset < s.size()) {
        size_t n = std::min(cap, s.size() - offset);
        std::copy_n(s.data() + offset, n, buf);
        offset += n;
        return n;
      }
      ++stage;
      offset = 0;
    }
    // Only the last stage returns 0, because libcurl takes 0 as the end of the body. That is why
    // the loop moves on by itself when a part is used up.
    return 0;
  };
  constexpr std::chrono::milliseconds kUploadLimit = std::chrono::minutes(10);
  // Uploads get at least ten minutes: a Timeout of 30 s becomes 10 min, 15 min stays, and 0 stays
  // unlimited.
  t.timeout = (Timeout.count() == 0 || Timeout >= kUploadLimit) ? Timeout : kUploadLimit;
  Outcome o = Run(t);
  // The aborted transfer would otherwise go through Finish and be reported as a daemon that is not
  // running.
  if (read_failed) return Unexpected(Errorf("read {}: input/output error", file_path));
  return Finish(o, t.timeout, method, path, result);
}

void Client::Track(const std::string& command_path) const {
  // One flag for the whole process, shared by all Client objects, so at most one event is sent per
  // run.
  static std::atomic<bool> sent{false};
  // Tested before the flag is taken, so a call without a token or path does not use up the one
  // event.
  if (command_path.empty() || Token.empty()) return;
  if (sent.exchange(true)) return;
  std::string body = json{{"event", "cli_command"}, {"properties", {{"command", command_path}}}}.dump();
  Transfer t{.method = "POST", .url = BaseURL + "/api/v1/analytics/events"};
  t.headers = {"Content-Type: application/json", AuthHeader(Token)};
  t.body = &body;
  // Run blocks, so this limits how long the event can hold up the command. Its outcome is dropped
  // and a failed event is not tried again.
  t.timeout = std::chrono::seconds(2);
  (void)Run(t);
}

// Any HTTP status goes to OnReply, which decides whether to go on; this function makes no error of
// a status itself. OnReply comes before the first OnData, and an error from either ends the
// transfer and is returned unchanged.
Status Fetch(const Ctx& ctx, const std::string& url, const FetchOptions& options, const FetchHandlers& handlers) {
  Transfer t{.method = "GET", .url = url};
  t.ctx = &ctx;
  t.timeout = options.Timeout;
  t.ca_file = options.CAFile;
  t.connect_timeout = options.ConnectTimeout;
  t.low_speed_time = options.LowSpeedTime;
  t.follow_redirects = true;
  std::optional<Error> failure;
  bool replied = false;
  t.on_reply = [&](long status, int64_t length) {
    replied = true;
    if (auto st = handlers.OnReply(static_cast<int>(status), length); !st) {
      failure = st.error();
      return false;
    }
    return true;
  };
  t.sink = [&](std::string_view chunk) {
    if (auto st = handlers.OnData(chunk); !st) {
      failure = st.error();
      return false;
    }
    return true;
  };
  Outcome o = Run(t);
  if (failure) return Unexpected(*failure);
  // A context that is done counts as canceled even when the transfer had just completed, so
  // success means that the context was still live.
  if (o.canceled || ctx.Done()) return Unexpected(ctx.Err());
  if (o.code != CURLE_OK) return Unexpected(Error(curl_easy_strerror(o.code)));
  // A reply without a body reaches no body callback.
  if (!replied) {
    if (auto st = handlers.OnReply(static_cast<int>(o.status), 0); !st) return st;
  }
  return Ok();
}

Result<std::string> DaemonDir(const utils::FileManager& files) {
  // The variable moves only the place where the daemon is looked for; credentials and the
  // discovery cache stay in the data directory.
  if (auto dir = Getenv("BRISOL_DAEMON_DIR"); !dir.empty()) return dir;
  return files.GetBasePath("data");
}

Result<Client> New(const utils::FileManager& files, const TokenLoader& loader) {
  auto dir = DaemonDir(files);
  if (!dir) return Unexpected(dir.error());
  auto read = lockfile::Read(*dir);
  // An unreadable lock file, a port of 0 and a stale lock all mean the same to the user, so they
  // give the same error with the start command.
  if (read.error || read.info.Port == 0 || lockfile::IsStale(*dir)) return Unexpected(DaemonNotRunning());
  Client c;
  c.BaseURL = fmt::format("http://127.0.0.1:{}", read.info.Port);
  c.Token = Getenv("BRISOL_TOKEN");
  if (c.Token.empty()) c.Token = Getenv("BRISOL_HUB_TOKEN");
  // The loader runs only when neither variable gives a token. Its failure is not an error here:
  // the client is returned without a token and sends no Authorization header.
  if (c.Token.empty() && loader) {
    if (auto tok = loader(); tok) c.Token = *tok;
  }
  return c;
}

Result<std::string> MatchID(const json& items, const std::string& arg, const std::string& list_hint,
                            const NamesFn& names) {
  auto id_of = [](const json& item) -> std::string {
    if (!item.is_object()) return "";
    auto it = item.find("id");
    return it != item.end() && it->is_string() ? it->get<std::string>() : "";
  };
  if (items.is_array()) {
    // The whole list is searched for an exact ID before any name is compared, so an ID wins even
    // when an earlier item bears it as its name.
    for (const auto& item : items) {
      if (id_of(item) == arg) return arg;
    }
  }
  std::vector<std::string> ids, candidates;
  const std::string folded = FoldCaseImpl(arg);
  if (items.is_array()) {
    for (const auto& item : items) {
      for (const auto& name : names(item)) {
        if (FoldCaseImpl(name) == folded) {
          ids.push_back(id_of(item));
          candidates.push_back(fmt::format("{} ({})", ids.back(), name));
          // One match per item is enough; an item with two matching names would otherwise count
          // twice and look ambiguous.
          break;
        }
      }
    }
  }
  if (ids.size() == 1) return ids.front();
  // Two items named "Front" and "front" both match "FRONT", so the caller gets the candidates with
  // their IDs instead of an arbitrary pick.
  if (ids.size() > 1) return Unexpected(MakeAmbiguous(arg, std::move(candidates)));
  return Unexpected(MakeNameNotFound(arg, list_hint));
}

Result<std::string> ResolveID(const Client& c, const std::string& list_path, const std::string& arg,
                              const std::string& name_key, const std::string& list_hint) {
  json items;
  if (auto st = c.Do("GET", list_path, nullptr, &items); !st) return Unexpected(st.error());
  return MatchID(items, arg, list_hint, [&](const json& item) -> std::vector<std::string> {
    if (item.is_object()) {
      if (auto it = item.find(name_key); it != item.end() && it->is_string()) return {it->get<std::string>()};
    }
    // An item without the key gets an empty name, which no nonempty argument matches.
    return {""};
  });
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // The temporary file is next to the target, so the rename stays within one file system and
  // replaces the target in one step. A failed write leaves the old file as it was.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Unexpected(Errorf("open {}: {}", tmp, std::strerror(errno)));
  // The mode given to open is reduced by the umask and has no effect on a leftover temporary file,
  // so it is set again before any data is written.
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t off = 0; ok && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // An interrupted write has written nothing and is repeated from the same offset; a short write
    // continues after the bytes it took.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  // Saved before close, which may overwrite errno and hide the reason for a failed write.
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // The rename is tried only when everything was written and closed. If it fails, ok is still
  // true, which is how the next line knows to take the new errno.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) saved = errno;
    ::unlink(tmp.c_str());
    return Unexpected(Errorf("write {}: {}", path, std::strerror(saved)));
  }
  return Ok();
}

Result<std::string> CredentialsPath(const utils::FileManager& files) {
  auto dir = files.GetBasePath("data");
  if (!dir) return Unexpected(dir.error());
  if (auto st = files.EnsureDirectoryExists(*dir); !st) return Unexpected(st.error());
  return (fs::path(*dir) / "credentials.json").string();
}

Status SaveCredentials(const utils::FileManager& files, const std::string& token, const std::string& email) {
  auto path = CredentialsPath(files);
  if (!path) return Unexpected(path.error());
  nlohmann::ordered_json j{{"token", token}, {"email", email}};
  // Mode 0600 lets only the file's owner read the token.
  return WriteFileAtomic(*path, j.dump(), 0600);
}

Result<std::pair<std::string, std::string>> LoadCredentials(const utils::FileManager& files) {
  auto path = CredentialsPath(files);
  if (!path) return Unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Unexpected(Errorf("open {}: {}", *path, std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = json::parse(text, nullptr, false);
  if (!j.is_object()) return Unexpected(Errorf("decode {}: invalid JSON", *path));
  auto get = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A missing or non-string key gives an empty string and not an error, so callers must be ready
  // for an empty token.
  return std::pair{get("token"), get("email")};
}

Status DeleteCredentials(const utils::FileManager& files) {
  auto path = CredentialsPath(files);
  if (!path) return Unexpected(path.error());
  // A file that is already gone counts as deleted, so a second call succeeds too.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return Unexpected(Errorf("remove {}: {}", *path, std::strerror(errno)));
  }
  return Ok();
}

TokenLoader LoadToken(const utils::FileManager& files) {
  // The loader keeps a reference, so files must outlive it. The credentials are read at each call
  // and not when the loader is made.
  return [&files]() -> Result<std::string> {
    auto creds = LoadCredentials(files);
    if (!creds) return Unexpected(creds.error());
    return creds->first;
  };
}

namespace {
Result<std::string> DiscoveryCachePath(const utils::FileManager& files) {
  auto dir = files.GetBasePath("data");
  if (!dir) return Unexpected(dir.error());
  return (fs::path(*dir) / "discovery_cache.json").string();
}
}  // namespace

Status SaveDiscoveryCache(const utils::FileManager& files, const std::vector<DiscoveredCamera>& cams) {
  auto path = DiscoveryCachePath(files);
  if (!path) return Unexpected(path.error());
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& c : cams) {
    arr.push_back({{"index", c.index},
                   {"hostname", c.hostname},
                   {"port", c.port},
                   {"path", c.path},
                   {"urn", c.urn},
                   {"mac", c.mac},
                   {"name", c.name}});
  }
  return WriteFileAtomic(*path, arr.dump(2), 0600);
}

Result<std::vector<DiscoveredCamera>> LoadDiscoveryCache(const utils::FileManager& files) {
  auto path = DiscoveryCachePath(files);
  if (!path) return Unexpected(path.error());
  std::ifstream in(*path, std::ios::binary);
  if (!in) return Unexpected(Errorf("open {}: {}", *path, std::strerror(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = json::parse(text, nullptr, false);
  if (!j.is_array()) return Unexpected(Errorf("decode {}: invalid JSON", *path));
  std::vector<DiscoveredCamera> out;
  for (const auto& e : j) {
    // Entries that are not objects are dropped, while an object with missing fields is kept with
    // empty strings in their place.
    if (!e.is_object()) continue;
    auto s = [&](const char* k) {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    DiscoveredCamera c{.hostname = s("hostname"),
                       .port = s("port"),
                       .path = s("path"),
                       .urn = s("urn"),
                       .mac = s("mac"),
                       .name = s("name")};
    if (auto it = e.find("index"); it != e.end() && it->is_number()) c.index = it->get<int>();
    out.push_back(std::move(c));
  }
  return out;
}

Result<DiscoveredCamera> FindInDiscoveryCache(const utils::FileManager& files, const std::string& ref) {
  auto cache = LoadDiscoveryCache(files);
  if (!cache) {
    return Unexpected(Error::WithCause(fmt::format("no discovery cache \u2014 run '{}' first: {}",
                                                   CommandLine("cameras discover"), cache.error().Message()),
                                       cache.error()));
  }
  long long idx = 0;
  std::string_view digits = ref;
  // from_chars accepts no plus sign, so "+3" is cut to "3" first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), idx);
  // Only a ref that is a number to its last character counts as an index. "3a" stops early and a
  // number too large for long long fails, so both are looked up as URNs.
  if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size()) {
    for (const auto& c : *cache) {
      if (c.index == idx) return c;
    }
    // A number without a matching index ends the search here and is not tried as a URN.
    return Unexpected(
        Errorf("no discovered camera with index {} \u2014 run '{}'", idx, CommandLine("cameras discover")));
  }
  for (const auto& c : *cache) {
    // URNs are compared without regard to case, and the first match in the order of the cache is
    // returned.
    if (FoldCaseImpl(c.urn) == FoldCaseImpl(ref)) return c;
  }
  return Unexpected(
      Errorf("no discovered camera with URN {} \u2014 run '{}'", GoQuote(ref), CommandLine("cameras discover")));
}

}  // namespace brisol::cli::client
