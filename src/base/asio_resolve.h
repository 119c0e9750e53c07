// Asio resolves a host name on a thread of its own, which the first
// async_resolve on an io_context starts. When that thread cannot start (the
// process's limit on tasks reached), async_resolve throws at its caller,
// which would end a loop thread or the process. AsyncResolve gives that
// failure to the handler as an error instead, posted to the resolver's
// executor as a result would be; the next resolve tries the thread again.
// Include only from a .cpp that uses Asio already.
//
//   AsyncResolve(resolver, host, port, [](error_code ec, const tcp::resolver::results_type& found) { ... });
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace brisol {

template <typename Resolver, typename Handler>
void AsyncResolve(Resolver& resolver, const std::string& host, const std::string& port, Handler&& handler) {
  using Results = typename Resolver::results_type;
  // Shared: a throwing async_resolve destroys what it was handed.
  auto shared = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  try {
    resolver.async_resolve(
        host, port, [shared](const boost::system::error_code& ec, Results found) { (*shared)(ec, std::move(found)); });
  } catch (const boost::system::system_error& e) {
    boost::asio::post(resolver.get_executor(), [shared, ec = e.code()] { (*shared)(ec, Results()); });
  }
}

}  // namespace brisol
