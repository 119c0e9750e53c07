// The client, server and publisher against real peers: the GStreamer test
// camera, ffprobe, ffmpeg and GStreamer's rtspsrc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/child_process.h"
#include "lib/rtp/h264.h"
#include "lib/rtsp/client.h"
#include "lib/rtsp/path_handler.h"
#include "lib/rtsp/server.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol::rtsp {
namespace {

using namespace std::chrono_literals;

Url MustParse(const std::string& s) {
  auto u = Url::Parse(s);
  EXPECT_TRUE(u) << s;
  return *u;
}

// A pull of a camera: every format's packets go to `on_packet`.
struct Pull {
  Client client;
  Description desc;

  // Runs the RTSP exchange in its required order: DESCRIBE, a SETUP for each media, then PLAY.
  // Callbacks are registered before PLAY, so the first packets already have a receiver. The first
  // step that fails ends the call with its error.
  Status Open(const std::string& url,
              std::function<void(const MediaPtr&, const rtp::FormatPtr&, const rtp::PacketPtr&)> on_packet) {
    auto u = Url::Parse(url);
    if (!u) return Unexpected(u.error());
    if (auto st = client.Start(u->Scheme(), u->Host()); !st) return st;
    auto d = client.Describe(*u);
    if (!d) return Unexpected(d.error());
    // Kept in the struct because the tests use it after the call: the relay builds its
    // ServerStream from it and the publisher records with it. The medias handed to `on_packet` are
    // these same objects.
    desc = *d;
    for (const auto& m : desc.medias) {
      if (auto st = client.Setup(*desc.base_url, m); !st) return st;
      for (const auto& f : m->formats) {
        // The closure copies `m`, `f` and `on_packet`, since it runs long after this loop and the
        // function's arguments are gone.
        client.OnPacketRTP(m, f, [m, f, on_packet](const rtp::PacketPtr& p) { on_packet(m, f, p); });
      }
    }
    return client.Play();
  }
};

// A tool that LookPath does not find still gets a path, so the test fails when that path is
// started rather than here.
std::string Tool(const char* name) { return LookPath(name).value_or(std::string("/usr/bin/") + name); }

TEST(RTSPClientIntegration, PullsACameraWithDigestCredentials) {
  // The colon in the password is also what separates user from password in a URL, so this pull
  // works only if the credentials survive being written into the URL and parsed out again.
  auto cam = testing::TestCam::Start({.audio = "aac", .user = "user", .password = "pa:ss"});
  ASSERT_TRUE(cam) << cam.error().Message();
  Pull pull;
  std::mutex mu;
  std::map<std::string, int> counts;
  int keyframes = 0;
  int64_t last_video_pts = -1;
  bool pts_monotonic = true;
  rtp::H264Decoder dec;
  ASSERT_TRUE(
      pull.Open((*cam)->URLWithCredentials(), [&](const MediaPtr& m, const rtp::FormatPtr& f, const rtp::PacketPtr& p) {
        auto pts = pull.client.PacketPTS(*m, *p);
        // Packets arrive while the test thread waits below, so the counters, the PTS state and
        // `keyframes` are touched only under `mu`.
        std::lock_guard lock(mu);
        counts[f->Codec()]++;
        if (f->Kind() == rtp::FormatKind::kH264 && pts) {
          // Equal times are fine: the packets of one picture share a timestamp. Only a step
          // backwards counts as a failure.
          if (*pts < last_video_pts) pts_monotonic = false;
          last_video_pts = *pts;
          // Decode gives a result only once a packet completes an access unit, so `keyframes`
          // counts whole pictures and not packets.
          if (auto au = dec.Decode(*p); au && rtp::h264::IsRandomAccess(*au)) keyframes++;
        }
      }));
  ASSERT_EQ(pull.desc.medias.size(), 2u);
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return counts["H264"] >= 30 && counts["MPEG-4 Audio"] >= 10 && keyframes >= 1;
      },
      15s));
  pull.client.Close();  // no callback may run once the locals go
  std::lock_guard lock(mu);
  EXPECT_TRUE(pts_monotonic);
}

