#include "services/media/rtsp_publisher.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/url.h"
#include "lib/rtsp/client.h"
#include "logger/logger.h"

namespace brisol::services {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTag = "rtsp_publisher";

// The query without a "jwt" key when that key has a non-empty value; keys
// sorted. `replacement` puts that value back as the given text instead.
std::optional<std::string> RewriteJWTQuery(const std::string& raw_query, const std::string* replacement) {
  auto pairs = ParseQuery(raw_query);
  bool has_jwt = false;
  for (const auto& [k, v] : pairs) has_jwt = has_jwt || (k == "jwt" && !v.empty());
  if (!has_jwt) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : pairs) {
    if (k != "jwt")
      out.emplace_back(k, v);
    else if (replacement != nullptr)
      out.emplace_back(k, *replacement);
  }
  return EncodeQuery(std::move(out));
}

}  // namespace

std::string_view PublisherStateName(PublisherState state) {
  switch (state) {
    case PublisherState::kIdle:
      return "idle";
    case PublisherState::kConnecting:
      return "connecting";
    case PublisherState::kConnected:
      return "connected";
    case PublisherState::kReconnecting:
      return "reconnecting";
    case PublisherState::kStopped:
      return "stopped";
  }
  return "unknown";
}

std::string SanitizeRTSPURLForLog(std::string_view address) {
  auto u = Url::Parse(address);
  if (!u) return RedactAddressPassword(address);
  if (u->HasUser()) {
    if (u->Username().empty())
      u->ClearUser();
    else
      u->SetUserPassword(u->Username(), "REDACTED");
  }
  const std::string redacted = "REDACTED";
  if (auto q = RewriteJWTQuery(u->RawQuery(), &redacted)) u->SetRawQuery(*q);
  return u->String();
}

std::shared_ptr<MediaPublisher> NewMediaPublisher(std::string path, std::string url, std::string name,
                                                  std::chrono::nanoseconds connect_timeout, bool auto_reconnect,
                                                  std::chrono::nanoseconds reconnect_interval, int max_buffer_size,
                                                  std::shared_ptr<streaming::Stream> stream,
                                                  std::shared_ptr<AccessTokenSource> tokens,
                                                  std::shared_ptr<AnalyticsTracker> analytics) {
  std::shared_ptr<MediaPublisher> p(new MediaPublisher());
  p->key_ = fmt::format("{}-{}", path, name);
  p->path_name_ = std::move(path);
  p->config_ = RemotePublishConfig{
      .URL = std::move(url),
      .Name = std::move(name),
      .ConnectTimeout = connect_timeout > 0ns ? connect_timeout : std::chrono::nanoseconds(10s),
      .AutoReconnect = auto_reconnect,
      .ReconnectInterval = reconnect_interval > 0ns ? reconnect_interval : std::chrono::nanoseconds(5s),
      .MaxBufferSize = max_buffer_size,
  };
  p->stream_ = std::move(stream);
  p->tokens_ = std::move(tokens);
  p->analytics_ = std::move(analytics);
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  p->stop_ctx_ = ctx;
  p->stop_ = cancel;
  p->state_chan_ = std::make_shared<Chan<PublisherState>>(5);
  return p;
}

MediaPublisher::~MediaPublisher() {
  Stop();
  // The loop has ended: the last owner may be any thread.
  loop_.Detach();
  Disconnect();
}

void MediaPublisher::Stop() {
  if (stop_) stop_();
}

PublisherState MediaPublisher::GetState() const {
  MutexLock lock(mu_);
  return state_;
}

void MediaPublisher::SetState(PublisherState state) {
  {
    MutexLock lock(mu_);
    state_ = state;
  }
  state_chan_->TrySend(state);
  logger::Info(kTag, "Publisher {} state changed to {}", key_, PublisherStateName(state));
}

void MediaPublisher::Run() {
  int count = 0;
  auto finish = [&] {
    SetState(PublisherState::kStopped);
    state_chan_->Close();
  };
  while (!stop_ctx_.Done()) {
    SetState(PublisherState::kConnecting);
    if (auto st = Connect(); !st) {
      logger::Warning(kTag, "Publisher {}: connect attempt failed: {}", key_, st.error());
      auto [again, next] = AttemptReconnect(st.error(), count);
      if (!again) return finish();
      count = next;
      continue;
    }
    SetState(PublisherState::kConnected);
    auto end = WaitForConnectionEnd();
    Disconnect();
    if (stop_ctx_.Done()) return finish();
    // A connection that was up starts the count afresh.
    auto [again, next] = AttemptReconnect(end ? *end : Errorf("publisher {}: connection closed", key_), 0);
    if (!again) return finish();
    count = next;
  }
  Disconnect();
  finish();
}

std::pair<bool, int> MediaPublisher::AttemptReconnect(const Error& err, int count) {
  if (!config_.AutoReconnect) {
    logger::Info(kTag, "Publisher {}: auto reconnect disabled, stopping after error: {}", key_, err);
    TrackGiveUp(count);
    return {false, count};
  }
  if (count >= kMaxReconnectAttempts) {
    logger::Warning(kTag, "Publisher {}: exceeded maximum reconnection attempts ({}), stopping. Last error: {}", key_,
                    kMaxReconnectAttempts, err);
    TrackGiveUp(count);
    return {false, count};
  }
  logger::Warning(kTag, "Publisher {}: reconnect scheduled after error: {}", key_, err);
  SetState(PublisherState::kReconnecting);
  logger::Info(kTag, "Publisher {}: reconnecting after {} (attempt {}/{})", key_, GoDuration(config_.ReconnectInterval),
               count + 1, kMaxReconnectAttempts);
  if (!SleepFor(stop_ctx_, config_.ReconnectInterval)) return {false, count};
  return {true, count + 1};
}

