#include "api/socket_owner.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace brisol::api {
namespace {

// An address as its 16 bytes, an IPv4 one in its v4-mapped form.
using Address = std::array<unsigned char, 16>;

struct End {
  Address ip{};
  uint16_t port = 0;
  bool operator==(const End&) const = default;
};

Address Mapped(const in_addr& v4) {
  Address a{};
  a[10] = 0xff;
  a[11] = 0xff;
  std::memcpy(a.data() + 12, &v4, 4);
  return a;
}

std::optional<End> FromSocketEnd(const SocketEnd& e) {
  End end{.port = e.Port};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, e.IP.c_str(), &v4) == 1) {
    end.ip = Mapped(v4);
  } else if (::inet_pton(AF_INET6, e.IP.c_str(), &v6) == 1) {
    std::memcpy(end.ip.data(), &v6, 16);
  } else {
    return std::nullopt;
  }
  return end;
}

template <typename T>
bool ParseWhole(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && p == text.data() + text.size();
}

// "0100007F:D724" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as the number its bytes make in
// this machine's order; reading the number back and storing it restores
// the bytes.
std::optional<End> ParseEnd(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<uint32_t, 4> words{};
  for (size_t i = 0; i < hex.size() / 8; ++i) {
    if (!ParseWhole(hex.substr(i * 8, 8), words[i], 16)) return std::nullopt;
  }
  End end;
  if (hex.size() == 8) {
    in_addr v4{};
    std::memcpy(&v4, words.data(), 4);
    end.ip = Mapped(v4);
  } else {
    std::memcpy(end.ip.data(), words.data(), 16);
  }
  if (text.size() - colon - 1 != 4 || !ParseWhole(text.substr(colon + 1), end.port, 16)) return std::nullopt;
  return end;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

}  // namespace

std::optional<uid_t> FindSocketOwner(std::string_view table, const SocketEnd& local, const SocketEnd& remote) {
  const auto want_local = FromSocketEnd(local);
  const auto want_remote = FromSocketEnd(remote);
  if (!want_local || !want_remote) return std::nullopt;
  // "sl: local remote st tx:rx tr:when retrnsmt uid ...".
  constexpr std::string_view kEstablished = "01";
  while (!table.empty()) {
    const size_t nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    const auto f = Fields(line);
    if (f.size() < 8 || !f[0].ends_with(':') || f[3] != kEstablished) continue;
    const auto l = ParseEnd(f[1]);
    const auto r = ParseEnd(f[2]);
    if (!l || !r || *l != *want_local || *r != *want_remote) continue;
    uid_t uid = 0;
    if (!ParseWhole(f[7], uid, 10)) continue;
    return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> SocketOwner(const SocketEnd& local, const SocketEnd& remote) {
  // A peer's IPv4 socket is in the first table; an IPv6 one, also one that
  // reached an IPv4 address through its v4-mapped form, in the second.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto owner = FindSocketOwner(ReadAll(path), local, remote)) return owner;
  }
  return std::nullopt;
}

}  // namespace brisol::api
