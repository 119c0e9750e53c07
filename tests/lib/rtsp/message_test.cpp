// RTSP messages, transports, session descriptions and the ring queue.
#include <gtest/gtest.h>

#include <thread>

#include "lib/rtsp/auth.h"
#include "lib/rtsp/description.h"
#include "lib/rtsp/message.h"
#include "lib/rtsp/transport.h"

namespace brisol::rtsp {
namespace {

// ParseResponse returns how many bytes the message took, 0 while it is incomplete, or an error.
// The sample mixes header cases, folds one header over two lines and runs on into a second
// response.
TEST(RTSPMessage, ParsesResponsesAsCamerasWriteThem) {
  const std::string text =
      "RTSP/1.0 200 OK\r\ncseq: 3\r\nCONTENT-LENGTH: 5\r\nWWW-Authenticate: Digest realm=\"r\",\r\n"
      " nonce=\"n\"\r\ncontent-base: rtsp://h/x/\r\n\r\nv=0\r\nRTSP/1.0 200 OK\r\n";
  Response res;
  auto n = ParseResponse(text, res);
  ASSERT_TRUE(n) << n.error().Message();
  // Content-Length 5 covers "v=0" and its CRLF, so the count ends exactly where the next response
  // begins; a caller drops that many bytes and parses again.
  EXPECT_EQ(text.substr(*n), "RTSP/1.0 200 OK\r\n");
  EXPECT_EQ(res.status_code, 200);
  EXPECT_EQ(res.header.Get("CSeq"), "3");
  EXPECT_EQ(res.header.Get("Content-Base"), "rtsp://h/x/");
  // The folded line is joined to its header with a single space, without the CRLF.
  EXPECT_EQ(res.header.Get("www-authenticate"), "Digest realm=\"r\", nonce=\"n\"");
  EXPECT_EQ(res.body, "v=0\r\n");
  // Incomplete input asks for more bytes, at every cut.
  for (size_t cut = 0; cut < 60; cut++) {
    // The first three lines take 45 bytes, so cuts 0 to 59 all end within the headers, at the
    // latest in WWW-Authenticate. Zero means "wait", which must stay distinct from an error.
    Response partial;
    auto m = ParseResponse(text.substr(0, cut), partial);
    ASSERT_TRUE(m) << cut;
    EXPECT_EQ(*m, 0u) << cut;
  }
}

TEST(RTSPMessage, RejectsMalformedInput) {
  // Each of these has its closing blank line, so the parser cannot excuse itself with
  // "incomplete". The last length does not fit 32 bits.
  const std::vector<std::string> responses = {
      "HTTP/1.1 200 OK\r\n\r\n",
      "RTSP/1.0 abc OK\r\n\r\n",
      "RTSP/1.0 200 OK\r\nno colon here\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n",
      "RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
  };
  for (const auto& r : responses) {
    Response res;
    EXPECT_FALSE(ParseResponse(r, res)) << r;
  }
  Request req;
  EXPECT_FALSE(ParseRequest("DESCRIBE rtsp://h/x HTTP/1.1\r\n\r\n", req));
  // There is no line end in this input, so without the size limit it would count as incomplete and
  // the caller would go on buffering.
  EXPECT_FALSE(ParseRequest(std::string(kMaxHeaderSize + 10, 'A'), req));
}

TEST(RTSPMessage, RequestRoundTripAndInterleavedFrames) {
  Request req;
  req.method = "ANNOUNCE";
  req.url = "rtsp://127.0.0.1/live";
  req.header.Set("CSeq", "1");
  // No Content-Length is set here; the body comes back below because Marshal supplies the length.
  req.body = "v=0\r\n";
  Request back;
  auto n = ParseRequest(req.Marshal(), back);
  ASSERT_TRUE(n);
  EXPECT_EQ(back.method, "ANNOUNCE");
  EXPECT_EQ(back.url, req.url);
  EXPECT_EQ(back.body, req.body);

  InterleavedFrame fr;
  // The size is given because the literal holds a zero byte, which would end a C string. After '$'
  // come channel 1 and the two-byte length 0x0003, then the payload and the start of other data.
  std::string frame("$\x01\x00\x03xyzRTSP", 10);
  auto m = ParseInterleavedFrame(frame, fr);
  ASSERT_TRUE(m);
  // Four header bytes plus three of payload; what follows stays for the next parse.
  EXPECT_EQ(*m, 7u);
  EXPECT_EQ(fr.channel, 1);
  EXPECT_EQ(fr.payload, "xyz");
  // Five bytes hold the header and one of the three payload bytes, so nothing is consumed yet.
  EXPECT_EQ(*ParseInterleavedFrame(frame.substr(0, 5), fr), 0u);
}

TEST(RTSPTransport, ParsesOffersAndWritesAnswers) {
  auto ts = ParseTransports(
      "RTP/AVP/TCP;unicast;interleaved=4-5, RTP/AVP;unicast;client_port=5000-5001;mode=\"PLAY\", bogus/x");
  // An unknown protocol drops that one offer, and the others keep their order, which is the
  // client's preference.
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].protocol, Transport::Protocol::kTCP);
  EXPECT_EQ(ts[0].interleaved, std::pair(4, 5));
  EXPECT_EQ(ts[1].protocol, Transport::Protocol::kUDP);
  EXPECT_EQ(ts[1].client_ports, std::pair(5000, 5001));
  // The mode value may come quoted, as here, or bare and in lower case, as in the last offer
  // below.
  EXPECT_FALSE(ts[1].record);
  Transport t{.protocol = Transport::Protocol::kUDP,
              .client_ports = std::pair(5000, 5001),
              .server_ports = std::pair(6000, 6001)};
  EXPECT_EQ(t.Marshal(), "RTP/AVP;unicast;client_port=5000-5001;server_port=6000-6001");
  auto rec = ParseTransports("RTP/AVP/TCP;unicast;interleaved=0-1;mode=record");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_TRUE(rec[0].record);
}