void MediaPublisher::TrackGiveUp(int attempts) {
  if (!analytics_) return;
  analytics_->Track(Ctx::Background(), "stream_publishing_error", {{"channel", path_name_}, {"attempts", attempts}});
}

Result<PublishAddress> MediaPublisher::AuthenticatedPublishURL() {
  if (!tokens_) {
    logger::Debug(kTag, "Publisher {}: no auth repository available, using raw RTSP URL", key_);
    return PublishAddress{config_.URL, false};
  }
  auto token = tokens_->GetAccessToken(Ctx::Background());
  if (!token) return Unexpected(token.error());
  if (!*token || (*token)->empty()) {
    logger::Warning(kTag, "Publisher {}: no access token available for RTSP publish URL", key_);
    return PublishAddress{config_.URL, false};
  }
  auto u = Url::Parse(config_.URL);
  if (!u) return Unexpected(u.error());
  if (u->HasUser() && u->Password()) return PublishAddress{config_.URL, true};
  // The token opens the account's cloud resources: it goes only to the
  // cloud's stream host, and only inside TLS.
  if (u->Scheme() != "rtsps" || !tokens_->IsCloudStreamHost(u->Hostname())) {
    logger::Warning(kTag,
                    "Publisher {}: not attaching the access token to {}: it is sent only over rtsps:// to the "
                    "cloud's stream host",
                    key_, SanitizeRTSPURLForLog(config_.URL));
    return PublishAddress{config_.URL, false};
  }
  u->SetUserPassword(u->Username().empty() ? "jwt" : u->Username(), **token);
  if (auto q = RewriteJWTQuery(u->RawQuery(), nullptr)) u->SetRawQuery(*q);
  return PublishAddress{u->String(), true};
}

Status MediaPublisher::Connect() {
  DCHECK_ON_SEQUENCE(loop_);
  if (!stream_ || stream_->Desc.medias.empty()) return Unexpected(Errorf("publisher {}: stream is not ready", key_));
  auto address = AuthenticatedPublishURL();
  if (!address) {
    return Unexpected(Wrapf(address.error(), "publisher {}: failed to build authenticated RTSP URL", key_));
  }
  logger::Info(kTag, "Publisher {}: connecting to {} (basic_auth_token_attached={})", key_,
               SanitizeRTSPURLForLog(address->URL), address->CredentialsAttached);
  auto url = Url::Parse(address->URL);
  if (!url) return Unexpected(Wrapf(url.error(), "publisher {}: failed to start RTSP recording", key_));
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config_.ConnectTimeout);
  const std::string key = key_;
  auto client = std::make_unique<rtsp::Client>(rtsp::ClientOptions{
      .read_timeout = timeout,
      .write_timeout = timeout,
      .on_request =
          [key](const rtsp::Request& req) {
            logger::Debug(kTag, "Publisher {}: RTSP request {} {}", key, req.method, SanitizeRTSPURLForLog(req.url));
          },
      .on_response =
          [key](const rtsp::Response& res) {
            logger::Debug(
                kTag, "Publisher {}: RTSP response {} {}", key, res.status_code,
                res.status_message.empty() ? std::string(rtsp::StatusText(res.status_code)) : res.status_message);
          },
  });
  Status st = client->Start(url->Scheme(), url->Host());
  if (st) st = client->StartRecording(*url, stream_->Desc);
  if (!st) {
    client->Close();
    return Unexpected(Wrapf(st.error(), "publisher {}: failed to start RTSP recording", key_));
  }
  client_ = std::move(client);
  rtsp::Client* c = client_.get();
  for (const auto& media : stream_->Desc.medias) {
    for (const auto& format : media->formats) {
      const rtsp::Media* m = media.get();
      stream_->AddReader(this, *media, *format, [c, m](const unit::UnitPtr& u) -> Status {
        for (const auto& pkt : u->GetRTPPackets()) {
          if (auto written = c->WritePacketRTP(*m, *pkt, u->GetNTP()); !written) return written;
        }
        return Ok();
      });
    }
  }
  stream_->StartReader(this);
  logger::Info(kTag, "Publisher {}: connected to {}", key_, SanitizeRTSPURLForLog(config_.URL));
  if (!published_tracked_) {
    published_tracked_ = true;
    if (analytics_) analytics_->Track(Ctx::Background(), "stream_published", {{"channel", path_name_}});
  }
  return Ok();
}

std::optional<Error> MediaPublisher::WaitForConnectionEnd() {
  DCHECK_ON_SEQUENCE(loop_);
  if (!client_) return Errorf("publisher {}: no RTSP client is connected", key_);
  // The first of: the session's end, the stream reader's end, Stop.
  auto session_end = std::make_shared<Chan<Error>>(1);
  client_->OnEnd([session_end](const Error& err) { session_end->TrySend(err); });
  auto reader_end = stream_->ReaderError(this);
  auto which = WaitAny(stop_ctx_, *session_end, *reader_end);
  std::optional<Error> result;
  if (which == 1) {
    result = reader_end->TryRecv();
    if (result) logger::Warning(kTag, "Publisher {}: stream reader exited: {}", key_, *result);
  } else if (which == 0) {
    result = session_end->TryRecv();
    if (result && !Is(*result, rtsp::kErrTerminated)) {
      logger::Warning(kTag, "Publisher {}: RTSP client exited: {}", key_, *result);
    }
  }
  return result;
}

void MediaPublisher::Disconnect() {
  DCHECK_ON_SEQUENCE(loop_);
  if (stream_) stream_->RemoveReader(this);
  if (client_) {
    client_->Close();
    client_.reset();
  }
}

}  // namespace brisol::services
