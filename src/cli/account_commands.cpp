// auth and cameras: signing the command line in and out, and the cameras
// of the account with their channels, profiles and ONVIF discovery.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/url.h"
#include "cli/command.h"
#include "cli/output.h"
#include "utils/file_manager.h"
#include "utils/stream_url.h"

namespace brisol::cli {

using json = nlohmann::json;

Result<std::map<std::string, std::vector<std::string>>> CameraHubChannelNames(const client::Client& c);

namespace {

std::string ReadTerminalLine() {
  std::string line;
  char ch;
  while (::read(STDIN_FILENO, &ch, 1) == 1 && ch != '\n') line += ch;
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string Prompt(const std::string& label) {
  fmt::print(stderr, "{}", label);
  std::fflush(stderr);
  return ReadTerminalLine();
}

void Warn(const OutputSettings& out, const std::string& text) {
  if (out.quiet) return;
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string DisplayName(const json& d, const std::map<std::string, std::vector<std::string>>& names) {
  auto it = names.find(Str(d, "id"));
  return it != names.end() && it->second.size() == 1 ? it->second.front() : Str(d, "name");
}

// The devices with "displayName" added.
Result<json> CameraList(const client::Client& c) {
  json devices;
  if (auto st = c.Do("GET", "/api/v1/devices", nullptr, &devices); !st) return Unexpected(st.error());
  auto names = CameraHubChannelNames(c);
  if (!names) return Unexpected(names.error());
  if (!devices.is_array()) devices = json::array();
  for (auto& d : devices) {
    if (d.is_object()) d["displayName"] = DisplayName(d, *names);
  }
  return devices;
}

std::string ResolveCamera(const client::Client& c, const std::string& arg, const OutputSettings& out) {
  auto list = Must(CameraList(c), out);
  return Must(client::MatchID(
                  list, arg, client::CommandLine("cameras list"),
                  [](const json& d) -> std::vector<std::string> { return {Str(d, "displayName"), Str(d, "name")}; }),
              out);
}

void EchoDevice(const client::Client& c, const std::string& id, const std::string& verb, const OutputSettings& out) {
  json d;
  Must(c.Do("GET", "/api/v1/devices/" + id, nullptr, &d), out);
  auto names = CameraHubChannelNames(c);
  if (!names) {
    fmt::print(stderr, "Warning: showing the device name for camera {}: {}\n", id, names.error().Message());
    std::fflush(stderr);
  }
  if (d.is_object()) d["displayName"] = names ? DisplayName(d, *names) : Str(d, "name");
  RenderResult(out, d, [&] { fmt::print("{} camera {} ({})\n", verb, Str(d, "displayName"), id); });
}

struct OnvifRecord {
  std::string hostname, port, path, urn, mac;
};

Status AddOnvifCamera(const client::Client& c, const OnvifRecord& r, const std::string& name, const std::string& user,
                      const std::string& password, const OutputSettings& out) {
  json body{{"name", name},     {"hostname", r.hostname}, {"port", r.port.empty() ? "80" : r.port},
            {"path", r.path},   {"urn", r.urn},           {"mac", r.mac},
            {"username", user}, {"password", password}};
  json id;
  if (auto st = c.Do("POST", "/api/v1/devices/onvif/add", &body, &id); !st) return st;
  EchoDevice(c, id.is_string() ? id.get<std::string>() : "", "Added", out);
  return Ok();
}

}  // namespace

Result<std::vector<int>> ParseSelection(std::string_view text, int n) {
  auto trim = [](std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return std::string_view();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  };
  text = trim(text);
  std::vector<int> out;
  if (text.empty()) return out;
  if (text == "a" || text == "A") {
    for (int i = 1; i <= n; ++i) out.push_back(i);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    int v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size() || v < 1 || v > n) {
      return Unexpected(Errorf("invalid selection token {}", GoQuote(piece)));
    }
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The hub pulls every camera stream over TCP, whatever transport the
// profile's record names (the record keeps it for the account's other
// apps): the text forms say what the hub does, the JSON forms hold the
// record as it is.
constexpr const char* kPulledOver = "tcp";

namespace {

// ---- auth ------------------------------------------------------------------------

struct AuthLoginFlags {
  std::string email, password, hub_name;
  bool password_stdin = false;
};

// What the hub check after a login found or did.
struct LoginHub {
  bool needs_hub = false;
  std::string created;  // the name of a hub made now
};

// The account's hub, checked with the new token: created with --hub-name
// (or a name asked on a terminal) when there is none. Never fails the login.
LoginHub CheckHubAfterLogin(const Invocation& inv, const std::string& token, const std::string& hub_name) {
  LoginHub out;
  auto c = client::New(utils::GetFileManager(), [token]() -> Result<std::string> { return token; });
  if (!c) {
    Warn(inv.out, fmt::format("Warning: hub check skipped: {}\n", c.error().Message()));
    return out;
  }
  c->Debug = inv.out.debug;
  c->Track(inv.path);
  json hub;
  auto st = c->Do("GET", "/api/v1/hubs/current", nullptr, &hub);
  if (st) {
    if (!hub_name.empty()) Warn(inv.out, fmt::format("Hub {} already configured.\n", GoQuote(Str(hub, "name"))));
    return out;
  }
  if (const auto* api = As<client::APIError>(st.error()); api == nullptr || api->Status != 404) {
    Warn(inv.out, fmt::format("Warning: hub check failed: {}\n", st.error().Message()));
    return out;
  }
  std::string name = hub_name;
  if (name.empty() && inv.out.format == "table" && StdinIsTerminal()) name = Prompt("Name your hub: ");
  if (name.empty()) {
    Warn(inv.out, fmt::format("No hub configured \u2014 run: {}\n", client::CommandLine("hub create --name <name>")));
    out.needs_hub = true;
    return out;
  }
  json body{{"name", name}};
  if (auto created = c->Do("POST", "/api/v1/hubs", &body, nullptr); created) {
    out.created = name;
  } else {
    Warn(inv.out, fmt::format("Warning: could not create hub: {}\n", created.error().Message()));
  }
  return out;
}

void RunAuthLogin(const Invocation& inv, const AuthLoginFlags& f) {
  const bool table = inv.out.format == "table";
  std::string email = f.email;
  if (email.empty() && table && StdinIsTerminal()) email = Prompt("Email: ");
  if (email.empty()) ExitWith(Error("--email is required"), 2, inv.out);
  auto password = ReadSecret(f.password, f.password_stdin, "password");
  if (!password) ExitWith(password.error(), 2, inv.out);
  auto c = NewClient(inv, false);
  json body{{"name", "cli"}, {"email", email}, {"password", *password}}, res;
  if (auto st = c.Do("POST", "/api/v1/auth/cli-token", &body, &res); !st) {
    // Refused here, the e-mail or the password is wrong: signing in
    // again with them would not help.
    if (const auto* api = As<client::APIError>(st.error()); api != nullptr && api->Status == 401) {
      ExitWithHint(st.error(), "check the e-mail address and password (those of the hub's account)", inv.out);
    }
    ExitWithErr(st.error(), inv.out);
  }
  const std::string token = Str(res, "token");
  Must(client::SaveCredentials(utils::GetFileManager(), token, email), inv.out);
  const LoginHub hub = CheckHubAfterLogin(inv, token, f.hub_name);
  if (!table) {
    json out{{"status", "logged in"}, {"email", email}, {"needsHub", hub.needs_hub}};
    if (!hub.created.empty()) out["hub"] = hub.created;
    RenderJSON(stdout, out);
    return;
  }
  fmt::print("Logged in as {}. Token stored.\n", email);
  if (!hub.created.empty()) fmt::print("Created hub {}.\n", GoQuote(hub.created));
}

void AddAuthLoginCommand(CLI::App& auth) {
  auto f = std::make_shared<AuthLoginFlags>();
  auto* cmd = AddCommand(auth, {.use = "login", .short_text = "Log in and store a long-lived CLI token"},
                         [f](Invocation& inv) { RunAuthLogin(inv, *f); });
  cmd->add_option("--email", f->email, "Account email (prompted if omitted on a terminal)");
  cmd->add_option("--password", f->password,
                  "Account password (WARNING: visible in shell history; prefer --password-stdin)");
  cmd->add_flag("--password-stdin", f->password_stdin, "Read the password from stdin");
  cmd->add_option("--hub-name", f->hub_name, "Name for the hub to create if none exists");
}

void AddAuthLogoutCommand(CLI::App& auth) {
  AddCommand(auth, {.use = "logout", .short_text = "Forget the stored CLI token"}, [](Invocation& inv) {
    const auto& files = utils::GetFileManager();
    auto c = client::New(files, client::LoadToken(files));
    Status revoked = c ? Status() : Status(Unexpected(c.error()));
    if (c) {
      c->Debug = inv.out.debug;
      c->Track(inv.path);
      revoked = c->Do("DELETE", "/api/v1/auth/cli-token", nullptr, nullptr);
    }
    if (!revoked) {
      Warn(inv.out, fmt::format("Warning: could not revoke token server-side: {}\n", revoked.error().Message()));
    }
    Must(client::DeleteCredentials(files), inv.out);
    RenderResult(inv.out, json{{"status", "logged out"}},
                 [] { fmt::print("Logged out. Stored CLI token removed.\n"); });
  });
}

void AddAuthWhoamiCommand(CLI::App& auth) {
  AddCommand(auth, {.use = "whoami", .short_text = "Show the authenticated user"}, [](Invocation& inv) {
    auto c = NewClient(inv);
    json p;
    Must(c.Do("GET", "/api/v1/users/profile", nullptr, &p), inv.out);
    RenderResult(inv.out, p, [&] { fmt::print("Logged in as {}\n", Str(p, "email")); });
  });
}

// ---- cameras ---------------------------------------------------------------------

void AddCamerasListCommand(CLI::App& cameras) {
  AddCommand(cameras,
             {.use = "list",
              .short_text = "List all cameras",
              .aliases = {"ls"},
              .examples = {"brisol cameras list", "brisol cameras list --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               auto list = Must(CameraList(c), inv.out);
               RenderResult(inv.out, list, [&] {
                 std::vector<std::vector<std::string>> rows;
                 for (const auto& d : list) {
                   rows.push_back({Str(d, "id"), Str(d, "displayName"), Str(d, "deviceType"), Str(d, "url"),
                                   BoolStr(d, "isOnline")});
                 }
                 RenderTable(stdout, {"ID", "NAME", "TYPE", "URL", "ONLINE"}, rows);
               });
             });
}

void AddCamerasGetCommand(CLI::App& cameras) {
  AddCommand(cameras,
             {.use = "get <id|name>",
              .short_text = "Show a camera by ID or name",
              .args = ArgRule::kExactly1,
              .aliases = {"show"},
              .examples = {"brisol cameras get \"Front Door\"", "brisol cameras get dev-1 --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               auto id = ResolveCamera(c, inv.args[0], inv.out);
               json d;
               Must(c.Do("GET", "/api/v1/devices/" + id, nullptr, &d), inv.out);
               auto names = Must(CameraHubChannelNames(c), inv.out);
               if (d.is_object()) d["displayName"] = DisplayName(d, names);
               RenderResult(inv.out, d, [&] {
                 fmt::print("ID:     {}\nName:   {}\nType:   {}\nURL:    {}\nOnline: {}\n", Str(d, "id"),
                            Str(d, "displayName"), Str(d, "deviceType"), Str(d, "url"), BoolStr(d, "isOnline"));
               });
             });
}

void AddCamerasDeleteCommand(CLI::App& cameras) {
  AddCommand(cameras,
             {.use = "delete <id|name>",
              .short_text = "Delete a camera",
              .args = ArgRule::kExactly1,
              .aliases = {"rm", "remove"},
              .examples = {"brisol cameras delete \"Front Door\" --yes"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               auto id = ResolveCamera(c, inv.args[0], inv.out);
               ConfirmDestructive(inv.out, fmt::format("Remove camera {}?", id));
               Must(c.Do("DELETE", "/api/v1/devices/" + id, nullptr, nullptr), inv.out);
               RenderResult(inv.out, json{{"id", id}, {"status", "removed"}},
                            [&] { fmt::print("Removed camera {}\n", id); });
             });
}

void AddCamerasAssignCommand(CLI::App& cameras) {
  AddCommand(
      cameras,
      {.use = "assign <id|name>", .short_text = "Assign a camera to the current hub", .args = ArgRule::kExactly1},
      [](Invocation& inv) {
        auto c = NewClient(inv);
        auto id = ResolveCamera(c, inv.args[0], inv.out);
        Must(c.Do("PUT", "/api/v1/devices/" + id + "/assign", nullptr, nullptr), inv.out);
        EchoDevice(c, id, "Assigned", inv.out);
      });
}

struct CamerasUpdateFlags {
  std::string name, url;
  CLI::Option *name_opt = nullptr, *url_opt = nullptr;
};

// The hub channels that carry the camera's name on this hub; a camera of
// several channels, or one not on this hub, has no one name to change.
std::vector<std::string> RenamedHubChannels(const client::Client& c, const Invocation& inv, const std::string& id) {
  const std::string& arg = inv.args[0];
  json d;
  Must(c.Do("GET", "/api/v1/devices/" + id, nullptr, &d), inv.out);
  size_t n = d.is_object() && d.contains("channels") && d["channels"].is_array() ? d["channels"].size() : 0;
  if (n >= 2) {
    ExitWith(Errorf("camera {} has {} channels, each named on its own \u2014 rename one with '{}' (see '{}')",
                    GoQuote(arg), n, client::CommandLine("hub channels update <hub channel> --name <name>"),
                    client::CommandLine("hub channels list")),
             6, inv.out);
  }
  json hcs;
  Must(c.Do("GET", "/api/v1/hub-channels", nullptr, &hcs), inv.out);
  std::vector<std::string> hub_channel_ids;
  if (hcs.is_array()) {
    for (const auto& hc : hcs) {
      if (Str(hc, "deviceId") == id) hub_channel_ids.push_back(Str(hc, "id"));
    }
  }
  if (hub_channel_ids.empty()) {
    ExitWith(Errorf("camera {} is not on this hub, so it has no hub name to change \u2014 add it with '{}' first",
                    GoQuote(arg), client::CommandLine("cameras assign " + id)),
             6, inv.out);
  }
  return hub_channel_ids;
}

// Where a camera's streams are changed one by one.
std::string ProfilesHint() {
  return fmt::format("change a stream with '{}' (see '{}')",
                     client::CommandLine("cameras profiles update <profile> --url <url>"),
                     client::CommandLine("cameras profiles list"));
}

// The camera as read, given the address `url`: a stream camera's is the one
// its stream is pulled from, an ONVIF camera's the one it is asked at (its
// host and port; its streams are the ones it gives). Anything else ends the
// run with the reason and the command that does it.
void SetCameraURL(json& device, const Invocation& inv, const std::string& url) {
  const std::string& arg = inv.args[0];
  const std::string type = Str(device, "deviceType");
  const std::string profiles_hint = ProfilesHint();
  if (type == "stream") {
    std::set<std::string> pulled;
    for (const auto& channel : device.value("channels", json::array())) {
      if (!channel.is_object()) continue;
      for (const auto& profile : channel.value("profiles", json::array())) {
        if (!Str(profile, "url").empty()) pulled.insert(Str(profile, "url"));
      }
    }
    if (pulled.size() > 1) {
      ExitWith(Errorf("camera {} is pulled from {} addresses, one per stream \u2014 {}", GoQuote(arg), pulled.size(),
                      profiles_hint),
               6, inv.out);
    }
    device["url"] = url;
    return;
  }
  if (type == "onvif") {
    // Given alone, the address places the camera: the hub reads its host and
    // port from it, and says what is wrong with one it cannot.
    device["url"] = url;
    device.erase("host");
    device.erase("port");
    return;
  }
  ExitWith(Errorf("camera {} ({}) has no address the hub pulls it from", GoQuote(arg), type), 6, inv.out);
}

// Whether a save of `url` over the address `before` (as read, its password
// masked) leaves the camera's stored password behind: the hub keeps it only
// for the scheme, host and port it was saved with, and the new address
// brings none of its own. `has_login`: the camera has one to leave.
bool LeavesPasswordBehind(bool has_login, const std::string& before, const std::string& url) {
  auto parts = SplitAddress(url);
  const bool own_password =
      parts && parts->password && !parts->password->empty() && *parts->password != utils::kMaskedPassword;
  return has_login && !own_password && url != before && !utils::SameEndpoint(before, url);
}

void SayPasswordLeftBehind(std::string_view what) {
  fmt::print(stderr,
             "Note: {}: the stored password is not sent to the new address: type the password for the new "
             "address\n",
             what);
  std::fflush(stderr);
}

void RunCamerasUpdate(const Invocation& inv, const CamerasUpdateFlags& f) {
  auto c = NewClient(inv);
  auto id = ResolveCamera(c, inv.args[0], inv.out);
  std::vector<std::string> hub_channel_ids;
  if (f.name_opt->count() > 0) hub_channel_ids = RenamedHubChannels(c, inv, id);
  if (f.url_opt->count() > 0) {
    json answer;
    std::string type;
    bool left_behind = false;
    auto saved = UpdateEntity(
        c, "/api/v1/devices/" + id, "/api/v1/devices/" + id,
        [&](json& o) {
          type = Str(o, "deviceType");
          const std::string before = Str(o, "url");
          const bool has_login =
              !Str(o, "username").empty() || before.find(utils::kMaskedPassword) != std::string::npos;
          left_behind = LeavesPasswordBehind(has_login, before, f.url);
          SetCameraURL(o, inv, f.url);
        },
        &answer);
    // The hub says what is wrong with the address; an ONVIF camera's
    // streams are its own, changed one by one.
    const auto* refused = saved ? nullptr : As<client::APIError>(saved.error());
    if (refused != nullptr && refused->Status == 400 && type == "onvif") {
      ExitWithHint(saved.error(), ProfilesHint(), inv.out);
    }
    Must(std::move(saved), inv.out);
    if (left_behind) SayPasswordLeftBehind(fmt::format("camera {}", GoQuote(inv.args[0])));
    // Saved; the camera asked there did not take it.
    const std::string code = Str(answer, "code");
    if (code == "camera_login_refused" || code == "camera_not_reached") {
      fmt::print(stderr, "Warning: camera {} {} at {}; the address is saved all the same\n", GoQuote(inv.args[0]),
                 code == "camera_login_refused" ? "refused its login" : "did not answer", RedactAddressPassword(f.url));
      std::fflush(stderr);
    }
  }
  for (const auto& hc : hub_channel_ids) {
    Must(UpdateEntity(
             c, "/api/v1/hub-channels/" + hc, "/api/v1/hub-channels/" + hc, [&](json& o) { o["name"] = f.name; },
             nullptr),
         inv.out);
  }
  EchoDevice(c, id, "Updated", inv.out);
}

void AddCamerasUpdateCommand(CLI::App& cameras) {
  auto f = std::make_shared<CamerasUpdateFlags>();
  auto* cmd = AddCommand(cameras,
                         {.use = "update <id|name>",
                          .short_text = "Update a camera",
                          .args = ArgRule::kExactly1,
                          .examples = {"brisol cameras update \"Front Door\" --name \"Front Gate\""}},
                         [f](Invocation& inv) { RunCamerasUpdate(inv, *f); });
  f->name_opt = cmd->add_option("--name", f->name,
                                "New camera name on the hub (renames the hub channel of a single-channel camera; "
                                "the device keeps its own name)");
  f->url_opt = cmd->add_option("--url", f->url,
                               "New address: a stream camera's rtsp:// or rtsps:// stream URL, an ONVIF camera's "
                               "http://host:port");
}

void AddCamerasAddStreamCommand(CLI::App& add) {
  struct Flags {
    std::string name, url;
  };
  auto f = std::make_shared<Flags>();
  auto* cmd =
      AddCommand(add,
                 {.use = "stream",
                  .short_text = "Add an RTSP stream camera",
                  .examples = {"brisol cameras add stream --name \"Front Door\" --url rtsp://10.0.0.5:554/stream"}},
                 [f](Invocation& inv) {
                   if (f->name.empty() || f->url.empty()) ExitWith(Error("--name and --url are required"), 2, inv.out);
                   auto c = NewClient(inv);
                   json body{{"name", f->name}, {"url", f->url}, {"deviceType", "stream"}}, id;
                   Must(c.Do("POST", "/api/v1/devices", &body, &id), inv.out);
                   EchoDevice(c, id.is_string() ? id.get<std::string>() : "", "Added", inv.out);
                 });
  cmd->add_option("--name", f->name, "Camera display name (required)");
  cmd->add_option("--url", f->url, "RTSP stream URL, rtsp:// or rtsps:// (required)");
}

struct CamerasAddOnvifFlags {
  std::string host, username, password, name, from;
  int port = 80;
  bool password_stdin = false;
};

void RunCamerasAddOnvif(const Invocation& inv, const CamerasAddOnvifFlags& f) {
  OnvifRecord r{.hostname = f.host, .port = std::to_string(f.port)};
  std::string name = f.name;
  if (!f.from.empty()) {
    auto cam = client::FindInDiscoveryCache(utils::GetFileManager(), f.from);
    if (!cam) ExitWith(cam.error(), 5, inv.out);
    r.hostname = cam->hostname;
    if (!cam->port.empty()) r.port = cam->port;
    r.path = cam->path;
    r.urn = cam->urn;
    r.mac = cam->mac;
    if (name.empty()) name = cam->name;
  }
  if (r.hostname.empty()) ExitWith(Error("--host or --from-discovery is required"), 2, inv.out);
  if (f.username.empty()) ExitWith(Error("--username is required"), 2, inv.out);
  auto password = ReadSecret(f.password, f.password_stdin, "ONVIF password");
  if (!password) ExitWith(password.error(), 2, inv.out);
  auto c = NewClient(inv);
  Must(AddOnvifCamera(c, r, name, f.username, *password, inv.out), inv.out);
}

void AddCamerasAddOnvifCommand(CLI::App& add) {
  auto f = std::make_shared<CamerasAddOnvifFlags>();
  auto* cmd =
      AddCommand(add,
                 {.use = "onvif",
                  .short_text = "Add an ONVIF camera by connecting with credentials",
                  .examples = {"brisol cameras add onvif --host 10.0.0.5 --port 80 --username admin --password-stdin",
                               "brisol cameras add onvif --from-discovery 1 --username admin --password-stdin"}},
                 [f](Invocation& inv) { RunCamerasAddOnvif(inv, *f); });
  cmd->add_option("--host", f->host, "Camera hostname/IP");
  cmd->add_option("--port", f->port, "ONVIF port")->default_str("80");
  cmd->add_option("--username", f->username, "ONVIF username (required)");
  cmd->add_option("--password", f->password,
                  "ONVIF password (WARNING: visible in shell history; prefer --password-stdin)");
  cmd->add_flag("--password-stdin", f->password_stdin, "Read the ONVIF password from stdin");
  cmd->add_option("--name", f->name, "Camera display name (defaults to the discovered/derived name)");
  cmd->add_option("--from-discovery", f->from, "Pre-fill host/port/path from the last discover run (index or URN)");
}

// The cameras the hub's probe finds, each listed on a terminal as it comes
// in, and kept for `cameras add onvif --from-discovery`.
std::vector<client::DiscoveredCamera> DiscoverCameras(const client::Client& c, const Invocation& inv,
                                                      std::chrono::nanoseconds timeout) {
  const bool table = inv.out.format == "table";
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), std::chrono::duration_cast<Ctx::Clock::duration>(timeout));
  std::vector<client::DiscoveredCamera> found;
  auto st = c.DoStream(ctx, "/api/v1/onvif/discover", [&](std::string_view rec) -> Status {
    auto j = json::parse(rec, nullptr, false);
    if (!j.is_object()) return Ok();
    client::DiscoveredCamera cam{.index = static_cast<int>(found.size()) + 1,
                                 .hostname = Str(j, "hostname"),
                                 .port = Str(j, "port"),
                                 .path = Str(j, "path"),
                                 .urn = Str(j, "urn"),
                                 .mac = Str(j, "mac"),
                                 .name = Str(j, "name")};
    if (cam.hostname.empty() && cam.urn.empty()) return Ok();
    if (table) {
      if (found.empty()) {
        fmt::print(stderr, "Discovering ONVIF cameras (~3s)...\n");
        std::fflush(stderr);
      }
      fmt::print("[{}] {}:{}  {}\n     add: {} --from-discovery {} --username <user> --password-stdin\n", cam.index,
                 cam.hostname, cam.port, cam.name, client::CommandLine("cameras add onvif"), cam.index);
      std::fflush(stdout);
    }
    found.push_back(std::move(cam));
    return Ok();
  });
  Must(std::move(st), inv.out);
  if (auto saved = client::SaveDiscoveryCache(utils::GetFileManager(), found); !saved) {
    fmt::print(stderr, "Warning: failed to cache discovery results: {}\n", saved.error().Message());
  }
  return found;
}

void PrintDiscoveredJSON(const std::vector<client::DiscoveredCamera>& found) {
  if (found.empty()) {
    RenderJSON(stdout, json());
    return;
  }
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& cam : found) {
    arr.push_back({{"index", cam.index},
                   {"hostname", cam.hostname},
                   {"port", cam.port},
                   {"path", cam.path},
                   {"urn", cam.urn},
                   {"mac", cam.mac},
                   {"name", cam.name}});
  }
  std::fputs(JSONText(arr).c_str(), stdout);
}

// On a terminal: adds the cameras the user picks, with one user name and
// password for all; every failure is told and the first sets the exit status.
void AddPickedCameras(const client::Client& c, const Invocation& inv,
                      const std::vector<client::DiscoveredCamera>& found) {
  if (!StdinIsTerminal()) return;
  auto sel =
      ParseSelection(Prompt("Add cameras [e.g. 1,3] or 'a' for all (Enter to skip): "), static_cast<int>(found.size()));
  if (!sel) {
    fmt::print(stderr, "Invalid selection.\n");
    return;
  }
  if (sel->empty()) return;
  std::string user = Prompt("ONVIF username: ");
  if (user.empty()) ExitWith(Error("--username is required"), 2, inv.out);
  auto password = ReadSecret("", false, "ONVIF password");
  if (!password) ExitWith(password.error(), 2, inv.out);
  std::optional<Error> first;
  for (int i : *sel) {
    const auto& cam = found[static_cast<size_t>(i - 1)];
    OnvifRecord r{.hostname = cam.hostname, .port = cam.port, .path = cam.path, .urn = cam.urn, .mac = cam.mac};
    if (auto added = AddOnvifCamera(c, r, "", user, *password, inv.out); !added) {
      fmt::print(stderr, "Failed to add {}: {}\n", cam.hostname, added.error().Message());
      std::fflush(stderr);
      if (!first) first = added.error();
    }
  }
  if (first) throw ExitRequest{ExitCodeFor(&*first)};
}

void AddCamerasDiscoverCommand(CLI::App& cameras) {
  auto timeout = std::make_shared<std::chrono::nanoseconds>(std::chrono::seconds(5));
  auto* cmd = AddCommand(cameras,
                         {.use = "discover",
                          .short_text = "Discover ONVIF cameras on the local network",
                          .examples = {"brisol cameras discover", "brisol cameras discover --json --timeout 6s"}},
                         [timeout](Invocation& inv) {
                           auto c = NewClient(inv);
                           const auto found = DiscoverCameras(c, inv, *timeout);
                           if (inv.out.format != "table") {
                             PrintDiscoveredJSON(found);
                           } else if (found.empty()) {
                             fmt::print("No ONVIF cameras found.\n");
                           } else {
                             AddPickedCameras(c, inv, found);
                           }
                         });
  AddDurationFlag(*cmd, "timeout", *timeout,
                  "Client read deadline (the daemon runs a fixed ~3s probe and ignores this value server-side)");
}

// ---- cameras channels and profiles -----------------------------------------------

void AddCamerasChannelsListCommand(CLI::App& channels) {
  AddCommand(channels,
             {.use = "list [<camera id|name>]",
              .short_text = "List all channels, or those of one camera",
              .args = ArgRule::kAtMost1,
              .aliases = {"ls"},
              .examples = {"brisol cameras channels list --json", "brisol cameras channels list \"Front Door\""}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               const std::string camera = inv.args.empty() ? "" : ResolveCamera(c, inv.args[0], inv.out);
               json list;
               Must(c.Do("GET", "/api/v1/channels", nullptr, &list), inv.out);
               if (!camera.empty() && list.is_array()) {
                 json mine = json::array();
                 for (auto& x : list) {
                   if (Str(x, "deviceId") == camera) mine.push_back(std::move(x));
                 }
                 list = std::move(mine);
               }
               RenderResult(inv.out, list, [&] {
                 std::vector<std::vector<std::string>> rows;
                 for (const auto& x : list) rows.push_back({Str(x, "id"), Str(x, "name"), Str(x, "deviceId")});
                 RenderTable(stdout, {"ID", "NAME", "DEVICE"}, rows);
               });
             });
}

void AddCamerasChannelsGetCommand(CLI::App& channels) {
  AddCommand(channels,
             {.use = "get <id|name>",
              .short_text = "Show a channel by ID or name",
              .args = ArgRule::kExactly1,
              .aliases = {"show"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               auto id = Must(client::ResolveID(c, "/api/v1/channels", inv.args[0], "name",
                                                client::CommandLine("cameras channels list")),
                              inv.out);
               json x;
               Must(c.Do("GET", "/api/v1/channels/" + id, nullptr, &x), inv.out);
               RenderResult(inv.out, x, [&] {
                 fmt::print("ID:     {}\nName:   {}\nDevice: {}\n", Str(x, "id"), Str(x, "name"), Str(x, "deviceId"));
               });
             });
}

std::string ResolveProfile(const client::Client& c, const Invocation& inv) {
  return Must(
      client::ResolveID(c, "/api/v1/profiles", inv.args[0], "name", client::CommandLine("cameras profiles list")),
      inv.out);
}

void AddCamerasProfilesListCommand(CLI::App& profiles) {
  AddCommand(profiles,
             {.use = "list",
              .short_text = "List all profiles",
              .aliases = {"ls"},
              .examples = {"brisol cameras profiles list --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               json list;
               Must(c.Do("GET", "/api/v1/profiles", nullptr, &list), inv.out);
               RenderResult(inv.out, list, [&] {
                 std::vector<std::vector<std::string>> rows;
                 for (const auto& x : list) {
                   rows.push_back({Str(x, "id"), Str(x, "name"), Str(x, "channelId"), kPulledOver, Str(x, "url")});
                 }
                 RenderTable(stdout, {"ID", "NAME", "CHANNEL", "TRANSPORT", "URL"}, rows);
               });
             });
}

void AddCamerasProfilesGetCommand(CLI::App& profiles) {
  AddCommand(profiles,
             {.use = "get <id|name>",
              .short_text = "Show a profile by ID or name",
              .args = ArgRule::kExactly1,
              .aliases = {"show"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               auto id = ResolveProfile(c, inv);
               json x;
               Must(c.Do("GET", "/api/v1/profiles/" + id, nullptr, &x), inv.out);
               RenderResult(inv.out, x, [&] {
                 fmt::print("ID:        {}\nName:      {}\nChannel:   {}\nTransport: {}\nURL:       {}\n", Str(x, "id"),
                            Str(x, "name"), Str(x, "channelId"), kPulledOver, Str(x, "url"));
               });
             });
}

struct CamerasProfilesUpdateFlags {
  std::string name, url, transport;
  CLI::Option *n = nullptr, *u = nullptr, *t = nullptr;
};

void RunCamerasProfilesUpdate(const Invocation& inv, const CamerasProfilesUpdateFlags& f) {
  // The record holds one of these, as the help writes them.
  if (f.t->count() > 0 && f.transport != "udp" && f.transport != "tcp") {
    ExitWith(Errorf("--transport {} is not a transport: use udp or tcp", GoQuote(f.transport)), 6, inv.out);
  }
  auto c = NewClient(inv);
  auto id = ResolveProfile(c, inv);
  json res;
  bool left_behind = false;
  Must(UpdateEntity(
           c, "/api/v1/profiles/" + id, "/api/v1/profiles/" + id,
           [&](json& o) {
             if (f.n->count() > 0) o["name"] = f.name;
             if (f.u->count() > 0) {
               // The camera's login (not in the stream's record) goes to its
               // streams where they were.
               left_behind = LeavesPasswordBehind(true, Str(o, "url"), f.url);
               o["url"] = f.url;
             }
             if (f.t->count() > 0) o["transport"] = f.transport;
           },
           &res),
       inv.out);
  if (left_behind) SayPasswordLeftBehind(fmt::format("stream {}", GoQuote(Str(res, "name"))));
  RenderResult(inv.out, res, [&] { fmt::print("Updated profile {} ({})\n", Str(res, "name"), Str(res, "id")); });
}

void AddCamerasProfilesUpdateCommand(CLI::App& profiles) {
  auto f = std::make_shared<CamerasProfilesUpdateFlags>();
  auto* cmd = AddCommand(profiles,
                         {.use = "update <id|name>",
                          .short_text = "Update a profile",
                          .args = ArgRule::kExactly1,
                          .examples = {"brisol cameras profiles update \"Profile 1\" --name Main --transport tcp"}},
                         [f](Invocation& inv) { RunCamerasProfilesUpdate(inv, *f); });
  f->n = cmd->add_option("--name", f->name, "New profile name");
  f->u = cmd->add_option("--url", f->url, "New stream URL");
  f->t = cmd->add_option("--transport", f->transport, "Transport: udp or tcp");
}

}  // namespace

void RegisterAccountCommands(CLI::App& root) {
  auto* auth = AddGroup(root, {.use = "auth", .short_text = "Manage CLI authentication"});
  AddAuthLoginCommand(*auth);
  AddAuthLogoutCommand(*auth);
  AddAuthWhoamiCommand(*auth);

  auto* cameras = AddGroup(root, {.use = "cameras", .short_text = "Manage cameras (devices)", .aliases = {"camera"}});
  AddCamerasListCommand(*cameras);
  AddCamerasGetCommand(*cameras);
  AddCamerasDeleteCommand(*cameras);
  AddCamerasAssignCommand(*cameras);
  AddCamerasUpdateCommand(*cameras);

  auto* add = AddGroup(*cameras, {.use = "add", .short_text = "Add a camera (stream or ONVIF)", .aliases = {"create"}});
  AddCamerasAddStreamCommand(*add);
  AddCamerasAddOnvifCommand(*add);

  AddCamerasDiscoverCommand(*cameras);

  auto* channels =
      AddGroup(*cameras, {.use = "channels", .short_text = "Inspect a camera's channels", .aliases = {"channel"}});
  AddCamerasChannelsListCommand(*channels);
  AddCamerasChannelsGetCommand(*channels);

  auto* profiles =
      AddGroup(*cameras, {.use = "profiles", .short_text = "Manage stream profiles", .aliases = {"profile"}});
  AddCamerasProfilesListCommand(*profiles);
  AddCamerasProfilesGetCommand(*profiles);
  AddCamerasProfilesUpdateCommand(*profiles);
}

}  // namespace brisol::cli
