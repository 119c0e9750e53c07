/*
 * Checks over loopback that sockets opened, accepted and connected through the close-on-exec
 * helpers carry the flag, and that connecting walks its address list in order. One listener and
 * one io_context serve all the cases, and the test itself turns the event loop until the expected
 * handlers have run. The listener is closed last, to see how a pending accept ends.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/asio_cloexec.h"

namespace brisol {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

bool CloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A listener, the connections it accepts and those made to it are
// close-on-exec; a connect over several addresses takes the first that
// answers, as asio::async_connect does.
TEST(AsioCloexec, ListenAcceptAndConnect) {
  asio::io_context ioc;
  tcp::acceptor listener(ioc);
  ASSERT_FALSE(OpenCloexec(listener, tcp::v4()));
  // Port 0 lets the system pick a free port, which local_endpoint() reads back below.
  listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  listener.listen();
  EXPECT_TRUE(CloseOnExec(listener.native_handle()));
  const tcp::endpoint listening = listener.local_endpoint();
  // Bound but not listening: a connection to it is refused.
  tcp::socket closed(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The socket stays open for the whole test, which keeps its port from being taken by a listener
  // that would answer.
  const tcp::endpoint refusing = closed.local_endpoint();

  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    error_code want;
  } cases[] = {
      {"answers", {listening}, {}},
      {"the second answers", {refusing, listening}, {}},
      {"none answers", {refusing, refusing}, asio::error::connection_refused},
      {"no address", {}, asio::error::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<error_code> accepted_ec;
    tcp::socket accepted(ioc);
    // An accept is started only where a connection will arrive. Otherwise it would stay pending
    // past this iteration and later write to locals that are gone.
    if (!c.want) {
      AsyncAcceptCloexec(listener, ioc.get_executor(), [&](error_code ec, tcp::socket s) {
        accepted_ec = ec;
        accepted = std::move(s);
      });
    }
    tcp::socket client(ioc);
    std::optional<error_code> connected_ec;
    tcp::endpoint connected_to;
    AsyncConnectCloexec(client, c.endpoints, [&](error_code ec, const tcp::endpoint& to) {
      connected_ec = ec;
      connected_to = to;
    });
    // An io_context that ran out of work stays stopped until restarted. The loop then waits for
    // both handlers, as accept and connect may finish in either order.
    ioc.restart();
    while (!connected_ec || (!c.want && !accepted_ec)) ASSERT_GT(ioc.run_one_for(std::chrono::seconds(10)), 0u);
    EXPECT_EQ(*connected_ec, c.want) << c.name << ": " << connected_ec->message();
    if (c.want) continue;
    EXPECT_EQ(connected_to, listening) << c.name;
    EXPECT_TRUE(CloseOnExec(client.native_handle())) << c.name;
    ASSERT_FALSE(*accepted_ec) << c.name << ": " << accepted_ec->message();
    EXPECT_TRUE(CloseOnExec(accepted.native_handle())) << c.name;
    // Matching addresses prove that the accepted socket is the other end of this client.
    EXPECT_EQ(accepted.remote_endpoint(), client.local_endpoint()) << c.name;
  }

  // A closed listener ends a pending accept with operation_aborted.
  std::optional<error_code> aborted;
  AsyncAcceptCloexec(listener, ioc.get_executor(), [&](error_code ec, tcp::socket) { aborted = ec; });
  // Closing does not call the handler from here; it is queued and runs in the loop below.
  listener.close();
  ioc.restart();
  while (!aborted) ASSERT_GT(ioc.run_one_for(std::chrono::seconds(10)), 0u);
  EXPECT_EQ(*aborted, asio::error::operation_aborted);
}

}  // namespace
}  // namespace brisol
