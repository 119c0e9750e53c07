/*
 * Puts the hub's HTTP API together and runs it. The constructor fills the router with middleware
 * and the interface, snapshot, push and API routes; Start then serves that router on a listening
 * candidate and announces the address. A server that cannot start ends Start with its error, while
 * a failure to record the port or to write the address file only logs a warning, because requests
 * are already being served by then. The free functions supply the candidates, the addresses to
 * show, the origin comparison and the address file.
 */
#include "api/api_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "api/middlewares/middlewares.h"
#include "api/router.h"
#include "api/routes/routes.h"
#include "api/snapshots.h"
#include "api/swagger_routes.h"
#include "api/ui/ui.h"
#include "base/repeat_limiter.h"
#include "base/strings.h"
#include "base/thread_start.h"
#include "buildinfo/buildinfo.h"
#include "lockfile/lockfile.h"
#include "logger/logger.h"
#include "services/sockets/ws_upgrade.h"
#include "utils/file_manager.h"

namespace brisol::api {

namespace {

constexpr std::string_view kTag = "api_server";

std::string JoinCandidates(const std::vector<std::string>& listen) {
  std::string out;
  for (const auto& l : listen) {
    const size_t colon = l.rfind(':');
    const std::string port = colon == std::string::npos ? l : l.substr(colon + 1);
    out += (out.empty() ? "" : "->") + (port == "0" ? std::string("random") : port);
  }
  return out;
}

}  // namespace

// An Origin header's host and port must equal Host (letters compared
// without regard to case); no Origin passes.
bool SameOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  const size_t scheme = origin.find("://");
  // Browsers send the bare word "null" for pages without a usable origin; it has no "://" and is
  // refused here.
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = origin.substr(scheme + 3);
  const size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return EqualFold(rest, host);
}

namespace {

class LocalServerImpl : public LocalServer {
 public:
  LocalServerImpl(Deps deps, Config config) : deps_(std::move(deps)), config_(std::move(config)) {
    // Settled before the next lines, since both the candidates and Build read it. An explicit
    // setting wins; otherwise every build mode except "release" counts as development.
    development_ = config_.Development.value_or(buildinfo::BuildMode() != "release");
    if (config_.Listen.empty()) config_.Listen = ListenCandidates(development_);
    router_ = std::make_shared<Router>();
    Build();
  }
  ~LocalServerImpl() override { Stop(); }

  Status Start() override {
    logger::Info(kTag, "Starting API server (bind={}, ports={})", BindText(), JoinCandidates(config_.Listen));
    ServerOptions options = config_.Server;
    options.Listen = config_.Listen;
    server_ = std::make_unique<Server>(router_, options);
    auto started = server_->Start();
    if (!started) {
      // A thread that could not be started says nothing about the ports, so it gets its own
      // message instead of the list of ports tried.
      if (Is(started.error(), ErrThreadStart)) {
        logger::Error(kTag, "Failed to start the API server: {}", started.error().Message());
      } else {
        logger::Error(kTag, "Failed to bind any port ({}): {}", JoinCandidates(config_.Listen),
                      started.error().Message());
      }
      // Without a server Port() answers 0, Stop() does nothing and BindText() falls back to the
      // first candidate, as before Start.
      server_.reset();
      return started;
    }
    // The port really bound, which may come from a later candidate or, for port 0, from the
    // system. The lock file, the addresses and the log lines below all need this one.
    const int port = server_->Port();
    if (deps_.Lock) {
      if (auto st = deps_.Lock->SetPort(port); !st) {
        logger::Warning(kTag, "Failed to record port in lock file: {}", st.error().Message());
      }
    }
    // Bound to one address: only that one (or localhost for a loopback
    // address) reaches the interface.
    std::vector<std::string> urls;
    const std::string bind = BindText();
    if (bind == "0.0.0.0" || bind == "::" || bind.empty()) {
      urls = BuildCandidateURLs(port);
    } else {
      urls.push_back(fmt::format("http://localhost:{}/", port));
      if (!bind.starts_with("127.") && bind != "::1" && bind != "localhost") {
        urls.push_back(
            fmt::format("http://{}:{}/", bind.find(':') == std::string::npos ? bind : "[" + bind + "]", port));
      }
    }
    for (const auto& u : urls) logger::Info(kTag, "UI available at {}", u);
    // The list cannot be empty here: both branches put the localhost address in first.
    ui_url_ = urls.front();
    if (development_ && !config_.ServeUI) {
      ui_url_ = "http://localhost:5173/";
      logger::Info(kTag, "Debug mode: dashboard at {} (Vite dev server)", ui_url_);
    }
    if (deps_.Files) {
      if (auto st = WriteUIURLFile(deps_.Files, ui_url_); !st) {
        logger::Warning(kTag, "Failed to write ui-url.txt: {}", st.error().Message());
      }
    }
    logger::Info(kTag, "Swagger documentation available at http://localhost:{}/swagger/index.html", port);
    return Ok();
  }

  // The server is kept after stopping, so the destructor calls Server::Stop a second time after an
  // explicit Stop; that call has to bear repetition.
  void Stop() override {
    if (server_) server_->Stop();
  }

  int Port() const override { return server_ ? server_->Port() : 0; }
  const Router& Routes() const override { return *router_; }

 private:
  // The host of the candidate that was bound (before Start: the first one).
  std::string BindText() const {
    std::string addr = server_ ? server_->BoundAddress() : std::string();
    if (addr.empty() && !config_.Listen.empty()) addr = config_.Listen.front();
    std::string host;
    int port = 0;
    if (!addr.empty() && SplitHostPort(addr, host, port) && !host.empty()) return host;
    return "0.0.0.0";
  }