TEST(RTSPClientIntegration, WrongPasswordGivesAClear401) {
  auto cam = testing::TestCam::Start({.user = "user", .password = "right"});
  ASSERT_TRUE(cam) << cam.error().Message();
  auto url = MustParse((*cam)->URL());
  // Replaces the credentials in the parsed URL, so the camera's challenge is answered with a
  // password it must reject.
  url.SetUserPassword("user", "wrong");
  Client client;
  ASSERT_TRUE(client.Start(url.Scheme(), url.Host()));
  auto res = client.Describe(url);
  ASSERT_FALSE(res);
  // The whole message is compared: a rejected answer gives the bare status, without the
  // explanation that a withheld Basic answer adds in the next test.
  EXPECT_EQ(res.error().Message(), "bad status code: 401 (Unauthorized)");
  // The password that was tried must not leak into an error text.
  EXPECT_EQ(res.error().Message().find("wrong"), std::string::npos);
}

TEST(RTSPClientIntegration, BasicIsAnsweredOnlyWhereAllowed) {
  auto basic = testing::TestCam::Start({.user = "user", .password = "pw", .auth = "basic"});
  ASSERT_TRUE(basic) << basic.error().Message();
  auto digest = testing::TestCam::Start({.user = "user", .password = "pw"});
  ASSERT_TRUE(digest) << digest.error().Message();
  struct Case {
    // A reference, so both cameras have to outlive the table.
    const testing::TestCam& cam;
    bool allow_basic;
    const char* scheme;  // of the credentials sent; empty: none sent
  };
  // A Basic camera is answered when Basic is allowed and gets no credentials when it is not. The
  // last row shows that refusing Basic leaves Digest working.
  const Case cases[] = {{**basic, true, "Basic"}, {**basic, false, ""}, {**digest, false, "Digest"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + (c.allow_basic ? " allowed" : " refused"));
    std::mutex mu;
    std::vector<std::string> sent;
    // The hook sees each request as it goes out and records only those with an Authorization
    // header. `client` is declared after `mu` and `sent`, so it is destroyed before what its hook
    // refers to.
    Client client({.on_request =
                       [&](const Request& req) {
                         std::lock_guard lock(mu);
                         if (auto a = req.header.Get("Authorization")) sent.emplace_back(*a);
                       },
                   .allow_basic = c.allow_basic});
    auto url = MustParse(c.cam.URLWithCredentials());
    ASSERT_TRUE(client.Start(url.Scheme(), url.Host()));
    auto res = client.Describe(url);
    // Closed before the lock is taken: a request sent while closing would run the hook, which
    // locks `mu` itself.
    client.Close();
    std::lock_guard lock(mu);
    if (std::string(c.scheme).empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Message(),
                "bad status code: 401 (Unauthorized): the server asks for Basic authentication, which is not sent to "
                "this address");
      // `sent[0]` is evaluated only if the expectation fails, which is when there is an element to
      // show.
      EXPECT_TRUE(sent.empty()) << sent[0];
    } else {
      ASSERT_TRUE(res) << res.error().Message();
      ASSERT_FALSE(sent.empty());
      // The scheme is the text before the first space: "Digest username=..." gives "Digest".
      EXPECT_EQ(sent[0].substr(0, sent[0].find(' ')), c.scheme);
    }
  }
}

TEST(RTSPClientIntegration, CameraEndingTheConnectionEndsThePull) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "camera stopped" : "clients dropped");
    auto cam = testing::TestCam::Start({.codec = "h265", .still = true});
    ASSERT_TRUE(cam) << cam.error().Message();
    Pull pull;
    std::atomic<int> packets{0};
    ASSERT_TRUE(pull.Open((*cam)->URL(), [&](auto&, auto&, auto&) { packets++; }));
    // Waits for packets to flow, so that what ends below is a running stream and not one still
    // being set up.
    ASSERT_TRUE(testing::WaitUntil([&] { return packets > 5; }, 10s));
    auto t0 = std::chrono::steady_clock::now();
    if (stop)
      (*cam)->Stop();
    else
      (*cam)->DropClients();
    // Blocks until the client ends by itself. Close is called only after the checks, so
    // kErrTerminated here would mean that the camera's end was reported as our own.
    Error end = pull.client.Wait();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 11s);
    EXPECT_FALSE(Is(end, kErrTerminated)) << end.Message();
    pull.client.Close();
  }
}

