/*
 * Assembles the settings of one environment, publishes them for the whole process and renders them
 * as a table or as JSON. Build chooses among prod, dev and local and returns a value without
 * touching shared state; Initialize stores that value in g_config, which Get and IsInitialized
 * read. Initialize therefore has to succeed before a caller uses what Get returns.
 */
#include "config/config.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "buildinfo/buildinfo.h"

namespace brisol::config {
namespace {

// Cloud endpoints of each environment.
constexpr std::string_view kProdBackendHost = "api.brisol.cloud";
constexpr std::string_view kDevBackendHost = "api.dev.brisol.cloud";
constexpr std::string_view kUpdateBaseURL = "https://updates.brisol.cloud";
constexpr std::string_view kStorageHostSuffix = "objects.brisol.cloud";
constexpr std::string_view kAnalyticsURL = "https://analytics.brisol.cloud";
constexpr std::string_view kAnalyticsEUURL = "https://analytics-eu.brisol.cloud";
// The fake cloud's analytics sink and update server in the "local"
// environment: it talks to loopback only.
constexpr std::string_view kLocalAnalyticsURL = "https://localhost:9950";
constexpr std::string_view kLocalUpdateBaseURL = "https://localhost:9960";

// Holds a const Config that is swapped as a whole, so a reader on another thread sees either
// nothing or a complete configuration, never a half-filled one.
std::atomic<std::shared_ptr<const Config>> g_config;

// Takes a text and not a char because the box-drawing pieces are several bytes long in UTF-8,
// which the filling constructor of std::string cannot repeat.
std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Width is counted in bytes, so columns line up for ASCII text; a longer text is returned whole,
// never cut.
std::string Padded(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::string MaskedToken(const std::string& token) {
  if (token.empty()) return "(not set)";
  // Eight characters or fewer are hidden entirely, since the prefix shown for longer tokens would
  // be the whole token: "abcdefghijkl" gives "abcdefgh...".
  if (token.size() <= 8) return "***";
  return token.substr(0, 8) + "...";
}

}  // namespace

std::string Config::String() const {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Environment", Environment},
      {"Backend URL", BackendURL},
      {"Platform URL", PlatformURL},
      {"Platform web URL", PlatformWebURL},
      {"Proxyman Enabled", ProxymanEnabled ? "true" : "false"},
      {"Signaling URL", SignalingURL},
      {"Socket URL", SocketURL},
      {"Update Base URL", UpdateBaseURL},
      {"Onvif Refresh Interval", std::to_string(OnvifRefreshInterval)},
      {"Mixpanel Enabled", MixpanelEnabled ? "true" : "false"},
      {"Mixpanel Token", MaskedToken(MixpanelToken)},
      {"Mixpanel EU Residency", MixpanelEUResidency ? "true" : "false"},
  };
  // Starting from the header lengths keeps a column at least as wide as its title, even when every
  // entry is shorter.
  size_t k = 7, v = 5;  // "Setting", "Value"
  for (const auto& [name, value] : rows) {
    k = std::max(k, name.size());
    v = std::max(v, value.size());
  }
  auto border = [&](std::string_view left, std::string_view mid, std::string_view right) {
    // The border and the rows must agree on the width. With a longest name of 22 the border draws
    // 24 dashes, and a row fills the same 24 cells with one leading space and the name padded to
    // 23.
    return std::string(left) + Repeat("─", k + 2) + std::string(mid) + Repeat("─", v + 2) + std::string(right) + "\n";
  };
  auto row = [&](std::string_view name, std::string_view value) {
    return "│ " + Padded(name, k + 1) + "│ " + Padded(value, v + 1) + "│\n";
  };
  std::string out = "\n";
  out += border("┌", "┬", "┐");
  out += row("Setting", "Value");
  out += border("├", "┼", "┤");
  for (const auto& [name, value] : rows) out += row(name, value);
  out += border("└", "┴", "┘");
  return out;
}

void to_json(nlohmann::json& j, const Config& c) {
  // The log settings, the storage suffix and the analytics URLs are not part of this JSON, nor of
  // the table; a new field appears in either only when it is added there.
  j = nlohmann::json{{"environment", c.Environment},
                     {"proxymanEnabled", c.ProxymanEnabled},
                     {"backendURL", c.BackendURL},
                     {"platformURL", c.PlatformURL},
                     {"platformWebURL", c.PlatformWebURL},
                     {"signalingURL", c.SignalingURL},
                     {"socketURL", c.SocketURL},
                     {"updateBaseURL", c.UpdateBaseURL},
                     {"onvifRefreshInterval", c.OnvifRefreshInterval},
                     {"mixpanelToken", c.MixpanelToken},
                     {"mixpanelEnabled", c.MixpanelEnabled},
                     {"mixpanelEUResidency", c.MixpanelEUResidency}};
}

Result<Config> Build(std::string_view env_flag, bool proxyman, std::string_view log_level, std::string_view log_format,
                     std::string_view default_env) {
  // The flag wins and the default counts only when the flag is empty. Names are compared exactly,
  // so "Prod" is an unknown environment.
  std::string env(env_flag.empty() ? default_env : env_flag);
  Config c;
  c.ProxymanEnabled = proxyman;
  c.OnvifRefreshInterval = 60;
  c.LogLevel = std::string(log_level);
  c.LogFormat = std::string(log_format);
  // Covers what prod and dev share. The backend, signaling and socket URLs are all built from
  // `host` and so cannot drift apart, while the update, storage and analytics values are the same
  // for both.
  auto cloud = [&](std::string_view host, std::string_view platform, std::string_view web) {
    c.BackendURL = fmt::format("https://{}", host);
    c.PlatformURL = std::string(platform);
    c.PlatformWebURL = std::string(web);
    c.SignalingURL = fmt::format("wss://{}/api/hub/connect", host);
    c.SocketURL = fmt::format("wss://{}/api/hub/commands", host);
    c.UpdateBaseURL = std::string(kUpdateBaseURL);
    c.StorageHostSuffix = std::string(kStorageHostSuffix);
    c.AnalyticsURL = std::string(kAnalyticsURL);
    c.AnalyticsEUURL = std::string(kAnalyticsEUURL);
  };
  if (env == "prod") {
    cloud(kProdBackendHost, "https://platform.brisol.cloud", "https://app.brisol.cloud");
    c.MixpanelToken = std::string(buildinfo::MixpanelTokenProd());
    c.MixpanelEnabled = c.MixpanelEUResidency = true;
  } else if (env == "dev") {
    cloud(kDevBackendHost, "https://platform.dev.brisol.cloud", "https://app.dev.brisol.cloud");
    c.MixpanelToken = std::string(buildinfo::MixpanelTokenDev());
    c.MixpanelEnabled = c.MixpanelEUResidency = true;
  } else if (env == "local") {
    // Does not call `cloud`, so whatever is not assigned in this branch, such as the storage
    // suffix and the Mixpanel fields, keeps the default of Config.
    c.BackendURL = "https://localhost:9990";
    c.PlatformURL = "https://localhost:9980";
    // The loopback cloud (tools/fakecloud) has no web application: its
    // accounts are made by its owner (scripts/run makes one), so the pages
    // offer no sign-up there.
    c.PlatformWebURL = "";
    c.SignalingURL = "wss://localhost:9990/api/hub/connect";
    c.SocketURL = "wss://localhost:9990/api/hub/commands";
    c.UpdateBaseURL = std::string(kLocalUpdateBaseURL);
    c.AnalyticsURL = c.AnalyticsEUURL = std::string(kLocalAnalyticsURL);
  } else {
    // Both sources are quoted, so an empty flag shows up as a pair of quotes and the message tells
    // which of the two supplied the bad name.
    return Unexpected(
        Errorf("unknown environment: {} (from flag={}, buildinfo={})", env, GoQuote(env_flag), GoQuote(default_env)));
  }
  c.Environment = env;
  // Comes after the branches so that it overrides the update URL of any environment; a variable
  // that is set but empty counts as unset.
  if (const char* update = std::getenv("BRISOL_UPDATE_BASE_URL"); update != nullptr && *update != '\0') {
    c.UpdateBaseURL = update;
  }
  return c;
}

Status Initialize(std::string_view env_flag, bool proxyman, std::string_view log_level, std::string_view log_format) {
  auto c = Build(env_flag, proxyman, log_level, log_format, buildinfo::DefaultEnvironment());
  // A failed Build returns before the store, so a configuration published earlier stays in force.
  if (!c) return Unexpected(c.error());
  auto shared = std::make_shared<const Config>(std::move(*c));
  g_config.store(shared);
  return Ok();
}

// Null before the first successful Initialize. The raw pointer does not keep the Config alive: it
// is owned by g_config and lasts until another Initialize replaces it.
const Config* Get() { return g_config.load().get(); }
bool IsInitialized() { return g_config.load() != nullptr; }

}  // namespace brisol::config
