// The direction of includes between the source folders: lower layers never
// include upper ones. Read from the sources themselves, so an upward include
// fails here with its file, line and the rule it breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The layers, top first: a folder includes its own layer and the ones below
// it, never one above. Folders are matched as prefixes of the path below src/
// ("services/" matches "services/media/media_service.h"). src/lib stands
// apart: it includes only src/base and itself, and the layers include it
// where the rules below allow.
struct Layer {
  std::string_view name;
  std::vector<std::string_view> folders;
};

const std::vector<Layer>& Layers() {
  static const std::vector<Layer> layers = {
      {"the command line", {"cmd/", "cli/"}},
      // swagger reads the route table and records of the API it documents.
      {"the HTTP layer", {"api/", "swagger/"}},
      {"the composition root and the shell", {"app/", "tray/", "autostart/", "clilink/", "lockfile/"}},
      {"the services", {"services/", "schedulers/"}},
      {"the clients, the media and the motion packages",
       {"clients/", "analytics/", "webrtc/", "streaming/", "recording/", "eventmanager/", "framecapture/",
        "frameprocessing/", "mog2/"}},
      {"the store", {"repositories/", "database/", "models/", "session/", "notifications/"}},
      {"logger, config and utils", {"logger/", "config/", "utils/", "buildinfo/"}},
      {"base", {"base/"}},
  };
  return layers;
}

// Finer rules within and beside the layers.
struct Rule {
  std::string_view folder;                  // the includer, below src/
  std::vector<std::string_view> allowed;    // when not empty: only these
  std::vector<std::string_view> forbidden;  // never these
  std::string_view why;
};

const std::vector<Rule>& Rules() {
  static const std::vector<std::string_view> media_libs = {"lib/rtp/", "lib/rtsp/",   "lib/rtc/",
                                                           "lib/mp4/", "lib/mpegts/", "lib/codecs/"};
  static const std::string_view store = "the store knows no media or services";
  // The media road (camera pulls, recording, capture, publishing) sits on top
  // of the other services and is told what to do through their interfaces.
  static const std::string_view no_media = "only the media services include the media services";
  static const std::string_view bus =
      "the media bus moves packets, not records: it knows no store and none of its consumers";
  static const std::vector<Rule> rules = {
      {"base/", {"base/"}, {}, "src/base includes only itself"},
      {"lib/", {"base/", "lib/"}, {}, "src/lib includes only src/base and other libraries"},
      {"logger/", {}, {"lib/"}, "logger, config and utils stand on src/base alone"},
      {"config/", {}, {"lib/"}, "logger, config and utils stand on src/base alone"},
      {"utils/", {}, {"lib/"}, "logger, config and utils stand on src/base alone"},
      {"buildinfo/", {}, {"lib/"}, "logger, config and utils stand on src/base alone"},
      {"database/", {}, media_libs, store},
      {"repositories/", {}, media_libs, store},
      {"models/", {}, media_libs, store},
      {"session/", {}, media_libs, store},
      {"notifications/", {}, media_libs, store},
      {"streaming/",
       {},
       {"repositories/", "database/", "models/", "session/", "notifications/", "recording/", "webrtc/", "eventmanager/",
        "framecapture/", "frameprocessing/"},
       bus},
      {"services/hub/",
       {},
       {"services/media/", "services/sync/", "services/account/", "services/uploads/", "services/stills/",
        "services/sockets/", "services/support/", "services/live/"},
       "the hub's data services are the bottom of the services"},
      {"services/uploads/",
       {},
       {"services/media/", "services/hub/", "services/sync/", "services/account/", "services/stills/",
        "services/sockets/", "services/support/", "services/live/"},
       "uploads know files and addresses, not the services that make them"},
      {"services/sync/", {}, {"services/media/"}, no_media},
      {"services/account/", {}, {"services/media/"}, no_media},
      {"services/stills/", {}, {"services/media/"}, no_media},
      {"services/sockets/", {}, {"services/media/"}, no_media},
      {"services/support/", {}, {"services/media/"}, no_media},
      {"services/live/", {}, {"services/media/"}, no_media},
      {"services/discovery/", {}, {"services/media/"}, no_media},
      {"services/onvif/", {}, {"services/media/"}, no_media},
      {"services/updater/", {}, {"services/media/"}, no_media},
      {"cli/", {}, {"api/", "swagger/"}, "the command line reaches the hub over its HTTP API, never through its code"},
  };
  return rules;
}

bool StartsWithAny(std::string_view path, const std::vector<std::string_view>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return path.starts_with(p); });
}

// The index of the layer that holds `path` (below src/), or nothing (src/lib).
std::optional<size_t> LayerOf(std::string_view path) {
  for (size_t i = 0; i < Layers().size(); i++) {
    if (StartsWithAny(path, Layers()[i].folders)) return i;
  }
  return std::nullopt;
}

