/*
 * Matches a method and path to a handler chain and runs it against a Context, which holds both the
 * request and the answer being built. Groups collect middleware and register routes through
 * Router::Add, which stores them in a tree with one level per path segment. For a request,
 * Context::Reset splits and decodes the target, Lookup searches the tree, and Dispatch runs the
 * route's chain or one built for a redirect, a 405 or an unknown path. Global middleware must be
 * added before the routes it should cover, since Add copies it into the route's chain.
 */
#include "api/router.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include "api/respond.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "services/sockets/ws_upgrade.h"

namespace brisol::api {

namespace {

// Decodes percent escapes in one pass, so "%2541" becomes "%41" and no further. An escape cut
// short or not hexadecimal makes the whole text fail instead of being passed through.
std::optional<std::string> Unescape(std::string_view raw, bool plus_is_blank) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it, while "%41" has size 3
      // and goes on.
      if (i + 2 >= raw.size()) return std::nullopt;
      auto byte = HexDecode(raw.substr(i + 1, 2));
      if (!byte) return std::nullopt;
      out += *byte;
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The path encoded again for a header: every byte outside the characters a
// path segment may hold as they are ("a b?" -> "a%20b%3F"), so that what was
// decoded goes back out as it came in.
std::string PathEscape(std::string_view path) {
  // '%' is left out on purpose: a decoded percent sign goes back out as "%25" and cannot be taken
  // for the start of an escape.
  static constexpr std::string_view kKept =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&'()*+,;=:@/";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    if (kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Whether the text holds a control character: C0 (line ends and NUL
// among them) or DEL.
bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
// A path's segments; routes are a few deep, so they stay on the stack.
using Segments = boost::container::small_vector<std::string_view, 8>;

// The segments are views into `path`, so its text must outlive them. A trailing slash yields a
// last empty segment, which is what makes "/a" and "/a/" different routes.
Segments Split(std::string_view path) {
  Segments out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) {
      out.push_back(path);
      return out;
    }
    out.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
}

// Leaves one slash at the seam: "/api" with "users" and "/api/" with "/users" both give
// "/api/users". An empty `b` returns `a` unchanged, without a slash added.
std::string JoinPath(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (!out.empty() && out.back() == '/' && b.front() == '/') out.pop_back();
  if ((out.empty() || out.back() != '/') && b.front() != '/') out.push_back('/');
  out.append(b);
  return out;
}

}  // namespace

std::optional<std::string> PathUnescape(std::string_view raw) { return Unescape(raw, false); }
std::optional<std::string> QueryUnescape(std::string_view raw) { return Unescape(raw, true); }

// ---------------------------------------------------------------- Group

Group Group::Sub(std::string_view prefix) const {
  return Group(router_, JoinPath(prefix_, prefix), handlers_, secured_);
}

void Group::Use(Handler middleware) { handlers_.push_back(std::move(middleware)); }

void Group::Handle(std::string_view method, std::string_view path, Handler handler, RouteDoc doc,
                   RouteOptions options) {
  // A copy of the group's middleware as it stands now; a later Use() on the group does not reach
  // this route.
  std::vector<Handler> chain = handlers_;
  chain.push_back(std::move(handler));
  // The group's setting is a default; a route that states its own security keeps it.
  if (!doc.Security) doc.Security = secured_;
  router_->Add(std::string(method), JoinPath(prefix_, path), std::move(chain), std::move(doc), options);
}

// ---------------------------------------------------------------- Router

struct Router::Node {
  // Children for literal segments. The transparent comparison lets a string_view segment be looked
  // up without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  // One parameter child per node, so the routes that pass through it share its name.
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catchall;
  std::string catchall_name;
  // Method to the route's index, which is the same in chains_ and infos_.
  std::map<std::string, size_t, std::less<>> methods;
};

namespace {

struct Found {
  const void* node = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
};

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {
  // Gives Dispatch something to run for unknown paths until NoRoute() names another handler.
  no_route_ = [](Context& c) { NotFound(c); };
}
// Defined here because destroying the tree needs the complete Node type.
Router::~Router() = default;

void Router::Use(Handler middleware) { global_.push_back(std::move(middleware)); }
void Router::NoRoute(Handler handler) { no_route_ = std::move(handler); }

// Walks the tree segment by segment, creating missing nodes, then records the method at the last
// one. Conflicting routes throw std::logic_error, so a mistake in the route table shows up at
// registration and not on a request.
void Router::Add(std::string method, const std::string& path, std::vector<Handler> chain, RouteDoc doc,
                 RouteOptions options) {
  Node* node = root_.get();
  const auto segs = Split(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == ':') {
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(seg.substr(1));
      } else if (node->param_name != seg.substr(1)) {
        // With "/a/:id" registered, "/a/:name" lands on the same node, and its handler would look
        // for a parameter that Lookup stores under "id".
        throw std::logic_error("route " + path + ": parameter name differs from an earlier route's");
      }
      node = node->param.get();
    } else if (!seg.empty() && seg.front() == '*') {
      // A catch-all takes the rest of the path, so segments after it could not be reached.
      if (i + 1 != segs.size()) throw std::logic_error("route " + path + ": catch-all must end the path");
      if (!node->catchall) {
        node->catchall = std::make_unique<Node>();
        node->catchall_name = std::string(seg.substr(1));
      }
      node = node->catchall.get();
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  if (node->methods.contains(method)) throw std::logic_error("route " + method + " " + path + " registered twice");
  // Order of the run: global middleware, then the group's, then the route's handler.
  std::vector<Handler> full = global_;
  full.insert(full.end(), std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end()));
  // The index is taken before the push, and chains_ and infos_ must grow together for it to fit
  // both. The method is copied here because it is moved from below.
  node->methods.emplace(method, chains_.size());
  chains_.push_back(std::move(full));
  infos_.push_back(RouteInfo{.Method = std::move(method), .Path = path, .Doc = std::move(doc), .Options = options});
}

namespace {

// Depth first: static, then parameter, then catch-all. `method` empty
// collects every node the path reaches.
template <typename NodeT>
bool Find(const NodeT* node, const Segments& segs, size_t i, std::string_view method,
          std::vector<std::pair<std::string, std::string>>& params, const NodeT** out, std::vector<const NodeT*>* all) {
  if (i == segs.size()) {
    if (node->methods.empty()) return false;
    if (all) {
      all->push_back(node);
      // Reporting failure keeps the search going, so the other branches that reach this path are
      // collected too.
      return false;
    }
    // The method is part of the match: with DELETE "/a/b" and GET "/a/:id", a GET of "/a/b" backs
    // out of the static node and ends at the parameter.
    if (!node->methods.contains(method)) return false;
    *out = node;
    return true;
  }
  if (auto it = node->statics.find(segs[i]); it != node->statics.end()) {
    if (Find(it->second.get(), segs, i + 1, method, params, out, all)) return true;
  }
  // An empty segment does not fill a parameter, so "/a/" does not match "/a/:id" with an empty id.
  if (node->param && !segs[i].empty()) {
    params.emplace_back(node->param_name, std::string(segs[i]));
    if (Find(node->param.get(), segs, i + 1, method, params, out, all)) return true;
    // The branch failed; its value must not stay behind for the branches tried next.
    params.pop_back();
  }
  if (node->catchall) {
    std::string rest;
    for (size_t k = i; k < segs.size(); ++k) {
      rest.push_back('/');
      rest.append(segs[k]);
    }
    const NodeT* c = node->catchall.get();
    if (all) {
      if (!c->methods.empty()) all->push_back(c);
    } else if (c->methods.contains(method)) {
      params.emplace_back(node->catchall_name, std::move(rest));
      *out = c;
      return true;
    }
  }
  return false;
}

}  // namespace

// Tries three answers in turn: a route for this method, a redirect to the path with its trailing
// slash toggled, and the methods other routes offer here. The redirect comes before the 405, so it
// wins when both would apply.
Match Router::Lookup(std::string_view method, std::string_view path) const {
  Match m;
  const auto segs = Split(path);
  const Node* node = nullptr;
  if (Find<Node>(root_.get(), segs, 0, method, m.Params, &node, nullptr)) {
    m.Kind = MatchKind::kRoute;
    m.Route = node->methods.find(method)->second;
    return m;
  }
  m.Params.clear();
  // The same path with or without a trailing slash.
  if (path != "/" && !path.empty()) {
    // "/a/" is tried as "/a" and "/a" as "/a/". The redirect is given just when that form has a
    // route for the same method, so it does not lead to a 405.
    std::string other(path);
    if (other.back() == '/') {
      other.pop_back();
    } else {
      other.push_back('/');
    }
    std::vector<std::pair<std::string, std::string>> params;
    if (Find<Node>(root_.get(), Split(other), 0, method, params, &node, nullptr)) {
      m.Kind = MatchKind::kRedirect;
      m.RedirectPath = std::move(other);
      return m;
    }
  }
  std::vector<const Node*> all;
  std::vector<std::pair<std::string, std::string>> params;
  // When collecting, Find returns false whatever it meets; the result is in `all`.
  Find<Node>(root_.get(), segs, 0, "", params, &node, &all);
  for (const Node* n : all) {
    for (const auto& [name, index] : n->methods) {
      // A static and a parameter node can both offer a method, which Allow should name once.
      if (std::find(m.Allow.begin(), m.Allow.end(), name) == m.Allow.end()) m.Allow.push_back(name);
    }
  }
  if (!m.Allow.empty()) {
    std::sort(m.Allow.begin(), m.Allow.end());
    m.Kind = MatchKind::kMethodNotAllowed;
  }
  return m;
}

const RouteOptions& Router::OptionsFor(const Match& m) const {
  // Route is a valid index just for kRoute; other outcomes get the default options.
  if (m.Kind == MatchKind::kRoute) return infos_[m.Route].Options;
  return default_options_;
}

// A caller that already holds a Match, for instance for OptionsFor, can use the other overload and
// save the second search.
void Router::Dispatch(Context& c) const { Dispatch(c, Lookup(c.Method(), c.Path())); }

void Router::Dispatch(Context& c, Match m) const {
  if (m.Kind == MatchKind::kRoute) {
    c.SetParams(std::move(m.Params));
    c.RunChain(chains_[m.Route]);
    return;
  }
  // Requests without a route still pass through the global middleware, so their answers get its
  // headers and its failure handling.
  std::vector<Handler> chain = global_;
  const bool api_path = c.Path().starts_with("/api/");
  if (m.Kind == MatchKind::kRedirect) {
    // RedirectPath was decoded, so it has to be encoded again for the header; the raw query was
    // left encoded and is appended as it came.
    std::string location = PathEscape(m.RedirectPath);
    if (!c.RawQuery().empty()) location += "?" + c.RawQuery();
    // 307 makes the client repeat the method and body, which a 301 may turn into a GET.
    const int status = c.Method() == "GET" ? 301 : 307;
    chain.push_back([location, status](Context& ctx) {
      ctx.SetHeader("Location", location);
      ctx.Status(status);
    });
  } else if (m.Kind == MatchKind::kMethodNotAllowed && api_path) {
    std::string allow;
    for (const auto& a : m.Allow) allow += (allow.empty() ? "" : ", ") + a;
    chain.push_back([allow](Context& ctx) { MethodNotAllowed(ctx, allow); });
  } else {
    // Also reached by a wrong method outside /api/, which is answered like an unknown path.
    chain.push_back(no_route_);
  }
  c.RunChain(chain);
}

// ---------------------------------------------------------------- Context

const std::string& Context::BodyFile() const {
  static const std::string kNone;
  return body_file_ ? body_file_->Path() : kNone;
}

Result<std::shared_ptr<SpooledBody>> SpooledBody::Create() {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so afterwards `pattern` holds the real folder name.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/brisol-upload-XXXXXX";
  // mkdtemp makes the folder 0700.
  if (::mkdtemp(pattern.data()) == nullptr) return Unexpected(Errorf("spool folder: {}", std::strerror(errno)));
  // From here the destructor cleans up: if the open below fails, the folder is removed as `s` goes
  // away.
  std::shared_ptr<SpooledBody> s(new SpooledBody());
  s->dir_ = pattern;
  s->path_ = pattern + "/body";
  // O_EXCL and O_NOFOLLOW insist on a new file, not an existing one or a symlink, and O_CLOEXEC
  // keeps the descriptor out of programs the process executes.
  s->fd_ = ::open(s->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (s->fd_ < 0) return Unexpected(Errorf("spool file: {}", std::strerror(errno)));
  return s;
}

// The file goes before the folder, as rmdir removes just empty folders. The path is good as long
// as a shared_ptr keeps this object, so a handler that needs the file longer must move or copy it.
SpooledBody::~SpooledBody() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

// Takes over the request and splits its target. The cut at '?' comes before decoding, so
// "/a%3Fb?x=1" has the path "/a?b" and the query "x=1". Returns false for a path that cannot be
// routed, with path_ left in its raw form.
bool Context::Reset(Init init) {
  method_ = std::move(init.Method);
  headers_ = std::move(init.Headers);
  body_ = std::move(init.Body);
  body_file_ = std::move(init.BodyFile);
  client_ip_ = std::move(init.ClientIP);
  client_port_ = init.ClientPort;
  local_ip_ = std::move(init.LocalIP);
  local_port_ = init.LocalPort;
  ctx_ = std::move(init.Ctx);
  std::string_view target = init.RawTarget;
  if (const size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  const size_t q = target.find('?');
  raw_path_ = std::string(target.substr(0, q));
  raw_query_ = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  auto decoded = PathUnescape(raw_path_);
  // No route takes a control character, and nothing built from the path
  // (a redirect, a log line) may carry one.
  if (!decoded || decoded->empty() || decoded->front() != '/' || HasControl(*decoded)) {
    path_ = raw_path_;
    return false;
  }
  path_ = std::move(*decoded);
  return true;
}

// Gives the first usable value of `key`. Pairs that do not decode are skipped, so "x=%4&x=1"
// yields "1". A bare "x" counts as present and empty, while nullopt means there was no such pair.
std::optional<std::string> Context::QueryValue(std::string_view key) const {
  std::string_view rest = raw_query_;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return std::string();
    auto value = QueryUnescape(pair.substr(eq + 1));
    if (value) return value;
  }
  return std::nullopt;
}

std::string Context::Query(std::string_view key) const { return QueryValue(key).value_or(std::string()); }

// The view points into the stored request headers and must not outlive them. A missing header and
// an empty one look alike here; HasHeader tells them apart.
std::string_view Context::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Context::HasHeader(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

const std::string& Context::Param(std::string_view name) const {
  static const std::string kEmpty;
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return kEmpty;
}

void Context::RunChain(const std::vector<Handler>& chain) {
  // Keeps a pointer, not a copy: the chain must live until the run ends, and Dispatch may pass one
  // from its own stack.
  chain_ = &chain;
  index_ = 0;
  Next();
}

// Runs the remaining handlers. One that returns without calling Next() does not stop the chain;
// Abort() does.
void Context::Next() {
  while (chain_ && index_ < chain_->size() && !aborted_) {
    // The index moves on before the call, so a nested Next() starts at the following handler. In a
    // chain A, B, C where A calls Next(), B and C run inside it, and A's own loop then finds index
    // 3 and ends.
    const size_t i = index_++;
    (*chain_)[i](*this);
  }
}

// Replaces the value of a header already set, whatever its case, and keeps the first spelling of
// the name.
void Context::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : response_headers_) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  // Room for an ordinary answer's headers at once, not by doubling.
  if (response_headers_.empty()) response_headers_.reserve(8);
  response_headers_.emplace_back(std::move(name), std::move(value));
}

void Context::DelHeader(std::string_view name) {
  std::erase_if(response_headers_, [&](const auto& h) { return EqualFold(h.first, name); });
}

std::optional<std::string> Context::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : response_headers_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

void Context::JSON(int status, const nlohmann::json& value) {
  // Invalid UTF-8 in a string is replaced with U+FFFD; by default dump() would throw on it.
  RawJSON(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Context::JSON(int status, const nlohmann::ordered_json& value) {
  RawJSON(status, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Context::RawJSON(int status, std::string body) {
  Data(status, "application/json; charset=utf-8", std::move(body));
}

// Stores the answer without sending it, so a later call replaces the status, type and body of an
// earlier one.
void Context::Data(int status, std::string_view content_type, std::string body) {
  status_ = status;
  written_ = true;
  SetHeader("Content-Type", std::string(content_type));
  response_body_ = std::move(body);
}

void Context::Status(int status) {
  status_ = status;
  written_ = true;
  // Drops a body set earlier but keeps the headers, such as the Location of a redirect.
  response_body_.clear();
}

void Context::AbortWithJSON(int status, const nlohmann::ordered_json& value) {
  Abort();
  JSON(status, value);
}

void Context::AbortWithStatus(int status) {
  Abort();
  Status(status);
}

bool Context::BeginStream(int status, std::string_view content_type) {
  if (!sink_ || streaming_) return false;
  status_ = status;
  written_ = true;
  // Set before Begin, so a Begin that fails still leaves the context marked as streaming and a
  // second start is refused. Headers have to be set before this call, as the sink receives them
  // here.
  streaming_ = true;
  SetHeader("Content-Type", std::string(content_type));
  return sink_->Begin(status, response_headers_);
}

bool Context::WriteChunk(std::string_view data) {
  if (!streaming_ || !sink_) return false;
  return sink_->Write(data);
}

services::UpgradeRequest Context::TakeUpgrade() {
  // The connection can be handed over once; a second call throws, as does a route without an
  // upgrader.
  if (!upgrader_ || hijacked_) throw std::logic_error("this route cannot take the connection over");
  hijacked_ = true;
  written_ = true;
  return upgrader_();
}

}  // namespace brisol::api