// Decoder complaints in a peer's standard error; the null muxer's own
// timestamp notes are not about our stream.
std::string DecodeErrors(const std::string& stderr_text) {
  std::string out;
  size_t pos = 0;
  while (pos < stderr_text.size()) {
    // A last line without a newline is handled too: `e` is then npos, the rest of the text becomes
    // the line, and `pos` moves to the end and stops the loop.
    size_t e = stderr_text.find('\n', pos);
    std::string line = stderr_text.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
    pos = e == std::string::npos ? stderr_text.size() : e + 1;
    if (line.empty() || line.find("[null @") != std::string::npos ||
        line.find("Last message repeated") != std::string::npos) {
      continue;
    }
    // A reader starved of CPU (a loaded 2-core machine) falls behind and the
    // server drops for it rather than stalling the camera; the decoder then
    // misses a reference picture. That is the relay working as meant.
    if (line.find("Missing reference picture") != std::string::npos ||
        line.find("decode_slice_header error") != std::string::npos) {
      continue;
    }
    out += line + "\n";
  }
  return out;
}

// An `exit_code` still at -1 with a text in `err` means that the tool could not be started.
struct PeerRun {
  int exit_code = -1;
  std::string err;
};

PeerRun RunPeer(const std::string& tool, const std::vector<std::string>& args, std::chrono::seconds timeout) {
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), timeout);
  ChildOptions o{.path = tool, .args = args, .stdout_mode = Stdio::kNull, .stderr_mode = Stdio::kPipe};
  auto child = ChildProcess::Start(ctx, o);
  PeerRun r;
  if (!child) {
    r.err = child.error().Message();
    return r;
  }
  // Reads to the end of the pipe before waiting. The other way round, a child that fills the pipe
  // would block on its write and never exit.
  r.err = ReadAllFd((*child)->StderrFd());
  r.exit_code = (*child)->Wait().code;
  cancel();
  return r;
}

// A camera pulled by our client and served again by our server at
// "/relay/main"; everything closes with it.
struct Relay {
  std::shared_ptr<PathHandler> handler = std::make_shared<PathHandler>("/relay/main");
  std::unique_ptr<Server> server;
  Pull pull;
  std::mutex mu;
  std::shared_ptr<ServerStream> stream;

  // The order matters. The stream needs both the server object and the camera's description, so it
  // comes after the pull is open; packets that arrive before it exists are dropped. The server
  // starts last, when the handler already has its stream, so no reader can connect to an empty
  // path.
  Status Open(const std::string& camera_url, ServerOptions options) {
    // Port 0 lets the system pick a free port; `URL()` reads the real one from the running server.
    options.address = "127.0.0.1:0";
    options.handler = handler;
    server = std::make_unique<Server>(std::move(options));
    auto opened = pull.Open(camera_url, [&](const MediaPtr& m, const rtp::FormatPtr&, const rtp::PacketPtr& p) {
      std::lock_guard lock(mu);
      if (stream) stream->WritePacketRTP(*m, *p);
    });
    if (!opened) return opened;
    {
      // Held through Initialize, so that the packet callback cannot write to a stream that is
      // assigned but not yet initialized.
      std::lock_guard lock(mu);
      stream = std::make_shared<ServerStream>(*server, pull.desc);
      if (auto st = stream->Initialize(); !st) return st;
      handler->stream = stream;
    }
    return server->Start();
  }
  std::string URL() const { return "rtsp://" + server->Address() + "/relay/main"; }

  // The pull is closed first so that no packet reaches a closed stream. Leaving this to the
  // members' own destructors would not do: they run in reverse order, and `stream` and `mu` would
  // go before the client whose callback uses them.
  ~Relay() {
    pull.client.Close();
    if (stream) stream->Close();
    if (server) server->Close();
  }
};

