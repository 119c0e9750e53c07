// Asio sockets that are close-on-exec from the start. Asio opens sockets with
// socket(2) and accepts with accept(2), neither with SOCK_CLOEXEC, so every
// listener, connection and camera socket would be inherited by a child
// started meanwhile. These stand in for open, accept and the connect over a
// list of addresses. Include only from a .cpp that uses Asio already.
//
//   if (auto ec = OpenCloexec(acceptor, endpoint.protocol())) return fail(ec);
//   AsyncAcceptCloexec(acceptor, ioc.get_executor(), [](error_code ec, tcp::socket s) { ... });
//   AsyncConnectCloexec(socket, resolved, [](error_code ec, const tcp::endpoint&) { ... });
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace brisol {

// Opens `socket` (a closed Asio socket or acceptor) for `protocol`.
template <typename Socket>
boost::system::error_code OpenCloexec(Socket& socket, const typename Socket::protocol_type& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Accepts the next connection of `acceptor` (with accept4 and
// SOCK_CLOEXEC) into a socket on `executor`, and calls
// `handler(error_code, socket)` on the acceptor's executor as async_accept
// does. A connection that went away before it was taken is skipped, as Asio
// skips it.
template <typename Acceptor, typename Executor, typename Handler>
void AsyncAcceptCloexec(Acceptor& acceptor, const Executor& executor, Handler&& handler) {
  using Socket = typename Acceptor::protocol_type::socket;
  // accept4 runs only once the listener is readable; non-blocking, it never
  // waits when the connection went away meanwhile.
  boost::system::error_code blocking;
  if (!acceptor.non_blocking()) acceptor.non_blocking(true, blocking);
  if (blocking) {
    return boost::asio::post(acceptor.get_executor(),
                             [blocking, executor, handler = std::forward<Handler>(handler)]() mutable {
                               handler(blocking, Socket(executor));
                             });
  }
  acceptor.async_wait(Acceptor::wait_read, [&acceptor, executor, handler = std::forward<Handler>(handler)](
                                               boost::system::error_code ec) mutable {
    if (ec) return handler(ec, Socket(executor));
    typename Acceptor::endpoint_type peer;
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    const int fd = ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO) {
        return AsyncAcceptCloexec(acceptor, executor, std::move(handler));
      }
      return handler(boost::system::error_code(e, boost::system::system_category()), Socket(executor));
    }
    peer.resize(std::min<std::size_t>(length, peer.capacity()));
    Socket socket(executor);
    socket.assign(peer.protocol(), fd, ec);
    if (ec) ::close(fd);
    handler(ec, std::move(socket));
  });
}

namespace detail {

template <typename Socket, typename Handler>
struct ConnectEach {
  Socket& socket;
  std::vector<typename Socket::endpoint_type> endpoints;
  size_t next = 0;
  Handler handler;
  boost::system::error_code last;
};

template <typename Socket, typename Handler>
void ConnectNext(const std::shared_ptr<ConnectEach<Socket, Handler>>& op) {
  using Endpoint = typename Socket::endpoint_type;
  while (op->next < op->endpoints.size()) {
    const Endpoint endpoint = op->endpoints[op->next++];
    boost::system::error_code ignored;
    op->socket.close(ignored);
    if (auto ec = OpenCloexec(op->socket, endpoint.protocol())) {
      op->last = ec;
      continue;
    }
    op->socket.async_connect(endpoint, [op, endpoint](const boost::system::error_code& ec) {
      if (!ec) return op->handler(ec, endpoint);
      op->last = ec;
      // Cancelled, or closed by its owner: no further address is tried.
      if (ec == boost::asio::error::operation_aborted || !op->socket.is_open()) return op->handler(ec, Endpoint());
      ConnectNext(op);
    });
    return;
  }
  boost::asio::post(op->socket.get_executor(), [op] { op->handler(op->last, Endpoint()); });
}

}  // namespace detail

// asio::async_connect over `endpoints` (a resolver's results), each attempt
// on a socket opened close-on-exec: the first address that answers wins;
// when none does, `handler(error_code, endpoint)` gets the last failure
// (not_found for an empty list).
template <typename Socket, typename Endpoints, typename Handler>
void AsyncConnectCloexec(Socket& socket, const Endpoints& endpoints, Handler&& handler) {
  auto op = std::make_shared<detail::ConnectEach<Socket, std::decay_t<Handler>>>(
      detail::ConnectEach<Socket, std::decay_t<Handler>>{.socket = socket,
                                                         .endpoints = {},
                                                         .next = 0,
                                                         .handler = std::forward<Handler>(handler),
                                                         .last = boost::asio::error::not_found});
  for (const auto& entry : endpoints) op->endpoints.push_back(entry);
  detail::ConnectNext(op);
}

}  // namespace brisol