  // Runs once, from the constructor. A part that cannot be set up, such as the embedded interface
  // or the snapshot folder, is left out and the remaining routes are still registered.
  void Build() {
    Router& r = *router_;
    r.Use(middlewares::Recovery());
    r.Use(middlewares::CORSMiddleware(development_));
    r.Use(middlewares::NoCache());
    if (config_.ServeUI) {
      if (auto st = ui::RegisterRoutes(&r); !st) {
        logger::Error(kTag, "embedded UI unavailable: {}", st.error().Message());
      }
    }
    Group root = r.Root();
    if (deps_.Files) {
      if (auto dir = deps_.Files->GetSnapshotsPath(""); dir) {
        Group snapshots = routes::GuardedGroup(root, "/snapshots", deps_);
        RegisterSnapshotRoutes(snapshots, *dir);
        logger::Info(kTag, "Serving snapshots from {}", *dir);
      }
    }
    auto swagger = SwaggerRoutes::Register(r);
    // Registered on the root group, so the path is /ws and not below /api/v1.
    if (deps_.PushUpgrade) RegisterPushRoute(root);
    Group v1 = root.Sub("/api/v1");
    routes::RegisterAPIRoutes(v1, deps_);
    // The document describes every route, so it is built once they are all registered.
    swagger->Publish(r);
  }

  // GET /ws: a page of this hub (or a client without Origin) becomes a push
  // socket client.
  void RegisterPushRoute(Group& root) {
    // The handler captures copies and not this object; the shared limiter keeps one count for all
    // copies of the handler.
    auto upgrade = deps_.PushUpgrade;
    // Any page on the LAN can ask: refusals are counted, said once a minute.
    auto refusals = std::make_shared<RepeatLimiter>();
    root.GET("/ws",
             [upgrade, refusals](Context& c) {
               // CORS does not cover WebSocket handshakes, so the origin has to be compared here,
               // before the connection is handed over.
               if (!SameOrigin(c.Header("Origin"), c.Header("Host"))) {
                 if (auto v = refusals->Note("foreign origin", c.ClientIP()); v.emit) {
                   logger::Warning(kTag, "WebSocket upgrade refused: foreign origin, from {}{}", c.ClientIP(),
                                   RepeatLimiter::Suffix(v, refusals->Period()));
                 }
                 c.Data(403, "text/plain; charset=utf-8", "Forbidden");
                 return;
               }
               upgrade(c.TakeUpgrade());
             },
             {.Tag = "push",
              .Summary = "The web interface's push socket",
              .Description = "Upgrades to a WebSocket; a foreign Origin gets 403.",
              .Answers = {{101, ""}, {403, ""}},
              .Security = false},
             {.Long = true, .Upgrade = true});
  }

  Deps deps_;
  Config config_;
  bool development_ = true;
  std::shared_ptr<Router> router_;
  // Declared after the router, so it is destroyed first.
  std::unique_ptr<Server> server_;
  std::string ui_url_;
};

}  // namespace

std::vector<std::string> ListenCandidates(bool development) {
  // The variable yields a single candidate, with no fallback if that address cannot be bound. An
  // empty value counts as unset.
  if (const char* env = std::getenv("BRISOL_LISTEN"); env && *env) return {env};
  if (development) return {"0.0.0.0:3001", "0.0.0.0:8642", "0.0.0.0:0"};
  // Tried in order; port 0 comes last because it lets the system pick any free port.
  return {"0.0.0.0:80", "0.0.0.0:8642", "0.0.0.0:0"};
}

std::unique_ptr<LocalServer> NewLocalServer(Deps deps, Config config) {
  return std::make_unique<LocalServerImpl>(std::move(deps), std::move(config));
}

std::vector<std::string> BuildCandidateURLs(int port) {
  std::vector<std::string> out{fmt::format("http://localhost:{}/", port)};
  ifaddrs* list = nullptr;
  // Without the interface list the localhost address is still a usable answer.
  if (::getifaddrs(&list) != 0) return out;
  std::vector<std::string> seen;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before its
    // family is read.
    if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN] = {0};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) continue;
      ::inet_ntop(AF_INET, &sin6->sin6_addr.s6_addr[12], buf, sizeof(buf));
    } else {
      continue;
    }
    const std::string ip(buf);
    // The buffer starts zeroed, so a failed conversion shows up as an empty string and is skipped
    // with the loopback and link-local addresses.
    if (ip.empty() || ip.starts_with("127.") || ip.starts_with("169.254.")) continue;
    // An address that turns up twice, for instance plain and in mapped form, is listed once, in
    // the place where it was first seen.
    if (std::find(seen.begin(), seen.end(), ip) != seen.end()) continue;
    seen.push_back(ip);
    out.push_back(fmt::format("http://{}:{}/", ip, port));
  }
  ::freeifaddrs(list);
  return out;
}

Status WriteUIURLFile(const utils::FileManager* files, const std::string& url) {
  if (!files) return Unexpected(Error("file manager is nil"));
  auto dir = files->GetBasePath("data");
  if (!dir) return Unexpected(dir.error());
  if (auto st = files->EnsureDirectoryExists(*dir); !st) return st;
  const std::string path = *dir + "/ui-url.txt";
  std::ofstream out(path, std::ios::trunc);
  if (!out) return Unexpected(Errorf("open {}: cannot write", path));
  out << url << "\n";
  out.close();
  // Output is buffered, so a write error such as a full disk may surface only at the close; the
  // stream is therefore tested again after it.
  if (!out) return Unexpected(Errorf("write {}: failed", path));
  ::chmod(path.c_str(), 0600);
  return Ok();
}

}  // namespace brisol::api
