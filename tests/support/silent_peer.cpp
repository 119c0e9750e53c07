/*
 * Listens on loopback and holds each accepted connection open, so a test can see how a client
 * copes with a peer that hangs or trickles. One thread accepts and answers, while Waiting and Open
 * ask the kernel about the sockets under the mutex shared with that thread.
 */
#include "support/silent_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace brisol::testing {

SilentPeer::SilentPeer(std::string answer, std::chrono::milliseconds pace) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the system choose; getsockname then reads the choice back for address_.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("silent peer: cannot listen on 127.0.0.1");
  }
  address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  thread_ = std::thread([this, answer = std::move(answer), pace] {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard lock(mu_);
        conns_.push_back(c);
      }
      // The request stays unread in the socket buffer, which is what Waiting counts.
      if (answer.empty()) continue;
      char buf[4096];
      if (::read(c, buf, sizeof buf) <= 0) continue;
      for (char ch : answer) {
        if (stop_ || ::send(c, &ch, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(pace);
      }
    }
  });
}

SilentPeer::~SilentPeer() {
  // The flag ends a trickling answer before its next byte.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
  for (int c : conns_) ::close(c);
}

size_t SilentPeer::Waiting() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (int c : conns_) {
    int bytes = 0;
    n += ::ioctl(c, FIONREAD, &bytes) == 0 && bytes > 0 ? 1 : 0;
  }
  return n;
}

size_t SilentPeer::Open() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (int c : conns_) {
    // With a zero timeout, poll returns 0 while the client has neither closed nor reset the
    // connection.
    pollfd p{.fd = c, .events = POLLRDHUP, .revents = 0};
    n += ::poll(&p, 1, 0) == 0 ? 1 : 0;
  }
  return n;
}

}  // namespace brisol::testing
