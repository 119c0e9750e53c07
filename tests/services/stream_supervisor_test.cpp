// The stream supervisor against the GStreamer test camera and scripted
// peers: managed pulls with their events and reconnects, the relay with its
// credentials, and shared direct pulls.
#include "services/media/stream_supervisor.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/child_process.h"
#include "base/clock.h"
#include "base/uuid.h"
#include "lib/rtsp/client.h"
#include "lib/rtsp/server.h"
#include "logger/stream_names.h"
#include "recording/segments/segment_info.h"
#include "support/freezing_camera.h"
#include "support/log_capture.h"
#include "support/silent_peer.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol::services {

void PrintTo(const StreamEvent& e, std::ostream* os) { *os << fmt::format("{}", e); }

namespace {

using namespace std::chrono_literals;

std::string Tool(const char* name) { return LookPath(name).value_or(std::string("/usr/bin/") + name); }

std::shared_ptr<StreamSupervisor> MustSupervisor(StreamSupervisorOptions options = {}) {
  auto sup = NewStreamSupervisor(std::move(options));
  EXPECT_TRUE(sup) << sup.error().Message();
  return *sup;
}

// Collects every event the supervisor publishes, on a task of its own.
class EventLog {
 public:
  explicit EventLog(StreamSupervisor& sup) : sup_(sup), events_(std::make_shared<Chan<StreamEvent>>(32)) {
    sup_.SubscribeEvents(events_);
    thread_ = std::thread([this] {
      while (auto ev = events_->Recv()) {
        std::lock_guard lock(mu_);
        got_.push_back(*ev);
      }
    });
  }
  ~EventLog() {
    sup_.UnsubscribeEvents(events_);
    events_->Close();
    thread_.join();
  }
  // The number of events so far, to wait for later ones.
  size_t Mark() {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // Whether `want` arrives at or after position `from` in time.
  bool WaitFor(const StreamEvent& want, size_t from = 0, std::chrono::milliseconds timeout = 20s) {
    return testing::WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          return std::find(got_.begin() + static_cast<ptrdiff_t>(std::min(from, got_.size())), got_.end(), want) !=
                 got_.end();
        },
        timeout);
  }
  std::vector<StreamEvent> Since(size_t from) {
    std::lock_guard lock(mu_);
    return {got_.begin() + static_cast<ptrdiff_t>(std::min(from, got_.size())), got_.end()};
  }
  std::string Show() {
    std::string out;
    for (const auto& e : Since(0)) out += fmt::format("{} ", e);
    return out;
  }

 private:
  StreamSupervisor& sup_;
  EventChannel events_;
  std::mutex mu_;
  std::vector<StreamEvent> got_;
  std::thread thread_;
};

struct ProbeRun {
  int exit_code = -1;
  std::string output;
};

ProbeRun FFprobe(const std::string& url) {
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 30s);
  ChildOptions o{.path = Tool("ffprobe"),
                 .args = {"-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v", "-show_entries",
                          "stream=codec_name,width,height", "-of", "csv=p=0", url},
                 .stdout_mode = Stdio::kPipe,
                 .stderr_mode = Stdio::kToStdout};
  auto child = ChildProcess::Start(ctx, o);
  ProbeRun r;
  if (!child) {
    r.output = child.error().Message();
    return r;
  }
  r.output = ReadAllFd((*child)->StdoutFd());
  r.exit_code = (*child)->Wait().code;
  cancel();
  return r;
}

// The relay address without its credentials.
std::string WithoutCredentials(const std::string& url) {
  auto u = Url::Parse(url);
  u->ClearUser();
  return u->String();
}

// A free TCP port on the loopback address.
int FreePort() {
  auto fd = rtsp::ListenTCP("127.0.0.1:0");
  std::string address = rtsp::SocketAddress(*fd);
  ::close(*fd);
  return std::stoi(address.substr(address.rfind(':') + 1));
}

