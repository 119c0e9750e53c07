// A small WebSocket server on 127.0.0.1 (port chosen by the system) that
// plays the cloud's signalling socket in tests: it records each upgrade
// request and every message, sends what the test asks, drops connections,
// and can leave an upgrade unanswered. The HTTP CONNECT proxy of these tests
// is the shared one of tests/support.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "support/connect_proxy.h"

namespace brisol::webrtc::testing {

struct WSPeerOptions {
  bool hang_upgrade = false;  // accept TCP, never answer the upgrade
};

class WSPeer {
 public:
  using Options = WSPeerOptions;
  explicit WSPeer(Options options = {});
  ~WSPeer();

  // "127.0.0.1:PORT".
  std::string Address() const;
  int Port() const { return port_; }

  // Upgrade requests: header (name lower-cased) -> value, in arrival order.
  std::vector<std::vector<std::pair<std::string, std::string>>> Upgrades() const;
  // Connections accepted so far (upgraded or not).
  int Accepted() const { return accepted_.load(); }
  // Messages received on any connection, in order.
  Chan<std::string>& Received() { return received_; }
  // Sends a text message to the latest connection; false when none is open.
  bool Send(const std::string& text);
  // Closes every connection's socket.
  void DropAll();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  Chan<std::string> received_{1024};
};

using ConnectProxy = ::brisol::testing::ConnectProxy;

}  // namespace brisol::webrtc::testing
