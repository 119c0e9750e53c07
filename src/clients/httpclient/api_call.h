// The steps every generated API operation shares: rendering parameters,
// building the request below the server's base address, running the request
// editors and sending it, and the reply record's common part.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/url.h"
#include "clients/httpclient/http.h"
#include "clients/httpclient/wire_types.h"

namespace brisol::httpclient {

// What every `<Op>Response` holds besides its typed members: the whole reply
// body and the reply itself (its body already moved to `Body`).
struct OperationReply {
  std::string Body;
  std::optional<Response> HTTPResponse;

  // "200 OK" as received, or "" without a reply.
  std::string Status() const { return HTTPResponse ? HTTPResponse->status : std::string(); }
  // The status code, or 0 without a reply.
  int StatusCode() const { return HTTPResponse ? HTTPResponse->status_code : 0; }
};

// The text of a parameter value before escaping.
std::string ParamText(const std::string& v);
std::string ParamText(const Uuid& v);
std::string ParamText(int32_t v);
std::string ParamText(int64_t v);
std::string ParamText(bool v);
std::string ParamText(double v);
Result<std::string> ParamText(const DateTime& v);

// A path parameter in the "simple" style: the value escaped as one path
// segment. Values that would not stay one segment of their own (empty, "."
// or "..", which dot-segment removal would fold into their neighbours) are
// refused, naming the parameter.
Result<std::string> PathParam(std::string_view name, std::string_view text);

// Query pairs in the "form" style, exploded: one name=value pair per value,
// in the order added; the request writes them sorted by name.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

template <typename T>
Status AddQueryParam(QueryPairs& query, std::string_view name, const T& value) {
  query.emplace_back(std::string(name), ParamText(value));
  return {};
}
Status AddQueryParam(QueryPairs& query, std::string_view name, const DateTime& value);
// A map in the "deepObject" style: name[key]=value per entry, keys in order.
Status AddQueryParam(QueryPairs& query, std::string_view name, const std::map<std::string, std::string>& value);

// The absolute address of an operation: `path` (escaped, beginning with "/")
// resolved as "./path" against `server`, so a base path is kept and the
// operation's path appended below it; the base's query and fragment are
// dropped. `query`, when given, becomes the query (none when it is empty).
Result<Url> OperationUrl(std::string_view server, std::string_view path, const QueryPairs* query);

// The request of one operation, with a "Content-Type" header when the
// operation has a body.
Result<Request> NewOperationRequest(std::string_view method, std::string_view server, std::string_view path,
                                    const QueryPairs* query, std::optional<std::string> body,
                                    std::optional<std::string_view> content_type);

// Attaches the context, runs the client's editors and then the call's, and
// sends the request; the first failing editor's error is returned unchanged
// and nothing is sent.
Result<Response> SendOperation(const Ctx& ctx, HttpRequestDoer* doer,
                               const std::vector<RequestEditorFn>& client_editors,
                               const std::vector<RequestEditorFn>& call_editors, Result<Request> request);

// Whether the reply's first "Content-Type" value contains "json" (letter case
// matters).
bool HasJsonContentType(const Response& response);

}  // namespace brisol::httpclient
