// DeviceAddressResolver follows stored ONVIF cameras that discovery reports
// at a new address: it recognises the camera by its endpoint reference (or,
// for a camera stored without one, its MAC), signs in there with the stored
// credentials, checks that the camera there is the same one, stores the new
// host, port and device address with the changed profile addresses in one
// transaction, and reloads this hub's camera streams.
//
//   services::onvif::DeviceAddressResolver resolver({.session = &session, .devices = devices.get(),
//                                          .profiles = profiles.get(), .onvif = &onvif_service,
//                                          .streams = &media_reloader});
//   resolver.Start(app_ctx);
//   discovery.OnDeviceFound([&](const discovery::Onvif& r) { resolver.HandleDeviceFound(r); });
//   ...
//   resolver.Stop();
//
// Discovery is unauthenticated, so any host could answer with a stored
// camera's reference. A camera moves only when its stored address no longer
// answers: nothing answers there at all (no connection, no HTTP answer in
// time) at two scans in a row, or a camera that takes the stored
// credentials there names another serial number. Any other answer (the
// camera, a fault, a challenge, any status; what is told without
// credentials is asked again with them) keeps the camera where it is, and
// the claim is logged once and ignored. It moves only when the camera at
// the new address reports the stored serial number (and hardware id, when
// one is stored) to a request without credentials; a camera stored without
// a serial number is not followed. Nothing signed goes to the new address
// before that: a digest of the password lets its host guess the password
// offline, and the stream credentials would go to whoever answered. A host
// that tells who it is only to a signed request is not followed: the log
// (once) and the camera's record (ClaimedAddress) name it, and the user's
// address edit moves the camera there.
//
// One report is resolved at a time; each camera and new address is tried at
// most every 300 s.
//
// The stored camera gets one question at a time: a user's save waits for
// the question of a report to end (as long as its client waits), and a
// report that comes while a save asks is left for a later scan.
//
// A camera the user moves (another host or port in its settings) or gives
// another login is asked at once, at its address and with its login, for
// its stream addresses (FollowUserAddress, on the caller's task): the
// address is the user's, so no identity check comes first. When nothing answers there or
// the camera refuses the login, the streams keep their addresses, one
// warning says so, and the camera is asked again when discovery next
// reports it there (also after a restart) or the user saves it again. Until
// its streams follow, a camera that did not answer there at all has that
// address in its record (UnreachedAddress).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "repositories/device_repository.h"
#include "repositories/profiles_repository.h"
#include "services/discovery/ws_discovery.h"
#include "services/hub/device_service.h"
#include "services/onvif/onvif_service.h"
#include "session/session.h"

namespace brisol::services::onvif {

// The media service's reload of the current hub's camera streams.
// Thread-safe: implementations are called from the resolver's worker.
class StreamReloader {
 public:
  virtual ~StreamReloader() = default;
  virtual Status LoadCurrentHubStreams() = 0;
};

struct DeviceAddressResolverDeps {
  session::Session* session = nullptr;
  repositories::DeviceRepository* devices = nullptr;
  repositories::ProfilesRepository* profiles = nullptr;
  OnvifDeviceFetcher* onvif = nullptr;
  OnvifIdentityReader* identities = nullptr;  // required, as `onvif`
  StreamReloader* streams = nullptr;          // may be absent
  Clock* clock = &RealClock();
  // Told when a camera's record changed in what it says of where the camera
  // is reached (UnreachedAddress), which writes no change event; may be
  // absent.
  std::function<void()> reached_changed;
};

// Thread-safe: its marks and times under `mu_`, its run under `run_mu_`; reports are resolved on its worker.
class DeviceAddressResolver : public CameraAddressFollower {
 public:
  static constexpr size_t kQueueSize = 32;
  static constexpr std::chrono::seconds kRetryInterval{300};
  // How long a claim that was warned about is remembered without another.
  static constexpr std::chrono::seconds kWarningMemory{3600};
  // A stored address found silent is looked at again this long after, and
  // found silent again no sooner than this confirms it: longer than one
  // scan takes (its reports from several interfaces come within seconds),
  // shorter than the interval between scans.
  static constexpr std::chrono::seconds kSilenceConfirmAfter{30};
  // A silence not seen again for this long is forgotten.
  static constexpr std::chrono::seconds kSilenceMemory{2 * kRetryInterval};

  explicit DeviceAddressResolver(DeviceAddressResolverDeps deps);
  ~DeviceAddressResolver() override;
  DeviceAddressResolver(const DeviceAddressResolver&) = delete;
  DeviceAddressResolver& operator=(const DeviceAddressResolver&) = delete;

  // Starts the worker; it ends with `ctx` or Stop. A second Start fails.
  Status Start(const Ctx& ctx);
  // Cancels the worker (a report being resolved stops before it stores)
  // and waits for it.
  void Stop();
  // The discovery listener: queues the report, dropping it when the queue
  // is full. Never blocks.
  void HandleDeviceFound(const discovery::Onvif& report);
  // Asks the stored camera `device_id` at its stored address (the user's)
  // with its stored login for its stream addresses and stores the changed
  // ones; see CameraAddressFollower. The query's error is returned as it
  // came, but for a refused login (ErrCameraLoginRefused, with the query's
  // text).
  Status FollowUserAddress(const Ctx& ctx, const std::string& device_id) override;
  // The saves waiting for the camera `device_id` to be done with another
  // question.
  size_t Waiting(const std::string& device_id);