TEST(StreamSupervisorIntegration, ServesTwoCamerasOnTheRelayToCredentialedReadersOnly) {
  testing::LogCapture log;
  auto cam = testing::TestCam::Start({.user = "admin", .password = "cam-secret-1", .extra_paths = {"/sub"}});
  ASSERT_TRUE(cam) << cam.error().Message();
  auto sup = MustSupervisor();
  EventLog events(*sup);
  const std::string main_path = NewUUID() + "/" + NewUUID();
  const std::string sub_path = NewUUID() + "/" + NewUUID();
  testing::TempDir segments;
  const std::map<std::string, StreamConfig> set = {
      {main_path,
       {.SourceURL = (*cam)->URLWithCredentials(),
        .Record = true,
        .RecordPath = segments.Path() + "/%path/%Y-%m-%d_%H-%M-%S-%f",
        .PartDuration = 1s,
        .SegmentDuration = 1s,
        .ReconnectInterval = 200ms}},
      {sub_path, {.SourceURL = (*cam)->URLWithCredentialsFor("/sub"), .ReconnectInterval = 200ms}},
      {"../outside", {.SourceURL = (*cam)->URLWithCredentials(), .Record = true}},
  };
  sup->Load(set);
  ASSERT_TRUE(events.WaitFor({main_path, "ready"}) && events.WaitFor({sub_path, "ready"})) << events.Show();
  auto main_handle = sup->GetHandle(main_path);
  auto sub_handle = sup->GetHandle(sub_path);
  ASSERT_TRUE(main_handle && sub_handle);
  EXPECT_FALSE(sup->GetHandle("../outside"));
  EXPECT_TRUE(log.Contains("Refusing stream \"../outside\""));
  EXPECT_EQ((*main_handle)->PathName(), main_path);
  ASSERT_NE((*main_handle)->Recorder(), nullptr);
  EXPECT_EQ((*sub_handle)->Recorder(), nullptr);
  std::mutex segments_mu;
  std::vector<segments::SegmentInfo> completed;
  (*main_handle)->Recorder()->SetOnSegmentComplete([&](const segments::SegmentInfo& info) {
    std::lock_guard lock(segments_mu);
    completed.push_back(info);
  });

  // Readable with the relay's credentials, refused without them.
  const std::string relay = (*main_handle)->LocalRTSPURL();
  auto relay_url = Url::Parse(relay);
  ASSERT_TRUE(relay_url);
  EXPECT_EQ(relay_url->Hostname(), "127.0.0.1");
  EXPECT_TRUE(relay_url->Password() && !relay_url->Password()->empty());
  EXPECT_EQ(relay_url->Path(), "/" + main_path);
  auto probe = FFprobe(relay);
  EXPECT_EQ(probe.exit_code, 0) << probe.output;
  EXPECT_EQ(probe.output, "h264,320,240\n");
  auto probe_sub = FFprobe((*sub_handle)->LocalRTSPURL());
  EXPECT_EQ(probe_sub.exit_code, 0) << probe_sub.output;
  auto refused = FFprobe(WithoutCredentials(relay));
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.output.find("401"), std::string::npos) << refused.output;
  Url wrong = *relay_url;
  wrong.SetUserPassword(relay_url->Username(), "guess");
  EXPECT_NE(FFprobe(wrong.String()).exit_code, 0);

  // The recording path writes segments that ffprobe reads.
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(segments_mu);
    return !completed.empty();
  }));
  std::string segment;
  {
    std::lock_guard lock(segments_mu);
    segment = completed[0].Path;
    EXPECT_GT(completed[0].Duration, 500ms);
  }
  EXPECT_EQ(segment.rfind(segments.Path() + "/" + main_path + "/", 0), 0u) << segment;
  auto segment_probe =
      RunOutput(Ctx::Background(), Tool("ffprobe"),
                {"-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of", "csv=p=0", segment});
  ASSERT_TRUE(segment_probe) << segment_probe.error().Message();
  EXPECT_EQ(segment_probe->substr(0, 5), "h264\n") << *segment_probe;
  auto decode = RunOutput(Ctx::Background(), Tool("ffmpeg"), {"-v", "error", "-i", segment, "-f", "null", "-"});
  EXPECT_TRUE(decode) << (decode ? "" : decode.error().Message());

  // The same set again leaves every pull running; a changed entry restarts
  // that pull alone: "removed", then "ready".
  size_t mark = events.Mark();
  sup->Load(set);
  ASSERT_TRUE(sup->GetHandle(main_path) && sup->GetHandle(sub_path));
  EXPECT_EQ((*sup->GetHandle(main_path))->Stream(), (*main_handle)->Stream());
  EXPECT_EQ((*sup->GetHandle(sub_path))->Stream(), (*sub_handle)->Stream());
  auto changed = set;
  changed[main_path].Record = false;
  sup->Load(changed);
  ASSERT_TRUE(events.WaitFor({main_path, "ready"}, mark)) << events.Show();
  auto again = events.Since(mark);
  auto removed_main = std::find(again.begin(), again.end(), StreamEvent{main_path, "removed"});
  auto ready_main = std::find(again.begin(), again.end(), StreamEvent{main_path, "ready"});
  EXPECT_TRUE(removed_main < ready_main) << events.Show();
  EXPECT_EQ(std::count_if(again.begin(), again.end(), [&](const auto& e) { return e.PathName == sub_path; }), 0)
      << events.Show();
  ASSERT_TRUE(sup->GetHandle(main_path));
  EXPECT_NE((*sup->GetHandle(main_path))->Stream(), (*main_handle)->Stream());
  EXPECT_EQ((*sup->GetHandle(main_path))->Recorder(), nullptr);
  EXPECT_EQ((*sup->GetHandle(sub_path))->Stream(), (*sub_handle)->Stream());

  // An empty set stops everything; the relay no longer knows the path.
  mark = events.Mark();
  sup->Load({});
  ASSERT_TRUE(events.WaitFor({main_path, "removed"}, mark) && events.WaitFor({sub_path, "removed"}, mark));
  auto removed = events.Since(mark);
  std::sort(removed.begin(), removed.end(), [](auto& a, auto& b) { return a.PathName < b.PathName; });
  auto want = std::vector<StreamEvent>{{main_path, "removed"}, {sub_path, "removed"}};
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.PathName < b.PathName; });
  EXPECT_EQ(removed, want);
  EXPECT_FALSE(sup->GetHandle(main_path));
  EXPECT_FALSE(sup->GetHandle(sub_path));
  rtsp::Client reader;
  ASSERT_TRUE(reader.Start("rtsp", relay_url->Host()));
  auto gone = reader.Describe(*relay_url);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "bad status code: 404 (Not Found)");
  reader.Close();
  sup->Close();
  EXPECT_EQ(log.Text().find("cam-secret-1"), std::string::npos);
  EXPECT_EQ(log.Text().find(*relay_url->Password()), std::string::npos);
}

