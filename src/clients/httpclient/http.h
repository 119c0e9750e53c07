// HTTP requests and replies as plain values, and the seam through which they
// are sent.
//
// A request holds its whole body in memory and is copied freely, so a layer
// that needs to send it again (a token refresh and resend) copies it. Only a
// large upload (a presigned PUT of a clip) streams its body from a reader
// instead; such a request is sent once and goes through no resending layer.
// A reply holds its whole body: the transport reads it to the end before
// Do() returns.
//
//   Request req("POST", *Url::Parse("https://cloud.example/api/x"), R"({"a":1})");
//   req.header.Set("Content-Type", "application/json");
//   Result<Response> rsp = doer.Do(req);
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/url.h"

namespace brisol::httpclient {

// A character of an HTTP token (header names, methods): letters, digits and
// !#$%&'*+-.^_`|~, whatever the locale.
bool IsTokenChar(unsigned char c);

// The kind of a transfer that failed on the network (no connection, reset,
// time-out, TLS failure): no reply arrived. Callers tell "the cloud could
// not be reached" from "the cloud said no" with Is().
inline constexpr ErrorKind kNetworkError{"network error"};

// The answer's status of an exchange that failed because the server said no
// (or could not serve): find it with As<StatusError>(err).
struct StatusError : ErrorDetail {
  explicit StatusError(int status) : Status(status) {}
  int Status = 0;
};
// An error reading `message` that carries the status.
inline Error StatusFailure(int status, std::string message) {
  return Error::WithDetail(std::move(message), std::make_shared<StatusError>(status));
}

// "content-type" -> "Content-Type"; a name holding a character that is not
// valid in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields keyed by their canonical name; each name may carry several
// values, kept in the order they were added.
class Header {
 public:
  // The first value, or "" when the field is absent.
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool Empty() const { return fields_.empty(); }

  // In ascending order of the canonical names.
  const std::map<std::string, std::vector<std::string>>& Fields() const { return fields_; }

  bool operator==(const Header&) const = default;

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

struct Request {
  Request(std::string request_method, Url request_url, std::optional<std::string> request_body = std::nullopt)
      : method(std::move(request_method)), url(std::move(request_url)), body(std::move(request_body)) {}

  std::string method;  // "GET", "POST", ...
  Url url;
  Header header;
  // Absent for a request without a body; an empty body is sent as
  // "Content-Length: 0".
  std::optional<std::string> body;
  // In place of `body`: exactly `body_length` bytes read from this stream
  // while the request is sent, with "Content-Length: body_length". The
  // stream must outlive Do(); a stream that ends early or fails fails the
  // request.
  std::istream* body_stream = nullptr;
  int64_t body_length = 0;
  // Cancellation and deadline of the exchange.
  Ctx ctx = Ctx::Background();
};

struct Response {
  int status_code = 0;
  // Code and reason phrase as the status line had them ("200 OK"); the
  // standard text stands in when the server sent no reason (HTTP/2).
  std::string status;
  std::string proto;  // "HTTP/1.1", "HTTP/2"
  Header header;
  std::string body;
};

// The standard reason phrase of a status code ("Not Found"), or "" when the
// code has none.
std::string_view StatusText(int code);

// Sends one request and returns the reply, whatever its status, or the
// transport's error.
// Thread-safe: implementations may be used by many threads at once.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual Result<Response> Do(const Request& request) = 0;
};

// Changes a request before it is sent (headers above all); an error stops the
// call before anything is sent.
using RequestEditorFn = std::function<Status(const Ctx& ctx, Request& request)>;

}  // namespace brisol::httpclient