 private:
  // Marks the camera `device_id` as being asked until the mark is
  // destroyed.
  // Thread: the asking caller's, which destroys it when done.
  class Asking {
   public:
    Asking(DeviceAddressResolver* resolver, std::string device_id)
        : resolver_(resolver), device_id_(std::move(device_id)) {}
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;
    ~Asking();

   private:
    DeviceAddressResolver* resolver_;
    std::string device_id_;
  };
  // The mark when nothing asks the camera now; none when something does.
  std::unique_ptr<Asking> TryAsk(const std::string& device_id);
  // The mark once nothing asks the camera; the error of `ctx` when it ends
  // first.
  Result<std::unique_ptr<Asking>> AwaitAsk(const Ctx& ctx, const std::string& device_id);

  void Resolve(const Ctx& ctx, const discovery::Onvif& report);
  // A report placing a stored camera elsewhere than it is stored.
  struct Sighting {
    const models::Device& stored;
    const discovery::Onvif& report;
    std::string stored_host;
    std::string stored_port;
    std::string new_port;
    std::string stored_address;
    std::string new_address;
    // The attempt's: device id and new address.
    std::string key;
  };
  // The camera was reported where it is stored: ends another host's claim,
  // and asks it again when its streams had not followed it there.
  void SeenWhereStored(const Ctx& ctx, const models::Device& stored, const std::string& stored_address);
  // Whether the camera is gone from where it is stored (nothing has answered
  // there for more than a scan, or another camera signed in there); warns
  // once when it still answers.
  bool StoredAddressGone(const Ctx& ctx, const Sighting& seen);
  // Moves the camera to the reported address once the camera there proves
  // to be the stored one.
  void FollowSighting(const Ctx& ctx, const Sighting& seen);
  // The camera at the reported address tells who it is only to a signed
  // request: warns once and notes the claim on the record.
  void NoteWithheldClaim(const Ctx& ctx, const Sighting& seen);
  // Queries the stored camera where it is stored and takes over its changed
  // stream addresses (the address is the user's). `users_save`: a save
  // asks, so the record says whether the camera answered there.
  Status FollowStoredAddress(const Ctx& ctx, const models::Device& stored, bool users_save);
  // Writes what the record of `stored` says of its address not answering
  // (none: it answered), when that changes.
  void NoteUnreached(const Ctx& ctx, const models::Device& stored, const std::optional<std::string>& address);
  bool ClaimAttempt(const std::string& key);
  // Whether a warning about this camera and address is the first since the
  // camera last moved, or since an hour without one.
  bool FirstWarning(const std::string& key);
  enum class Silence {
    kFirst,      // the first time in a row nothing answered there
    kSameScan,   // again, but too soon after the first to be another scan
    kConfirmed,  // again, at a later scan
  };
  // Notes that nothing answered at the stored address `key` (device id and
  // address).
  Silence NoteSilence(const std::string& key);
  // Lets the attempt `key` be made again kSilenceConfirmAfter from now.
  void EaseAttempt(const std::string& key);
  // Whose the address a camera is stored at after Persist is: the user's
  // (the user gave it) or the hub's (found by discovery).
  enum class AddressOf : uint8_t { kUser, kHub };
  // After a camera's stream addresses were stored: forgets its silences,
  // warnings and that it had not followed.
  void Followed(const std::string& device_id);
  void ReloadStreams(const models::Device& device);
  Status Persist(const Ctx& ctx, models::Device device, const std::string& new_host, const std::string& new_port,
                 const models::Device& queried, AddressOf owner);

  const DeviceAddressResolverDeps deps_;
  Chan<discovery::Onvif> queue_{kQueueSize};
  Mutex mu_;
  std::map<std::string, Clock::MonoTime> attempts_ GUARDED_BY(mu_);
  // Warned keys with the time of their last claim.
  std::map<std::string, Clock::MonoTime> warned_ GUARDED_BY(mu_);
  // Stored addresses where nothing answered, since when and when last.
  struct SilentRun {
    Clock::MonoTime first;
    Clock::MonoTime last;
  };
  std::map<std::string, SilentRun> silent_ GUARDED_BY(mu_);
  // Cameras the user moved or gave another login whose streams have not
  // followed yet, by device id, with the address they were given.
  std::map<std::string, std::string> unfollowed_ GUARDED_BY(mu_);
  // Cameras being asked, and the saves waiting to ask each.
  std::set<std::string> asking_ GUARDED_BY(mu_);
  std::map<std::string, size_t> waiting_ GUARDED_BY(mu_);
  std::condition_variable asked_;
  Mutex run_mu_;
  bool started_ GUARDED_BY(run_mu_) = false;
  CancelFunc cancel_ GUARDED_BY(run_mu_);
  TaskGroup worker_;
};

// The stored camera a report names: the first live ONVIF camera whose URN
// equals the report's or, for one stored without a URN, whose MAC equals the
// report's regardless of case.
const models::Device* MatchDiscoveredDevice(const std::vector<models::Device>& devices, const discovery::Onvif& report);

}  // namespace brisol::services::onvif