TEST(StreamSupervisorIntegration, CameraThatStopsGivesNotReadyAndReadyOnceItIsBack) {
  testing::LogCapture log;
  const int port = FreePort();
  testing::TestCamOptions cam_options{.user = "admin", .password = "cam-secret-2", .port = port};
  auto cam = testing::TestCam::Start(cam_options);
  ASSERT_TRUE(cam) << cam.error().Message();
  auto sup = MustSupervisor();
  EventLog events(*sup);
  const std::string path = NewUUID() + "/" + NewUUID();
  sup->Load({{path, {.SourceURL = (*cam)->URLWithCredentials(), .ReconnectInterval = 300ms}}});
  ASSERT_TRUE(events.WaitFor({path, "ready"})) << events.Show();

  size_t mark = events.Mark();
  (*cam)->Stop();
  ASSERT_TRUE(events.WaitFor({path, "not_ready"}, mark)) << events.Show();
  EXPECT_FALSE(sup->GetHandle(path));
  EXPECT_TRUE(testing::WaitUntil([&] { return log.Contains("Failed to connect stream " + path); }));

  mark = events.Mark();
  auto back = testing::TestCam::Start(cam_options);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(events.WaitFor({path, "ready"}, mark)) << events.Show();
  EXPECT_TRUE(sup->GetHandle(path));
  mark = events.Mark();
  sup->Close();
  ASSERT_TRUE(events.WaitFor({path, "removed"}, mark));
  EXPECT_EQ(events.Since(mark), (std::vector<StreamEvent>{{path, "removed"}}));
  EXPECT_TRUE(log.Contains("became unavailable"));
  EXPECT_EQ(log.Text().find("cam-secret-2"), std::string::npos);
}

// A camera whose second video track sent one picture and then nothing is
// held while its first track's pictures flow. The time-out is cut to 2 s:
// 15 s are seven of them, as a minute is six of the usual 10 s.
TEST(StreamSupervisorIntegration, ACameraWhoseSecondVideoTrackStallsStaysConnected) {
  auto cam = testing::TestCam::Start({.stalled_track = true});
  ASSERT_TRUE(cam) << cam.error().Message();
  auto sup = MustSupervisor({.RTSPTimeout = 2s});
  EventLog events(*sup);
  const std::string path = NewUUID() + "/" + NewUUID();
  sup->Load({{path, {.SourceURL = (*cam)->URL(), .ReconnectInterval = 300ms}}});
  ASSERT_TRUE(events.WaitFor({path, "ready"})) << events.Show();
  const size_t mark = events.Mark();
  EXPECT_FALSE(events.WaitFor({path, "not_ready"}, mark, 15s)) << events.Show();
  EXPECT_EQ(sup->GetPullStatus(path), PullStatus::kConnected);
  sup->Close();
}

// A camera address where something accepts every connection, reads the
// request and closes it unanswered (the same failure each time: the end of
// the stream); counts the connections.
class ClosingPeer {
 public:
  ClosingPeer() : fd_(*rtsp::ListenTCP("127.0.0.1:0")) {
    address_ = rtsp::SocketAddress(fd_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Read before closing: a request left unread would turn the close
        // into a reset.
        pollfd request{.fd = c, .events = POLLIN, .revents = 0};
        char buf[4096];
        if (::poll(&request, 1, 5000) > 0) (void)::recv(c, buf, sizeof buf, 0);
        ::close(c);
        ++accepted_;
      }
    });
  }
  ~ClosingPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string& Address() const { return address_; }
  int Accepted() const { return accepted_; }

 private:
  int fd_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A camera that stays away is written about once, then once per five
