// Our client against our server and against scripted peers on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "lib/rtp/h264.h"
#include "lib/rtsp/client.h"
#include "lib/rtsp/path_handler.h"
#include "lib/rtsp/server.h"
#include "support/silent_peer.h"
#include "support/test_support.h"
#include "support/tls_test_peer.h"

namespace brisol::rtsp {
namespace {

using namespace std::chrono_literals;

Description TestDescription() {
  Description d;
  auto video = std::make_shared<Media>();
  video->type = "video";
  video->formats.push_back(
      std::make_shared<rtp::H264Format>(96, 1, rtp::Bytes{0x67, 0x42, 0xc0, 0x1e}, rtp::Bytes{0x68, 0xce, 0x3c, 0x80}));
  auto audio = std::make_shared<Media>();
  audio->type = "audio";
  audio->formats.push_back(std::make_shared<rtp::G711Format>(0, true, 8000, 1));
  d.medias = {video, audio};
  return d;
}

// Our server with one stream at /cam/main.
struct ServedStream {
  ServedStream() {
    handler->stream = std::make_shared<ServerStream>(server, desc);
    started = handler->stream->Initialize().has_value() && server.Start().has_value();
  }
  ~ServedStream() { server.Close(); }
  void Write(size_t media, const rtp::Packet& pkt) { handler->stream->WritePacketRTP(*desc.medias[media], pkt); }

  std::shared_ptr<PathHandler> handler = std::make_shared<PathHandler>();
  Server server{ServerOptions{.address = "127.0.0.1:0", .handler = handler}};
  Description desc = TestDescription();
  bool started = false;
};

Url MustParse(const std::string& s) {
  auto u = Url::Parse(s);
  EXPECT_TRUE(u) << s;
  return *u;
}

TEST(RTSPLoopback, ServerStreamReachesClientUntilItIsClosed) {
  ServedStream served;
  ASSERT_TRUE(served.started);
  auto& server = served.server;
  const std::string base = "rtsp://127.0.0.1:" + server.Address().substr(server.Address().rfind(':') + 1);

  Client missing;
  ASSERT_TRUE(missing.Start("rtsp", server.Address()));
  auto nf = missing.Describe(MustParse(base + "/cam/other"));
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().Message(), "bad status code: 404 (Not Found)");

  Client client;
  ASSERT_TRUE(client.Start("rtsp", server.Address()));
  auto got = client.Describe(MustParse(base + "/cam/main"));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->medias.size(), 2u);
  auto sps = static_cast<rtp::H264Format&>(*got->medias[0]->formats[0]).SafeParams().first;
  EXPECT_EQ(sps, (rtp::Bytes{0x67, 0x42, 0xc0, 0x1e}));
  std::mutex mu;
  std::vector<std::pair<uint16_t, int64_t>> video;
  std::atomic<int> audio{0};
  for (const auto& m : got->medias) {
    ASSERT_TRUE(client.Setup(*got->base_url, m));
    client.OnPacketRTP(m, m->formats[0], [&, media = m.get()](const rtp::PacketPtr& pkt) {
      auto pts = client.PacketPTS(*media, *pkt);
      if (media->type == "audio") {
        audio++;
        return;
      }
      std::lock_guard lock(mu);
      video.emplace_back(pkt->header.sequence_number, pts.value_or(-1));
    });
  }
  ASSERT_TRUE(client.Play());
  for (int i = 0; i < 20; i++) {
    rtp::Packet v;
    v.header.payload_type = 96;
    v.header.sequence_number = static_cast<uint16_t>(100 + i);
    v.header.timestamp = static_cast<uint32_t>(3000 * i);
    v.header.marker = true;
    v.payload = {static_cast<uint8_t>(i == 0 ? 0x65 : 0x41), 1, 2, 3};
    served.Write(0, v);
    rtp::Packet a;
    a.header.payload_type = 0;
    a.payload.assign(160, 0xff);
    served.Write(1, a);
  }
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return video.size() == 20 && audio == 20;
  }));
  {
    std::lock_guard lock(mu);
    for (int i = 0; i < 20; i++) {
      EXPECT_EQ(video[static_cast<size_t>(i)].first, 100 + i);
      EXPECT_EQ(video[static_cast<size_t>(i)].second, 3000 * i);
    }
  }
  // While it plays, a wait bounded by a context ends with the context.
  auto [stopped, stop] = WithCancel(Ctx::Background());
  stop();
  EXPECT_FALSE(client.Wait(stopped));
  // Shared: the loop may still be inside a send when the test has its value.
  auto told = std::make_shared<Chan<Error>>(2);
  client.OnEnd([told](const Error& e) { told->TrySend(e); });
  // Closing the stream ends the session reading it.
  served.handler->stream->Close();
  Error end = client.Wait();
  EXPECT_FALSE(Is(end, kErrTerminated)) << end.Message();
  EXPECT_EQ(client.Wait(Ctx::Background()).value_or(Error("none")).Message(), end.Message());
  // The end is told once to a function registered before, at once to one
  // registered after.
  auto before = told->RecvFor(10s);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->Message(), end.Message());
  client.OnEnd([told](const Error& e) { told->TrySend(e); });
  EXPECT_EQ(told->TryRecv().value_or(Error("none")).Message(), end.Message());
  client.Close();
}