TEST(RTSPAuth, ParsesChallengesAndPrefersDigest) {
  std::string scheme;
  // Commas inside quotes do not separate parameters: realm and qop each stay whole, which leaves
  // four. The scheme comes back in lower case.
  auto params = ParseAuthParams("Digest realm=\"a, b\", nonce=\"xyz\",qop=\"auth,auth-int\", stale=FALSE", scheme);
  EXPECT_EQ(scheme, "digest");
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0].second, "a, b");
  EXPECT_EQ(params[3].first, "stale");

  // Basic stands first in the list, yet Digest is chosen: the kind of scheme decides, not the
  // order.
  auto a = Authenticator::FromChallenges({"Basic realm=\"cam\"", "Digest realm=\"cam\", nonce=\"abc\""}, "u", "p");
  ASSERT_TRUE(a);
  std::string v = a->Authorize("DESCRIBE", "rtsp://h/x");
  // rfind at position 0 is a prefix test; the response hash that follows is left open.
  EXPECT_EQ(v.rfind("Digest username=\"u\", realm=\"cam\", nonce=\"abc\", uri=\"rtsp://h/x\", response=\"", 0), 0u)
      << v;
  auto b = Authenticator::FromChallenges({"Basic realm=\"cam\""}, "Aladdin", "open sesame");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Authorize("DESCRIBE", "rtsp://h/x"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_FALSE(Authenticator::FromChallenges({"Bearer x"}, "u", "p"));
}