// minutes with the count of the failures held back; its password never.
TEST(StreamSupervisor, UnreachableCameraWarnsOnceThenWithACountAndSlowSubscribersLoseEvents) {
  testing::LogCapture log;
  FakeClock clock;  // the time of the log lines; the retries run on the real clock
  auto sup = MustSupervisor({.TimerClock = &clock});
  auto slow = std::make_shared<Chan<StreamEvent>>(1);
  auto fast = std::make_shared<Chan<StreamEvent>>(8);
  ASSERT_TRUE(slow->TrySend({"filler", "ready"}));
  sup->SubscribeEvents(slow);
  sup->SubscribeEvents(fast);
  ClosingPeer camera;
  const std::string path = NewUUID() + "/" + NewUUID();
  sup->Load({{path, {.SourceURL = "rtsp://admin:cam-secret-3@" + camera.Address() + "/x", .ReconnectInterval = 50ms}}});
  const std::string line = "Failed to connect stream " + path + ": ";
  ASSERT_TRUE(testing::WaitUntil([&] { return camera.Accepted() >= 5; }));
  EXPECT_EQ(log.Count(line), 1) << log.Text();
  EXPECT_EQ(log.Count("more in the last"), 0);
  clock.Advance(5min);
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Count(line) == 2; })) << log.Text();
  // The second line counts the failures since the first one: a new
  // attempt starts only after the last one failed, so five connections
  // mean at least three failures held back.
  const std::string text = log.Text();
  const size_t second = text.find(line, text.find(line) + line.size());
  const std::string second_line = text.substr(second, text.find('\n', second) - second);
  const size_t more = second_line.find(" more in the last 5m0s)");
  ASSERT_NE(more, std::string::npos) << second_line;
  const size_t open = second_line.rfind('(', more);
  EXPECT_GE(std::stoi(second_line.substr(open + 1, more - open - 1)), 3) << second_line;
  EXPECT_EQ(fast->Size(), 0u);  // a pull that never connects publishes nothing

  sup->Load({});
  auto ev = fast->RecvFor(5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (StreamEvent{path, "removed"}));
  EXPECT_TRUE(log.Contains("Dropping stream event {PathName:" + path + " Operation:removed} due to slow subscriber"));
  sup->UnsubscribeEvents(fast);
  sup->Load({{path, {.SourceURL = "rtsp://127.0.0.1:1/x"}}});
  sup->Close();
  EXPECT_EQ(fast->Size(), 0u);  // nothing after UnsubscribeEvents
  EXPECT_EQ(log.Text().find("cam-secret-3"), std::string::npos);
}

// Log lines name the camera beside its stream path; a new name reaches
// them without a restart of the pull.
TEST(StreamSupervisor, LogLinesNameTheCameraAndFollowARename) {
  testing::LogCapture log;
  FakeClock clock;  // the time of the log lines; the retries run on the real clock
  auto sup = MustSupervisor({.TimerClock = &clock});
  EventLog events(*sup);
  ClosingPeer camera;
  const std::string hub_channel = NewUUID();
  const std::string path = hub_channel + "/" + NewUUID();
  logger::SetStreamNames({{hub_channel, "Porch \"east\""}});
  sup->Load({{path, {.SourceURL = "rtsp://" + camera.Address() + "/x", .ReconnectInterval = 50ms}}});
  ASSERT_TRUE(testing::WaitUntil([&] {
    return log.Contains("Failed to connect stream " + path + " (\"Porch \\\"east\\\"\"): EOF");
  })) << log.Text();
  logger::SetStreamNames({{hub_channel, "Gate"}});
  clock.Advance(5min);
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Contains("Failed to connect stream " + path + " (\"Gate\"): EOF"); }))
      << log.Text();
  EXPECT_EQ(events.Since(0), std::vector<StreamEvent>{}) << "the pull kept running";
  sup->Close();
}

