// Which account owns a TCP socket of this computer, read from the kernel's
// socket tables (/proc/net/tcp and /proc/net/tcp6). Over loopback the
// peer's socket is one of ours: its owner tells whether the peer is a
// process of the hub's own account or of another one on the same machine.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisol::api {

// One end of a TCP connection: an IPv4 or IPv6 address as text (an IPv4
// address matches its v4-mapped IPv6 form too) and a port.
struct SocketEnd {
  std::string IP;
  uint16_t Port = 0;
};

// The owner of the established socket whose local end is `local` and whose
// remote end is `remote`, as `table` (the text of /proc/net/tcp or
// /proc/net/tcp6) lists it; none when no line that reads whole lists it.
std::optional<uid_t> FindSocketOwner(std::string_view table, const SocketEnd& local, const SocketEnd& remote);

// The same, from this network namespace's two tables; none when neither
// lists it or they cannot be read.
std::optional<uid_t> SocketOwner(const SocketEnd& local, const SocketEnd& remote);

}  // namespace brisol::api