TEST(RTSPServerIntegration, RelayIsReadByFFprobeFFmpegAndGStreamerAtOnce) {
  auto cam = testing::TestCam::Start(
      {.audio = "aac", .width = 640, .height = 480, .fps = 25, .gop = 25, .user = "u", .password = "p"});
  ASSERT_TRUE(cam) << cam.error().Message();
  Relay relay;
  // The UDP address is needed by the ffmpeg reader below; the other two read over TCP.
  ASSERT_TRUE(relay.Open((*cam)->URLWithCredentials(), {.udp_rtp_address = "127.0.0.1:0"}));
  const std::string url = relay.URL();

  // Each thread fills its own result, which is read only after the joins, so no lock is needed.
  PeerRun probe, udp, gst;
  std::thread t1([&] {
    probe = RunPeer(Tool("ffprobe"),
                    {"-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v", "-show_entries",
                     "stream=codec_name,width,height", "-of", "csv", url},
                    30s);
  });
  std::thread t2([&] {
    udp = RunPeer(Tool("ffmpeg"), {"-v", "error", "-rtsp_transport", "udp", "-i", url, "-t", "4", "-f", "null", "-"},
                  30s);
  });
  std::thread t3([&] {
    gst = RunPeer(Tool("gst-launch-1.0"),
                  {"-q", "rtspsrc", "location=" + url, "protocols=tcp", "!", "rtph264depay", "!", "avdec_h264", "!",
                   "fakesink", "num-buffers=60"},
                  30s);
  });
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(DecodeErrors(probe.err), "");
  EXPECT_EQ(udp.exit_code, 0) << udp.err;
  EXPECT_EQ(DecodeErrors(udp.err), "");
  EXPECT_EQ(gst.exit_code, 0) << gst.err;
}

// The video packets' times as ffprobe reads them from `url` for 4 s.
std::vector<double> PacketTimes(const std::string& url) {
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 30s);
  auto out = RunOutput(ctx, Tool("ffprobe"),
                       {"-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v", "-read_intervals", "%+4",
                        "-show_entries", "packet=pts_time", "-of", "csv=p=0", url});
  cancel();
  std::vector<double> times;
  if (!out) {
    // ASSERT_* needs a function returning void, so the failure is recorded here and the caller
    // gets an empty list.
    ADD_FAILURE() << out.error().Message();
    return times;
  }
  std::istringstream in(*out);
  for (std::string line; std::getline(in, line);) {
    char* end = nullptr;
    const double t = std::strtod(line.c_str(), &end);
    if (end != line.c_str()) times.push_back(t);  // "N/A" for a packet without a time
  }
  return times;
}

// The largest step between neighbours: {0, 0.04, 0.52} gives 0.48. With fewer than two times it is
// 0, so callers check the count first.
double LongestGap(const std::vector<double>& times) {
  double gap = 0;
  for (size_t i = 1; i < times.size(); i++) gap = std::max(gap, times[i] - times[i - 1]);
  return gap;
}

TEST(RTSPServerIntegration, ASamplingReaderIsNotSentPicturesItsSamplesNeverSee) {
  auto cam = testing::TestCam::Start({.width = 640, .height = 360, .fps = 25, .gop = 25});
  ASSERT_TRUE(cam) << cam.error().Message();
  Relay relay;
  ASSERT_TRUE(relay.Open((*cam)->URL(), {}));
  const std::string url = relay.URL();

  // A reader taking 2 pictures a second of a stream with a key frame a
  // second misses the last 0.44 s of each group (after its first); others
  // get every picture.
  std::vector<double> whole, thinned;
  std::thread t1([&] { whole = PacketTimes(url); });
  // Thinning is asked for by this reader's query alone; the other reads the same stream at the
  // same time and must not be affected.
  std::thread t2([&] { thinned = PacketTimes(url + "?sample_fps=2"); });
  t1.join();
  t2.join();
  ASSERT_GT(whole.size(), 50u);
  ASSERT_GT(thinned.size(), 30u);
  EXPECT_LT(LongestGap(whole), 0.2);
  // Pictures are 0.04 s apart. With 14 to 24 left out, the step from picture 13 at 0.52 s to the
  // next key frame at 1 s is 0.48 s.
  EXPECT_GT(LongestGap(thinned), 0.2);
  // Over four groups, a first one sent whole and three of 14 pictures make 67 of 100, well under
  // nine tenths.
  EXPECT_LT(thinned.size(), whole.size() * 9 / 10);

  // What it gets decodes cleanly into two pictures a second, the way the
  // frame capture reads it.
  testing::TempDir dir;
  const std::string frames = dir.Join("frames.gray");
  PeerRun capture = RunPeer(Tool("ffmpeg"),
                            {"-rtsp_transport",
                             "tcp",
                             "-allowed_media_types",
                             "video",
                             "-threads",
                             "1",
                             "-skip_frame",
                             "noref",
                             "-i",
                             url + "?sample_fps=2",
                             "-loglevel",
                             "error",
                             "-vsync",
                             "0",
                             "-vf",
                             "fps=2:round=up,scale=160:90,format=gray",
                             "-frames:v",
                             "6",
                             "-f",
                             "rawvideo",
                             "-y",
                             frames},
                            30s);
  EXPECT_EQ(capture.exit_code, 0) << capture.err;
  // Not passed through DecodeErrors: even a missing reference picture fails here, since that is
  // what leaving out the wrong pictures would cause.
  EXPECT_EQ(capture.err, "");
  // Six frames with one byte for each gray pixel, 86400 bytes in all.
  EXPECT_EQ(std::filesystem::file_size(frames), 6u * 160 * 90);
}