// A camera that describes one H.264 media and refuses SETUP.
class SetupRefusingCamera {
 public:
  SetupRefusingCamera() {
    fd_ = *rtsp::ListenTCP("127.0.0.1:0");
    address_ = rtsp::SocketAddress(fd_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SetupRefusingCamera() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "rtsp://" + address_ + "/cam"; }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string buf;
      char tmp[4096];
      for (;;) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        rtsp::Request req;
        auto used = rtsp::ParseRequest(buf, req);
        if (!used || *used == 0) continue;
        buf.erase(0, *used);
        std::string cseq(req.header.Get("CSeq").value_or("0"));
        std::string answer;
        if (req.method == "DESCRIBE") {
          std::string sdp = "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
          answer = "RTSP/1.0 200 OK\r\nCSeq: " + cseq +
                   "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" +
                   sdp;
        } else {
          answer = "RTSP/1.0 500 Internal Server Error\r\nCSeq: " + cseq + "\r\n\r\n";
        }
        (void)!::write(c, answer.data(), answer.size());
      }
      ::close(c);
    }
  }
  int fd_;
  std::string address_;
  std::thread thread_;
};

TEST(StreamSupervisor, RecordingPullWhoseSetupFailsClosesItsRecorderBeforeItsStream) {
  testing::LogCapture log;
  SetupRefusingCamera camera;
  rtsp::Server probe_server({.address = "127.0.0.1:0"});
  std::mutex mu;
  std::vector<std::string> steps;
  StreamSupervisorOptions options;
  options.StartRecorder = [&](const StreamConfig& config, const std::shared_ptr<streaming::Stream>& stream) {
    std::lock_guard lock(mu);
    steps.push_back("start " + config.RecordPath);
    return StartedRecorder{nullptr, [&, stream] {
                             // The stream is still open while its recorder closes.
                             auto mirror = stream->RTSPStream(probe_server);
                             std::lock_guard l(mu);
                             steps.push_back(mirror ? "close, stream open" : "close, stream closed");
                           }};
  };
  auto sup = MustSupervisor(options);
  const std::string path = NewUUID() + "/" + NewUUID();
  sup->Load({{path, {.SourceURL = camera.URL(), .Record = true, .RecordPath = "/r/%path", .ReconnectInterval = 10s}}});
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Contains("Failed to connect stream " + path); }));
  EXPECT_FALSE(sup->GetHandle(path));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(steps, (std::vector<std::string>{"start /r/%path", "close, stream open"}));
  }
  EXPECT_TRUE(log.Contains("bad status code: 500"));
  sup->Close();
}

// What each pull says of itself: connected, or why not, from a real camera
// (Digest and Basic) refusing a password or a path, an address where
// nothing listens, and a camera that refuses SETUP. A change of status is
// told once per pull, not again for every failed attempt.
TEST(StreamSupervisorIntegration, APullSaysWhyItIsNotConnected) {
  auto digest = testing::TestCam::Start({.user = "admin", .password = "cam-secret-8"});
  ASSERT_TRUE(digest) << digest.error().Message();
  auto basic = testing::TestCam::Start({.user = "admin", .password = "cam-secret-9", .auth = "basic"});
  ASSERT_TRUE(basic) << basic.error().Message();
  SetupRefusingCamera setup_refused;
  ClosingPeer closing;
  const auto with_password = [](const testing::TestCam& cam, const std::string& password, const std::string& path) {
    auto u = Url::Parse(cam.URLFor(path));
    u->SetUserPassword("admin", password);
    return u->String();
  };
  struct Case {
    std::string name;
    std::string url;
    PullStatus want;
  };
  const std::vector<Case> cases = {
      {"right login", (*digest)->URLWithCredentials(), PullStatus::kConnected},
      {"wrong password, Digest", with_password(**digest, "wrong", "/main"), PullStatus::kLoginRefused},
      {"wrong password, Basic", with_password(**basic, "wrong", "/main"), PullStatus::kLoginRefused},
      {"no password", (*digest)->URL(), PullStatus::kLoginRefused},
      {"wrong path", with_password(**digest, "cam-secret-8", "/nothing"), PullStatus::kNoStream},
      {"nothing listens", "rtsp://127.0.0.1:" + std::to_string(FreePort()) + "/x", PullStatus::kNotReached},
      {"closes without answering", "rtsp://" + closing.Address() + "/x", PullStatus::kNotReached},
      {"SETUP refused", setup_refused.URL(), PullStatus::kFailed},
  };
  std::mutex mu;
  std::map<std::string, int> told;
  auto sup = MustSupervisor({.PullStatusChanged = [&](const std::string& path) {
    std::lock_guard lock(mu);
    told[path]++;
  }});
  std::map<std::string, StreamConfig> set;
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    paths.push_back(NewUUID() + "/" + NewUUID());
    set[paths.back()] = {.SourceURL = c.url, .ReconnectInterval = 50ms};
  }
  EXPECT_FALSE(sup->GetPullStatus(paths[0])) << "not loaded yet";
  sup->Load(set);
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_TRUE(testing::WaitUntil([&] { return sup->GetPullStatus(paths[i]) == cases[i].want; }))
        << cases[i].name << ": " << static_cast<int>(sup->GetPullStatus(paths[i]).value_or(PullStatus::kConnecting));
  }
  // The failing pulls keep trying (every 50 ms) and fail the same way.
  ASSERT_TRUE(testing::WaitUntil([&] { return closing.Accepted() >= 5; }));
  {
    std::lock_guard lock(mu);
    for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(told[paths[i]], 1) << cases[i].name;
  }
  sup->Load({});
  EXPECT_FALSE(sup->GetPullStatus(paths[0])) << "no longer loaded";
  sup->Close();
}

