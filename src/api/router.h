// The local API's router: routes registered on groups, each group with its
// own middleware, matched on the percent-decoded path (static segments before
// parameters before a catch-all), and the per-request Context the handlers
// work on.
//
//   api::Router router;
//   router.Use(NoCache());                               // every request
//   auto v1 = router.Root().Sub("/api/v1");
//   auto devices = v1.Sub("/devices");
//   devices.Use(bearer_check);                           // routes added after this
//   devices.GET("/:id", [](api::Context& c) { c.JSON(200, ...); },
//               {.Tag = "devices", .Summary = "One device", .Params = {{.Name = "id"}},
//                .Answers = {{200, "DeviceDTO"}, {500, "ResponseDTO"}}});
//
// One call registers a route with its handler and its documentation; the
// documentation is kept (Router::Routes) for the API document. Handlers run
// off the network threads and may block (unless the route is marked
// Inline); a route marked Long is exempt from the server's time limits on
// its handler and its answer (its body has the same deadline as any).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/ctx.h"
#include "base/error.h"

namespace brisol::services {
struct UpgradeRequest;
}

namespace brisol::api {

class Context;
using Handler = std::function<void(Context&)>;

// The largest request body a route takes unless it says otherwise.
inline constexpr size_t kDefaultMaxBody = 1 << 20;

// Documentation of one parameter.
struct ParamDoc {
  std::string Name;
  std::string In = "path";  // "path", "query" or "header"
  std::string Type = "string";
  bool Required = true;
  std::string Description;
};

// One documented answer: the status and the record it carries ("" for none,
// "ResponseDTO", "ErrorDTO", a record name of the dtos package, "object"
// for a free-form map, "string" for a bare JSON string).
struct AnswerDoc {
  int Status = 200;
  std::string Record;
  bool List = false;
  std::string Description;
};

struct RouteDoc {
  std::string Tag;
  std::string Summary;
  std::string Description;
  std::vector<ParamDoc> Params;
  // The request body's record name, empty when the route reads none.
  std::string Body;
  std::vector<AnswerDoc> Answers;
  // Whether the route needs a bearer token (filled from the group when
  // left unset).
  std::optional<bool> Security;
  // Content types of the answer; empty means "application/json".
  std::vector<std::string> Produces;
};

struct RouteOptions {
  // Bodies above this are refused with 413 before they are read.
  size_t MaxBody = kDefaultMaxBody;
  // A stream, an upload or a call that waits on a peer: no time limit
  // while its handler runs and its answer is written. Its body still has
  // to keep arriving (ServerOptions::BodyTimeout, MinBodyRate).
  bool Long = false;
  // The handler takes the connection over (Context::TakeUpgrade).
  bool Upgrade = false;
  // The body is written to a private file (Context::BodyFile) instead of
  // memory; MaxBody still holds while it arrives.
  bool SpoolBody = false;
  // Answered on the network thread, without the hand-off to the handler
  // pool: only for a handler that never blocks and takes microseconds (no
  // store, file or peer), such as the health probe. Ignored with Long or
  // Upgrade.
  bool Inline = false;
};

// A request body spooled to disk: a 0600 file alone in a 0700 folder of its
// own under $TMPDIR, both removed when the last holder lets go.
class SpooledBody {
 public:
  // Creates the folder and the file; the open descriptor is handed over.
  static Result<std::shared_ptr<SpooledBody>> Create();
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;
  const std::string& Path() const { return path_; }
  // The write descriptor, once (-1 afterwards).
  int TakeFD() { return std::exchange(fd_, -1); }

 private:
  SpooledBody() = default;
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// One registered route, as the API document reads it.
struct RouteInfo {
  std::string Method;
  std::string Path;  // with ":name" and "*name" segments
  RouteDoc Doc;
  RouteOptions Options;
};

class Router;

// A path prefix with its middleware. Groups are cheap handles; middleware
// added with Use applies to the routes registered on this group (and on
// sub-groups made) afterwards.
class Group {
 public:
  Group Sub(std::string_view prefix) const;
  void Use(Handler middleware);
  // Marks the routes registered afterwards as guarded in their
  // documentation (the bearer check's registrar calls it).
  void SetSecured(bool secured) { secured_ = secured; }

