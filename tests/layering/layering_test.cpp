// The direction of includes between the source folders: lower layers never
// include upper ones. Read from the sources themselves, so an upward include
// fails here with its file, line and the rule it breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rule {
  std::string_view folder;                  // the includer, below src/
  std::vector<std::string_view> allowed;    // when not empty: only these
  std::vector<std::string_view> forbidden;  // never these
  std::string_view why;
};

// Folders are matched as prefixes of the include path ("lib/" matches
// "lib/rtsp/client.h").
const std::vector<Rule>& Rules() {
  static const std::vector<std::string_view> media_and_above = {
      "streaming/",  "recording/",    "framecapture/", "frameprocessing/",
      "mog2/",       "eventmanager/", "webrtc/",       "lib/rtp/",
      "lib/rtsp/",   "lib/rtc/",      "lib/mp4/",      "lib/mpegts/",
      "lib/codecs/", "services/",     "clients/",      "api/",
      "app/",        "cmd/",          "cli/"};
  static const std::string_view store = "the store knows no media or services";
  // The media road (camera pulls, recording, capture, publishing) sits on top
  // of the other services and is told what to do through their interfaces.
  static const std::string_view no_media = "only the media services include the media services";
  static const std::vector<Rule> rules = {
      {"base/", {"base/"}, {}, "src/base includes only itself"},
      {"lib/", {"base/", "lib/"}, {}, "src/lib includes only src/base and other libraries"},
      {"database/", {}, media_and_above, store},
      {"repositories/", {}, media_and_above, store},
      {"models/", {}, media_and_above, store},
      {"session/", {}, media_and_above, store},
      {"notifications/", {}, media_and_above, store},
      {"services/", {}, {"api/", "cmd/", "cli/"}, "services know no HTTP layer or command line"},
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
  };
  return rules;
}

// The rule broken by `file` (below src/) including `target`, or null.
const Rule* Broken(std::string_view file, std::string_view target) {
  auto starts = [&](std::string_view prefix) { return target.starts_with(prefix); };
  for (const Rule& rule : Rules()) {
    if (!file.starts_with(rule.folder)) continue;
    if (!rule.allowed.empty() && std::none_of(rule.allowed.begin(), rule.allowed.end(), starts)) return &rule;
    if (std::any_of(rule.forbidden.begin(), rule.forbidden.end(), starts)) return &rule;
  }
  return nullptr;
}

// Every quoted include with a folder ("x/y.h") of every source below src/.
std::vector<std::string> Violations(const fs::path& src) {
  static const std::regex include(R"re(^\s*#\s*include\s*"([a-z0-9_]+/[^"]+)")re");
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string file = fs::relative(entry.path(), src).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      if (const Rule* rule = Broken(file, m[1].str())) {
        out.push_back("src/" + file + ":" + std::to_string(n) + ": #include \"" + m[1].str() +
                      "\": " + std::string(rule->why));
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Layering, RulesCatchUpwardIncludes) {
  struct Case {
    std::string_view file, target;
    bool broken;
  } cases[] = {
      {"lib/rtsp/client.cpp", "services/media/stream_supervisor.h", true},
      {"lib/rtsp/client.cpp", "logger/logger.h", true},
      {"lib/rtsp/client.cpp", "lib/rtp/packet.h", false},
      {"lib/rtsp/client.cpp", "base/error.h", false},
      {"base/ctx.cpp", "logger/logger.h", true},
      {"repositories/hub_repository.cpp", "streaming/stream.h", true},
      {"database/database.cpp", "services/media/media_service.h", true},
      {"models/records.h", "lib/rtsp/client.h", true},
      {"repositories/hub_repository.cpp", "models/records.h", false},
      {"services/media/media_service.cpp", "api/server.h", true},
      {"services/media/media_service.cpp", "cli/main.h", true},
      {"services/media/media_service.cpp", "streaming/stream.h", false},
      {"api/server.cpp", "services/media/media_service.h", false},
      {"services/hub/hub_service.cpp", "services/media/media_service.h", true},
      {"services/sync/sync_service.cpp", "services/media/media_service.h", true},
      {"services/media/media_service.cpp", "services/hub/hub_service.h", false},
      {"services/uploads/presigned_upload.cpp", "services/hub/hub_service.h", true},
      {"services/stills/thumbnail_service.cpp", "services/uploads/presigned_upload.h", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Broken(c.file, c.target) != nullptr, c.broken) << c.file << " -> " << c.target;
}

TEST(Layering, SourcesIncludeOnlyDownwards) {
  const fs::path src = fs::path(BRISOL_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src)) << src;
  for (const std::string& v : Violations(src)) ADD_FAILURE() << v;
}

}  // namespace
