#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "utils/env.h"
#include "utils/file_manager.h"
#include "utils/jwt.h"
#include "utils/process.h"
#include "utils/stream_url.h"

namespace brisol::utils {
namespace {

using brisol::testing::TempDir;
using namespace std::chrono_literals;

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(FileManager, LocationsAndCreation) {
  TempDir dir;
  ScopedEnv env;
  env.Set("HOME", dir.Path().c_str());
  env.Set("XDG_DATA_HOME", nullptr);
  env.Set("XDG_STATE_HOME", nullptr);
  env.Set("XDG_CACHE_HOME", nullptr);
  env.Set("BRISOL_DATA_DIR", "");
  env.Set("BRISOL_HUB_DATA_DIR", dir.Join("hubdata").c_str());
  const FileManager& fm = GetFileManager();

  EXPECT_EQ(*fm.GetBasePath("data"), dir.Join("hubdata"));
  EXPECT_EQ(*fm.GetBasePath("logs"), dir.Join(".local/state/BrisolHub/logs"));
  EXPECT_EQ(*fm.GetBasePath("cache"), dir.Join(".cache/BrisolHub"));
  EXPECT_EQ(*fm.GetBasePath("events"), dir.Join("hubdata/events"));
  EXPECT_FALSE(std::filesystem::exists(dir.Join("hubdata/events")));
  EXPECT_EQ(fm.GetBasePath("videos").error().Message(), "unknown path type: videos");

  auto events = fm.GetEventsPath("");
  EXPECT_EQ(*events, dir.Join("hubdata/events"));
  EXPECT_TRUE(std::filesystem::is_directory(*events));
  auto seg = fm.GetSegmentsPath("chan-1/prof-2");
  EXPECT_EQ(*seg, dir.Join("hubdata/segments/chan-1/prof-2"));
  EXPECT_TRUE(std::filesystem::is_directory(*seg));
  EXPECT_EQ(*fm.GetDatabasePath(), dir.Join("hubdata/default.db"));
  EXPECT_EQ(*fm.GetCrashLogPath(), dir.Join(".local/state/BrisolHub/logs/crash.log"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Join(".local/state/BrisolHub/logs")));

  env.Set("BRISOL_DATA_DIR", dir.Join("primary").c_str());
  EXPECT_EQ(*fm.GetBasePath("database"), dir.Join("primary"));
  env.Set("XDG_DATA_HOME", dir.Join("xdg").c_str());
  env.Set("BRISOL_DATA_DIR", nullptr);
  env.Set("BRISOL_HUB_DATA_DIR", nullptr);
  EXPECT_EQ(*fm.GetBasePath("data"), dir.Join("xdg/BrisolHub"));

  brisol::testing::WriteFile(dir.Join("file"), "x");
  auto blocked = fm.EnsureDirectoryExists(dir.Join("file/sub"));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Message().starts_with("could not create directory '" + dir.Join("file/sub") + "': "));
}

// The data directory holds camera video: made for its owner alone, the
// folders inside it too; an existing one that others may read is narrowed,
// and that is said once. A shared folder (sticky, as /tmp) keeps its mode
// and is warned about once.
TEST(FileManager, DataDirectoryIsPrivate) {
  TempDir dir;
  ScopedEnv env;
  brisol::testing::LogCapture log;
  const FileManager& fm = GetFileManager();
  auto mode = [](const std::string& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  env.Set("BRISOL_DATA_DIR", (dir.Join("new") + "/").c_str());
  ASSERT_TRUE(fm.GetSegmentsPath("a/b"));
  EXPECT_EQ(mode(dir.Join("new")), 0700u);
  EXPECT_EQ(mode(dir.Join("new/segments/a/b")), 0700u);
  ASSERT_TRUE(fm.GetDatabasePath());
  EXPECT_FALSE(log.Contains("by other users"));

  ASSERT_EQ(::mkdir(dir.Join("wide").c_str(), 0755), 0);
  ::chmod(dir.Join("wide").c_str(), 0755);
  env.Set("BRISOL_DATA_DIR", dir.Join("wide").c_str());
  ASSERT_TRUE(fm.GetEventsPath(""));
  EXPECT_EQ(mode(dir.Join("wide")), 0700u);
  ASSERT_TRUE(fm.GetSnapshotsPath("x"));
  EXPECT_EQ(
      log.Count("Data directory " + dir.Join("wide") + " could be read by other users (mode 755): narrowed to 700"), 1);

  ASSERT_EQ(::mkdir(dir.Join("shared").c_str(), 0700), 0);
  ::chmod(dir.Join("shared").c_str(), 01777);
  env.Set("BRISOL_DATA_DIR", dir.Join("shared").c_str());
  ASSERT_TRUE(fm.GetEventsPath(""));
  ASSERT_TRUE(fm.GetSnapshotsPath("x"));
  EXPECT_EQ(mode(dir.Join("shared")), 0777u);
  EXPECT_EQ(log.Count("Data directory " + dir.Join("shared") + " can be read by other users (mode 777)"), 1);
}

TEST(StreamURL, BuildStreamURL) {
  struct Case {
    const char* url;
    const char* user;
    const char* pass;
    const char* want;
  } cases[] = {
      {"rtsp://10.0.0.2:554/live", "admin", "p@ss", "rtsp://admin:p%40ss@10.0.0.2:554/live"},
      {"RTSPS://cam/live", "a", "b", "rtsps://a:b@cam/live"},
      {"rtsp://old:pw@cam/live", "new", "pw2", "rtsp://new:pw2@cam/live"},
      {"rtsp://own:pw@cam/live", "admin", "", "rtsp://own:pw@cam/live"},
      {"http://cam/snap.jpg", "admin", "secret", "http://cam/snap.jpg"},
  };
  for (const auto& c : cases) {
    auto got = BuildStreamURL(c.url, c.user, c.pass);
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(*got, c.want) << c.url;
  }
  EXPECT_FALSE(BuildStreamURL("rtsp://cam:bad/x", "a", "b"));
}

TEST(StreamURL, TransformURL) {
  struct Case {
    const char* local;
    const char* remote;
    const char* want;
  } cases[] = {
      {"rtsp://u:p@192.168.1.10:554/stream?x=1", "http://camera.example:8080",
       "rtsp://u:p@camera.example:8080/stream?x=1"},
      {"rtsp://192.168.1.10:554/stream", "http://camera.example", "rtsp://192.168.1.10:554/stream"},
      {"rtsp://cam:554/stream", "http://cam:8080", "rtsp://cam:554/stream"},
      {"", "http://cam:8080", ""},
      {"rtsp://a/x", "http://[fe80::1]:8080", "rtsp://[fe80::1]:8080/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(*TransformURL(c.local, c.remote), c.want) << c.local;
  auto bad = TransformURL("rtsp://a:x:y/", "http://b:1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("failed to parse local URL: "));
  EXPECT_TRUE(TransformURL("rtsp://a/", "http://b:x").error().Message().starts_with("failed to parse remote URL: "));
}

TEST(StreamURL, RedactURLCredentials) {
  EXPECT_EQ(RedactURLCredentials("dial rtsp://admin:s3cret@10.0.0.9:554/Streaming/101 failed"),
            "dial rtsp://admin:REDACTED@10.0.0.9:554/Streaming/101 failed");
  EXPECT_EQ(RedactURLCredentials("rtsp://admin@10.0.0.9/x"), "rtsp://admin@10.0.0.9/x");
}

// A login follows only the scheme, host and port it was saved with.
TEST(StreamURL, SameEndpoint) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"rtsp://admin:pw@cam/live", "rtsp://cam/other", true},
      {"rtsp://cam/live", "RTSP://CAM:554/live", true},
      {"rtsps://cam/live", "rtsps://cam:322/x", true},
      {"http://[fe80::1]/onvif", "http://[FE80::1]:80/", true},
      {"https://cam/x", "https://cam:443/y", true},
      {"rtsp://cam/live", "rtsps://cam/live", false},
      {"rtsp://cam/live", "rtsp://cam2/live", false},
      {"rtsp://cam/live", "rtsp://cam:8554/live", false},
      {"http://cam/x", "https://cam/x", false},
      {"rtsp://cam:bad/live", "rtsp://cam:bad/live", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameEndpoint(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(SameEndpoint(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

// An address is shown with its password masked; sent back unchanged it
// keeps the stored password, one moved to another scheme, host, port or
// user name keeps none, and one with a password of its own takes that.
TEST(StreamURL, MaskedPasswordsAndTheirWayBack) {
  struct Case {
    std::string stored;
    std::string shown;
    std::string given;   // what the form sends back
    std::string result;  // what is stored then
  } cases[] = {
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:******@cam/live", "rtsp://admin:******@cam/live",
       "rtsp://admin:s3cret@cam/live"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:******@cam/live", "rtsp://admin:******@CAM:554/other",
       "rtsp://admin:s3cret@CAM:554/other"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:******@cam/live", "rtsp://admin:******@cam2/live",
       "rtsp://admin@cam2/live"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:******@cam/live", "rtsp://admin:******@cam:8554/live",
       "rtsp://admin@cam:8554/live"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:******@cam/live", "rtsps://admin:******@cam/live",
       "rtsps://admin@cam/live"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:******@cam/live", "rtsp://viewer:******@cam/live",
       "rtsp://viewer@cam/live"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:******@cam/live", "rtsp://admin:n3w@cam/live",
       "rtsp://admin:n3w@cam/live"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:******@cam/live", "rtsp://cam/live", "rtsp://cam/live"},
      // A password pasted unencoded is masked whole.
      {"rtsps://u:p@ss/w?rd@10.0.0.2:322/s", "rtsps://u:******@10.0.0.2:322/s", "rtsps://u:******@10.0.0.2:322/s",
       "rtsps://u:p@ss/w?rd@10.0.0.2:322/s"},
      {"RTSP://u:p%40ss@cam/s", "RTSP://u:******@cam/s", "RTSP://u:******@cam/s", "RTSP://u:p%40ss@cam/s"},
      {"http://u:pw@cam/snap.jpg", "http://u:******@cam/snap.jpg", "http://u:******@cam/snap.jpg",
       "http://u:pw@cam/snap.jpg"},
      // Nothing to hide: shown and taken as they are.
      {"rtsp://cam/live", "rtsp://cam/live", "rtsp://cam/live", "rtsp://cam/live"},
      {"rtsp://admin@cam/live", "rtsp://admin@cam/live", "rtsp://admin:******@cam/live",
       "rtsp://admin:******@cam/live"},
      {"rtsp://admin:@cam/live", "rtsp://admin:@cam/live", "rtsp://admin:@cam/live", "rtsp://admin:@cam/live"},
      {"/srv/cam.jpg", "/srv/cam.jpg", "/srv/cam.jpg", "/srv/cam.jpg"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskAddressPassword(c.stored), c.shown) << c.stored;
    EXPECT_EQ(UnmaskAddressPassword(c.given, c.stored), c.result) << c.given;
  }
}

// An address from a record the hub did not write keeps the stored password
// it carries only where that password was saved.
TEST(StreamURL, APasswordCarriedElsewhereIsLeftOut) {
  const struct {
    const char *stored, *given, *result;
  } cases[] = {
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:s3cret@cam/other", "rtsp://admin:s3cret@cam/other"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:s3cret@CAM:554/live", "rtsp://admin:s3cret@CAM:554/live"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:s3cret@cam2/live", "rtsp://admin@cam2/live"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:s3cret@cam:8554/live", "rtsp://admin@cam:8554/live"},
      {"rtsp://admin:s3cret@cam/live", "rtsps://admin:s3cret@cam/live", "rtsps://admin@cam/live"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://viewer:s3cret@cam/live", "rtsp://viewer@cam/live"},
      // A password of its own, or none, is taken as given.
      {"rtsp://admin:s3cret@cam/live", "rtsp://admin:n3w@cam2/live", "rtsp://admin:n3w@cam2/live"},
      {"rtsp://admin:s3cret@cam/live", "rtsp://cam2/live", "rtsp://cam2/live"},
      {"rtsp://cam/live", "rtsp://admin:s3cret@cam2/live", "rtsp://admin:s3cret@cam2/live"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutCarriedPassword(c.given, c.stored), c.result) << c.given;
}

TEST(Env, GetenvFallback) {
  ScopedEnv env;
  env.Set("BRISOL_A", "");
  env.Set("BRISOL_B", "b");
  EXPECT_EQ(GetenvFallback("BRISOL_A", "BRISOL_B"), "b");
  env.Set("BRISOL_A", "a");
  EXPECT_EQ(GetenvFallback("BRISOL_A", "BRISOL_B"), "a");
  env.Set("BRISOL_B", nullptr);
  env.Set("BRISOL_A", nullptr);
  EXPECT_EQ(GetenvFallback("BRISOL_A", "BRISOL_B"), "");
}

TEST(JWT, SignedTokenShape) {
  // 12:00:00.900 gives iat 12:00:00 and exp 13:00:00.
  SysTime at = *ParseRFC3339("2025-03-04T12:00:00.9Z");
  std::string token = SignJWT("user-1", "key", at);
  auto first = token.find('.'), second = token.rfind('.');
  EXPECT_EQ(*Base64Decode(token.substr(0, first)), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(*Base64Decode(token.substr(first + 1, second - first - 1)),
            R"({"exp":1741093200,"iat":1741089600,"sub":"user-1"})");
}

TEST(JWTIntegration, VerifiesWithAnIndependentVerifierAndKeepsItsKeyPrivate) {
  if (brisol::testing::RunCommand("/usr/bin/python3 -c 'import jwt' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-jwt is not installed";
  }
  TempDir dir;
  ScopedEnv env;
  env.Set("JWT_SECRET", nullptr);
  env.Set("BRISOL_DATA_DIR", dir.Path().c_str());
  auto token = GenerateLocalJWT("3f2504e0-4f89-41d3-9a0c-0305e82c3301");
  ASSERT_TRUE(token) << token.error().Message();
  std::string key_file = dir.Join("local-jwt.key");
  struct stat st{};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(GenerateLocalJWT("x"));  // the second token reuses the key
  EXPECT_EQ(*LocalJWTSecret(), brisol::testing::ReadFile(key_file).substr(0, 64));

  std::string check =
      "/usr/bin/python3 -c 'import jwt,sys; c=jwt.decode(sys.argv[1], open(sys.argv[2]).read().strip(), "
      "algorithms=[\"HS256\"]); print(c[\"sub\"], c[\"exp\"]-c[\"iat\"])' " +
      *token + " " + key_file;
  std::string out;
  ASSERT_EQ(brisol::testing::RunCommand(check, &out), 0);
  EXPECT_EQ(out, "3f2504e0-4f89-41d3-9a0c-0305e82c3301 3600\n");

  env.Set("JWT_SECRET", "from-the-environment");
  auto env_token = GenerateLocalJWT("u");
  std::string check_env =
      "/usr/bin/python3 -c 'import jwt,sys; jwt.decode(sys.argv[1], \"from-the-environment\", "
      "algorithms=[\"HS256\"])' " +
      *env_token;
  EXPECT_EQ(brisol::testing::RunCommand(check_env), 0);
}

TEST(JWTIntegration, KeyHeldInMemoryFollowsItsFile) {
  TempDir dir;
  ScopedEnv env;
  env.Set("JWT_SECRET", nullptr);
  env.Set("BRISOL_DATA_DIR", dir.Path().c_str());
  auto first = LocalJWTSecret();
  ASSERT_TRUE(first) << first.error().Message();
  const std::string key_file = dir.Join("local-jwt.key");
  const auto write_key = [&](const std::string& key) {
    const std::string tmp = key_file + ".new";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs((key + "\n").c_str(), f);
    std::fclose(f);
    ASSERT_EQ(std::rename(tmp.c_str(), key_file.c_str()), 0);
  };

  // A key put in place of the file is the key from then on (within the
  // second the held key is trusted).
  const std::string replaced(64, 'a');
  write_key(replaced);
  EXPECT_TRUE(brisol::testing::WaitUntil([&] { return LocalJWTSecret().value_or("") == replaced; }, 5s));

  // A removed file is made again, with a new key, as at the first start.
  ASSERT_EQ(::unlink(key_file.c_str()), 0);
  std::string remade;
  ASSERT_TRUE(brisol::testing::WaitUntil(
      [&] {
        remade = LocalJWTSecret().value_or("");
        return remade != replaced;
      },
      5s));
  EXPECT_EQ(remade, brisol::testing::ReadFile(key_file).substr(0, 64));
}

TEST(Process, ToolsAndStderrRedirect) {
  const std::string& ffmpeg = GetFFmpegPath();
  EXPECT_EQ(ffmpeg[0], '/');             // ffmpeg is installed: found on PATH
  EXPECT_EQ(&GetFFmpegPath(), &ffmpeg);  // resolved once

  TempDir dir;
  std::string log = dir.Join("crash.log");
  pid_t pid = ::fork();
  if (pid == 0) {
    auto fd = RedirectStderrToFile(log);
    if (!fd) ::_exit(1);
    std::fputs("to the crash log\n", stderr);
    auto child = CommandContext(Ctx::Background(), "/bin/sh", {"-c", "echo from a child >&2"});
    child.options.stderr_mode = Stdio::kInherit;
    auto started = child.Start();
    if (started) (*started)->Wait();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(brisol::testing::ReadFile(log), "to the crash log\nfrom a child\n");
  struct stat st{};
  ::stat(log.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace brisol::utils