TEST(RTSPLoopback, ServerTakesItsListenerFromTheHookAndExpiresIdleSessions) {
  auto fd = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(fd);
  const std::string address = SocketAddress(*fd);
  auto handler = std::make_shared<PathHandler>();
  Server server({.address = address,
                 .handler = handler,
                 .listen = [&](std::string_view a) { return a == address ? *fd : -1; },
                 .session_timeout = 500ms});
  auto desc = TestDescription();
  handler->stream = std::make_shared<ServerStream>(server, desc);
  ASSERT_TRUE(handler->stream->Initialize());
  ASSERT_TRUE(server.Start());
  EXPECT_EQ(server.Address(), address);
  Client client;
  ASSERT_TRUE(client.Start("rtsp", address));
  auto got = client.Describe(MustParse("rtsp://" + address + "/cam/main"));
  ASSERT_TRUE(got) << got.error().Message();
  for (const auto& m : got->medias) ASSERT_TRUE(client.Setup(*got->base_url, m));
  ASSERT_TRUE(client.Play());
  // The client stays silent (its keep-alive comes much later): the session
  // expires and its connection is closed.
  auto t0 = std::chrono::steady_clock::now();
  Error end = client.Wait();
  EXPECT_EQ(end.Message(), "EOF");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  server.Close();
}

// Plays the test description on `server` (already started) and answers how
// many video packets a client reading `url` received, or the error.
Result<int> ReadSome(const std::string& url, const ClientOptions& options, ServerStream& stream,
                     const Description& desc) {
  auto u = Url::Parse(url);
  if (!u) return Unexpected(u.error());
  Client client(options);
  if (auto st = client.Start(u->Scheme(), u->Host()); !st) return Unexpected(st.error());
  auto got = client.Describe(*u);
  if (!got) return Unexpected(got.error());
  std::atomic<int> packets{0};
  for (const auto& m : got->medias) {
    if (auto st = client.Setup(*got->base_url, m); !st) return Unexpected(st.error());
    client.OnPacketRTP(m, m->formats[0], [&](const rtp::PacketPtr&) { packets++; });
  }
  if (auto st = client.Play(); !st) return Unexpected(st.error());
  // The server added the reader before it answered PLAY: every packet
  // written from now on arrives.
  for (int i = 0; i < 10; i++) {
    rtp::Packet v;
    v.header.payload_type = 96;
    v.header.sequence_number = static_cast<uint16_t>(i);
    v.header.timestamp = static_cast<uint32_t>(3000 * i);
    v.header.marker = true;
    v.payload = {static_cast<uint8_t>(i == 0 ? 0x65 : 0x41), 1, 2, 3};
    stream.WritePacketRTP(*desc.medias[0], v);
  }
  testing::WaitUntil([&] { return packets >= 10; });
  client.Close();
  return packets.load();
}

