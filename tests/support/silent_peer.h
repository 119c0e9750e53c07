// A TCP listener on 127.0.0.1 that accepts every connection and never
// answers, or (with `answer`) answers the first request of each connection a
// byte at a time, `pace` apart: a camera that hangs or trickles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisol::testing {

class SilentPeer {
 public:
  explicit SilentPeer(std::string answer = {}, std::chrono::milliseconds pace = std::chrono::milliseconds(50));
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  // Connections with a request waiting, unread, for an answer.
  size_t Waiting();
  bool HasRequest() { return Waiting() > 0; }
  // Connections the client has not closed yet.
  size_t Open();

  // "127.0.0.1:PORT".
  std::string address_;

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> conns_;
  std::thread thread_;
};

}  // namespace brisol::testing
