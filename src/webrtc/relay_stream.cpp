/*
 * Turns the tracks received from a remote peer into one bus stream. AddTrack describes each track
 * through MediaForCodec and collects it under `mu_`; once video is there, and audio too if it is
 * expected, the tracks are taken and published, else a grace timer publishes the video alone.
 * `published_` is set under the lock before Publish runs outside it, so publication is tried once
 * at most. From then on one copy task per track moves packets until its reads fail, which is why
 * the peer connection must be closed before WaitCopies.
 */
#include "webrtc/relay_stream.h"

#include <algorithm>
#include <cctype>

#include "base/gotext.h"
#include "logger/logger.h"
#include "streaming/stream.h"
#include "webrtc/track_writer.h"

namespace brisol::webrtc {
namespace {

constexpr std::string_view kTag = "p2p_signaling";

bool MimeIs(std::string_view mime, std::string_view want) {
  return std::ranges::equal(mime, want, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

// Lowers only A to Z in both ids, so ids that differ just in letter case give the same key.
ViewerKey NewViewerKey(std::string_view peer_id, std::string_view channel_id) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  return ViewerKey{.peerID = lower(peer_id), .channelID = lower(channel_id)};
}

Result<rtsp::MediaPtr> MediaForCodec(std::string_view kind, const rtc::Codec& codec) {
  rtp::FormatPtr format;
  const uint8_t pt = codec.payload_type;
  if (MimeIs(codec.mime, "video/H264")) {
    format = std::make_shared<rtp::H264Format>(pt, 1);
  } else if (MimeIs(codec.mime, "video/H265")) {
    format = std::make_shared<rtp::H265Format>(pt);
  } else if (MimeIs(codec.mime, "audio/opus")) {
    format = std::make_shared<rtp::OpusFormat>(pt, codec.channels == 0 ? 2 : codec.channels);
  } else if (MimeIs(codec.mime, "audio/PCMU")) {
    format = std::make_shared<rtp::G711Format>(pt, true, 8000, 1);
  } else if (MimeIs(codec.mime, "audio/PCMA")) {
    format = std::make_shared<rtp::G711Format>(pt, false, 8000, 1);
  } else {
    return Unexpected(KindErrorf(kErrUnsupportedFormat, "{}", codec.mime));
  }
  auto media = std::make_shared<rtsp::Media>();
  media->type = kind == "video" ? "video" : "audio";
  media->formats.push_back(std::move(format));
  return media;
}

// The unsigned subtraction wraps before the cast gives it a sign: from 4294967000 to 500 the
// difference is 796, so the time moves on by 796; from 1000 to 900 it is -100.
int64_t NextPTS(int64_t previous_pts, uint32_t previous_timestamp, uint32_t timestamp) {
  return previous_pts + static_cast<int32_t>(timestamp - previous_timestamp);
}

RelayStream::RelayStream(ViewerKey key, std::chrono::nanoseconds audio_grace, Clock* clock, ReadyFunc on_ready,
                         FailFunc on_fail)
    : key_(std::move(key)),
      audio_grace_(audio_grace),
      clock_(clock != nullptr ? clock : &RealClock()),
      on_ready_(std::move(on_ready)),
      on_fail_(std::move(on_fail)) {}

// Blocks until the copy tasks end. They hold the stream and their track but not the relay, so they
// do not keep it alive, and they end only when the reads fail.
RelayStream::~RelayStream() { (void)copies_.Wait(); }

void RelayStream::SetExpectAudio(bool expect) {
  MutexLock lock(mu_);
  expect_audio_ = expect;
}

void RelayStream::AddTrack(std::shared_ptr<rtc::RemoteTrack> track) {
  const std::string kind = track->Kind() == "video" ? "video" : "audio";
  auto media = MediaForCodec(kind, track->GetCodec());
  if (!media) {
    logger::Info(kTag, "Viewer {}: not relaying {} track: {}", key_.String(), kind, media.error());
    return;
  }
  MutexLock lock(mu_);
  if (closed_) return;
  if (published_) {
    lock.Unlock();
    logger::Info(kTag, "Viewer {}: {} track arrived after the relay started, ignored", key_.String(), kind);
    return;
  }
  // One slot per kind: a second video or audio track is dropped, and the first one stays.
  bool& have = kind == "video" ? have_video_ : have_audio_;
  if (have) return;
  have = true;
  tracks_.push_back(Track{.remote = std::move(track), .media = *media});
  if (!have_video_) return;  // audio alone is never published
  if (have_audio_ || !expect_audio_) {
    const std::vector<Track> tracks = TakeTracksLocked();
    lock.Unlock();
    Publish(tracks);
    return;
  }
  if (!grace_timer_) {
    // The timer holds only a weak reference, so a waiting relay can still be destroyed. This needs
    // the relay to be owned by a shared_ptr.
    std::weak_ptr<RelayStream> weak = weak_from_this();
    grace_timer_ = clock_->AfterFunc(audio_grace_, [weak] {
      if (auto self = weak.lock()) self->PublishWithoutAudio();
    });
  }
}

void RelayStream::PublishWithoutAudio() {
  MutexLock lock(mu_);
  // An audio track or Close may have taken the lock just before this callback; whoever comes first
  // decides, and the later one does nothing.
  if (closed_ || published_) return;
  logger::Info(kTag, "Viewer {}: no audio track within {}, relaying video only", key_.String(),
               FormatDuration(audio_grace_));
  const std::vector<Track> tracks = TakeTracksLocked();
  lock.Unlock();
  Publish(tracks);
}

std::vector<RelayStream::Track> RelayStream::TakeTracksLocked() {
  published_ = true;
  if (grace_timer_) {
    grace_timer_->Stop();
    grace_timer_.reset();
  }
  // A copy, because the caller goes on using the tracks after it has released `mu_`.
  return tracks_;
}

void RelayStream::Publish(const std::vector<Track>& tracks) {
  auto stream = std::make_shared<streaming::Stream>();
  stream->WriteQueueSize = 512;
  stream->UDPMaxPayloadSize = 1472;
  stream->GenerateRTPPackets = false;
  stream->KeepGroup = streaming::GroupBounds{};
  std::shared_ptr<rtc::RemoteTrack> video;
  for (const auto& t : tracks) {
    stream->Desc.medias.push_back(t.media);
    if (t.media->type == "video") video = t.remote;
  }
  // The descriptions must be complete before this call. After a failure `published_` stays set, so
  // the relay reports the error and later tracks are ignored.
  if (auto st = stream->Initialize(); !st) {
    if (on_fail_)
      on_fail_(KindErrorf(kErrPeerNotConnected, "{}: initialize relay stream: {}", key_.String(), st.error()));
    return;
  }
  // Copying starts before on_ready_ runs, so packets may already reach the stream by then.
  for (const auto& t : tracks) {
    copies_.Go([stream, remote = t.remote, media = t.media] { CopyRTP(stream, remote, media); }, "relay-copy");
  }
  if (on_ready_) on_ready_(stream, video);
}

void RelayStream::CopyRTP(const std::shared_ptr<streaming::Stream>& stream,
                          const std::shared_ptr<rtc::RemoteTrack>& track, const rtsp::MediaPtr& media) {
  const rtp::Format& format = *media->formats.front();
  bool first = true;
  // Each track counts from 0 at its first packet, in the units of its RTP timestamps; the wall
  // clock time goes along separately as `ntp`.
  int64_t pts = 0;
  uint32_t last = 0;
  for (;;) {
    auto pkt = track->ReadRTP();
    if (!pkt) return;  // the track or the connection ended
    const auto ntp = std::chrono::system_clock::now();
    if (!first) pts = NextPTS(pts, last, (*pkt)->header.timestamp);
    first = false;
    last = (*pkt)->header.timestamp;
    stream->WriteRTPPacket(*media, format, *pkt, ntp, pts);
  }
}

void RelayStream::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  if (grace_timer_) {
    grace_timer_->Stop();
    grace_timer_.reset();
  }
}

Status RelayStream::WaitCopies() { return copies_.Wait(); }

}  // namespace brisol::webrtc