TEST(RTSPLoopback, ServerWithCredentialsAdmitsOnlyReadersThatProveThem) {
  auto handler = std::make_shared<PathHandler>();
  Server server({.address = "127.0.0.1:0", .handler = handler, .credentials = {.user = "hub", .password = "pw"}});
  auto desc = TestDescription();
  handler->stream = std::make_shared<ServerStream>(server, desc);
  ASSERT_TRUE(handler->stream->Initialize());
  ASSERT_TRUE(server.Start());
  const std::string address = server.Address();

  // OPTIONS is answered to anybody; everything else asks for credentials,
  // before the path is looked up.
  Client anonymous;
  ASSERT_TRUE(anonymous.Start("rtsp", address));
  EXPECT_TRUE(anonymous.Options(MustParse("rtsp://" + address + "/cam/main")));
  for (const char* path : {"/cam/main", "/no/such/path"}) {
    auto res = anonymous.Describe(MustParse(std::string("rtsp://") + address + path));
    ASSERT_FALSE(res) << path;
    EXPECT_EQ(res.error().Message(), "bad status code: 401 (Unauthorized)") << path;
  }
  anonymous.Close();
  auto wrong = ReadSome("rtsp://hub:guess@" + address + "/cam/main", {}, *handler->stream, desc);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "bad status code: 401 (Unauthorized)");
  auto right = ReadSome("rtsp://hub:pw@" + address + "/cam/main", {}, *handler->stream, desc);
  ASSERT_TRUE(right) << right.error().Message();
  EXPECT_GE(*right, 10);
  server.Close();
}

// "rtsps" runs the same session over TLS, and only to a server whose
// certificate chains to a trusted authority and names the host.
TEST(RTSPLoopback, RTSPSVerifiesTheServerCertificate) {
  auto handler = std::make_shared<PathHandler>();
  Server server({.address = "127.0.0.1:0", .handler = handler});
  auto desc = TestDescription();
  handler->stream = std::make_shared<ServerStream>(server, desc);
  ASSERT_TRUE(handler->stream->Initialize());
  ASSERT_TRUE(server.Start());
  testing::TestCA ca;
  testing::TestCA stranger;
  testing::TLSProxy good(server.Address(), ca.Issue({"127.0.0.1", "localhost"}));
  testing::TLSProxy misnamed(server.Address(), ca.Issue({"camera.example"}));
  testing::TLSProxy untrusted(server.Address(), stranger.Issue({"127.0.0.1"}));
  const ClientOptions trusting{.ca_file = ca.CertFile()};

  auto ok = ReadSome("rtsps://" + good.Address() + "/cam/main", trusting, *handler->stream, desc);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_GE(*ok, 10);
  EXPECT_NE(good.ClientBytes().find("DESCRIBE rtsps://" + good.Address() + "/cam/main RTSP/1.0"), std::string::npos);
  const std::string port = good.Address().substr(good.Address().rfind(':') + 1);
  auto by_name = ReadSome("rtsps://localhost:" + port + "/cam/main", trusting, *handler->stream, desc);
  EXPECT_TRUE(by_name) << by_name.error().Message();

  struct Case {
    const char* name;
    std::string url;
    ClientOptions options;
  };
  const std::vector<Case> refused = {
      {"certificate for another name", "rtsps://" + misnamed.Address() + "/cam/main", trusting},
      {"certificate of an unknown authority", "rtsps://" + untrusted.Address() + "/cam/main", trusting},
      {"system authorities only", "rtsps://" + good.Address() + "/cam/main", {}},
  };
  for (const auto& c : refused) {
    auto res = ReadSome(c.url, c.options, *handler->stream, desc);
    ASSERT_FALSE(res) << c.name;
    EXPECT_NE(res.error().Message().find("certificate verify failed"), std::string::npos)
        << c.name << ": " << res.error().Message();
  }
  server.Close();
}

