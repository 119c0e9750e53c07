// Discovery sub-command.
//
//   hubdev discover [--seconds 5] [--interface ADDR] [--probe HOST:PORT] [--debug]
//
// Runs one WS-Discovery scan and prints one JSON line per camera found (the
// record the local API writes out). --interface probes from that address
// only; --probe sends the Probes to HOST:PORT instead of the multicast group
// (a responder on loopback).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "hubdev.h"
#include "services/discovery/discovery_service.h"

namespace hubdev {
namespace {

using namespace brisol;

// Applies --interface and --probe to the scanner's options.
bool ApplyScanFlags(discovery::DiscoveryOptions& options, const std::string& interface_address,
                    const std::string& probe) {
  if (!interface_address.empty()) {
    options.Interfaces = [interface_address] {
      return std::vector<discovery::NetworkInterface>{{interface_address, interface_address + "/32"}};
    };
  }
  if (!probe.empty()) {
    auto colon = probe.rfind(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "--probe wants HOST:PORT\n");
      return false;
    }
    options.ProbeAddress = probe.substr(0, colon);
    options.ProbePort = std::atoi(probe.c_str() + colon + 1);
  }
  return true;
}

int RunDiscover(int argc, char** argv) {
  CLI::App app{"Run one WS-Discovery scan and print the cameras found as JSON lines"};
  double seconds = 5;
  std::string interface_address;
  std::string probe;
  bool debug = false;
  app.add_option("--seconds", seconds, "how long to collect answers");
  app.add_option("--interface", interface_address, "probe from this IPv4 address only");
  app.add_option("--probe", probe, "send the Probes to HOST:PORT instead of 239.255.255.250:3702");
  app.add_flag("--debug", debug, "log probes and answers");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging(debug ? "debug" : "warning");

  discovery::DiscoveryOptions options;
  options.CollectTime = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  options.Debug = debug;
  if (!ApplyScanFlags(options, interface_address, probe)) return 2;
  discovery::DiscoveryService scanner(options);
  (void)scanner.Start(std::chrono::hours(1));
  // The first scan ends within the collection time.
  const auto deadline = std::chrono::steady_clock::now() + options.CollectTime + std::chrono::seconds(10);
  while (scanner.GetLastScanTime() == std::chrono::system_clock::time_point{} &&
         std::chrono::steady_clock::now() < deadline) {
    if (WaitForSignal(0.05)) break;
  }
  scanner.Stop();
  for (const auto& [urn, camera] : scanner.GetCachedDevices()) {
    std::printf("%s\n", nlohmann::json(camera).dump().c_str());
  }
  return 0;
}

Command discover_cmd("discover", "run one WS-Discovery scan and print the cameras found", RunDiscover);

}  // namespace
}  // namespace hubdev
