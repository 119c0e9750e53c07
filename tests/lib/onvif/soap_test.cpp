/*
 * Builds a username token and request envelope from fixed input, then feeds hand-written XML
 * replies to the decoders. The decoder tests put their payload through Reply, except where they
 * need a root element other than Envelope or text that is not XML. A decoder result has two
 * levels: whether the reply could be read as SOAP, and what it held, so a fault or a missing
 * answer is a success with an empty value.
 */
#include <gtest/gtest.h>

#include "base/gotext.h"
#include "lib/onvif/soap.h"

namespace brisol::onvif {
namespace {

// The tds, trt and tt prefixes are bound to dummy URIs, so tests using this pass only while the
// decoders do not insist on the real namespace URIs.
std::string Reply(const std::string& body) {
  return R"(<?xml version="1.0"?><env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope" )"
         R"(xmlns:tds="x" xmlns:trt="y" xmlns:tt="z"><env:Body>)" +
         body + "</env:Body></env:Envelope>";
}

TEST(OnvifSoap, PasswordDigestIsSha1OfNonceCreatedAndPassword) {
  EXPECT_EQ(PasswordDigest("0123456789abcdef", "2025-01-02T03:04:05Z", "secret"), "68/belBA1y+e29bvfE0FujTKX8S=");
  auto t =
      NewUsernameToken("a<b", "pw", std::chrono::sys_days(std::chrono::year(2025) / 1 / 2) + std::chrono::hours(3));
  // The creation time comes from the time passed in, midnight plus three hours, and not from the
  // clock.
  EXPECT_EQ(t.Created, "2025-01-02T03:00:00Z");
  std::string envelope = BuildEnvelope("<x/>", t);
  EXPECT_NE(envelope.find("<wsse:Username>a&lt;b</wsse:Username>"), std::string::npos);
  EXPECT_NE(envelope.find("#PasswordDigest\">" + t.PasswordDigest), std::string::npos);
  // The envelope carries the digest in place of the password.
  EXPECT_EQ(envelope.find("pw"), std::string::npos);
}

TEST(OnvifSoap, FaultsAndMissingAnswersDecodeEmptyButOtherRootsFail) {
  const std::string fault = Reply(
      "<env:Fault><env:Code><env:Value>env:Sender</env:Value></env:Code>"
      "<env:Reason><env:Text>Sender not Authorized</env:Text></env:Reason></env:Fault>");
  auto info = DecodeDeviceInformation(fault);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, DeviceInformation{});
  EXPECT_EQ(DecodeMediaUri(fault).value(), "");
  EXPECT_TRUE(DecodeProfiles(fault)->empty());

  auto html = DecodeDeviceInformation("<html><body>login</body></html>");
  ASSERT_FALSE(html);
  // This is well-formed XML, so it fails on the name of its root; the next input fails in the XML
  // itself.
  EXPECT_EQ(html.error().Message(), "expected element type <Envelope> but have <html>");
  EXPECT_FALSE(DecodeProfiles("not xml <"));
}

TEST(OnvifSoap, ProfilesReadTokenNameSourceConfigurationAndResolution) {
  auto profiles = DecodeProfiles(
      Reply(R"(<trt:GetProfilesResponse>)"
            R"(<trt:Profiles token="P1"><tt:Name>main</tt:Name><tt:VideoSourceConfiguration token="VSC1">)"
            R"(<tt:SourceToken>VS1</tt:SourceToken></tt:VideoSourceConfiguration><tt:VideoEncoderConfiguration>)"
            R"(<tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>)"
            R"(</tt:VideoEncoderConfiguration></trt:Profiles>)"
            R"(<trt:Profiles token="A1"><tt:Name>audio only</tt:Name></trt:Profiles>)"
            R"(</trt:GetProfilesResponse>)"));
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 2u);
  EXPECT_EQ((*profiles)[0].Token, "P1");
  EXPECT_EQ((*profiles)[0].Name, "main");
  // The value is the token attribute of VideoSourceConfiguration, VSC1, and not the SourceToken
  // text VS1 inside it.
  EXPECT_EQ((*profiles)[0].VideoSourceToken, "VSC1");
  EXPECT_EQ((*profiles)[0].Width, 1920);
  EXPECT_EQ((*profiles)[0].Height, 1080);
  // A profile without a video source gives nullopt, distinct from an empty token, while its
  // missing resolution reads as 0.
  EXPECT_EQ((*profiles)[1].VideoSourceToken, std::nullopt);
  EXPECT_EQ((*profiles)[1].Width, 0);
}

TEST(OnvifSoap, CameraClockAndMediaAddress) {
  auto t = DecodeSystemDateAndTime(
      Reply("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:UTCDateTime>"
            "<tt:Time><tt:Hour>23</tt:Hour><tt:Minute>59</tt:Minute><tt:Second>58</tt:Second></tt:Time>"
            "<tt:Date><tt:Year>2024</tt:Year><tt:Month>2</tt:Month><tt:Day>29</tt:Day></tt:Date>"
            "</tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>"));
  // The outer check is for a readable reply, the inner one for a time in it; both must hold before
  // the double dereference.
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(FormatRFC3339UTC(**t), "2024-02-29T23:59:58Z");
  EXPECT_EQ(*DecodeSystemDateAndTime(Reply("<tds:GetSystemDateAndTimeResponse/>")), std::nullopt);
  EXPECT_EQ(DecodeMediaXAddr(Reply("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>"
                                   "http://10.0.0.9/onvif/media</tt:XAddr></tt:Media></tds:Capabilities>"
                                   "</tds:GetCapabilitiesResponse>"))
                .value(),
            "http://10.0.0.9/onvif/media");
}

}  // namespace
}  // namespace brisol::onvif
