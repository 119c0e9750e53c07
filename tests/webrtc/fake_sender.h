// A signalling sender that keeps what the service sends, and the services
// built on it with fake peer connections and a fake clock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "webrtc/fake_peer_connection.h"
#include "webrtc/service.h"

namespace brisol::webrtc::testing {

class FakeSender : public SignalingSender {
 public:
  struct Sent {
    std::string target;
    std::string channel;
    std::string kind;  // "sdp" or "candidate"
    SDP sdp;
    ICECandidate candidate;
  };
  Status SendICECandidate(const std::string& target, const std::string& channel, const ICECandidate& c) override {
    std::lock_guard lock(mu_);
    if (fail) return Unexpected(Errorf("not connected"));
    sent_.push_back({.target = target, .channel = channel, .kind = "candidate", .candidate = c});
    return Ok();
  }
  Status SendSDP(const std::string& target, const std::string& channel, const SDP& sdp) override {
    std::lock_guard lock(mu_);
    if (fail) return Unexpected(Errorf("not connected"));
    sent_.push_back({.target = target, .channel = channel, .kind = "sdp", .sdp = sdp});
    return Ok();
  }
  std::vector<Sent> All() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // The kinds sent, in order ("sdp", "candidate", ...).
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const auto& s : All()) out.push_back(s.kind);
    return out;
  }
  size_t Count(const std::string& kind) {
    size_t n = 0;
    for (const auto& s : All()) n += s.kind == kind ? 1 : 0;
    return n;
  }
  bool fail = false;

 private:
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// A service over fake peer connections, a fake clock and a fake sender.
struct TestService {
  FakeClock clock;
  FakeAPI fake{&clock};
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  std::shared_ptr<Service> svc;

  explicit TestService(Config config = {}, ServiceOptions options = {}) {
    if (!options.Api) options.Api = fake.api;
    options.TimerClock = &clock;
    auto made = NewServiceWithSender(std::move(config), sender, std::move(options));
    if (made) svc = *made;
  }
  ~TestService() {
    if (svc) svc->Stop();
  }
};

}  // namespace brisol::webrtc::testing
