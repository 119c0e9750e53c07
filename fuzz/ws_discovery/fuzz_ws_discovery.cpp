// WS-Discovery answers, as any host on the LAN may send them to the scanner's
// multicast probe: the envelope, then the camera record the scanner makes of
// each match (service address, port, scopes), and its JSON form as the API
// writes it (text that is not UTF-8 replaced, as a camera's may be).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/discovery/ws_discovery.h"

using namespace brisol::discovery;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view datagram(reinterpret_cast<const char*>(data), size);
  auto envelope = ParseSOAPMessage(datagram);
  if (!envelope) return 0;
  (void)IndentedXML(datagram);
  for (const auto& match : envelope->ProbeMatches) {
    auto device = DeviceFromMatch(match, "127.0.0.1");
    if (!device) continue;
    nlohmann::json j;
    to_json(j, *device);
    (void)j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
