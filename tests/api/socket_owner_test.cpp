/*
 * Checks, on fixed text, how FindSocketOwner picks the uid of one end of a TCP connection out of a
 * kernel socket table. The builders below each make one table line; the test joins them to a
 * header and, in some cases, to the server's own line, then asks for the client's end. No real
 * socket is opened, so the results don't depend on the machine's connections.
 */
#include "api/socket_owner.h"

#include <gtest/gtest.h>

#include <string>

namespace brisol::api {
namespace {

// Lines as the kernel writes them: a client on 127.0.0.1:55076 connected
// to a dual-stack server on port 32935, and a client on [::1]:44400 to the
// same server. Each connection has two lines, one per end; the server's
// ends belong to root, the clients' to the uid of the case.
constexpr char kHead4[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr char kHead6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// State and uid are passed as text so that a case can put in values the kernel would not write,
// such as a uid of "10x0" or an empty one.
std::string Line4(const std::string& state, const std::string& uid) {
  return "   1: 0100007F:D724 0100007F:80A7 " + state + " 00000000:00000000 00:00000000 00000000  " + uid +
         "        0 1793651 2 0000000032a0061f 20 0 0 10 -1\n";
}

// The server's own end of the IPv4 connection, in the IPv6 table.
constexpr char kServerEndMapped[] =
    "   3: 0000000000000000FFFF00000100007F:80A7 0000000000000000FFFF00000100007F:D724 01 00000000:00000000 "
    "00:00000000 00000000     0        0 1793652 1 00000000490e9327 20 0 0 10 -1\n";

std::string LineMapped(const std::string& uid) {
  return "   4: 0000000000000000FFFF00000100007F:D724 0000000000000000FFFF00000100007F:80A7 01 00000000:00000000 "
         "00:00000000 00000000  " +
         uid + "        0 1793655 1 00000000490e9327 20 0 0 10 -1\n";
}

std::string Line6(const std::string& uid) {
  return "   1: 00000000000000000000000001000000:AD70 00000000000000000000000001000000:80A7 01 00000000:00000000 "
         "00:00000000 00000000  " +
         uid + "        0 1793653 2 000000004effbdc2 20 0 0 10 -1\n";
}

// The server's own end of the IPv6 connection.
constexpr char kServerEnd6[] =
    "   2: 00000000000000000000000001000000:80A7 00000000000000000000000001000000:AD70 01 00000000:00000000 "
    "00:00000000 00000000     0        0 1793654 1 0000000042c722eb 20 0 0 10 -1\n";

TEST(SocketOwner, FindsTheEstablishedSocketOfThePeersEnd) {
  const SocketEnd client4{"127.0.0.1", 55076};
  const SocketEnd server4{"127.0.0.1", 32935};
  const SocketEnd client6{"::1", 44400};
  const SocketEnd server6{"::1", 32935};
  struct Case {
    const char* name;
    std::string table;
    // Direction matters: the server's line holds the same two ends swapped, with uid 0. Where it
    // comes first, a match in either direction would answer 0 instead of the client's uid.
    SocketEnd local, remote;
    // Empty means no owner was found, which must stay distinct from 0, root's uid. A garbled
    // "10x0" must give empty too, not the 10 that a parse stopping at the first bad character
    // would yield.
    std::optional<uid_t> want;
  } cases[] = {
      {"IPv4 entry", kHead4 + Line4("01", "1000"), client4, server4, 1000},
      {"v4-mapped entry", kHead6 + std::string(kServerEndMapped) + LineMapped("1000"), client4, server4, 1000},
      {"v4-mapped ends asked",
       kHead4 + Line4("01", "1000"),
       {"::ffff:127.0.0.1", 55076},
       {"::ffff:127.0.0.1", 32935},
       1000},
      {"::1", kHead6 + std::string(kServerEnd6) + Line6("1000"), client6, server6, 1000},
      {"another account's", kHead6 + std::string(kServerEnd6) + Line6("65534"), client6, server6, 65534},
      {"closing, not established", kHead4 + Line4("06", "1000"), client4, server4, std::nullopt},
      {"only the server's end", kHead6 + std::string(kServerEnd6), client6, server6, std::nullopt},
      {"another port", kHead4 + Line4("01", "1000"), {"127.0.0.1", 55077}, server4, std::nullopt},
      {"IPv4 ends against ::1 lines", kHead6 + Line6("1000"), {"0.0.0.1", 44400}, {"0.0.0.1", 32935}, std::nullopt},
      {"no entry", kHead4, client4, server4, std::nullopt},
      {"empty table", "", client4, server4, std::nullopt},
      {"garbled uid", kHead4 + Line4("01", "10x0"), client4, server4, std::nullopt},
      {"line cut before the uid", kHead4 + Line4("01", "").substr(0, 60), client4, server4, std::nullopt},
      {"garbage", "0100007F:D724 0100007F:80A7 01 garbage 1000\n\x01\xff:::\n", client4, server4, std::nullopt},
      {"unreadable ends asked", kHead4 + Line4("01", "1000"), {"localhost", 55076}, server4, std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
    // which one failed.
    EXPECT_EQ(FindSocketOwner(c.table, c.local, c.remote), c.want) << c.name;
  }
}

}  // namespace
}  // namespace brisol::api
