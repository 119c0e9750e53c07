// The remote publisher: its sign-in address, its log form, its reconnect
// policy, and a real delivery to ffmpeg listening for a published stream.
#include "services/media/rtsp_publisher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "base/uuid.h"
#include "lib/rtp/h264.h"
#include "lib/rtsp/server.h"
#include "services/media/stream_supervisor.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol::services {
namespace {

using namespace std::chrono_literals;

class FakeTokens : public AccessTokenSource {
 public:
  Result<std::optional<std::string>> GetAccessToken(const Ctx&) override {
    if (fail) return Unexpected(Error("database is locked"));
    return token;
  }
  bool IsCloudStreamHost(std::string_view hostname) const override { return hostname == "stream.example"; }
  std::optional<std::string> token = "tok-123";
  bool fail = false;
};

class FakeAnalytics : public AnalyticsTracker {
 public:
  void Track(const Ctx&, const std::string& event, const nlohmann::json& properties) override {
    std::lock_guard lock(mu);
    events.push_back(event + " " + properties.dump());
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

std::shared_ptr<streaming::Stream> TestStream() {
  auto stream = std::make_shared<streaming::Stream>();
  auto video = std::make_shared<rtsp::Media>();
  video->type = "video";
  video->formats.push_back(
      std::make_shared<rtp::H264Format>(96, 1, rtp::Bytes{0x67, 0x42, 0xc0, 0x1e}, rtp::Bytes{0x68, 0xce, 0x3c, 0x80}));
  stream->Desc.medias = {video};
  EXPECT_TRUE(stream->Initialize());
  return stream;
}

std::string RefusedAddress() {
  auto fd = rtsp::ListenTCP("127.0.0.1:0");
  std::string address = rtsp::SocketAddress(*fd);
  ::close(*fd);
  return address;
}

TEST(RTSPPublisher, LogFormHidesPasswordsAndTokens) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rtsps://jwt:tok-123@stream.example/live/a", "rtsps://jwt:REDACTED@stream.example/live/a"},
      {"rtsp://user@host/x", "rtsp://user:REDACTED@host/x"},
      {"rtsp://:pw@host/x", "rtsp://host/x"},
      {"rtsp://host/x?b=2&jwt=tok-123&a=1", "rtsp://host/x?a=1&b=2&jwt=REDACTED"},
      {"rtsp://host/x?jwt=", "rtsp://host/x?jwt="},
      {"not an address\x7f", "not an address\x7f"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeRTSPURLForLog(in), want) << in;
}

// The token goes only to the cloud's stream host, and only over TLS; the
// rest of the sign-in rules hold there.
TEST(RTSPPublisher, AttachesTheAccessTokenOnlyOverTLSToTheCloudStreamHost) {
  testing::LogCapture log;
  auto tokens = std::make_shared<FakeTokens>();
  struct Case {
    std::string url;
    std::string want;
    bool attached;
  };
  const std::vector<Case> cases = {
      {"rtsps://stream.example/live/a", "rtsps://jwt:tok-123@stream.example/live/a", true},
      {"rtsps://pub@stream.example/live/a", "rtsps://pub:tok-123@stream.example/live/a", true},
      {"rtsps://u:own@stream.example/live/a", "rtsps://u:own@stream.example/live/a", true},
      {"rtsps://stream.example/live/a?jwt=old&b=2&a=1", "rtsps://jwt:tok-123@stream.example/live/a?a=1&b=2", true},
      {"rtsp://stream.example/live/a", "rtsp://stream.example/live/a", false},
      {"rtsps://elsewhere.example/live/a", "rtsps://elsewhere.example/live/a", false},
      {"rtsp://127.0.0.1:8554/live", "rtsp://127.0.0.1:8554/live", false},
  };
  for (const auto& c : cases) {
    auto pub = NewMediaPublisher("p", c.url, "n", 0s, false, 0s, 0, nullptr, tokens, nullptr);
    auto got = pub->AuthenticatedPublishURL();
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->URL, c.want) << c.url;
    EXPECT_EQ(got->CredentialsAttached, c.attached) << c.url;
  }
  EXPECT_EQ(log.Count("not attaching the access token to"), 3);
  EXPECT_EQ(log.Text().find("tok-123"), std::string::npos);