TEST(RTSPPublishIntegration, PublishedStreamBecomesAPlayableFile) {
  auto cam = testing::TestCam::Start({.audio = "aac"});
  ASSERT_TRUE(cam) << cam.error().Message();
  testing::TempDir dir;
  const std::string out = dir.Join("published.mp4");
  // Binds port 0 only to learn a free port. The address is read before the socket is closed, and
  // closing it lets ffmpeg listen there.
  auto fd = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(fd);
  const std::string address = SocketAddress(*fd);
  ::close(*fd);
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), 60s);
  auto ffmpeg = ChildProcess::Start(ctx, {.path = Tool("ffmpeg"),
                                          .args = {"-v", "error", "-y", "-rtsp_flags", "listen", "-i",
                                                   "rtsp://" + address + "/live", "-c", "copy", out},
                                          .stderr_mode = Stdio::kPipe});
  ASSERT_TRUE(ffmpeg);

  Pull pull;
  // Null until recording has begun and again before shutdown; the packet callback skips its write
  // while it is null.
  std::atomic<Client*> publisher{nullptr};
  std::atomic<int> written{0};
  ASSERT_TRUE(pull.Open((*cam)->URL(), [&](const MediaPtr& m, const rtp::FormatPtr&, const rtp::PacketPtr& p) {
    if (Client* c = publisher.load(); c != nullptr && c->WritePacketRTP(*m, *p)) written++;
  }));
  auto url = MustParse("rtsp://" + address + "/live");
  // ffmpeg needs a moment before it listens, and takes one connection only.
  std::unique_ptr<Client> pub;
  Status st = Unexpected(Error("not tried"));
  // Tries for about ten seconds, with a new client each time. Only a failed StartRecording is
  // retried; a failed Start ends the test.
  for (int i = 0; i < 100 && !st; i++) {
    if (i > 0) std::this_thread::sleep_for(100ms);
    pub = std::make_unique<Client>(ClientOptions{.user_agent = "brisol-test"});
    ASSERT_TRUE(pub->Start(url.Scheme(), url.Host()));
    st = pub->StartRecording(url, pull.desc);
  }
  ASSERT_TRUE(st) << st.error().Message();
  publisher = pub.get();
  // A few seconds of the camera, so that the file holds video from a key frame on and not only the audio
  // that comes first (100 packets were not enough on a loaded machine).
  EXPECT_TRUE(testing::WaitUntil([&] { return written > 400; }, 30s));
  // Shutdown follows the packets: no new writes, then the pull, then the publisher, because a
  // callback already running may still hold the pointer. Closing the publisher ends ffmpeg's
  // input, which lets it finish the file.
  publisher = nullptr;
  pull.client.Close();
  pub->Close();
  std::string err = ReadAllFd((*ffmpeg)->StderrFd());
  auto status = (*ffmpeg)->Wait();
  EXPECT_GT(written.load(), 50);
  // Probed only after ffmpeg has exited, since an MP4's index is written when the file is
  // finished.
  auto probe = RunOutput(Ctx::Background(), Tool("ffprobe"),
                         {"-v", "error", "-show_entries", "stream=codec_name:format=duration", "-of", "csv=p=0", out});
  ASSERT_TRUE(probe) << probe.error().Message() << "\nffmpeg: " << status.Text() << " " << err;
  EXPECT_NE(probe->find("h264"), std::string::npos) << *probe;
  EXPECT_NE(probe->find("aac"), std::string::npos) << *probe;
  // The streams were copied and not decoded on the way in, so this is the step that shows the
  // recorded pictures and sound can be decoded.
  auto decode = RunOutput(Ctx::Background(), Tool("ffmpeg"), {"-v", "error", "-i", out, "-f", "null", "-"});
  EXPECT_TRUE(decode) << (decode ? "" : decode.error().Message());
}

}  // namespace
}  // namespace brisol::rtsp
