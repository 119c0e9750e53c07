/*
 * Checks how Build turns an environment flag, a proxy switch, the log choices and the build's own
 * environment into settings, and how those settings print. An empty flag falls back to the last
 * argument, and an unknown name gives an error that quotes both. The table test then alters a
 * built Config and takes the printed text apart line by line.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "config/config.h"

namespace brisol::config {
namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the three-byte "│" counts
// once and table lines can be compared by characters.
size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

TEST(Config, EnvironmentChoice) {
  auto dev = Build("", false, "debug", "json", "dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->Environment, "dev");
  EXPECT_EQ(dev->LogLevel, "debug");
  EXPECT_EQ(dev->LogFormat, "json");
  EXPECT_TRUE(dev->SignalingURL.starts_with("wss://"));
  EXPECT_TRUE(dev->SignalingURL.ends_with("/api/hub/connect"));
  EXPECT_TRUE(dev->SocketURL.ends_with("/api/hub/commands"));

  auto local = Build("local", true, "", "", "prod");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->BackendURL, "https://localhost:9990");
  EXPECT_EQ(local->PlatformURL, "https://localhost:9980");
  EXPECT_EQ(local->PlatformWebURL, "") << "no web application answers there: the sign-up link is left out";
  EXPECT_EQ(local->SocketURL, "wss://localhost:9990/api/hub/commands");
  // The "local" environment reaches loopback only: the fake cloud's ports.
  EXPECT_EQ(local->UpdateBaseURL, "https://localhost:9960");
  EXPECT_EQ(local->AnalyticsURL, "https://localhost:9950");
  EXPECT_FALSE(local->MixpanelEnabled);
  EXPECT_TRUE(local->MixpanelToken.empty());
  EXPECT_TRUE(local->ProxymanEnabled);

  auto bad = Build("Prod", false, "", "", "dev");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(unknown environment: Prod (from flag="Prod", buildinfo="dev"))");
}

TEST(Config, UpdateBaseURLFromEnvironment) {
  ::setenv("BRISOL_UPDATE_BASE_URL", "https://mirror.example/updates", 1);
  auto c = Build("prod", false, "", "", "dev");
  ::unsetenv("BRISOL_UPDATE_BASE_URL");
  EXPECT_EQ(c->UpdateBaseURL, "https://mirror.example/updates");
  // With the variable gone the same call gives another address, so Build reads the environment at
  // each call.
  EXPECT_NE(Build("prod", false, "", "", "dev")->UpdateBaseURL, "https://mirror.example/updates");
}

TEST(Config, SettingsTable) {
  struct Case {
    std::string token, shown;
  } cases[] = {{"", "(not set)"}, {"abcde", "***"}, {"0123456789abcdef0123456789abcdef", "01234567..."}};
  for (const auto& c : cases) {
    Config cfg = *Build("dev", false, "", "", "dev");
    cfg.MixpanelToken = c.token;
    // Longer than the other values, so the column has to widen and the borders with it.
    cfg.BackendURL = "https://a-rather-long-backend-address.example.com/with/a/path";
    std::string table = cfg.String();
    ASSERT_EQ(table[0], '\n');
    std::istringstream in(table.substr(1));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 16u);  // two borders, header, separator, 12 rows
    for (const auto& l : lines) EXPECT_EQ(CodePoints(l), CodePoints(lines[0])) << l;
    EXPECT_TRUE(lines[0].starts_with("┌─"));
    // Thirteen bytes, not characters: three for the bar, one space, seven for the word and two of
    // padding.
    EXPECT_EQ(lines[1].substr(0, 13), "│ Setting  ");
    EXPECT_NE(table.find("│ Mixpanel Token         │ " + c.shown + " "), std::string::npos) << table;
    EXPECT_NE(table.find(cfg.BackendURL + " │"), std::string::npos);
  }
}

}  // namespace
}  // namespace brisol::config
