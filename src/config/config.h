// The process configuration: endpoints and switches of the environment
// chosen at start ("prod", "dev" or "local"), read-only afterwards.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace brisol::config {

struct Config {
  std::string Environment;       // "prod", "dev" or "local"
  bool ProxymanEnabled = false;  // send cloud API traffic through the loopback debugging proxy
  std::string BackendURL;        // core cloud API
  std::string PlatformURL;       // platform cloud API
  std::string PlatformWebURL;    // cloud web application
  std::string SignalingURL;      // WebRTC signalling socket
  std::string SocketURL;         // cloud command socket
  std::string UpdateBaseURL;     // update server
  // Host suffix of the object store's path-style account endpoints
  // ("ACCOUNT.<suffix>/BUCKET/KEY"); the object key of an upload address
  // leaves the bucket out there. Empty: no such endpoints.
  std::string StorageHostSuffix;
  int OnvifRefreshInterval = 60;  // seconds between ONVIF discoveries
  std::string MixpanelToken;      // analytics project token
  bool MixpanelEnabled = false;
  bool MixpanelEUResidency = false;
  std::string AnalyticsURL;    // analytics ingestion endpoint
  std::string AnalyticsEUURL;  // the same with EU data residency
  std::string LogLevel;        // the `log-level` flag
  std::string LogFormat;       // the `log-format` flag ("json" selects JSON lines)

  // The box-drawn settings table, starting with a line feed.
  std::string String() const;
};

// JSON form (the log level and format are never written).
void to_json(nlohmann::json& j, const Config& c);

// Builds the configuration for the `env` flag (the build-time default when
// empty). Fails with "unknown environment: ..." for any other name.
Result<Config> Build(std::string_view env_flag, bool proxyman, std::string_view log_level, std::string_view log_format,
                     std::string_view default_env);

// Builds the configuration with the build-time default environment, makes it
// the process-wide one and logs it.
Status Initialize(std::string_view env_flag, bool proxyman, std::string_view log_level, std::string_view log_format);

// The process-wide configuration; null before a successful Initialize.
const Config* Get();
bool IsInitialized();

}  // namespace brisol::config
