/*
 * Checks the message side of discovery on plain strings and records, with no socket or scanner
 * involved. A Probe is built and read back, an answer is parsed into its matches, and a match
 * together with its sender's address becomes a device record. Scopes are read into name, place,
 * MAC, hardware and types, and a record is compared with the hub's own addresses and ports or
 * written as JSON. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/discovery/ws_discovery.h"

namespace brisol::discovery {
namespace {

TEST(WsDiscovery, ChoosesTheServiceAddressAndItsPort) {
  struct Case {
    const char* xaddrs;
    const char* sender;
    const char* host;
    const char* port;
    const char* path;
  };
  // Each row gives the address list, the sender, and the host, port and path expected. A missing
  // port follows the scheme in any case, 80 for http and 443 for https; ftp has no default here,
  // so its port stays empty while the record is still made.
  const Case cases[] = {
      // The sender's own address wins over an earlier one; http without port is 80.
      {"http://[fe80::1]:8080/a http://192.168.1.20/onvif/device_service", "192.168.1.20", "192.168.1.20", "80",
       "/onvif/device_service"},
      // No address names the sender: the first.
      {"http://10.0.0.5:8000/x http://10.0.0.6/y", "192.168.1.20", "10.0.0.5", "8000", "/x"},
      {"https://cam.local/onvif", "1.2.3.4", "cam.local", "443", "/onvif"},
      {"HTTPS://cam.local/onvif", "1.2.3.4", "cam.local", "443", "/onvif"},
      {"ftp://cam.local/onvif", "1.2.3.4", "cam.local", "", "/onvif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xaddrs);
    auto device = DeviceFromMatch({.EndpointReference = "urn:uuid:1", .XAddrs = c.xaddrs}, c.sender);
    ASSERT_TRUE(device) << device.error().Message();
    EXPECT_EQ(device->Hostname, c.host);
    EXPECT_EQ(device->Port, c.port);
    EXPECT_EQ(device->Path, c.path);
    EXPECT_EQ(device->URN, "urn:uuid:1");
  }
  // Neither of the two entries can be used as an address, so the match yields an error naming the
  // reference instead of a record with an empty host.
  auto none = DeviceFromMatch({.EndpointReference = "urn:uuid:2", .XAddrs = "%zz ://x"}, "1.2.3.4");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Device urn:uuid:2 has no valid XAddrs");
}

// An answer that names the hub's own API port at one of this machine's
// addresses (loopback in any form, or an interface's) is the hub, not a
// camera; the same port elsewhere, or another port here, is a camera.
TEST(WsDiscovery, TheHubsOwnAddressIsNoCamera) {
  const std::vector<std::string> local = {"192.168.1.20"};
  const std::vector<std::string> hub_ports = {"8642"};
  struct Case {
    const char* host;
    const char* port;
    bool hub;
  } cases[] = {
      {"127.0.0.1", "8642", true},  {"127.0.0.53", "8642", true},   {"localhost", "8642", true},
      {"LocalHost", "8642", true},  {"127.1", "8642", true},        {"::1", "8642", true},
      {"0.0.0.0", "8642", true},    {"192.168.1.20", "8642", true}, {"192.168.1.21", "8642", false},
      {"cam.local", "8642", false}, {"127.0.0.1", "8080", false},   {"192.168.1.20", "80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + ":" + c.port);
    EXPECT_EQ(IsHubItself(Onvif{.Hostname = c.host, .Port = c.port}, local, hub_ports), c.hub);
  }
  // With no hub ports given nothing counts as the hub, not even loopback on the port that matched
  // above.
  EXPECT_FALSE(IsHubItself(Onvif{.Hostname = "127.0.0.1", .Port = "8642"}, local, {}));
}

TEST(WsDiscovery, ScopesInAnyCaseWithEscapedBlanks) {
  // The category is matched in any case (Name, MAC, TYPE) while values keep theirs, as AA:BB
  // shows. Both %20 and + become a blank, the double blank between scopes does no harm, and types
  // add up where a name is replaced.
  Scopes s = ParseScopes(
      "onvif://www.onvif.org/type/video_encoder  onvif://www.onvif.org/Name/Front%20Door "
      "onvif://www.onvif.org/location/Back+Yard onvif://www.onvif.org/MAC/AA:BB onvif://www.onvif.org/noslash "
      "onvif://www.onvif.org/hardware/X1 onvif://www.onvif.org/TYPE/ptz onvif://www.onvif.org/name/Gate");
  EXPECT_EQ(s.Name, "Gate");  // a later scope replaces an earlier one
  EXPECT_EQ(s.Location, "Back Yard");
  EXPECT_EQ(s.MAC, "AA:BB");
  EXPECT_EQ(s.Hardware, "X1");
  EXPECT_EQ(s.Types, (std::vector<std::string>{"video_encoder", "ptz"}));
  EXPECT_EQ(ParseScopes("onvif://www.onvif.org/name/Front%20Door").Name, "Front Door");
}

TEST(WsDiscovery, ProbeAndAnswerMessages) {
  std::string probe = BuildProbe(kTypeNetworkVideoTransmitter, "urn:uuid:abc");
  EXPECT_EQ(probe.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<s:Envelope", 0), 0u);
  EXPECT_NE(probe.find("\t\t\t<d:Types>dn:NetworkVideoTransmitter</d:Types>"), std::string::npos);
  EXPECT_NE(probe.find("<a:MessageID>urn:uuid:abc</a:MessageID>"), std::string::npos);
  // The Probe goes back through the answer parser: a message without matches parses well and gives
  // an empty list, not an error.
  auto parsed = ParseSOAPMessage(probe);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->MessageID, "urn:uuid:abc");
  EXPECT_TRUE(parsed->ProbeMatches.empty());

  // The prefixes and namespace URIs are made up, so elements have to be found by their local
  // names. The second match has neither Scopes nor XAddrs and is still counted.
  auto answer = ParseSOAPMessage(
      "<e:Envelope xmlns:e='x' xmlns:w='y'><e:Header><w:RelatesTo>urn:uuid:abc</w:RelatesTo></e:Header><e:Body>"
      "<w:ProbeMatches><w:ProbeMatch><w:EndpointReference><w:Address>urn:uuid:cam</w:Address></w:EndpointReference>"
      "<w:Scopes>s1 s2</w:Scopes><w:XAddrs>http://h/p</w:XAddrs></w:ProbeMatch>"
      "<w:ProbeMatch><w:EndpointReference><w:Address>urn:uuid:cam2</w:Address></w:EndpointReference>"
      "</w:ProbeMatch></w:ProbeMatches></e:Body></e:Envelope>");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->ProbeMatches.size(), 2u);
  EXPECT_EQ(answer->ProbeMatches[0].EndpointReference, "urn:uuid:cam");
  EXPECT_EQ(answer->ProbeMatches[0].Scopes, "s1 s2");
  EXPECT_EQ(answer->ProbeMatches[0].XAddrs, "http://h/p");
  // Well-formed markup without an envelope is refused just like text that is no markup.
  EXPECT_FALSE(ParseSOAPMessage("<html/>"));
  EXPECT_FALSE(ParseSOAPMessage("garbage"));
}

TEST(WsDiscovery, RecordJsonLeavesOutEmptyScopes) {
  // The keys come out in alphabetical order because nlohmann's default object is a sorted map, so
  // the whole string can be compared.
  nlohmann::json j = Onvif{.Hostname = "10.0.0.2", .Port = "80", .Path = "/p", .URN = "urn:uuid:1", .Name = "A B"};
  EXPECT_EQ(j.dump(), R"({"hostname":"10.0.0.2","name":"A B","path":"/p","port":"80","urn":"urn:uuid:1"})");
}

}  // namespace
}  // namespace brisol::discovery
