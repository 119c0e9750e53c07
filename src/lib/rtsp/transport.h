// The Transport header of SETUP (RFC 2326 section 12.39).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brisol::rtsp {

struct Transport {
  enum class Protocol { kUDP, kTCP };
  Protocol protocol = Protocol::kUDP;
  bool multicast = false;
  std::optional<std::pair<int, int>> interleaved;
  std::optional<std::pair<int, int>> client_ports;
  std::optional<std::pair<int, int>> server_ports;
  std::optional<uint32_t> ssrc;
  bool record = false;  // mode=record
  std::string destination;

  std::string Marshal() const;
};

// The transports a client offers, in its order of preference; entries that
// cannot be read are skipped.
std::vector<Transport> ParseTransports(std::string_view value);

}  // namespace brisol::rtsp