// A camera that keeps its session alive after its pictures stop, or that
// never sends any, is not live: its pull ends within the read time-out and
// is tried again, says it has no stream meanwhile, and is announced
// "ready" only while pictures flowed.
TEST(StreamSupervisor, APullWithoutPicturesEndsAndIsNotLive) {
  using testing::InterleavedRTP;
  const std::string video = InterleavedRTP(0, 96, "\x65\x88\x84");
  const std::string audio = InterleavedRTP(2, 0, std::string(160, '\xff'));
  struct Case {
    std::string name;
    std::string first, then;
    bool was_live;  // its pictures flowed before they stopped
  };
  const std::vector<Case> cases = {
      {"RTCP reports alone", "", testing::InterleavedRTCP(1), false},
      {"a payload type it did not announce", "", InterleavedRTP(0, 97, "\x65\x88\x84"), false},
      {"empty payloads", "", InterleavedRTP(0, 96, ""), false},
      {"padding alone", "", InterleavedRTP(0, 96, "", 8), false},
      {"pictures stop, sound goes on", video + audio + video + audio, audio, true},
  };
  std::vector<std::unique_ptr<testing::FreezingCamera>> cameras;
  std::map<std::string, StreamConfig> set;
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    cameras.push_back(std::make_unique<testing::FreezingCamera>(c.first, c.then));
    paths.push_back(NewUUID() + "/" + NewUUID());
    set[paths.back()] = {.SourceURL = cameras.back()->URL(), .ReconnectInterval = 50ms};
  }
  auto sup = MustSupervisor({.RTSPTimeout = 1s});
  EventLog events(*sup);
  sup->Load(set);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    // Each camera keeps a session busy for 20 s: one ended by the client
    // well before that, and a second one, show the time-out at work.
    EXPECT_TRUE(testing::WaitUntil([&] { return cameras[i]->HungUpOn() >= 1 && cameras[i]->Played() >= 2; }, 15s))
        << cameras[i]->Played() << " sessions, " << cameras[i]->HungUpOn() << " ended by the client";
    EXPECT_TRUE(testing::WaitUntil([&] { return sup->GetPullStatus(paths[i]) == PullStatus::kNoStream; }))
        << static_cast<int>(sup->GetPullStatus(paths[i]).value_or(PullStatus::kConnecting));
  }
  // A third session plays without pictures as the second did: the status
  // stays.
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(testing::WaitUntil([&] { return cameras[i]->Played() >= 3; }, 15s));
    EXPECT_EQ(sup->GetPullStatus(paths[i]), PullStatus::kNoStream);
    EXPECT_FALSE(sup->GetHandle(paths[i]));
    std::vector<StreamEvent> want;
    if (cases[i].was_live) want = {{paths[i], "ready"}, {paths[i], "not_ready"}};
    std::vector<StreamEvent> got;
    for (const auto& e : events.Since(0)) {
      if (e.PathName == paths[i]) got.push_back(e);
    }
    EXPECT_EQ(got, want);
  }
  sup->Close();
}

