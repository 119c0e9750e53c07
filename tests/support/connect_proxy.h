// An HTTP CONNECT proxy on 127.0.0.1 (port chosen by the system) for tests
// of clients that honour the proxy variables of the environment: it records
// the authority of every CONNECT request and tunnels each one to one fixed
// address, whatever host the client asked for (so a test host name such as
// "fake-cloud.test" reaches a loopback server without any name lookup).
//
//   testing::ConnectProxy proxy("127.0.0.1:" + port);
//   setenv("HTTPS_PROXY", proxy.URL().c_str(), 1);
//   ... the client dials wss://fake-cloud.test:PORT/... ...
//   EXPECT_EQ(proxy.Requests(), {"fake-cloud.test:PORT"});
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace brisol::testing {

class ConnectProxy {
 public:
  // Forwards every tunnel to `target` ("127.0.0.1:PORT").
  explicit ConnectProxy(std::string target);
  // Closes every tunnel and joins its threads.
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string URL() const;  // "http://127.0.0.1:PORT"
  // The authority of every CONNECT request, in order.
  std::vector<std::string> Requests() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brisol::testing
