#include <gtest/gtest.h>

#include "base/uuid.h"
#include "logger/stream_names.h"

namespace brisol::logger {
namespace {

// Every stream of a camera and its hub channel carry the camera's current
// name; a path the media service never named shows alone.
TEST(StreamNames, AStreamIsNamedByItsCameraAndFollowsARename) {
  const std::string hub_channel = NewUUID();
  const std::string path = hub_channel + "/" + NewUUID();
  const std::string sub = hub_channel + "/" + NewUUID();
  EXPECT_EQ(fmt::format("{}", StreamLabel{path}), path);

  SetStreamNames({{hub_channel, "Porch \"east\""}});
  EXPECT_EQ(fmt::format("{}", StreamLabel{path}), path + " (\"Porch \\\"east\\\"\")");
  EXPECT_EQ(StreamLabelText(sub), sub + " (\"Porch \\\"east\\\"\")");
  EXPECT_EQ(StreamLabelText(hub_channel), hub_channel + " (\"Porch \\\"east\\\"\")");

  // Another camera's names leave this one's alone.
  SetStreamNames({{NewUUID(), "Garden"}});
  EXPECT_EQ(StreamName(path), "Porch \"east\"");

  SetStreamNames({{hub_channel, "Gate"}});
  EXPECT_EQ(fmt::format("for {}:", StreamLabel{path}), "for " + path + " (\"Gate\"):");

  SetStreamNames({{hub_channel, ""}});
  EXPECT_EQ(StreamLabelText(path), path);
  EXPECT_EQ(StreamLabelText("direct/" + NewUUID()).substr(0, 7), "direct/");
}

}  // namespace
}  // namespace brisol::logger
