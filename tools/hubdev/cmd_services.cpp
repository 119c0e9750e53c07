// Sub-commands of the hub's cloud jobs that need no cloud:
//
//   hubdev sysinfo                    the system information of the installation record
//   hubdev events-stats [--times N]   the events folder of the data directory ($BRISOL_DATA_DIR):
//                                     clip count, bytes, path and walks so far, N times in a row
//                                     (the statistics are cached for 30 s)
#include <CLI/CLI.hpp>
#include <cstdio>

#include "hubdev.h"
#include "services/sysinfo/sysinfo.h"
#include "services/uploads/event_storage_service.h"
#include "utils/file_manager.h"

namespace hubdev {
namespace {

using namespace brisol;

int RunSysinfo(int argc, char** argv) {
  CLI::App app{"Print the system information of the installation record"};
  CLI11_PARSE(app, argc, argv);
  const auto info = sysinfo::Collect();
  std::printf("os_version: %s\ndevice_model: %s\nlanguage: %s\nlocale: %s\nplatform: linux\n", info.OSVersion.c_str(),
              info.DeviceModel.c_str(), info.Language.c_str(), info.Locale.c_str());
  return 0;
}

int RunEventsStats(int argc, char** argv) {
  CLI::App app{"Count the clips of the events folder of the data directory ($BRISOL_DATA_DIR)"};
  int times = 1;
  app.add_option("--times", times, "ask this many times in a row");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging("warning");
  services::EventStorageService storage(&utils::GetFileManager(), nullptr);
  for (int i = 0; i < times; i++) {
    auto stats = storage.Stats(Ctx::Background());
    if (!stats) {
      std::fprintf(stderr, "%s\n", stats.error().Message().c_str());
      return 1;
    }
    std::printf("count=%d bytes=%lld path=%s scans=%d\n", stats->Count, static_cast<long long>(stats->TotalBytes),
                stats->Path.c_str(), storage.Scans());
  }
  return 0;
}

Command sysinfo_cmd("sysinfo", "system information of the installation record (OS version, model, language, locale)",
                    RunSysinfo);
Command events_stats_cmd("events-stats", "clip count and bytes of the events folder (30 s cache)", RunEventsStats);

}  // namespace
}  // namespace hubdev