TEST(RTSPLoopback, CloseAbortsARequestInProgressAndIsIdempotent) {
  testing::SilentPeer peer;
  Client client;
  ASSERT_TRUE(client.Start("rtsp", peer.address_));
  std::optional<Result<Description>> res;
  std::thread t([&] { res = client.Describe(MustParse("rtsp://" + peer.address_ + "/x")); });
  EXPECT_TRUE(testing::WaitUntil([&] { return peer.HasRequest(); }));
  client.Close();
  t.join();
  ASSERT_TRUE(res.has_value());
  ASSERT_FALSE(*res);
  EXPECT_TRUE(Is(res->error(), kErrTerminated)) << res->error().Message();
  client.Close();
  EXPECT_TRUE(Is(client.Wait(), kErrTerminated));
}

TEST(RTSPLoopback, RequestsTimeOut) {
  testing::SilentPeer peer;
  Client client({.read_timeout = 300ms});
  ASSERT_TRUE(client.Start("rtsp", peer.address_));
  auto res = client.Describe(MustParse("rtsp://" + peer.address_ + "/x"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "read timeout");
  Client refused;
  ASSERT_TRUE(refused.Start("rtsp", "127.0.0.1:1"));
  auto r2 = refused.Describe(MustParse("rtsp://127.0.0.1:1/x"));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Message().find("dial tcp 127.0.0.1:1"), std::string::npos) << r2.error().Message();

  // A camera answering a byte at a time: each byte comes well within the
  // time-out, the whole answer does not.
  testing::SilentPeer slow("RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: 0\r\n\r\n");
  Client trickled({.read_timeout = 300ms});
  ASSERT_TRUE(trickled.Start("rtsp", slow.address_));
  auto r3 = trickled.Describe(MustParse("rtsp://" + slow.address_ + "/x"));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Message(), "read timeout");
}

// While playing, every packet moves the read deadline on; silence ends the
// connection one time-out after the last packet.
TEST(RTSPLoopback, PlayingEndsAfterSilence) {
  constexpr auto kTimeout = 300ms;
  ServedStream served;
  ASSERT_TRUE(served.started);
  Client client({.read_timeout = kTimeout});
  ASSERT_TRUE(client.Start("rtsp", served.server.Address()));
  auto got = client.Describe(MustParse("rtsp://" + served.server.Address() + "/cam/main"));
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(client.Setup(*got->base_url, got->medias[0]));
  ASSERT_TRUE(client.Play());
  std::atomic<bool> ended{false};
  std::jthread waiter([&] {
    Error end = client.Wait();
    EXPECT_TRUE(Is(end, kErrNoMedia)) << end.Message();
    EXPECT_EQ(end.Message(), "no video received for 300ms");
    ended = true;
  });
  // 1.2 s of packets, four time-outs long. A loaded machine can hold this
  // thread past the time-out between two packets; the silence it made then
  // ends the connection rightly, and the rest cannot be checked.
  auto last_write = std::chrono::steady_clock::now();
  auto longest_gap = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 12; i++) {
    rtp::Packet v;
    v.header.payload_type = 96;
    v.header.sequence_number = static_cast<uint16_t>(i);
    v.payload = {0x41, 1, 2, 3};
    served.Write(0, v);
    const auto now = std::chrono::steady_clock::now();
    if (i > 0) longest_gap = std::max(longest_gap, now - last_write);
    last_write = now;
    std::this_thread::sleep_for(100ms);
    if (ended && std::chrono::steady_clock::now() - last_write < kTimeout && longest_gap < kTimeout) {
      ADD_FAILURE() << "ended after " << i << " packets, none of them more than the time-out apart";
    }
    if (ended) break;
  }
  if (!ended) {
    const auto silent = std::chrono::steady_clock::now();
    EXPECT_TRUE(testing::WaitUntil([&] { return ended.load(); }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - silent, 1500ms);
  }
  waiter.join();
  client.Close();
}

