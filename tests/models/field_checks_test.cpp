#include "models/field_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace brisol::models {
namespace {

Status WithoutValue(const Result<WebHostPort>& r) {
  if (!r) return Unexpected(r.error());
  return Ok();
}

// The refusal's text, or "ok".
std::string Said(const Status& s) { return s ? "ok" : s.error().Message(); }
std::string Said(const Result<WebHostPort>& r) {
  return r ? fmt::format("{}:{}", r->Host, r->Port) : r.error().Message();
}

TEST(FieldChecks, StreamAddresses) {
  struct Case {
    std::string url;
    std::string said;
  };
  const Case cases[] = {
      {"rtsp://192.168.1.20:554/stream1", "ok"},
      {"RTSPS://cam.local/live?channel=1", "ok"},
      {"rtsp://user:p%40ss@[fe80::1%25eth0]:8554/s", "ok"},
      {"",
       "url is required: give the rtsp:// or rtsps:// address the camera's stream is pulled from, such as "
       "rtsp://192.168.1.20:554/stream1"},
      {"hello world",
       "url \"hello world\" is not an address: give the rtsp:// or rtsps:// address the camera's stream is pulled "
       "from, such as rtsp://192.168.1.20:554/stream1"},
      {"http://10.0.0.5/video.mjpg",
       "url \"http://10.0.0.5/video.mjpg\" uses http://: the hub pulls a camera's stream over RTSP; give the "
       "rtsp:// or rtsps:// address the camera's stream is pulled from, such as rtsp://192.168.1.20:554/stream1"},
      {"rtsp:///cam",
       "url \"rtsp:///cam\" names no host: give the rtsp:// or rtsps:// address the camera's stream is "
       "pulled from, such as rtsp://192.168.1.20:554/stream1"},
      {"rtsp://10.0.0 .5/live", "url \"rtsp://10.0.0 .5/live\": its host \"10.0.0 .5\" holds a space"},
      {"rtsp://10.0.0.5:99999/live",
       "url \"rtsp://10.0.0.5:99999/live\": its port \"99999\" is not a number from 1 "
       "to 65535"},
      {"rtsp://10.0.0.5/my stream",
       "url \"rtsp://10.0.0.5/my stream\" holds a space: write a space in its path as "
       "%20"},
      {"rtsp://cam\xc3\xa9ra/live",
       "url \"rtsp://cam\xc3\xa9ra/live\": its host \"cam\xc3\xa9ra\" holds \"\xc3\xa9\", "
       "which no IP address or host name has"},
      // The password never shows.
      {"http://admin:s3cret@10.0.0.5/",
       "url \"http://admin:REDACTED@10.0.0.5/\" uses http://: the hub "
       "pulls a camera's stream over RTSP; give the rtsp:// or rtsps:// address the "
       "camera's stream is pulled from, such as rtsp://192.168.1.20:554/stream1"},
      {"rtsp://10.0.0.5/" + std::string(kMaxAddressLength, 'a'), "url is 2064 bytes long: an address is at most 2048"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Status s = CheckStreamAddress("url", c.url);
    EXPECT_EQ(Said(s), c.said);
    if (!s) {
      EXPECT_TRUE(Is(s.error(), ErrInvalidField));
      EXPECT_EQ(RefusedField(s.error()), "url");
    }
  }
}

// Whatever a password pasted into an address holds, no refusal shows a
// piece of it; an address that reads two ports, or a doubled colon, is
// refused for its port.
TEST(FieldChecks, AddressesShowNoPieceOfAPassword) {
  const std::string passwords[] = {"Qx7k/Wm9p", "Qx7k@Wm9p",  "Qx7k:Wm9p", "Qx7k%Wm9p",
                                   "Qx7k Wm9p", "Qx7k\"Wm9p", "Qx7k'Wm9p", "Qx7k?Wm9p#Zt3"};
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password);
    const std::string login = "rtsp://admin:" + password + "@";
    // Taken as it is written, but for a "%" that starts no escape.
    EXPECT_EQ(Said(CheckStreamAddress("url", login + "10.0.0.5/live")) == "ok",
              password.find('%') == std::string::npos);
    const std::string refused[] = {login + "10.0.0.5:554x/live", login + "127.0.0.1::19401/main",
                                   login + "cam\xc3\xa9ra/live", login + "10.0.0.5/my live",
                                   "http://admin:" + password + "@10.0.0.5/"};
    for (const std::string& url : refused) {
      const std::string said = Said(CheckStreamAddress("url", url)) + Said(CheckOnvifAddress("url", url));
      for (std::string_view piece : {"Qx7k", "Wm9p", "Zt3"}) EXPECT_EQ(said.find(piece), std::string::npos) << said;
    }
  }
  struct Case {
    std::string url;
    std::string said;
  };
  const Case cases[] = {
      {"rtsp://127.0.0.1::19401/main",
       R"(url "rtsp://127.0.0.1::19401/main": its port ":19401" is not a number from 1 to 65535)"},
      {"rtsp://127.0.0.1:19401:554/main",
       R"(url "rtsp://127.0.0.1:19401:554/main": its port "19401:554" is not a number from 1 to 65535)"},
      {"rtsp://admin:Qx7k/Wm9p@10.0.0.5:19401:554/main",
       R"(url "rtsp://admin:REDACTED@10.0.0.5:19401:554/main": its port "19401:554" is not a number from 1 to 65535)"},
      {"rtsp://admin:Qx7k%Wm9p@10.0.0.5/live",
       R"(url "rtsp://admin:REDACTED@10.0.0.5/live": its password holds a % that starts no %XX escape: write % in it )"
       R"(as %25)"},
      {"rtsp://fe80::1/live",
       R"(url "rtsp://fe80::1/live": its host "fe80::1" is an IPv6 address: write it in brackets, such as [fe80::1])"},
      {"rtsp://admin:Qx7k Wm9p@10.0.0.5/my live",
       R"(url "rtsp://admin:REDACTED@10.0.0.5/my live" holds a space: write a space in its path as %20)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Said(CheckStreamAddress("url", c.url)), c.said);
}

TEST(FieldChecks, OnvifAddressesGiveTheirHostAndPort) {
  struct Case {
    std::string url;
    std::string said;
  };
  const Case cases[] = {
      {"http://10.99.3.3:8080/onvif/device_service", "10.99.3.3:8080"},
      {"https://cam.local", "cam.local:443"},
      {"http://[fe80::1]/onvif", "fe80::1:80"},
      {"http://10.99.3.3:abc", "url \"http://10.99.3.3:abc\": its port \"abc\" is not a number from 1 to 65535"},
      {"rtsp://10.99.3.3/main",
       "url \"rtsp://10.99.3.3/main\" uses rtsp://: an ONVIF camera is asked over HTTP; give the http:// or "
       "https:// address the ONVIF camera is asked at (its streams are the ones it gives), such as "
       "http://192.168.1.20:80/onvif/device_service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Said(CheckOnvifAddress("url", c.url)), c.said);
  }
}

TEST(FieldChecks, HostsPortsAndNames) {
  EXPECT_EQ(Said(CheckHost("host", "192.168.1.20")), "ok");
  EXPECT_EQ(Said(CheckHost("host", "fe80::1")), "ok");
  EXPECT_EQ(Said(CheckHost("host", "porch-cam_2.local")), "ok");
  EXPECT_EQ(Said(CheckHost("host", "")), "host is required: give the camera's IP address or host name");
  EXPECT_EQ(Said(CheckHost("host", "10.99 .3.3")),
            "host \"10.99 .3.3\" holds a space: give the camera's IP address or host name alone, such as 192.168.1.20");
  EXPECT_EQ(Said(CheckHost("host", "http://10.0.0.5")),
            "host \"http://10.0.0.5\" is an address, not a host: give the camera's IP address or host name alone, "
            "such as 192.168.1.20");
  EXPECT_EQ(Said(CheckHost("host", "10.0.0.5:80")),
            "host \"10.0.0.5:80\" holds a port (the port has a field of its own): give the camera's IP address or "
            "host name alone, such as 192.168.1.20");
  // A login typed before the host is not quoted.
  EXPECT_EQ(Said(CheckHost("host", "admin:Qx7k@10.0.0.5")),
            "host holds a login before \"@\": give the camera's IP address or host name alone, such as 192.168.1.20");
  EXPECT_EQ(Said(CheckPort("port", 0)), "port must be a number from 1 to 65535 (it is 0)");
  EXPECT_EQ(Said(CheckPort("port", 65535)), "ok");

  EXPECT_EQ(Said(CheckName("name", "Front door", true)), "ok");
  EXPECT_EQ(Said(CheckName("name", "  ", true)), "name is required");
  EXPECT_EQ(Said(CheckName("name", "", false)), "ok");
  // Counted in characters: 64 of "€" (192 bytes) is a name, 65 is not.
  std::string euros;
  for (int i = 0; i < 64; ++i) euros += "\xe2\x82\xac";
  EXPECT_EQ(Said(CheckName("name", euros, true)), "ok");
  EXPECT_EQ(Said(CheckName("name", euros + "\xe2\x82\xac", true)), "name must be at most 64 characters (it has 65)");
  EXPECT_EQ(Said(CheckName("name", "two\nlines", true)), "name must not hold control characters (a line break, a tab)");
}

// Each refusal carries what is wrong as a code and the values its words
// name, for a page to word in its own language: the address as shown (its
// password hidden), never the password.
TEST(FieldChecks, RefusalsCarryACodeAndTheirValues) {
  struct Case {
    Status refused;
    std::string code;
    FieldValues values;
  };
  const Case cases[] = {
      {CheckStreamAddress("url", ""), "address_required", {{"kind", "stream"}}},
      {CheckStreamAddress("url", "hello world"), "address_not_address", {{"kind", "stream"}, {"value", "hello world"}}},
      {CheckSnapshotAddress("snapshotUrl", "rtsp://u:pw@cam/x"),
       "address_scheme",
       {{"kind", "snapshot"}, {"value", "rtsp://u:REDACTED@cam/x"}, {"scheme", "rtsp"}}},
      {CheckStreamAddress("url", "rtsp://cam\xc3\xa9ra/live"),
       "address_host",
       {{"kind", "stream"},
        {"value", "rtsp://cam\xc3\xa9ra/live"},
        {"host", "cam\xc3\xa9ra"},
        {"problem", "character"},
        {"character", "\xc3\xa9"}}},
      {CheckStreamAddress("url", "rtsp://10.0.0.5:99999/live"),
       "address_port",
       {{"kind", "stream"}, {"value", "rtsp://10.0.0.5:99999/live"}, {"port", "99999"}}},
      {CheckStreamAddress("url", "rtsp://admin:Qx7k/Wm9p@10.0.0.5:19401:554/main"),
       "address_port",
       {{"kind", "stream"}, {"value", "rtsp://admin:REDACTED@10.0.0.5:19401:554/main"}, {"port", "19401:554"}}},
      {CheckStreamAddress("url", "rtsp://fe80::1/live"),
       "address_host",
       {{"kind", "stream"}, {"value", "rtsp://fe80::1/live"}, {"host", "fe80::1"}, {"problem", "ipv6"}}},
      {CheckStreamAddress("url", "rtsp://admin:Qx7k%Wm9p@10.0.0.5/live"),
       "address_password_escape",
       {{"kind", "stream"}, {"value", "rtsp://admin:REDACTED@10.0.0.5/live"}}},
      {WithoutValue(CheckOnvifAddress("url", "http://10.0.0.5/a b")),
       "address_space",
       {{"kind", "onvif"}, {"value", "http://10.0.0.5/a b"}}},
      {CheckHost("host", ""), "host_required", {}},
      {CheckHost("host", "hello world"), "host", {{"value", "hello world"}, {"problem", "space"}}},
      {CheckHost("host", "admin:Qx7k@10.0.0.5"), "host_login", {}},
      {CheckPort("port", 0), "port_range", {{"value", "0"}}},
      {CheckPortText("port", "http"), "port_text", {{"value", "http"}}},
      {CheckName("name", " ", true), "required", {}},
      {CheckName("name", std::string(65, 'n'), true), "too_long", {{"max", "64"}, {"length", "65"}}},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.refused);
    SCOPED_TRACE(c.refused.error().Message());
    const FieldProblem* refusal = RefusalOf(c.refused.error());
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->Code, c.code);
    EXPECT_EQ(refusal->Values, c.values);
  }
}

TEST(FieldChecks, RecordsAsStored) {
  Profile without_address;
  without_address.Name = "Profile 1";
  EXPECT_EQ(Said(CheckProfile(without_address)), "ok");
  Profile snapshot = without_address;
  snapshot.URL = "rtsp://10.0.0.5/main";
  snapshot.SnapshotURL = "file:///etc/passwd";
  EXPECT_EQ(RefusedField(CheckProfile(snapshot).error()), "snapshotUrl");

  Device onvif;
  onvif.Name = "Porch";
  onvif.DeviceType = std::string(kDeviceTypeOnvif);
  onvif.Host = "10.0.0.5";
  onvif.Port = 0;
  onvif.URL = "rtsp://10.0.0.5:554/main";
  EXPECT_EQ(Said(CheckDevice(onvif)), "ok");
  onvif.URL = "http://10.0.0.5/onvif/device_service";
  EXPECT_EQ(Said(CheckDevice(onvif)), "ok");
  onvif.Host = "10.0 .0.5";
  EXPECT_EQ(RefusedField(CheckDevice(onvif).error()), "host");
  Device stream;
  stream.DeviceType = std::string(kDeviceTypeStream);
  stream.Name = std::string(65, 'x');
  EXPECT_EQ(RefusedField(CheckDevice(stream).error()), "name");
}

}  // namespace
}  // namespace brisol::models
