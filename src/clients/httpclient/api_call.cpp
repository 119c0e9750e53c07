/*
 * Turns one API operation into an HTTP exchange. Parameter values are first rendered as text, path
 * segments escaped and query pairs collected. NewOperationRequest then has OperationUrl join path
 * and query to the server address, and SendOperation runs the editors over the result and hands it
 * to the doer. Failures travel as Result values, so the first one ends the chain before anything
 * is sent.
 */
#include "clients/httpclient/api_call.h"

#include "base/gotext.h"
#include "clients/httpclient/json_writer.h"

namespace brisol::httpclient {
namespace {

// RFC 3986 merge of a reference below a base path, then removal of the dot
// segments; always begins with "/".
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    // The base's last segment survives only if a slash follows it: "/api/v1/" with "./users" gives
    // "/api/v1/./users", but "/api/v1" gives "/api/./users".
    size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1)) + std::string(ref);
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drops the last segment written: "//a/b" becomes "//a". With no slash left to cut, output
      // restarts at the root, so surplus ".." cannot climb above it.
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A final dot segment names a directory, so "/a/b/.." ends as "/a/" rather than "/a".
  if (elem == "." || elem == "..") dst += '/';
  // The empty element before a leading slash clears `first`, so "/a" is built as "//a"; one slash
  // goes here.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string ParamText(const std::string& v) { return v; }
std::string ParamText(const Uuid& v) { return v.String(); }
std::string ParamText(int32_t v) { return std::to_string(v); }
std::string ParamText(int64_t v) { return std::to_string(v); }
std::string ParamText(bool v) { return v ? "true" : "false"; }
std::string ParamText(double v) { return FormatJsonNumber(v); }
Result<std::string> ParamText(const DateTime& v) { return v.Format(); }

Result<std::string> PathParam(std::string_view name, std::string_view text) {
  if (text.empty() || text == "." || text == "..") {
    return Unexpected(Errorf("path parameter {}: {} is not a path segment", name, GoQuote(text)));
  }
  return PathEscape(text);
}

Status AddQueryParam(QueryPairs& query, std::string_view name, const DateTime& value) {
  auto text = value.Format();
  // Formatting can fail, so the pair is added only once the text exists.
  if (!text) return Unexpected(Wrapf(text.error(), "query parameter {}", name));
  query.emplace_back(std::string(name), std::move(*text));
  return {};
}

Status AddQueryParam(QueryPairs& query, std::string_view name, const std::map<std::string, std::string>& value) {
  for (const auto& [key, item] : value) query.emplace_back(fmt::format("{}[{}]", name, key), item);
  return {};
}

Result<Url> OperationUrl(std::string_view server, std::string_view path, const QueryPairs* query) {
  auto base = Url::Parse(server);
  if (!base) return Unexpected(base.error());
  // The dot makes the path relative; with its leading slash alone it would replace the base path.
  std::string resolved = ResolvePath(base->EscapedPath(), "." + std::string(path));

  // The base without path, query and fragment: scheme and authority.
  Url head = *base;
  head.SetPath("");
  head.SetRawQuery("");
  std::string text = head.String();
  // The fragment goes first, so that a bare "?" before it becomes the last character and is
  // dropped next.
  if (!base->Fragment().empty()) text.erase(text.rfind('#'));
  if (!text.empty() && text.back() == '?') text.pop_back();
  text += resolved;
  if (query != nullptr && !query->empty()) text += "?" + EncodeQuery(*query);
  return Url::Parse(text);
}

Result<Request> NewOperationRequest(std::string_view method, std::string_view server, std::string_view path,
                                    const QueryPairs* query, std::optional<std::string> body,
                                    std::optional<std::string_view> content_type) {
  auto url = OperationUrl(server, path, query);
  if (!url) return Unexpected(url.error());
  Request request(std::string(method), std::move(*url), std::move(body));
  if (content_type) request.header.Set("Content-Type", std::string(*content_type));
  return request;
}

Result<Response> SendOperation(const Ctx& ctx, HttpRequestDoer* doer,
                               const std::vector<RequestEditorFn>& client_editors,
                               const std::vector<RequestEditorFn>& call_editors, Result<Request> request) {
  // A request that failed to build is passed on here, before any editor runs.
  if (!request) return Unexpected(request.error());
  // Set before the editors, which share this one request: later ones see and may override earlier
  // changes.
  request->ctx = ctx;
  for (const auto* editors : {&client_editors, &call_editors}) {
    for (const RequestEditorFn& edit : *editors) {
      if (!edit) continue;
      if (auto st = edit(ctx, *request); !st) return Unexpected(st.error());
    }
  }
  if (doer == nullptr) return Unexpected(Error("no HTTP client to send the request"));
  return doer->Do(*request);
}

bool HasJsonContentType(const Response& response) {
  // A substring match also accepts "application/problem+json".
  return response.header.Get("Content-Type").find("json") != std::string::npos;
}

}  // namespace brisol::httpclient