class RecordingCloser : public DirectStreamCloser {
 public:
  void CloseStream(const std::shared_ptr<streaming::Stream>& stream) override {
    std::lock_guard lock(mu);
    closed.push_back(stream);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return closed.size();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<streaming::Stream>> closed;
};

TEST(StreamSupervisorIntegration, DirectPullsAreSharedPerKeyAndStopAfterTheirLastUser) {
  auto cam = testing::TestCam::Start({.user = "admin", .password = "cam-secret-4"});
  ASSERT_TRUE(cam) << cam.error().Message();
  // A dropped client is noticed by the read time-out; the idle stop runs on
  // a clock the test moves.
  FakeClock clock;
  auto sup = MustSupervisor({.RTSPTimeout = 2s, .TimerClock = &clock});
  auto closer = std::make_shared<RecordingCloser>();
  sup->SetDirectStreamCloser(closer);
  const std::string key = "direct/" + NewUUID();
  const std::string url = (*cam)->URLWithCredentials();

  // Two users while the camera connects share one connection.
  std::optional<Result<streaming::HeldStream>> first;
  std::thread t([&] { first = sup->Acquire(Ctx::Background(), key, url, true); });
  auto second = sup->Acquire(Ctx::Background(), key, url, true);
  t.join();
  ASSERT_TRUE(*first) << first->error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*first)->Stream, second->Stream);
  auto stream = second->Stream;

  // Units flow to a reader.
  std::atomic<int> units{0};
  int reader_id = 0;
  for (const auto& m : stream->Desc.medias) {
    for (const auto& f : m->formats) {
      stream->AddReader(&reader_id, *m, *f, [&](const unit::UnitPtr&) {
        units++;
        return Ok();
      });
    }
  }
  stream->StartReader(&reader_id);
  EXPECT_TRUE(testing::WaitUntil([&] { return units > 10; }));
  stream->RemoveReader(&reader_id);

  // Releasing one user twice counts once: the other still holds the pull.
  (*first)->Release();
  (*first)->Release();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // A new user within the idle time reuses it and cancels the idle stop.
  second->Release();
  EXPECT_EQ(clock.PendingTimers(), 1u);
  auto third = sup->Acquire(Ctx::Background(), key, url, true);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Stream, stream);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(1h);
  // After the last user the pull stops 10 s later and its viewers are closed.
  third->Release();
  clock.Advance(9s);
  EXPECT_EQ(closer->Count(), 0u);
  clock.Advance(1s);
  ASSERT_TRUE(testing::WaitUntil([&] { return closer->Count() == 1; }));
  EXPECT_EQ(closer->closed[0], stream);
  auto fourth = sup->Acquire(Ctx::Background(), key, url, true);
  ASSERT_TRUE(fourth);
  EXPECT_NE(fourth->Stream, stream);

  // The camera dropping the pull closes its viewers; its releases then do
  // nothing, and the next user opens a new connection.
  (*cam)->DropClients();
  ASSERT_TRUE(testing::WaitUntil([&] { return closer->Count() == 2; }));
  EXPECT_EQ(closer->closed[1], fourth->Stream);
  fourth->Release();
  auto fifth = sup->Acquire(Ctx::Background(), key, url, true);
  ASSERT_TRUE(fifth) << fifth.error().Message();
  EXPECT_NE(fifth->Stream, fourth->Stream);

  // Closing the supervisor ends the pull in use and refuses new ones.
  sup->Close();
  EXPECT_EQ(closer->Count(), 3u);
  auto after = sup->Acquire(Ctx::Background(), key, url, true);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "stream supervisor is closed");
  fifth->Release();
}

// A direct pull is shared only by users of the same address: once the
// camera's address (or login) is edited, a new user gets a pull of the new
// one. A replaced pull serves the users it has until the last one leaves
// and then stops at once; an idle one stops when it is replaced.
TEST(StreamSupervisorIntegration, ADirectPullOfAnEditedAddressIsANewPull) {
  auto cam = testing::TestCam::Start({.extra_paths = {"/moved"}});
  ASSERT_TRUE(cam) << cam.error().Message();
  FakeClock clock;
  auto sup = MustSupervisor({.RTSPTimeout = 2s, .TimerClock = &clock});
  auto closer = std::make_shared<RecordingCloser>();
  sup->SetDirectStreamCloser(closer);
  const std::string key = "direct/" + NewUUID();
  const std::string before = (*cam)->URL(), after = (*cam)->URLFor("/moved");

  auto old_user = sup->Acquire(Ctx::Background(), key, before, true);
  ASSERT_TRUE(old_user) << old_user.error().Message();
  auto new_user = sup->Acquire(Ctx::Background(), key, after, true);
  ASSERT_TRUE(new_user) << new_user.error().Message();
  EXPECT_NE(new_user->Stream.get(), old_user->Stream.get()) << "the edited address is pulled";
  auto same = sup->Acquire(Ctx::Background(), key, after, true);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Stream.get(), new_user->Stream.get()) << "users of one address share it";
  EXPECT_EQ(closer->Count(), 0u) << "the old pull still serves its user";
  old_user->Release();
  ASSERT_TRUE(testing::WaitUntil([&] { return closer->Count() == 1; })) << "no one can join it: it stops at once";
  EXPECT_EQ(closer->closed[0].get(), old_user->Stream.get());

  // Idle (within its idle time) when the address changes back: it stops
  // without waiting for the idle time.
  new_user->Release();
  same->Release();
  auto back = sup->Acquire(Ctx::Background(), key, before, true);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_NE(back->Stream.get(), new_user->Stream.get());
  ASSERT_TRUE(testing::WaitUntil([&] { return closer->Count() == 2; }));
  EXPECT_EQ(closer->closed[1].get(), new_user->Stream.get());
  back->Release();
  sup->Close();
}

