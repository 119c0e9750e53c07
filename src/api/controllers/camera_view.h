// The camera view routes: the account's camera list with each camera's
// latest thumbnail, ONVIF discovery streamed as cameras answer, and live
// view by WHEP (an SDP offer in, an SDP answer out, DELETE to stop).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/dtos/dtos.h"
#include "api/router.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "services/account/account_camera_service.h"

namespace brisol::utils {
class FileManager;
}
namespace brisol::discovery {
class DiscoveryServiceInterface;
}
namespace brisol::analytics {
class AnalyticsServiceInterface;
}
namespace brisol::httpclient {
class HttpRequestDoer;
}

namespace brisol::controllers {

// The camera list comes from the account camera service.
using services::AccountCamera;
using services::AccountCameraServiceInterface;

dtos::AccountCameraDTO ToAccountCameraDTO(const AccountCamera& camera);
std::vector<dtos::AccountCameraDTO> ToAccountCameraDTOs(const std::vector<AccountCamera>& cameras);

// The presigned address of a camera's latest cloud thumbnail (device id,
// channel id).
using ThumbnailURLFunc = std::function<Result<std::string>(const Ctx&, const std::string&, const std::string&)>;

// The largest remote thumbnail taken; a longer one is a miss.
inline constexpr size_t kMaxRemoteThumbnailBytes = 5 * 1024 * 1024;

// Thread-safe: the thumbnail cache under `cache_mu_`; handlers run on any request thread.
class AccountCamerasController {
 public:
  // `files`, `thumbnail_url` and `fetch` may be empty; `clock` defaults to
  // the real clock. `fetch` should carry a 10 s overall time-out.
  AccountCamerasController(AccountCameraServiceInterface* cameras, const utils::FileManager* files,
                           ThumbnailURLFunc thumbnail_url, std::shared_ptr<httpclient::HttpRequestDoer> fetch,
                           Clock* clock = nullptr);

  void HandleGetAccountCameras(api::Context& c);
  void HandleGetCameraThumbnail(api::Context& c);

 private:
  struct CachedThumbnail {
    std::string body;
    bool miss = false;
    Clock::MonoTime fetched_at{};
  };
  void ServeLocalThumbnail(api::Context& c, const AccountCamera& camera);
  void ServeRemoteThumbnail(api::Context& c, const AccountCamera& camera);
  void CacheThumbnail(const std::string& channel_id, std::string body);
  void CacheThumbnailMiss(const std::string& channel_id);

  AccountCameraServiceInterface* account_camera_service_;
  const utils::FileManager* file_manager_;
  ThumbnailURLFunc thumbnail_url_;
  std::shared_ptr<httpclient::HttpRequestDoer> fetch_;
  Clock& clock_;
  Mutex cache_mu_;
  std::map<std::string, CachedThumbnail> cache_ GUARDED_BY(cache_mu_);
};

// What the WHEP routes need of the live view service.
// Thread-safe: implementations serve any request thread.
class LiveServiceInterface {
 public:
  virtual ~LiveServiceInterface() = default;
  // (session id, SDP answer).
  virtual Result<std::pair<std::string, std::string>> Start(const Ctx& ctx, const std::string& channel_id,
                                                            const std::string& quality, const std::string& offer) = 0;
  virtual void Stop(const std::string& session_id) = 0;
};

// The largest SDP offer read.
inline constexpr size_t kMaxOfferBytes = 64 * 1024;

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class LiveController {
 public:
  explicit LiveController(LiveServiceInterface* live) : live_(live) {}
  void HandleWHEPOffer(api::Context& c);
  void HandleStopSession(api::Context& c);

 private:
  LiveServiceInterface* live_;
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class OnvifController {
 public:
  // Either may be null. `window` is how long a stream collects answers.
  OnvifController(discovery::DiscoveryServiceInterface* discovery, analytics::AnalyticsServiceInterface* analytics,
                  std::chrono::milliseconds window = std::chrono::seconds(3))
      : discovery_service_(discovery), analytics_(analytics), window_(window) {}
  void HandleDiscoverDevices(api::Context& c);

 private:
  discovery::DiscoveryServiceInterface* discovery_service_;
  analytics::AnalyticsServiceInterface* analytics_;
  std::chrono::milliseconds window_;
};

}  // namespace brisol::controllers