// Why `file` (below src/) must not include `target`, or nothing.
std::optional<std::string> Broken(std::string_view file, std::string_view target) {
  for (const Rule& rule : Rules()) {
    if (!file.starts_with(rule.folder)) continue;
    if (!rule.allowed.empty() && !StartsWithAny(target, rule.allowed)) return std::string(rule.why);
    if (StartsWithAny(target, rule.forbidden)) return std::string(rule.why);
  }
  const auto from = LayerOf(file);
  const auto to = LayerOf(target);
  if (from && to && *to < *from) {
    return std::string(Layers()[*from].name) + " never include " + std::string(Layers()[*to].name) + " (a layer above)";
  }
  return std::nullopt;
}

// The folders directly below `src` (the first part of an include path that
// names one of our headers).
std::set<std::string> TopFolders(const fs::path& src) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(src)) {
    if (entry.is_directory()) out.insert(entry.path().filename().string());
  }
  return out;
}

// Every include of one of our headers ("x/y.h" or <x/y.h> whose x is a folder
// of src/) of every source below `src`, that breaks a rule.
std::vector<std::string> Violations(const fs::path& src) {
  static const std::regex include(R"re(^\s*#\s*include\s*["<]([a-z0-9_]+)/([^">]+)[">])re");
  const std::set<std::string> folders = TopFolders(src);
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string file = fs::relative(entry.path(), src).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
      std::smatch m;
      if (!std::regex_search(line, m, include) || !folders.contains(m[1].str())) continue;
      const std::string target = m[1].str() + "/" + m[2].str();
      if (const auto why = Broken(file, target)) {
        out.push_back("src/" + file + ":" + std::to_string(n) + ": #include \"" + target + "\": " + *why);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every folder below `src` that holds sources, as "a/b/".
std::vector<std::string> SourceFolders(const fs::path& src) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    out.insert(fs::relative(entry.path().parent_path(), src).generic_string() + "/");
  }
  return {out.begin(), out.end()};
}

TEST(Layering, RulesCatchUpwardIncludes) {
  struct Case {
    std::string_view file, target;
    bool broken;
  } cases[] = {
      // src/lib and src/base
      {"lib/rtsp/client.cpp", "services/media/stream_supervisor.h", true},
      {"lib/rtsp/client.cpp", "logger/logger.h", true},
      {"lib/rtsp/client.cpp", "lib/rtp/packet.h", false},
      {"lib/rtsp/client.cpp", "base/error.h", false},
      {"base/ctx.cpp", "logger/logger.h", true},
      {"base/ctx.cpp", "lib/rtp/packet.h", true},
      // logger, config and utils
      {"logger/logger.cpp", "base/error.h", false},
      {"utils/env.cpp", "logger/logger.h", false},
      {"config/config.cpp", "buildinfo/buildinfo.h", false},
      {"logger/store_log_adapter.cpp", "database/database.h", true},
      {"utils/file_manager.cpp", "models/records.h", true},
      {"config/config.cpp", "services/updater/updater.h", true},
      {"utils/stream_url.cpp", "lib/rtsp/url.h", true},
      {"buildinfo/buildinfo.cpp", "app/app.h", true},
      // the store
      {"repositories/hub_repository.cpp", "streaming/stream.h", true},
      {"database/database.cpp", "services/media/media_service.h", true},
      {"models/records.h", "lib/rtsp/client.h", true},
      {"session/session.cpp", "clients/errors.h", true},
      {"notifications/notifier.cpp", "eventmanager/recording_manager.h", true},
      {"repositories/hub_repository.cpp", "models/records.h", false},
      {"database/database.cpp", "utils/env.h", false},
      // the clients, the media and the motion packages
      {"streaming/stream.cpp", "services/media/media_service.h", true},
      {"streaming/stream.cpp", "models/records.h", true},
      {"streaming/formatprocessor/h264.cpp", "recording/segments/segment.h", true},
      {"streaming/stream.cpp", "lib/rtsp/client.h", false},
      {"recording/segments/recorder.cpp", "streaming/stream.h", false},
      {"recording/events/event.cpp", "api/server.h", true},
      {"webrtc/service.cpp", "app/live_wiring.h", true},
      {"webrtc/service.cpp", "streaming/stream.h", false},
      {"clients/sync_client.cpp", "services/sync/sync_service.h", true},
      {"clients/sync_client.cpp", "repositories/hub_repository.h", false},
      {"analytics/analytics.cpp", "clients/httpclient/client.h", false},
      {"eventmanager/recording_manager.cpp", "services/hub/hub_service.h", true},
      {"eventmanager/recording_manager.cpp", "frameprocessing/frame_processor.h", false},
      {"framecapture/frame.cpp", "schedulers/scheduler.h", true},
      {"mog2/mog2.cpp", "tray/tray.h", true},
      // the services
      {"services/media/media_service.cpp", "api/server.h", true},
      {"services/media/media_service.cpp", "cli/main.h", true},
      {"services/media/media_service.cpp", "app/app.h", true},
      {"services/media/media_service.cpp", "streaming/stream.h", false},
      {"schedulers/jobs.cpp", "app/app.h", true},
      {"schedulers/jobs.cpp", "services/sync/sync_service.h", false},
      {"services/hub/hub_service.cpp", "services/media/media_service.h", true},
      {"services/sync/sync_service.cpp", "services/media/media_service.h", true},
      {"services/media/media_service.cpp", "services/hub/hub_service.h", false},
      {"services/uploads/presigned_upload.cpp", "services/hub/hub_service.h", true},
      {"services/stills/thumbnail_service.cpp", "services/uploads/presigned_upload.h", false},
      // the composition root, the shell, the HTTP layer and the command line
      {"app/app.cpp", "api/server.h", true},
      {"tray/tray.cpp", "cli/cli.h", true},
      {"lockfile/lockfile.cpp", "api/server.h", true},
      {"app/app.cpp", "services/media/media_service.h", false},
      {"api/server.cpp", "services/media/media_service.h", false},
      {"api/server.cpp", "cli/cli.h", true},
      {"swagger/swagger.cpp", "api/router.h", false},
      {"swagger/swagger.cpp", "cmd/brisol/main.h", true},
      {"cli/cli.cpp", "api/server.h", true},
      {"cli/recording_commands.cpp", "api/controllers/workflows.h", true},
      {"cli/client/client.cpp", "swagger/swagger.h", true},
      {"cli/cli.cpp", "app/local_api.h", false},
      {"cli/recording_commands.cpp", "models/date_bound.h", false},
      {"cmd/brisol/main.cpp", "cli/cli.h", false},
      {"cmd/brisol/main.cpp", "api/app_starter.h", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Broken(c.file, c.target).has_value(), c.broken) << c.file << " -> " << c.target;
  }
}

