// The hub's connection to the cloud's signalling socket: it dials with the
// bearer token, registers under the hub's peer id, reads and dispatches
// offers, answers, candidates, ICE configuration and presence to a
// handler, pings every 15 s and reconnects with a growing delay until
// stopped.
//
//   webrtc::SignalingClient client({.URL = url, .PeerID = ..., .Token = ..., .Handler = &service,
//                                   .PresenceTable = presence});
//   client.Start();          // returns at once; connects on its own task
//   client.SendSDP(peer, channel, {answer, "answer"});
//   client.Stop();           // closes the connection, waits for the task
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "lib/ws/client.h"
#include "webrtc/presence.h"
#include "webrtc/signaling_messages.h"

namespace brisol::webrtc {

inline constexpr ErrorKind kErrSignalingRunning{"signaling client already running"};
inline constexpr ErrorKind kErrSignalingNotConnected{"signaling client is not connected"};
inline constexpr ErrorKind kErrSignalingStopped{"signaling client stopped"};

using PeerIDFunc = std::function<Result<std::string>(const Ctx&)>;
using TokenFunc = std::function<Result<std::string>(const Ctx&)>;
using HeaderFunc = std::function<void(const Ctx&, ws::Headers&)>;

// Receives the decoded messages, one at a time, on the client's task.
// Thread: the signalling client's task, one message at a time.
class SignalingHandler {
 public:
  virtual ~SignalingHandler() = default;
  virtual void HandleAnswer(const std::string& peer_id, const std::string& channel_id, const SDP& sdp) = 0;
  virtual void HandleICECandidate(const std::string& peer_id, const std::string& channel_id,
                                  const ICECandidate& candidate) = 0;
  virtual void HandleOffer(const Ctx& ctx, const std::string& peer_id, const std::string& channel_id,
                           const SDP& sdp) = 0;
  virtual void HandleSignalingError(const std::string& peer_id, int code) = 0;
  virtual void HandleWebRTCConfig(const WebRTCConfig& config) = 0;
};

// What answering peers and viewer sessions send through.
// Thread-safe: implementations send for any peer's thread.
class SignalingSender {
 public:
  virtual ~SignalingSender() = default;
  virtual Status SendICECandidate(const std::string& target_peer_id, const std::string& channel_id,
                                  const ICECandidate& candidate) = 0;
  virtual Status SendSDP(const std::string& target_peer_id, const std::string& channel_id, const SDP& sdp) = 0;
};

struct SignalingOptions {
  std::string URL;
  PeerIDFunc PeerID;
  TokenFunc Token;
  HeaderFunc Headers;  // may be empty
  SignalingHandler* Handler = nullptr;
  std::shared_ptr<Presence> PresenceTable;
  // Base reconnect delay (doubled per failed attempt, at most 60 s).
  std::chrono::nanoseconds ReconnectDelay = std::chrono::seconds(5);
  // Reconnect waits and pings run on this clock (RealClock when null).
  Clock* TimerClock = nullptr;
  // Extra trusted CA file for wss:// (tests).
  std::string CAFile;
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(45);
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds PingInterval = std::chrono::seconds(15);
};

// Thread-safe: the connection lives on its loop's task; sends and Stop reach it through its own locks.
class SignalingClient : public SignalingSender {
 public:
  explicit SignalingClient(SignalingOptions options);
  ~SignalingClient() override;  // stops
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  // Starts the connection loop; kErrSignalingRunning when running. A
  // ws:// address is refused unless its host is loopback: the bearer token
  // never travels in clear.
  Status Start();
  // Closes the connection at once, waits for the loop, empties presence.
  void Stop();
  bool IsRunning() const;
  // Registered on the current connection.
  bool IsConnected() const;
  std::shared_ptr<Presence> PresenceTable() const;

  Status SendICECandidate(const std::string& target_peer_id, const std::string& channel_id,
                          const ICECandidate& candidate) override;
  Status SendSDP(const std::string& target_peer_id, const std::string& channel_id, const SDP& sdp) override;

  // The reconnect wait after `attempts` earlier waits.
  static std::chrono::nanoseconds ReconnectWait(std::chrono::nanoseconds base, int attempts);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brisol::webrtc
