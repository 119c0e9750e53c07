// Relay streams: the tracks a remote camera peer (another hub, a phone)
// sends to a viewer session, republished as one Stream of the media bus so
// that every reader (local browsers, remote viewers answered by this hub)
// uses that camera like one of its own. At most one video and one audio
// track; publication waits a short grace for audio when the answer
// announced audio, and never publishes audio alone.
//
//   auto relay = std::make_shared<RelayStream>(key, 1s, clock, on_ready, on_fail);
//   relay->SetExpectAudio(AnswerSendsAudio(answer));   // before the answer is applied
//   pc->OnTrack([relay](auto track) { relay->AddTrack(track); });
//   ...on_ready(stream, video track) once published...
//   relay->Close(); pc->Close(); relay->WaitCopies();    // the owner closes the Stream
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "lib/rtc/peer_connection.h"
#include "lib/rtsp/description.h"
#include "webrtc/viewer_key.h"

namespace brisol::streaming {
class Stream;
}

namespace brisol::webrtc {

// The media description of a received track: "video" for a video track,
// else "audio", with one format (H.264 mode 1, H.265, Opus with its channel
// count or 2, G.711 mu-law or A-law at 8000 Hz mono) and the codec's payload
// type; "unsupported format for WebRTC: <MIME type>" for any other codec.
Result<rtsp::MediaPtr> MediaForCodec(std::string_view kind, const rtc::Codec& codec);

// The presentation time of a packet from the previous one: the RTP
// timestamp difference read as a signed 32-bit number, so a wrap continues
// smoothly and a slightly earlier packet steps back.
int64_t NextPTS(int64_t previous_pts, uint32_t previous_timestamp, uint32_t timestamp);

// Thread-safe: its tracks under `mu_`; tracks arrive on the peer connection's threads.
class RelayStream : public std::enable_shared_from_this<RelayStream> {
 public:
  // Called once with the published stream and its video track.
  using ReadyFunc = std::function<void(std::shared_ptr<streaming::Stream>, std::shared_ptr<rtc::RemoteTrack> video)>;
  using FailFunc = std::function<void(Error)>;

  RelayStream(ViewerKey key, std::chrono::nanoseconds audio_grace, Clock* clock, ReadyFunc on_ready, FailFunc on_fail);
  ~RelayStream();

  // Whether publication waits (up to the grace) for an audio track.
  void SetExpectAudio(bool expect);
  // A track of the remote peer, from the peer connection's track callback.
  void AddTrack(std::shared_ptr<rtc::RemoteTrack> track);
  // Late tracks and a late grace timer do nothing afterwards. Neither the
  // published Stream nor the copy tasks are ended here: the owner closes
  // the peer connection, which ends the reads.
  void Close();
  // Waits for the copy tasks; after the peer connection was closed.
  // Errors: ErrThreadStart naming copies that never ran.
  [[nodiscard]] Status WaitCopies();

 private:
  struct Track {
    std::shared_ptr<rtc::RemoteTrack> remote;
    rtsp::MediaPtr media;
  };

  void PublishWithoutAudio();
  // Marks the relay published and gives the tracks to publish.
  std::vector<Track> TakeTracksLocked() REQUIRES(mu_);
  // Publishes `tracks` as the stream; outside the lock.
  void Publish(const std::vector<Track>& tracks);
  static void CopyRTP(const std::shared_ptr<streaming::Stream>& stream, const std::shared_ptr<rtc::RemoteTrack>& track,
                      const rtsp::MediaPtr& media);

  const ViewerKey key_;
  const std::chrono::nanoseconds audio_grace_;
  Clock* clock_;
  ReadyFunc on_ready_;
  FailFunc on_fail_;

  Mutex mu_;
  std::vector<Track> tracks_ GUARDED_BY(mu_);
  bool have_video_ GUARDED_BY(mu_) = false;
  bool have_audio_ GUARDED_BY(mu_) = false;
  bool expect_audio_ GUARDED_BY(mu_) = false;
  bool published_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::shared_ptr<Timer> grace_timer_ GUARDED_BY(mu_);

  TaskGroup copies_;
};

}  // namespace brisol::webrtc