  tokens->token = std::nullopt;
  auto none = NewMediaPublisher("p", "rtsps://stream.example/a", "n", 0s, false, 0s, 0, nullptr, tokens, nullptr);
  EXPECT_EQ(none->AuthenticatedPublishURL()->URL, "rtsps://stream.example/a");
  EXPECT_TRUE(log.Contains("Publisher p-n: no access token available for RTSP publish URL"));
  tokens->fail = true;
  auto failing = NewMediaPublisher("p", "rtsps://stream.example/a", "n", 0s, false, 0s, 0, nullptr, tokens, nullptr);
  EXPECT_FALSE(failing->AuthenticatedPublishURL());
  auto without = NewMediaPublisher("p", "rtsp://h/a", "n", 0s, false, 0s, 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(without->AuthenticatedPublishURL()->URL, "rtsp://h/a");
  EXPECT_FALSE(without->AuthenticatedPublishURL()->CredentialsAttached);
}

TEST(RTSPPublisher, ReconnectPolicyGivesUpAndReportsTheAttempts) {
  testing::LogCapture log;
  const std::string url = "rtsp://" + RefusedAddress() + "/live";
  auto stream = TestStream();

  // Without auto reconnect the first failure ends it.
  auto analytics = std::make_shared<FakeAnalytics>();
  auto once = NewMediaPublisher("a/b", url, "off", 1s, false, 10ms, 0, stream, nullptr, analytics);
  once->Run();
  EXPECT_EQ(once->GetState(), PublisherState::kStopped);
  EXPECT_EQ(analytics->Events(), std::vector<std::string>{R"(stream_publishing_error {"attempts":0,"channel":"a/b"})"});
  EXPECT_TRUE(log.Contains("Publisher a/b-off: auto reconnect disabled, stopping after error: "));
  std::vector<PublisherState> states;
  while (auto s = once->StateChanges()->TryRecv()) states.push_back(*s);
  EXPECT_EQ(states, (std::vector<PublisherState>{PublisherState::kConnecting, PublisherState::kStopped}));
  EXPECT_TRUE(once->StateChanges()->Closed());

  // Ten reconnects in a row, then it gives up.
  analytics = std::make_shared<FakeAnalytics>();
  auto tries = NewMediaPublisher("a/b", url, "on", 1s, true, 10ms, 0, stream, nullptr, analytics);
  tries->Run();
  EXPECT_EQ(tries->GetState(), PublisherState::kStopped);
  for (int i = 1; i <= 10; i++) {
    EXPECT_TRUE(log.Contains(fmt::format("Publisher a/b-on: reconnecting after 10ms (attempt {}/10)", i))) << i;
  }
  EXPECT_FALSE(log.Contains("(attempt 11/10)"));
  EXPECT_TRUE(
      log.Contains("Publisher a/b-on: exceeded maximum reconnection attempts (10), stopping. Last error: "
                   "publisher a/b-on: failed to start RTSP recording: dial tcp"));
  EXPECT_EQ(analytics->Events(),
            std::vector<std::string>{R"(stream_publishing_error {"attempts":10,"channel":"a/b"})"});

  // A stop during the wait ends the loop at once and reports nothing.
  analytics = std::make_shared<FakeAnalytics>();
  auto stopped = NewMediaPublisher("a/b", url, "stop", 1s, true, 1h, 0, stream, nullptr, analytics);
  std::thread loop([&] { stopped->Run(); });
  ASSERT_TRUE(testing::WaitUntil([&] { return stopped->GetState() == PublisherState::kReconnecting; }));
  stopped->Stop();
  loop.join();
  stopped->Stop();
  EXPECT_EQ(stopped->GetState(), PublisherState::kStopped);
  EXPECT_TRUE(analytics->Events().empty());

  auto no_stream = NewMediaPublisher("a/b", url, "x", 1s, false, 10ms, 0, nullptr, nullptr, nullptr);
  no_stream->Run();
  EXPECT_TRUE(log.Contains("Publisher a/b-x: connect attempt failed: publisher a/b-x: stream is not ready"));
}

std::string Tool(const char* name) { return LookPath(name).value_or(std::string("/usr/bin/") + name); }

TEST(RTSPPublisherIntegration, DeliversAPlayableStreamAndReconnectsAfterTheServerLeaves) {
  testing::LogCapture log;
  auto cam = testing::TestCam::Start({.audio = "aac", .gop = 10});
  ASSERT_TRUE(cam) << cam.error().Message();
  auto sup = NewStreamSupervisor();
  ASSERT_TRUE(sup);
  auto source = (*sup)->Acquire(Ctx::Background(), "direct/" + NewUUID(), (*cam)->URL(), true);
  ASSERT_TRUE(source) << source.error().Message();

  testing::TempDir dir;
  const std::string out = dir.Join("published.mp4");
  const std::string address = RefusedAddress();
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 60s);
  // ffmpeg takes one published session, keeps 3 s of it and leaves.
  auto ffmpeg = ChildProcess::Start(ctx, {.path = Tool("ffmpeg"),
                                          .args = {"-v", "error", "-y", "-rtsp_flags", "listen", "-i",
                                                   "rtsp://" + address + "/live", "-t", "3", "-c", "copy", out},
                                          .stderr_mode = Stdio::kPipe});
  ASSERT_TRUE(ffmpeg);
  auto analytics = std::make_shared<FakeAnalytics>();
  auto tokens = std::make_shared<FakeTokens>();
  auto pub = NewMediaPublisher("hc/p", "rtsp://" + address + "/live", "cloud", 5s, true, 300ms, 0, source->Stream,
                               tokens, analytics);
  std::thread loop([&] { pub->Run(); });
  std::string err = ReadAllFd((*ffmpeg)->StderrFd());
  auto status = (*ffmpeg)->Wait();
  // The server is gone: ten failed reconnects after the connection that
  // was up, then it gives up.
  loop.join();
  source->Release();
  (*sup)->Close();
  EXPECT_TRUE(status.Success()) << status.Text() << " " << err;
  EXPECT_TRUE(log.Contains("Publisher hc/p-cloud: connected to rtsp://" + address + "/live"));
  EXPECT_TRUE(log.Contains("basic_auth_token_attached=false"));
  EXPECT_TRUE(log.Contains("not attaching the access token"));
  EXPECT_EQ(log.Text().find("tok-123"), std::string::npos);
  EXPECT_EQ(pub->GetState(), PublisherState::kStopped);
  auto events = analytics->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], R"(stream_published {"channel":"hc/p"})");
  EXPECT_EQ(events[1], R"(stream_publishing_error {"attempts":10,"channel":"hc/p"})");
  // The count started afresh after the connection that was up.
  const std::string text = log.Text();
  const size_t connected = text.find("connected to rtsp://");
  EXPECT_NE(text.find("(attempt 1/10)", connected), std::string::npos);

  auto probe = RunOutput(Ctx::Background(), Tool("ffprobe"),
                         {"-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of", "csv=p=0", out});
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_NE(probe->find("h264"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("aac"), std::string::npos) << *probe;
  auto decode = RunOutput(Ctx::Background(), Tool("ffmpeg"), {"-v", "error", "-i", out, "-f", "null", "-"});
  EXPECT_TRUE(decode) << (decode ? "" : decode.error().Message());
}

}  // namespace
}  // namespace brisol::services
