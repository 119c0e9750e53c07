// The devices routes (list, read, add by stream address or ONVIF query,
// update, delete, assign to the hub) and the hub reads that share the
// online status of devices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/dtos/dtos.h"
#include "api/router.h"
#include "base/thread_annotations.h"
#include "models/records.h"

namespace brisol::services {
class DeviceServiceInterface;
class HubServiceInterface;
class IngestReader;
}  // namespace brisol::services
namespace brisol::services::onvif {
class OnvifServiceInterface;
}
namespace brisol::discovery {
class DiscoveryServiceInterface;
}

namespace brisol::controllers {

// What tells whether a device is online: for a camera of the current hub,
// whether the hub pulls the stream of one of its hub channels (the rule of
// the account camera list); for any other ONVIF camera with a host, whether
// discovery saw it there. Every other device is offline.
struct OnlineRule {
  discovery::DiscoveryServiceInterface* Discovery = nullptr;
  services::IngestReader* Ingest = nullptr;
  const models::Hub* CurrentHub = nullptr;
};

// What to ask for one device's online status, worked out once from its
// stored record and the current hub, so that each read asks one thing per
// device: the main streams of its channels that this hub serves, else where
// discovery may have seen it; neither: offline.
struct OnlineProbe {
  // (hub channel id, main profile id) of each channel on the current hub
  // that has a main stream.
  std::vector<std::pair<std::string, std::string>> Streams;
  // A channel is on the current hub: the streams alone decide.
  bool Served = false;
  // An ONVIF camera off this hub, with a host: discovery decides.
  bool Discover = false;
  std::string Host;
  std::optional<std::string> URN, MAC;
};

// What a device's record says of it now: whether it is online and, for a
// device whose streams this hub pulls, how the pulls fare ("streamStatus":
// the best of its channels' main streams; empty while none is pulled).
struct LiveStatus {
  bool Online = false;
  std::string_view Stream;
  bool operator==(const LiveStatus&) const = default;
};

// The probe of each device, in order; `current_hub` may be null.
std::vector<OnlineProbe> OnlineProbes(const std::vector<models::Device>& devices, const models::Hub* current_hub);
// The live status of each probed device (the rule's hub is not read).
std::vector<LiveStatus> OnlineStatus(const std::vector<OnlineProbe>& probes, const OnlineRule& rule);
// Fills "isOnline" and "streamStatus" of each mapped device from the stored
// record with the same id.
void FillOnlineStatus(std::vector<dtos::DeviceDTO>& dtos, const std::vector<models::Device>& stored,
                      const OnlineRule& rule);

// Thread-safe: the shared listing under `listing_mu_`; handlers run on any request thread.
class DevicesController {
 public:
  DevicesController(services::DeviceServiceInterface* devices, services::HubServiceInterface* hubs,
                    services::onvif::OnvifServiceInterface* onvif, discovery::DiscoveryServiceInterface* discovery,
                    services::IngestReader* ingest = nullptr, std::function<uint64_t()> store_version = {})
      : device_service_(devices),
        hub_service_(hubs),
        onvif_service_(onvif),
        discovery_service_(discovery),
        ingest_(ingest),
        store_version_(std::move(store_version)) {}

  void HandleGetDevices(api::Context& c);
  void HandleAddDevice(api::Context& c);
  void HandleGetDevice(api::Context& c);
  void HandleUpdateDevice(api::Context& c);
  void HandleDeleteDevice(api::Context& c);
  void HandleAssignDeviceToHub(api::Context& c);
  void HandleAddNewDevice(api::Context& c);

 private:
  // The current hub; none (answered) when there is none or the read failed.
  std::optional<models::Hub> HubToAddTo(api::Context& c);
  // Stores the device on the current hub and answers 201 with its id.
  void CreateOnHub(api::Context& c, models::Device device, const models::Hub& hub);
  // Queries the camera; false (answered) on failure.
  bool QueryCamera(api::Context& c, const dtos::OnvifDeviceDTO& dto, models::Device& out);
  // The current hub, read for the online status when the hub pulls
  // cameras (left empty otherwise); false (logged) when it could not be read.
  bool ReadCurrentHub(api::Context& c, std::optional<models::Hub>& hub);
  // The online status of mapped devices, with the current hub read for it.
  void FillOnline(api::Context& c, std::vector<dtos::DeviceDTO>& out, const std::vector<models::Device>& stored);
  // What the device list is made from: kept while the store's version
  // stays the same (with `store_version`), else read for each request. Null
  // (logged) when the devices could not be read.
  struct Listing;
  std::shared_ptr<Listing> ReadListing(api::Context& c);

  services::DeviceServiceInterface* device_service_;
  services::HubServiceInterface* hub_service_;
  services::onvif::OnvifServiceInterface* onvif_service_;
  discovery::DiscoveryServiceInterface* discovery_service_;
  services::IngestReader* ingest_;
  std::function<uint64_t()> store_version_;
  Mutex listing_mu_;
  std::shared_ptr<Listing> listing_ GUARDED_BY(listing_mu_);
};

// Thread-safe: no state of its own beyond its services; handlers run on any request thread.
class HubsController {
 public:
  HubsController(services::HubServiceInterface* hubs, discovery::DiscoveryServiceInterface* discovery,
                 services::IngestReader* ingest = nullptr)
      : hub_service_(hubs), discovery_service_(discovery), ingest_(ingest) {}

  void HandleGetHubs(api::Context& c);
  void HandleGetCurrentHub(api::Context& c);
  void HandleGetCurrentHubDevices(api::Context& c);
  void HandleUpdateHub(api::Context& c);
  void HandleAddHub(api::Context& c);
  void HandleGetHub(api::Context& c);

 private:
  services::HubServiceInterface* hub_service_;
  discovery::DiscoveryServiceInterface* discovery_service_;
  services::IngestReader* ingest_;
};

}  // namespace brisol::controllers
