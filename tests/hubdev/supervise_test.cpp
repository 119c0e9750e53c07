// `hubdev supervise` with keys the supervisor refuses: it says why and
// stops instead of running with nothing to do.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace brisol {
namespace {

const std::string kHubdev = std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev";

TEST(SuperviseCommand, RefusesAFileWithoutAcceptedStream) {
  testing::TempDir dir;
  std::string out;
  EXPECT_EQ(testing::RunCommand(kHubdev + " supervise --help", &out), 0);
  EXPECT_NE(out.find("A stream path is UUIDs separated by \"/\""), std::string::npos) << out;

  // One part that is no UUID refuses the whole path, as the second case shows with a valid UUID
  // before "main". An empty object has its own message.
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"cam1": {"sourceURL": "rtsp://127.0.0.1:1/x"}})", R"(supervise: no stream accepted: "cam1" not UUIDs)"},
      {R"({"6f1c2a4e-8d3b-4f7a-9c21-3b5e7d9a1f00/main": {"sourceURL": "rtsp://127.0.0.1:1/x"}})",
       "supervise: no stream accepted"},
      {"{}", "supervise: the file names no stream"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(dir.Join("set.json"), c.json);
    // Standard error is joined to the captured output so that the message is found on either
    // stream. The exit status is 2 in all three cases, while --help ends with 0.
    EXPECT_EQ(testing::RunCommand(kHubdev + " supervise " + dir.Join("set.json") + " 2>&1", &out), 2) << c.json;
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace brisol
