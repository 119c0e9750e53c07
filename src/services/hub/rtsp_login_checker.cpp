#include "services/hub/rtsp_login_checker.h"

#include <atomic>
#include <memory>

#include "base/url.h"
#include "base/worker_pool.h"
#include "lib/rtsp/client.h"
#include "utils/stream_url.h"

namespace brisol::services {

Status RTSPLoginChecker::CheckStreamLogin(const Ctx& ctx, const std::string& stream_url, const std::string& username,
                                          const std::string& password, bool allow_basic) {
  auto address = utils::BuildStreamURL(stream_url, username, password);
  if (!address) return Unexpected(address.error());
  auto url = Url::Parse(*address);
  if (!url || (url->Scheme() != "rtsp" && url->Scheme() != "rtsps")) {
    return Unexpected(Errorf("not an RTSP address: {}", utils::RedactURLCredentials(stream_url)));
  }
  // The status of the last answer, read once the request ended.
  auto last_status = std::make_shared<std::atomic<int>>(0);
  auto client = std::make_shared<rtsp::Client>(rtsp::ClientOptions{
      .read_timeout = timeout_,
      .write_timeout = timeout_,
      .on_response = [last_status](const rtsp::Response& res) { last_status->store(res.status_code); },
      .allow_basic = allow_basic,
  });
  if (auto st = client->Start(url->Scheme(), url->Host()); !st) return Unexpected(st.error());
  // A caller that gives up ends the request; Close may wait a moment, so
  // not on the thread that ended the context.
  CtxRegistration stop = ctx.OnDone([client] { WorkerPool::Shared().Post([client] { client->Close(); }); });
  auto described = client->Describe(*url);
  stop.Reset();
  client->Close();
  if (described) return Ok();
  const int status = last_status->load();
  const std::string why = utils::RedactURLCredentials(described.error().Message());
  if (rtsp::RefusesLogin(status)) return Unexpected(Error(ErrCameraLoginRefused, why));
  // It answered, and not with a refusal of the login.
  if (status != 0) return Ok();
  return Unexpected(Error(why));
}

}  // namespace brisol::services