  void Handle(std::string_view method, std::string_view path, Handler handler, RouteDoc doc, RouteOptions options = {});
  void GET(std::string_view path, Handler h, RouteDoc doc, RouteOptions o = {}) {
    Handle("GET", path, std::move(h), std::move(doc), o);
  }
  void POST(std::string_view path, Handler h, RouteDoc doc, RouteOptions o = {}) {
    Handle("POST", path, std::move(h), std::move(doc), o);
  }
  void PUT(std::string_view path, Handler h, RouteDoc doc, RouteOptions o = {}) {
    Handle("PUT", path, std::move(h), std::move(doc), o);
  }
  void PATCH(std::string_view path, Handler h, RouteDoc doc, RouteOptions o = {}) {
    Handle("PATCH", path, std::move(h), std::move(doc), o);
  }
  void DELETE(std::string_view path, Handler h, RouteDoc doc, RouteOptions o = {}) {
    Handle("DELETE", path, std::move(h), std::move(doc), o);
  }
  void HEAD(std::string_view path, Handler h, RouteDoc doc, RouteOptions o = {}) {
    Handle("HEAD", path, std::move(h), std::move(doc), o);
  }

 private:
  friend class Router;
  Group(Router* router, std::string prefix, std::vector<Handler> handlers, bool secured)
      : router_(router), prefix_(std::move(prefix)), handlers_(std::move(handlers)), secured_(secured) {}

  Router* router_;
  std::string prefix_;
  std::vector<Handler> handlers_;
  bool secured_ = false;
};

// What a lookup found for a method and a decoded path.
enum class MatchKind { kRoute, kRedirect, kMethodNotAllowed, kNotFound };
struct Match {
  MatchKind Kind = MatchKind::kNotFound;
  size_t Route = 0;                                         // kRoute
  std::vector<std::pair<std::string, std::string>> Params;  // kRoute
  std::string RedirectPath;                                 // kRedirect
  std::vector<std::string> Allow;                           // kMethodNotAllowed
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The group of the whole path space.
  Group Root() { return Group(this, "", {}, false); }
  // Middleware of every request, matched or not, in the order added.
  void Use(Handler middleware);
  // What unmatched requests get (after the router-wide middleware); by
  // default the API-aware answer of NotFoundHandler.
  void NoRoute(Handler handler);

  Match Lookup(std::string_view method, std::string_view path) const;
  const std::vector<RouteInfo>& Routes() const { return infos_; }

  // Runs the request through the router: the match, the router-wide
  // middleware and the route's handlers (or the redirect, 405 or no-route
  // answer). The server calls it on a handler thread (on a network thread
  // for Inline routes), with the match it made for the request's options.
  void Dispatch(Context& c) const;
  void Dispatch(Context& c, Match m) const;
  // The options of a route (or the defaults for an unmatched request).
  const RouteOptions& OptionsFor(const Match& m) const;

 private:
  friend class Group;
  struct Node;
  void Add(std::string method, const std::string& path, std::vector<Handler> chain, RouteDoc doc, RouteOptions options);

  std::unique_ptr<Node> root_;
  std::vector<std::vector<Handler>> chains_;
  std::vector<RouteInfo> infos_;
  std::vector<Handler> global_;
  Handler no_route_;
  RouteOptions default_options_;
};

// Writes a streamed answer: each Write is sent (as one chunk) before it
// returns; false once the client is gone.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  virtual bool Begin(int status, const std::vector<std::pair<std::string, std::string>>& headers) = 0;
  virtual bool Write(std::string_view data) = 0;
};

// One request and its answer. Handlers run in order; a middleware calls
// Next() to run the rest of the chain where it wants, or Abort() to stop it.
class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- the request ---
  const std::string& Method() const { return method_; }
  // The percent-decoded path.
  const std::string& Path() const { return path_; }
  // The path as sent (without the query).
  const std::string& RawPath() const { return raw_path_; }
  const std::string& RawQuery() const { return raw_query_; }
  // The first value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> QueryValue(std::string_view key) const;
  // A request header; empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // A path parameter (":id" or "*path"); empty when absent.
  const std::string& Param(std::string_view name) const;
  const std::string& Body() const { return body_; }
  // The path of a spooled body (routes with SpoolBody); empty otherwise.
  const std::string& BodyFile() const;
  // Removes the spooled body now.
  void ReleaseBodyFile() { body_file_.reset(); }
  // The peer's IP address as text.
  const std::string& ClientIP() const { return client_ip_; }
  // The peer's port, and the address (as text, like ClientIP) and port of
  // this host's end of the connection: together they name the peer's
  // socket when it runs on this computer.
  uint16_t ClientPort() const { return client_port_; }
  const std::string& LocalIP() const { return local_ip_; }
  uint16_t LocalPort() const { return local_port_; }
  // Cancelled when the client goes away or the server stops; carries the
  // values handlers add (WithValue) for the services below.
  const brisol::Ctx& RequestCtx() const { return ctx_; }
  void SetRequestCtx(brisol::Ctx ctx) { ctx_ = std::move(ctx); }
  // Set by the bearer check when it let the request through: the server
  // then never closes the connection to make room for others.
  void MarkAuthenticated() { authenticated_ = true; }
  bool Authenticated() const { return authenticated_; }