// Every folder with sources falls under a layer or src/lib, so a new folder
// cannot escape the rules by having none.
TEST(Layering, EveryFolderHasALayer) {
  const fs::path src = fs::path(BRISOL_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  for (const std::string& folder : SourceFolders(src)) {
    EXPECT_TRUE(LayerOf(folder) || folder.starts_with("lib/")) << "src/" << folder << " is in no layer";
  }
}

// A planted upward include in a small tree is told with its file, line and
// rule; so are the angle-bracket form, an include of a deeper folder and the
// command line including the HTTP layer, which sits below it.
TEST(Layering, PlantedUpwardIncludeFails) {
  const fs::path root = fs::path(::testing::TempDir()) / "layering_planted";
  fs::remove_all(root);
  fs::create_directories(root / "logger");
  fs::create_directories(root / "services" / "media");
  fs::create_directories(root / "streaming" / "unit");
  fs::create_directories(root / "cli");
  fs::create_directories(root / "api" / "controllers");
  std::ofstream(root / "logger" / "logger.cpp") << "// logger\n#include \"base/error.h\"\n"
                                                << "#include \"services/media/media_service.h\"\n";
  std::ofstream(root / "streaming" / "unit" / "unit.h") << "#pragma once\n#include <vector>\n"
                                                        << "#  include <services/media/media_service.h>\n";
  std::ofstream(root / "services" / "media" / "media_service.h")
      << "#pragma once\n#include \"streaming/unit/unit.h\"\n";
  std::ofstream(root / "cli" / "recording_commands.cpp") << "#include \"cli/command.h\"\n"
                                                         << "#include \"api/controllers/workflows.h\"\n";
  std::ofstream(root / "api" / "controllers" / "workflows.h") << "#pragma once\n#include \"models/date_bound.h\"\n";
  const std::vector<std::string> expected = {
      "src/cli/recording_commands.cpp:2: #include \"api/controllers/workflows.h\": the command line reaches the hub "
      "over its HTTP API, never through its code",
      "src/logger/logger.cpp:3: #include \"services/media/media_service.h\": logger, config and utils never "
      "include the services (a layer above)",
      "src/streaming/unit/unit.h:3: #include \"services/media/media_service.h\": the clients, the media and the "
      "motion packages never include the services (a layer above)",
  };
  EXPECT_EQ(Violations(root), expected);
  fs::remove_all(root);
}

TEST(Layering, SourcesIncludeOnlyDownwards) {
  const fs::path src = fs::path(BRISOL_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  for (const std::string& v : Violations(src)) ADD_FAILURE() << v;
}

}  // namespace
