/*
 * Converts between the text of a Transport header and Transport values. ParseTransports cuts the
 * value at commas and hands each trimmed piece to ParseOne, which takes the protocol from the
 * first part and then folds the later parameters into the struct, using ParsePair for the numeric
 * pairs. Marshal goes the other way and adds the optional fields only when they are set. Nothing
 * here keeps state between calls.
 */
#include "lib/rtsp/transport.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace brisol::rtsp {

namespace {

// Reads "a-b" or a lone "a". Each number must fill its side completely and lie in 0..65535, so
// "5000-", "x" and "70000" give nullopt; a lone "5000" becomes {5000, 5001}.
std::optional<std::pair<int, int>> ParsePair(std::string_view v) {
  size_t dash = v.find('-');
  int a = 0;
  int b = 0;
  std::string_view first = v.substr(0, dash);
  auto r1 = std::from_chars(first.data(), first.data() + first.size(), a);
  if (r1.ec != std::errc() || r1.ptr != first.data() + first.size() || a < 0 || a > 65535) return std::nullopt;
  if (dash == std::string_view::npos) return std::pair{a, a + 1};
  std::string_view second = v.substr(dash + 1);
  auto r2 = std::from_chars(second.data(), second.data() + second.size(), b);
  if (r2.ec != std::errc() || r2.ptr != second.data() + second.size() || b < 0 || b > 65535) return std::nullopt;
  return std::pair{a, b};
}

std::optional<Transport> ParseOne(std::string_view v) {
  Transport t;
  bool first = true;
  while (!v.empty()) {
    size_t semi = v.find(';');
    std::string_view part = TrimHeaderValue(v.substr(0, semi));
    // With no ';' left the rest becomes empty, which ends the loop; npos + 1 would wrap to 0 and
    // restart on the same text.
    v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
    if (first) {
      first = false;
      std::string upper(part);
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      if (upper == "RTP/AVP" || upper == "RTP/AVP/UDP")
        t.protocol = Transport::Protocol::kUDP;
      else if (upper == "RTP/AVP/TCP")
        t.protocol = Transport::Protocol::kTCP;
      else
        return std::nullopt;
      continue;
    }
    // A bare word such as "unicast" has no '=': substr(0, npos) then takes the whole part as the
    // key, and val stays empty. Keys that match no branch are ignored.
    size_t eq = part.find('=');
    std::string key(part.substr(0, eq));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view val = eq == std::string_view::npos ? std::string_view() : TrimHeaderValue(part.substr(eq + 1));
    if (key == "multicast")
      t.multicast = true;
    else if (key == "unicast")
      t.multicast = false;
    else if (key == "interleaved")
      t.interleaved = ParsePair(val);
    else if (key == "client_port")
      t.client_ports = ParsePair(val);
    else if (key == "server_port")
      t.server_ports = ParsePair(val);
    else if (key == "destination")
      t.destination = std::string(val);
    else if (key == "mode") {
      std::string m(val);
      // Quotes are dropped so that mode="record" compares like mode=record.
      std::erase(m, '"');
      t.record = EqualFold(m, "record");
    } else if (key == "ssrc") {
      uint32_t s = 0;
      auto r = std::from_chars(val.data(), val.data() + val.size(), s, 16);
      if (r.ec == std::errc()) t.ssrc = s;
    }
  }
  return t;
}

}  // namespace

std::string Transport::Marshal() const {
  std::string out = protocol == Protocol::kTCP ? "RTP/AVP/TCP" : "RTP/AVP";
  out += multicast ? ";multicast" : ";unicast";
  if (!destination.empty()) out += ";destination=" + destination;
  if (interleaved)
    out += ";interleaved=" + std::to_string(interleaved->first) + "-" + std::to_string(interleaved->second);
  if (client_ports) {
    out += ";client_port=" + std::to_string(client_ports->first) + "-" + std::to_string(client_ports->second);
  }
  if (server_ports) {
    out += ";server_port=" + std::to_string(server_ports->first) + "-" + std::to_string(server_ports->second);
  }
  if (ssrc) {
    // Eight hex digits and the terminator need 9 bytes; the padding turns 0x1A2B into 00001A2B.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", *ssrc);
    out += ";ssrc=";
    out += buf;
  }
  if (record) out += ";mode=record";
  return out;
}

std::vector<Transport> ParseTransports(std::string_view value) {
  std::vector<Transport> out;
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (auto t = ParseOne(TrimHeaderValue(value.substr(0, comma)))) out.push_back(*t);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
  }
  return out;
}

}  // namespace brisol::rtsp
