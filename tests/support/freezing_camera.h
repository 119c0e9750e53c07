// A scripted RTSP camera on 127.0.0.1 that plays without pictures: it
// describes an H.264 and a G.711 track, sets up what the client asks for
// (RTP over the connection) and, after PLAY, sends `first` (in its first
// session alone), then `then` every 50 ms, for 20 s at most, until the
// client hangs up. What a camera sends to keep a session busy once its
// pictures stopped: RTCP reports, packets without media, sound alone.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace brisol::testing {

// An RTP packet framed for interleaved `channel`: payload type `pt`,
// `payload`, and `padding` bytes of padding after it.
std::string InterleavedRTP(int channel, int pt, const std::string& payload, int padding = 0);
// An RTCP sender report framed for interleaved `channel`.
std::string InterleavedRTCP(int channel);

class FreezingCamera {
 public:
  FreezingCamera(std::string first, std::string then);
  ~FreezingCamera();
  FreezingCamera(const FreezingCamera&) = delete;
  FreezingCamera& operator=(const FreezingCamera&) = delete;

  std::string URL() const { return "rtsp://" + address_ + "/cam"; }
  // Sessions played, and those the client ended before the camera did.
  int Played() const { return played_; }
  int HungUpOn() const { return hung_up_on_; }

 private:
  void Serve();
  void Session(int conn);

  int fd_ = -1;
  std::string address_;
  const std::string first_;
  const std::string then_;
  std::atomic<bool> stop_{false};
  std::atomic<int> played_{0};
  std::atomic<int> hung_up_on_{0};
  std::thread thread_;
};

}  // namespace brisol::testing
