// The events folder statistics (which files count, the 30 s cache, a
// missing folder) and the opening of the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/clock.h"
#include "services/uploads/event_storage_service.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "utils/file_manager.h"

namespace brisol::services {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Points BRISOL_DATA_DIR at a fresh temporary folder for each test and puts the earlier value
// back, or unsets it if there was none. The events folder itself is not made here, as the tests
// depend on it being missing at first.
class EventStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("BRISOL_DATA_DIR")) saved_ = old;
    ::setenv("BRISOL_DATA_DIR", data_.Path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("BRISOL_DATA_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("BRISOL_DATA_DIR");
    }
  }
  std::string Events() const { return data_.Join("events"); }
  void Write(const std::string& relative, size_t bytes) {
    const fs::path path = fs::path(Events()) / relative;
    fs::create_directories(path.parent_path());
    testing::WriteFile(path.string(), std::string(bytes, 'x'));
  }

  testing::TempDir data_;
  std::optional<std::string> saved_;
  utils::DefaultFileManager files_;
  FakeClock clock_;
};

TEST_F(EventStorage, CountsClipFilesAndCachesForThirtySeconds) {
  EventStorageService storage(&files_, nullptr, &clock_);
  // No folder: nothing counted, nothing created.
  auto empty = storage.Stats(Ctx::Background());
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Count, 0);
  EXPECT_EQ(empty->TotalBytes, 0);
  EXPECT_EQ(empty->Path, Events());
  EXPECT_FALSE(fs::exists(Events()));

  // The empty answer is cached too, so without this step the files written next would not be seen.
  clock_.Advance(31s);
  Write("cam-a/main/event_1.mp4", 100);
  Write("cam-a/main/event_2.MP4", 20);
  Write("cam-b/deep/er/event_3.Mp4", 3);
  Write("cam-a/main/x.mp4.bak", 1000);
  Write("cam-a/main/notes.txt", 1000);
  Write("cam-a/mp4", 1000);
  fs::create_directories(Events() + "/folder.mp4");
  fs::create_symlink(Events() + "/cam-a/main/event_1.mp4", Events() + "/link.mp4");
  ASSERT_EQ(::mkfifo((Events() + "/pipe.mp4").c_str(), 0600), 0);
  auto stats = storage.Stats(Ctx::Background());
  ASSERT_TRUE(stats) << stats.error().Message();
  // Three files count, 100 + 20 + 3 = 123 bytes: the extension matches in any case and at any
  // depth. Left out are the .bak and .txt files, a file called just mp4, and the folder, symlink
  // and pipe whose names end in .mp4.
  EXPECT_EQ(stats->Count, 3);
  EXPECT_EQ(stats->TotalBytes, 123);
  // The look at the missing folder counts as a scan as well.
  EXPECT_EQ(storage.Scans(), 2);

  // Within 30 s: the cached answer, no walk.
  Write("cam-a/main/event_4.mp4", 1);
  clock_.Advance(29s);
  EXPECT_EQ(storage.Stats(Ctx::Background())->Count, 3);
  EXPECT_EQ(storage.Scans(), 2);
  // 29 + 1 = 30 s since the last walk: the cached answer has expired at exactly 30 s, not after
  // it.
  clock_.Advance(1s);
  EXPECT_EQ(storage.Stats(Ctx::Background())->Count, 4);
  EXPECT_EQ(storage.Scans(), 3);

  // A walk that cannot read the folder fails rather than undercounting.
  clock_.Advance(31s);
  // A plain file now stands where the folder was, and the clock is already past the cache time, so
  // Stats has to walk and meets the error.
  fs::remove_all(Events());
  testing::WriteFile(Events(), "not a folder");
  auto failed = storage.Stats(Ctx::Background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("scanning events directory " + Events()));
}

TEST_F(EventStorage, OpenFolderCreatesTheFolderFirst) {
  std::string opened;
  EventStorageService storage(&files_, [&](const std::string& path) {
    opened = path;
    return Ok();
  });
  ASSERT_TRUE(storage.OpenFolder(Ctx::Background()));
  EXPECT_EQ(fs::path(opened), fs::path(Events()));
  EXPECT_TRUE(fs::is_directory(Events()));
  // A cancelled context makes the call fail although the folder exists by now.
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  cancel();
  EXPECT_FALSE(storage.OpenFolder(ctx));
}

TEST(OpenInFileManager, TheOpenerRunsDetachedWithoutOurOutput) {
  testing::LogCapture log;
  testing::TempDir dir;
  const std::string script = dir.Join("opener.sh");
  const std::string out = dir.Join("out");
  // The script writes its session id (field 6 of its stat file), where its stderr points and its
  // first argument, then exits with 3 so that the exit status shows up in the log.
  testing::WriteFile(script,
                     "#!/bin/sh\n"
                     "echo \"$(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/2) $1\" > '" +
                         out +
                         "'\n"
                         "exit 3\n");
  ::chmod(script.c_str(), 0755);
  ASSERT_TRUE(OpenWith(script, "/some/folder"));
  // The opener's exit is logged some time after OpenWith has returned. Once that line is there the
  // script has ended, so its output file is complete.
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Contains("File manager exited with error: exit status 3"); }));
  const std::string line = testing::ReadFile(out);
  // A session id other than this process's shows that the opener runs detached.
  EXPECT_NE(line.substr(0, line.find(' ')), std::to_string(::getsid(0))) << line;
  EXPECT_NE(line.find(" /dev/null /some/folder"), std::string::npos) << line;
}

}  // namespace
}  // namespace brisol::services
