// The settings restarts over a real camera: a store seeded by `hubdev seed`
// with one test camera (motion detection and recording on), built by
// NewApp; the capture children are ffmpeg processes of this test.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "app/app.h"
#include "config/config.h"
#include "support/loopback_namespace.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol::app {
namespace {

namespace fs = std::filesystem;

// Our ffmpeg children that capture frames (not the one-picture runs of the
// thumbnails, which ask for a single frame with "-vframes").
std::set<int> FFmpegChildren() {
  std::set<int> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream children(testing::ReadFile(task.path().string() + "/children"));
    for (int pid; children >> pid;) {
      std::string cmd = testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
      if (fs::path(cmd.substr(0, cmd.find('\0'))).filename() != "ffmpeg") continue;
      if (cmd.find(std::string("\0-vframes\0", 10)) != std::string::npos) continue;
      out.insert(pid);
    }
  }
  return out;
}

TEST(AppPipelinesIntegration, CaptureRestartReplacesCapturesProcessingRestartKeepsThem) {
  REQUIRE_LOOPBACK_NAMESPACE();
  testing::TempDir home;
  ::setenv("BRISOL_DATA_DIR", home.Join("data").c_str(), 1);
  ::setenv("XDG_STATE_HOME", home.Join("state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", home.Join("cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", home.Join("config").c_str(), 1);
  ::setenv("BRISOL_UPDATE_BASE_URL", "https://127.0.0.1:9", 1);
  auto cam = testing::TestCam::Start({.extra_paths = {"/second"}});
  ASSERT_TRUE(cam) << cam.error().Message();
  const std::string hubdev = std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev";
  ASSERT_EQ(testing::RunCommand(hubdev + " seed '" + home.Join("data") + "' --camera '" + (*cam)->URL() +
                                "' --camera '" + (*cam)->URLFor("/second") + "' >/dev/null"),
            0);
  if (!config::IsInitialized()) {
    ASSERT_TRUE(config::Initialize("local", false, "info", "text"));
  }
  auto built = NewApp({.ConsoleLog = false, .EnvDir = home.Path()});
  ASSERT_TRUE(built) << built.error().Message();
  App& app = **built;
  ASSERT_TRUE(testing::WaitUntil([] { return FFmpegChildren().size() == 2; }, std::chrono::seconds(60)));
  const auto before = FFmpegChildren();

  ASSERT_TRUE(app.LocalAPI().RestartForFrameProcessing());
  EXPECT_EQ(FFmpegChildren(), before);

  ASSERT_TRUE(app.LocalAPI().RestartForFrameCapture());
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto now = FFmpegChildren();
        if (now.size() != 2) return false;
        for (int pid : now) {
          if (before.contains(pid)) return false;
        }
        return true;
      },
      std::chrono::seconds(30)));
  app.Close();
  EXPECT_TRUE(testing::WaitUntil([] { return FFmpegChildren().empty(); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace brisol::app