// What a scripted camera sends: an RTCP sender report, and RTP packets of
// its one H.264 track (interleaved channels 0 and 1).
const std::string kRTCPReport("$\x01\x00\x08\x80\xc8\x00\x01\x00\x00\x00\x01", 12);
std::string RTPPacket(int sequence) {
  std::string rtp("$\x00\x00\x0e\x80\xe0\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x65\x01", 18);
  rtp[7] = static_cast<char>(sequence);
  return rtp;
}
// An RTP packet on interleaved `channel`: payload type `pt`, `payload`,
// and `padding` bytes of padding after it.
std::string Interleaved(int channel, int pt, int sequence, const std::string& payload, int padding = 0) {
  std::string rtp;
  rtp += static_cast<char>(padding > 0 ? 0xa0 : 0x80);
  rtp += static_cast<char>(0x80 | pt);
  rtp += static_cast<char>(sequence >> 8);
  rtp += static_cast<char>(sequence);
  rtp += std::string("\x00\x00\x00\x00\x00\x00\x00\x01", 8);
  rtp += payload;
  if (padding > 0) rtp += std::string(static_cast<size_t>(padding - 1), '\0') + static_cast<char>(padding);
  return std::string{'$', static_cast<char>(channel), static_cast<char>(rtp.size() >> 8),
                     static_cast<char>(rtp.size())} +
         rtp;
}
const std::string kVideoSDP = "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n";
const std::string kAudioSDP = "m=audio 0 RTP/AVP 0\r\na=control:track2\r\n";
bool SendAll(int conn, const std::string& text) {
  return ::send(conn, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A scripted camera on the accepted connection `conn`, with one H.264
// track unless `sdp` describes others: answers DESCRIBE and SETUP (header
// names in lower case when asked) and hands PLAY, with its CSeq, to
// `on_play`. Returns once PLAY was handled or the client hung up.
void ServeUntilPlay(int conn, bool lower_case, const std::function<void(const std::string& cseq)>& on_play,
                    const std::string& sdp = kVideoSDP) {
  auto h = [&](std::string name) {
    if (lower_case) std::transform(name.begin(), name.end(), name.begin(), [](char c) { return std::tolower(c); });
    return name;
  };
  std::string buf;
  char tmp[4096];
  while (true) {
    ssize_t n = ::read(conn, tmp, sizeof tmp);
    if (n <= 0) return;
    buf.append(tmp, static_cast<size_t>(n));
    Request req;
    auto used = ParseRequest(buf, req);
    if (!used || *used == 0) continue;
    buf.erase(0, *used);
    std::string cseq(req.header.Get("CSeq").value_or("0"));
    if (req.method == "DESCRIBE") {
      SendAll(conn, "RTSP/1.0 200 OK\r\n" + h("CSeq") + ": " + cseq + "\r\n" + h("Content-Type") +
                        ": application/sdp\r\n" + h("Content-Length") + ": " + std::to_string(sdp.size()) + "\r\n\r\n" +
                        sdp);
    } else if (req.method == "SETUP") {
      // The channels the client asked for.
      const std::string transport(req.header.Get("Transport").value_or("RTP/AVP/TCP;unicast;interleaved=0-1"));
      SendAll(conn, "RTSP/1.0 200 OK\r\n" + h("CSeq") + ": " + cseq + "\r\n" + h("Transport") + ": " + transport +
                        "\r\n" + h("Session") + ": 1234;timeout=60\r\n\r\n");
    } else if (req.method == "PLAY") {
      on_play(cseq);
      return;
    }
  }
}

// Plays the scripted camera's track at `address`, counting its packets.
void PlayScriptedCamera(Client& client, const std::string& address, std::atomic<int>& packets) {
  ASSERT_TRUE(client.Start("rtsp", address));
  auto desc = client.Describe(MustParse("rtsp://" + address + "/live"));
  ASSERT_TRUE(desc) << desc.error().Message();
  ASSERT_TRUE(client.Setup(*desc->base_url, desc->medias[0]));
  client.OnPacketRTP(desc->medias[0], desc->medias[0]->formats[0], [&](const rtp::PacketPtr&) { packets++; });
  ASSERT_TRUE(client.Play());
}

// A camera whose pictures stop while its session stays busy (RTCP reports,
// requests of its own, RTP packets without media) has fallen silent all the
// same: only media moves the read deadline on, so the connection ends one
// time-out after the last of it and the stream is pulled again.
TEST(RTSPLoopback, PlayingEndsWhenOnlyControlTrafficFlows) {
  const std::string request = "GET_PARAMETER rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  struct Case {
    const char* name;
    std::string keeps_sending;
    bool reaches_callback;  // the packets reach the format's callback all the same
  } cases[] = {
      {"RTCP reports", kRTCPReport, false},
      {"requests of the camera", request, false},
      {"a payload type it did not announce", Interleaved(0, 97, 9, "\x65\x01"), false},
      {"empty payloads", Interleaved(0, 96, 9, ""), true},
      {"padding alone", Interleaved(0, 96, 9, "", 4), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    int lfd = *ListenTCP("127.0.0.1:0");
    const std::string address = SocketAddress(lfd);
    std::thread camera([&] {
      int conn = ::accept(lfd, nullptr, nullptr);
      ServeUntilPlay(conn, false, [&](const std::string& cseq) {
        SendAll(conn, "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n\r\n");
        for (int i = 0; i < 3; i++) SendAll(conn, RTPPacket(i));
        // Then only control traffic, until the client hangs up (or a bound).
        for (int i = 0; !done && i < 400 && SendAll(conn, c.keeps_sending); i++) std::this_thread::sleep_for(50ms);
      });
      ::close(conn);
    });
    Client client({.read_timeout = 300ms});
    std::atomic<int> packets{0};
    ASSERT_NO_FATAL_FAILURE(PlayScriptedCamera(client, address, packets));
    // The camera sends control traffic for 20 s; a wait bounded by less
    // tells whether the silence of pictures ended the connection.
    auto [waited, cancel] = WithTimeout(Ctx::Background(), 10s);
    std::optional<Error> end = client.Wait(waited);
    cancel();
    done = true;
    client.Close();
    camera.join();
    ::close(lfd);
    EXPECT_EQ(end.value_or(Error("still playing without pictures")).Message(), "no video received for 300ms");
    if (c.reaches_callback)
      EXPECT_GT(packets.load(), 3);
    else
      EXPECT_EQ(packets.load(), 3);
  }
}

// Which tracks keep a session playing: a video track must bring media, so
// a camera whose pictures stop is let go while its sound goes on; sound
// that stops beside flowing pictures ends nothing, nor does a second video
// track that sent one picture and then stood still; sound keeps a session
// without video alive on its own. The session says once when its media
// first flows.
TEST(RTSPLoopback, VideoTracksKeepASessionPlaying) {
  constexpr auto kTimeout = 1s;
  struct Case {
    const char* name;
    int videos;  // video tracks; a second one sends a picture at the start only
    // What the camera goes on sending after the first few ticks.
    bool video_goes_on, audio_goes_on;
    bool ends;
  } cases[] = {
      {"pictures stop, sound goes on", 1, false, true, true},
      {"sound stops, pictures go on", 1, true, false, false},
      {"sound alone, without video", 0, false, true, false},
      {"a second video track stands still", 2, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    // The longest pause of the camera between two ticks: a loaded machine
    // can hold its thread past the time-out, which ends a session rightly.
    std::atomic<int64_t> longest_pause_ms{0};
    int lfd = *ListenTCP("127.0.0.1:0");
    const std::string address = SocketAddress(lfd);
    const std::string still_sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track3\r\n";
    const std::string sdp = c.videos == 0   ? "v=0\r\ns=x\r\n" + kAudioSDP
                            : c.videos == 1 ? kVideoSDP + kAudioSDP
                                            : kVideoSDP + still_sdp + kAudioSDP;
    const std::string video = Interleaved(0, 96, 1, "\x41\x01");
    const std::string still = Interleaved(2, 96, 1, "\x65\x88");
    // Audio comes after the videos' two channels each.
    const std::string audio = Interleaved(2 * c.videos, 0, 1, std::string(160, '\xff'));
    std::thread camera([&] {
      int conn = ::accept(lfd, nullptr, nullptr);
      ServeUntilPlay(
          conn, false,
          [&](const std::string& cseq) {
            SendAll(conn, "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n\r\n");
            auto last = std::chrono::steady_clock::now();
            // 3 s of ticks, three time-outs long, or until the client hangs up.
            for (int i = 0; !done && i < 60; i++) {
              const bool with_video = c.videos > 0 && (i < 3 || c.video_goes_on);
              const bool with_still = c.videos > 1 && i == 0;
              const bool with_audio = i < 3 || c.audio_goes_on;
              if (!SendAll(conn, (with_video ? video : "") + (with_still ? still : "") + (with_audio ? audio : ""))) {
                break;
              }
              std::this_thread::sleep_for(50ms);
              const auto now = std::chrono::steady_clock::now();
              const int64_t pause = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
              longest_pause_ms = std::max(longest_pause_ms.load(), pause);
              last = now;
            }
          },
          sdp);
      ::close(conn);
    });
    Client client({.read_timeout = kTimeout});
    ASSERT_TRUE(client.Start("rtsp", address));
    auto desc = client.Describe(MustParse("rtsp://" + address + "/live"));
    ASSERT_TRUE(desc) << desc.error().Message();
    for (const auto& m : desc->medias) ASSERT_TRUE(client.Setup(*desc->base_url, m));
    std::atomic<int> flowing{0};
    client.OnMediaFlowing([&] { flowing++; });
    ASSERT_TRUE(client.Play());
    camera.join();
    // The camera is done: a session that ended for want of media has ended
    // by now (give or take a loaded machine's delay); one that did not ends
    // with the camera's hang-up.
    auto [waited, cancel] = WithTimeout(Ctx::Background(), 10s);
    std::optional<Error> end = client.Wait(waited);
    cancel();
    done = true;
    client.Close();
    ::close(lfd);
    EXPECT_EQ(flowing.load(), 1);
    if (c.ends) {
      ASSERT_TRUE(end) << "still playing without pictures";
      EXPECT_TRUE(Is(*end, kErrNoMedia)) << end->Message();
      EXPECT_EQ(end->Message(), "no video received for 1s");
    } else if (end && Is(*end, kErrNoMedia) && longest_pause_ms < 800) {
      // (The camera's hang-up at its end is not what is looked for.)
      ADD_FAILURE() << "ended while its media flowed: " << end->Message();
    }
  }
}

// A camera that writes its headers in lower case, sends RTCP, and starts
// streaming before it answers PLAY.
TEST(RTSPLoopback, ToleratesCameraQuirks) {
  std::atomic<bool> played{false};
  int lfd = *ListenTCP("127.0.0.1:0");
  const std::string address = SocketAddress(lfd);
  std::thread camera([&] {
    int conn = ::accept(lfd, nullptr, nullptr);
    ServeUntilPlay(conn, true, [&](const std::string& cseq) {
      SendAll(conn, kRTCPReport);
      for (int i = 0; i < 2; i++) SendAll(conn, RTPPacket(i));
      SendAll(conn, "RTSP/1.0 200 OK\r\ncseq: " + cseq + "\r\n\r\n");
      // Hangs up once the client has its answer.
      testing::WaitUntil([&] { return played.load(); });
    });
    ::close(conn);
  });
  Client client;
  std::atomic<int> packets{0};
  ASSERT_NO_FATAL_FAILURE(PlayScriptedCamera(client, address, packets));
  played = true;
  Error end = client.Wait();
  EXPECT_EQ(end.Message(), "EOF");
  EXPECT_EQ(packets.load(), 2);
  camera.join();
  ::close(lfd);
}

}  // namespace
}  // namespace brisol::rtsp
