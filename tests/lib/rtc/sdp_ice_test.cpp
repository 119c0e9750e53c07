// Our reading of offers, the codec a track takes from them, ICE server
// addresses in webrtcbin's form and the redaction of WebRTC secrets.
#include <gtest/gtest.h>

#include "lib/rtc/gst.h"
#include "lib/rtc/ice_server.h"
#include "lib/rtc/sdp.h"

namespace brisol::rtc {
namespace {

// The shape of a browser's receive-only offer: H.264 in several profiles,
// VP8, and audio in a bundle-only m-line of port 0.
const char* kOffer =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 104 106\r\n"
    "a=mid:0\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "a=rtpmap:104 H264/90000\r\n"
    "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032\r\n"
    "a=rtpmap:106 H264/90000\r\n"
    "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtcp-fb:* ccm fir\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111 0\r\n"
    "a=bundle-only\r\n"
    "a=mid:1\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n";

// Codecs are expected in the order of the m-line's payload types, 96 102 104 106, so index 3 is
// payload type 106.
TEST(SDP, ReadsTheOfferedCodecs) {
  auto s = ParseSDP(kOffer);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->media.size(), 2u);
  const auto& video = s->media[0];
  EXPECT_EQ(video.kind, "video");
  EXPECT_EQ(video.mid, "0");
  EXPECT_EQ(video.direction, "recvonly");
  ASSERT_EQ(video.codecs.size(), 4u);
  // Parameter names match whatever their case; the offer has this one in lower case.
  EXPECT_EQ(video.codecs[3].FMTPValue("PROFILE-LEVEL-ID"), "42e01f");
  // The wildcard feedback line applies to each payload type. 106 has nothing else, while 96 has
  // its own "nack pli" first and the wildcard's entry after it.
  EXPECT_EQ(video.codecs[3].feedback, std::vector<std::string>{"ccm fir"});
  EXPECT_EQ(video.codecs[0].feedback, (std::vector<std::string>{"nack pli", "ccm fir"}));
  const auto& audio = s->media[1];
  EXPECT_EQ(audio.port, 0);
  ASSERT_EQ(audio.codecs.size(), 2u);
  EXPECT_EQ(audio.codecs[1].encoding, "PCMU") << "static payload type without rtpmap";
  EXPECT_EQ(audio.codecs[0].channels, 2);

  // In turn: no input, a first line other than v=, a port that is not a number, and a line without
  // the type=value form.
  for (const char* bad : {"", "m=video 9 RTP/AVP 96\r\n", "v=0\r\nm=video x RTP/AVP 96\r\n", "v=0\r\nnonsense\r\n"}) {
    auto r = ParseSDP(bad);
    EXPECT_FALSE(r) << bad;
  }
}

TEST(SDP, ChoosesWhatATrackCanSend) {
  auto s = ParseSDP(kOffer);
  ASSERT_TRUE(s);
  // An empty pt means that nothing in that m-line can carry the given mime.
  struct Case {
    size_t media;
    std::string mime;
    std::optional<int> pt;
  };
  for (const auto& c : std::vector<Case>{
           {0, "video/H264", 106},  // mode 1 and 42e01f beat 640032 and mode 0
           {0, "video/H265", std::nullopt},
           {0, "audio/opus", std::nullopt},
           {1, "audio/opus", 111},  // bundle-only: port 0 does not reject it
           {1, "audio/PCMU", 0},
           {1, "audio/PCMA", std::nullopt},
       }) {
    auto chosen = ChooseCodec(s->media[c.media], c.mime);
    // Goes through an optional because PCMU's payload type is 0, which must stay distinct from no
    // choice at all.
    EXPECT_EQ(chosen ? std::optional<int>(chosen->payload_type) : std::nullopt, c.pt) << c.mime;
  }
  // Clearing the attributes removes bundle-only but leaves the codecs and port 0, so the port
  // alone is the reason for the refusal.
  SDPMedia rejected = s->media[1];
  rejected.attributes.clear();
  EXPECT_FALSE(ChooseCodec(rejected, "audio/opus")) << "port 0 without bundle-only rejects the m-line";
}

// User and password are percent-encoded, as a raw ':', '@' or '/' in them would be read as a
// separator of the address: "p@ss/w:rd" becomes "p%40ss%2Fw%3Ard". The scheme is matched in either
// case and written in lower case, and the transport query is kept.
TEST(ICEServers, CloudAddressesInWebrtcbinForm) {
  struct Case {
    std::string url, user, pass;
    bool turn;
    std::string address;
  };
  for (const auto& c : std::vector<Case>{
           {"turn:h:3478?transport=udp", "1700000000:hub", "p@ss/w:rd", true,
            "turn://1700000000%3Ahub:p%40ss%2Fw%3Ard@h:3478?transport=udp"},
           {"turns:h:5349?transport=tcp", "u", "p", true, "turns://u:p@h:5349?transport=tcp"},
           {"stun:stun.example.com:3478", "", "", false, "stun://stun.example.com:3478"},
           {"STUN://h:19302", "", "", false, "stun://h:19302"},
       }) {
    auto a = ToGstICEAddress(c.url, c.user, c.pass);
    ASSERT_TRUE(a) << c.url;
    EXPECT_EQ(a->turn, c.turn);
    EXPECT_EQ(a->address, c.address);
  }
  // No scheme, a foreign scheme, and a scheme without a host.
  for (const char* bad : {"h:3478", "http://h", "turn:"}) {
    auto a = ToGstICEAddress(bad, "u", "SECRET");
    ASSERT_FALSE(a) << bad;
    // The error may end up in a log, so it must not quote the password.
    EXPECT_EQ(a.error().Message().find("SECRET"), std::string::npos);
  }
}

TEST(Redaction, WebRTCSecretsNeverReachALogLine) {
  // A line holding a session description is replaced as a whole, prefix included.
  EXPECT_EQ(RedactRTC(std::string("answer: ") + kOffer), "[session description omitted]");
  const std::string line = "setting remote credentials ice-pwd:AbCdEf123 ufrag x; turn://user:TURNPASS@h:3478";
  const std::string out = RedactRTC(line);
  for (const char* secret : {"AbCdEf123", "TURNPASS", "ice-pwd"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
  // User and password both go, but the host and port stay so that the line is still of use.
  EXPECT_NE(out.find("turn://REDACTED@h:3478"), std::string::npos) << out;
  // The search includes the closing quote and is case-sensitive, so it looks for the value and not
  // for the key "credential".
  EXPECT_EQ(RedactRTC(R"({"credential":"CRED"})").find("CRED\""), std::string::npos);
  // User, dashes and password collapse into one REDACTED, since the password may itself contain
  // '/', '+' or '='.
  EXPECT_EQ(RedactRTC("added relay server [127.0.0.1]:3478 of type 0 with user/pass : 1797:brisol -- xmEl9/+= "),
            "added relay server [127.0.0.1]:3478 of type 0 with user/pass : REDACTED ");
  EXPECT_EQ(RedactRTC("a plain line"), "a plain line");
}

}  // namespace
}  // namespace brisol::rtc