  // --- the chain ---
  void Next();
  void Abort() { aborted_ = true; }

  // --- the answer ---
  void SetHeader(std::string name, std::string value);
  void DelHeader(std::string_view name);
  std::optional<std::string> ResponseHeader(std::string_view name) const;
  // The value written with its keys in the order it holds them.
  void JSON(int status, const nlohmann::json& value);
  void JSON(int status, const nlohmann::ordered_json& value);
  // A body that already is JSON text.
  void RawJSON(int status, std::string body);
  void Data(int status, std::string_view content_type, std::string body);
  // An answer without a body.
  void Status(int status);
  // Aborts the chain and answers.
  void AbortWithJSON(int status, const nlohmann::ordered_json& value);
  void AbortWithStatus(int status);

  int StatusCode() const { return status_; }
  bool Written() const { return written_; }
  const std::string& ResponseBody() const { return response_body_; }
  std::string& MutableResponseBody() { return response_body_; }
  const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const { return response_headers_; }
  // Whether the body is left out on the wire (HEAD).
  bool HeadersOnly() const { return method_ == "HEAD"; }

  // A streamed answer (chunked): Begin once, then Write per piece; each
  // piece reaches the client before Write returns. Only on Long routes.
  bool BeginStream(int status, std::string_view content_type);
  bool WriteChunk(std::string_view data);
  bool Streaming() const { return streaming_; }

  // Takes the connection over (routes with Upgrade): the socket and the
  // request as read. The server then leaves the connection alone.
  services::UpgradeRequest TakeUpgrade();
  bool Hijacked() const { return hijacked_; }

  // --- filled by the server ---
  struct Init {
    std::string Method;
    std::string RawTarget;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    std::string ClientIP;
    uint16_t ClientPort = 0;
    std::string LocalIP;
    uint16_t LocalPort = 0;
    brisol::Ctx Ctx;
    std::shared_ptr<SpooledBody> BodyFile;
  };
  // Splits the target into path and query and decodes the path; false when
  // the path cannot be decoded or its decoded form holds a control
  // character.
  bool Reset(Init init);
  void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
  void SetChunkSink(ChunkSink* sink) { sink_ = sink; }
  void SetUpgrader(std::function<services::UpgradeRequest()> take) { upgrader_ = std::move(take); }
  void RunChain(const std::vector<Handler>& chain);

 private:
  std::string method_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string body_;
  std::shared_ptr<SpooledBody> body_file_;
  std::string client_ip_;
  uint16_t client_port_ = 0;
  std::string local_ip_;
  uint16_t local_port_ = 0;
  brisol::Ctx ctx_;

  const std::vector<Handler>* chain_ = nullptr;
  size_t index_ = 0;  // the handler running now + 1
  bool aborted_ = false;

  int status_ = 200;
  bool written_ = false;
  std::string response_body_;
  std::vector<std::pair<std::string, std::string>> response_headers_;
  ChunkSink* sink_ = nullptr;
  bool streaming_ = false;
  std::function<services::UpgradeRequest()> upgrader_;
  bool hijacked_ = false;
  bool authenticated_ = false;
};

// Decodes %XX escapes of a path ("+" stays); none when an escape is broken.
std::optional<std::string> PathUnescape(std::string_view raw);
// Decodes a query component ("+" is a blank); none when broken.
std::optional<std::string> QueryUnescape(std::string_view raw);

}  // namespace brisol::api
