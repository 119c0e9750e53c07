// scripts/run on an up-to-date build: no build lines before the program's
// own output and nothing rebuilt or relinked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"

namespace brisol {
namespace {

TEST(RunScript, QuietAndNothingRebuiltWhenNothingChanged) {
  const std::string binary_dir = BRISOL_BINARY_DIR;
  const std::string preset = std::filesystem::path(binary_dir).filename();
  ASSERT_EQ(std::filesystem::path(binary_dir), std::filesystem::path(BRISOL_SOURCE_DIR) / "build" / preset)
      << "scripts/run builds under build/<preset>";
  const std::string brisol = binary_dir + "/src/cmd/brisol/brisol";
  auto mtime = [&] { return std::filesystem::last_write_time(brisol); };
  const auto before = mtime();
  for (int i = 0; i < 2; i++) {
    std::string out;
    ASSERT_EQ(
        testing::RunCommand("BRISOL_PRESET=" + preset + " " + BRISOL_SOURCE_DIR "/scripts/run version 2>&1", &out), 0)
        << out;
    EXPECT_TRUE(out.starts_with("BriSol Hub\n")) << out;
  }
  EXPECT_EQ(mtime(), before);
}

}  // namespace
}  // namespace brisol