// A camera the hub moved by itself to an address the user never gave gets
// the credentials through Digest only: a camera asking for Basic alone is not
// answered, by managed pulls and direct pulls alike.
TEST(StreamSupervisorIntegration, BasicIsAnsweredOnlyWhereAllowed) {
  testing::LogCapture log;
  auto cam = testing::TestCam::Start({.user = "admin", .password = "cam-secret-7", .auth = "basic"});
  ASSERT_TRUE(cam) << cam.error().Message();
  FakeClock clock;
  auto sup = MustSupervisor({.TimerClock = &clock});
  EventLog events(*sup);
  const std::string refusal = "the server asks for Basic authentication, which is not sent to this address";

  auto refused = sup->Acquire(Ctx::Background(), "direct/a", (*cam)->URLWithCredentials(), false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(refusal), std::string::npos) << refused.error().Message();
  auto taken = sup->Acquire(Ctx::Background(), "direct/b", (*cam)->URLWithCredentials(), true);
  ASSERT_TRUE(taken) << taken.error().Message();
  taken->Release();

  const std::string path = NewUUID() + "/" + NewUUID();
  StreamConfig config{.SourceURL = (*cam)->URLWithCredentials(), .AllowBasic = false, .ReconnectInterval = 200ms};
  sup->Load({{path, config}});
  // Refused at every attempt: the warning is written once, then again once
  // its period has passed (on the log's clock; the retries run on the real
  // one).
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Count(refusal) >= 1; })) << log.Text();
  clock.Advance(5min);
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Count(refusal) >= 2; })) << log.Text();
  EXPECT_FALSE(sup->GetHandle(path));
  config.AllowBasic = true;
  sup->Load({{path, config}});
  ASSERT_TRUE(events.WaitFor({path, "ready"})) << events.Show();
  sup->Close();
  EXPECT_EQ(log.Text().find("cam-secret-7"), std::string::npos);
}

// Cameras that never answer do not hold up a reload or Close: their pulls
// are stopped together and their requests cut short.
TEST(StreamSupervisor, ReloadDoesNotWaitForSilentCameras) {
  testing::SilentPeer silent;
  auto sup = MustSupervisor();  // the 10 s RTSP time-out
  std::map<std::string, StreamConfig> configs;
  for (int i = 0; i < 3; i++) {
    configs[NewUUID() + "/" + NewUUID()] = {.SourceURL = "rtsp://" + silent.address_ + "/cam" + std::to_string(i)};
  }
  sup->Load(configs);
  // Every pull is waiting for an answer.
  ASSERT_TRUE(testing::WaitUntil([&] { return silent.Waiting() == 3; }));
  auto t0 = std::chrono::steady_clock::now();
  sup->Load({});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  sup->Load(configs);
  ASSERT_TRUE(testing::WaitUntil([&] { return silent.Waiting() == 6; }));
  t0 = std::chrono::steady_clock::now();
  sup->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(StreamSupervisor, DirectPullFailuresNameTheKeyAndHideThePassword) {
  testing::SilentPeer silent;
  auto sup = MustSupervisor({.DirectAcquireTimeout = 300ms, .DirectIdleTimeout = 100ms});
  struct Case {
    std::string name;
    std::string url;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"unparsable", "rtsp://admin:cam-secret-5@127.0.0.1:bad port/x",
       "direct pull k: invalid source URL: parse \"rtsp://admin:REDACTED@127.0.0.1:bad port/x\""},
      {"refused", "rtsp://admin:cam-secret-5@127.0.0.1:" + std::to_string(FreePort()) + "/x",
       "direct pull k: dial tcp 127.0.0.1:"},
      {"silent", "rtsp://admin:cam-secret-5@" + silent.address_ + "/x", "direct pull k: not ready within 300ms"},
  };
  for (const auto& c : cases) {
    auto got = sup->Acquire(Ctx::Background(), "k", c.url, true);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message().substr(0, c.want_prefix.size()), c.want_prefix)
        << c.name << ": " << got.error().Message();
    EXPECT_EQ(got.error().Message().find("cam-secret-5"), std::string::npos) << c.name;
  }
  // A caller that gives up gets its own context's error.
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  const size_t before = silent.Waiting();
  std::thread canceller([&] {
    // Once its request waits at the camera.
    testing::WaitUntil([&] { return silent.Waiting() > before; });
    cancel();
  });
  auto got = sup->Acquire(ctx, "other", "rtsp://" + silent.address_ + "/x", true);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kCanceled)) << got.error().Message();
  sup->Close();
}

}  // namespace
}  // namespace brisol::services
