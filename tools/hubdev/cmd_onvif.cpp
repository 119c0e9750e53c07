// ONVIF sub-commands.
//
//   hubdev discover [--seconds 5] [--interface ADDR] [--probe HOST:PORT] [--debug]
//   hubdev onvif-query HOST PORT --user U [--name N] [--urn URN] [--mac MAC] [--store DIR]
//   hubdev resolve DIR [--interval 60] [--run-seconds S] [--interface ADDR] [--probe HOST:PORT]
//
// discover runs one WS-Discovery scan and prints one JSON line per camera
// found (the record the local API writes out). --interface probes from that
// address only; --probe sends the Probes to HOST:PORT instead of the
// multicast group (a responder on loopback).
//
// onvif-query signs in to the camera with the password read from standard
// input, and prints the device with its channels and profiles as JSON (the
// password left out); --store DIR adds it to DIR/default.db as adding a
// camera does.
//
// resolve runs discovery with the device address resolver over
// DIR/default.db, as the hub does, until SIGINT/SIGTERM or --run-seconds;
// each stream reload the resolver asks for prints "streams reloaded".
#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "database/init_db.h"
#include "hubdev.h"
#include "notifications/change_notifier.h"
#include "repositories/device_repository.h"
#include "repositories/profiles_repository.h"
#include "services/discovery/discovery_service.h"
#include "services/onvif/device_address_resolver.h"
#include "services/onvif/onvif_service.h"
#include "session/session.h"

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

// The store of DIR/default.db with the repositories the ONVIF services use.
struct Store {
  std::shared_ptr<database::Database> db;
  std::unique_ptr<session::Session> session;
  std::shared_ptr<notifications::ChangeNotifier> notifier = notifications::NewChangeNotifier();
  std::unique_ptr<repositories::DeviceRepository> devices;
  std::unique_ptr<repositories::ProfilesRepository> profiles;

  static std::optional<Store> Open(const std::string& dir, const std::string& key_dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    database::OpenOptions options;
    options.key_dir = key_dir;
    auto db = database::InitDBAt(dir + "/" + std::string(database::kDatabaseFileName), options);
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().Message().c_str());
      return std::nullopt;
    }
    Store s;
    s.db = *db;
    s.session = session::NewDbSession(s.db);
    s.devices = repositories::NewDeviceRepository(s.db, *s.session, s.notifier);
    s.profiles = repositories::NewProfilesRepository(s.db, *s.session, s.notifier);
    return s;
  }
};

int RunOnvifQuery(int argc, char** argv) {
  CLI::App app{"Query an ONVIF camera (password on standard input) and print the device as JSON"};
  onvif::OnvifDeviceDTO dto;
  std::string store_dir;
  std::string key_dir;
  app.add_option("host", dto.Hostname, "camera host")->required();
  app.add_option("port", dto.Port, "port of its ONVIF service")->required();
  app.add_option("--user", dto.Username, "user name")->required();
  app.add_option("--name", dto.Name, "the camera's name");
  app.add_option("--urn", dto.URN, "its endpoint reference (from discover)");
  app.add_option("--mac", dto.MAC, "its MAC address (from discover)");
  app.add_option("--store", store_dir, "add the camera to DIR/default.db");
  app.add_option("--key-dir", key_dir, "folder of the credential key (default: the hub's)");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging("warning");
  dto.Password = ReadPassword();
  dto.Path = std::string(onvif::kDeviceServicePath);

  onvif::OnvifService service;
  auto device = service.GetDevice(Ctx::Background(), dto);
  if (!device) {
    std::fprintf(stderr, "%s\n", device.error().Message().c_str());
    return 1;
  }
  if (!store_dir.empty()) {
    auto store = Store::Open(store_dir, key_dir);
    if (!store) return 1;
    auto s = store->session->Transaction(session::WithOrigin(Ctx::Background(), std::string(session::kOriginUser)),
                                         [&](const Ctx& tx) { return store->devices->Create(tx, *device); });
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      return 1;
    }
  }
  nlohmann::json out = *device;
  out.erase("password");
  out["channels"] = nlohmann::json::array();
  for (const auto& channel : device->Channels) {
    nlohmann::json c = channel;
    c["profiles"] = channel.Profiles;
    out["channels"].push_back(std::move(c));
  }
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}

// Counts the reloads the resolver asks for.
class PrintingReloader : public onvif::StreamReloader {
 public:
  Status LoadCurrentHubStreams() override {
    std::printf("streams reloaded (%d)\n", ++count_);
    std::fflush(stdout);
    return Ok();
  }

 private:
  std::atomic<int> count_{0};
};

int RunResolve(int argc, char** argv) {
  CLI::App app{"Follow stored ONVIF cameras that discovery finds at a new address"};
  std::string dir;
  std::string key_dir;
  int interval = 60;
  double run_seconds = 0;
  double collect = 5;
  std::string interface_address;
  std::string probe;
  app.add_option("dir", dir, "folder of default.db")->required();
  app.add_option("--key-dir", key_dir, "folder of the credential key (default: the hub's)");
  app.add_option("--interval", interval, "seconds between scans");
  app.add_option("--run-seconds", run_seconds, "stop after this many seconds (0: at SIGINT/SIGTERM)");
  app.add_option("--seconds", collect, "how long each scan collects answers");
  app.add_option("--interface", interface_address, "probe from this IPv4 address only");
  app.add_option("--probe", probe, "send the Probes to HOST:PORT instead of 239.255.255.250:3702");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging("info");
  auto store = Store::Open(dir, key_dir);
  if (!store) return 1;

  discovery::DiscoveryOptions options;
  options.CollectTime = std::chrono::milliseconds(static_cast<int64_t>(collect * 1000));
  if (!ApplyScanFlags(options, interface_address, probe)) return 2;
  onvif::OnvifService service;
  PrintingReloader reloader;
  onvif::DeviceAddressResolver resolver(
      {store->session.get(), store->devices.get(), store->profiles.get(), &service, &service, &reloader});
  discovery::DiscoveryService scanner(options);
  scanner.OnDeviceFound([&](const discovery::Onvif& report) { resolver.HandleDeviceFound(report); });
  (void)resolver.Start(Ctx::Background());
  (void)scanner.Start(std::chrono::seconds(interval));
  WaitForSignal(run_seconds);
  scanner.Stop();
  resolver.Stop();
  return 0;
}

Command discover_cmd("discover", "run one WS-Discovery scan and print the cameras found", RunDiscover);
Command onvif_query_cmd("onvif-query", "query an ONVIF camera (password on stdin), print or --store it", RunOnvifQuery);
Command resolve_cmd("resolve", "follow stored ONVIF cameras that discovery finds at a new address", RunResolve);

}  // namespace
}  // namespace hubdev