// The server's check answers what our client (the same code that answers
// cameras) sends, and nothing that differs in user, password, nonce,
// address or method.
TEST(RTSPAuth, ServerAcceptsOnlyAnswersThatProveItsCredentials) {
  const ServerCredentials creds{.user = "hub", .password = "s3cret"};
  const std::string nonce = "0123abcd";
  auto challenges = ServerChallenges(creds, nonce);
  ASSERT_EQ(challenges.size(), 2u);
  EXPECT_EQ(challenges[0], "Digest realm=\"brisol\", nonce=\"0123abcd\", algorithm=MD5");
  EXPECT_EQ(challenges[1], "Basic realm=\"brisol\"");
  // The views point into the strings of challenges, which must stay alive and unchanged while they
  // are used.
  std::vector<std::string_view> views(challenges.begin(), challenges.end());
  auto answer = [&](std::vector<std::string_view> offered, const std::string& user, const std::string& password,
                    const std::string& method, const std::string& url) {
    // With no scheme it can answer, the client yields an empty string, which the server has to
    // refuse like any other bad answer.
    auto a = Authenticator::FromChallenges(offered, user, password);
    return a ? a->Authorize(method, url) : std::string();
  };
  const std::string url = "rtsp://127.0.0.1:5554/a/b";
  struct Case {
    const char* name;
    std::string authorization;
    bool ok;
  };
  // The check below always uses the same credentials, nonce, DESCRIBE and url, so each refused
  // answer from the client differs from a good one in a single point. The qop case matters because
  // our own challenges offer none.
  const std::vector<Case> cases = {
      {"digest", answer(views, "hub", "s3cret", "DESCRIBE", url), true},
      {"digest with qop",
       answer({"Digest realm=\"brisol\", nonce=\"0123abcd\", qop=\"auth\""}, "hub", "s3cret", "DESCRIBE", url), true},
      {"basic", answer({views[1]}, "hub", "s3cret", "DESCRIBE", url), true},
      {"digest, wrong password", answer(views, "hub", "guess", "DESCRIBE", url), false},
      {"digest, wrong user", answer(views, "other", "s3cret", "DESCRIBE", url), false},
      {"digest, old nonce", answer({"Digest realm=\"brisol\", nonce=\"ffff\""}, "hub", "s3cret", "DESCRIBE", url),
       false},
      {"digest for another address", answer(views, "hub", "s3cret", "DESCRIBE", "rtsp://127.0.0.1:5554/c"), false},
      {"digest for another method", answer(views, "hub", "s3cret", "PLAY", url), false},
      {"basic, wrong password", answer({views[1]}, "hub", "guess", "DESCRIBE", url), false},
      {"basic, password as prefix", answer({views[1]}, "hub", "s3cretX", "DESCRIBE", url), false},
      {"garbage", "Basic !!!", false},
      {"other scheme", "Bearer abc", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyAuthorization(creds, nonce, "DESCRIBE", url, c.authorization), c.ok) << c.name;
  }
  // Basic can be turned off (it carries the password itself).
  ServerCredentials digest_only = creds;
  digest_only.allow_basic = false;
  EXPECT_EQ(ServerChallenges(digest_only, nonce).size(), 1u);
  // cases[2] is the Basic answer accepted above, so the refusal comes from allow_basic alone. Keep
  // that index right when adding cases.
  EXPECT_FALSE(VerifyAuthorization(digest_only, nonce, "DESCRIBE", url, cases[2].authorization));
}

TEST(RTSPDescription, ParsesCameraDescriptionsAndResolvesControls) {
  const std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=Camera\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 "
      "packetization-mode=1;profile-level-id=4d001f;sprop-parameter-sets=Z00AH5pkAoAt/zUBAQFAAAD6AAAw1CE=,aO48gA==\r\n"
      "a=control:trackID=1\r\n"
      "m=audio 0 RTP/AVP 8\r\na=control:rtsp://10.0.0.2/cam/trackID=2\r\n"
      "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\na=control:track3\r\n";
  auto d = ParseSDP(sdp);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->medias.size(), 3u);
  EXPECT_EQ(d->title, "Camera");
  EXPECT_EQ(d->medias[0]->formats[0]->Codec(), "H264");
  // Payload type 8 has no rtpmap here; its codec follows from the static number.
  EXPECT_EQ(d->medias[1]->formats[0]->Codec(), "G711");
  EXPECT_EQ(d->medias[2]->formats[0]->Codec(), "Generic");
  EXPECT_EQ(d->medias[2]->formats[0]->ClockRate(), 90000);
  auto base = Url::Parse("rtsp://u:p@10.0.0.2/cam?x=1");
  ASSERT_TRUE(base);
  // A relative control is appended to the whole base address, after the query, not resolved as a
  // browser would.
  EXPECT_EQ(d->medias[0]->ControlURL(*base)->String(), "rtsp://u:p@10.0.0.2/cam?x=1/trackID=1");
  // An absolute control replaces the address but carries no login, so user and password are taken
  // over from the base.
  EXPECT_EQ(d->medias[1]->ControlURL(*base)->String(), "rtsp://u:p@10.0.0.2/cam/trackID=2");

  // A description without any media is an error, and so is one whose parameter sets are not valid
  // base64.
  EXPECT_FALSE(ParseSDP("v=0\r\ns=x\r\n"));
  EXPECT_FALSE(
      ParseSDP("v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 sprop-parameter-sets=!!!\r\n"));
}

}  // namespace
}  // namespace brisol::rtsp
