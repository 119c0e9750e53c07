// The product-analytics properties of the camera events that both the hub
// and the device service report. Included by their .cpp files only.
#pragma once

#include <cstdint>
#include <string>

#include "analytics/analytics.h"
#include "models/records.h"

namespace brisol::services {

// "device_added": how the camera came ("discovery" for a new camera,
// "existing" for one added to a hub), its name, its channel count, and its
// manufacturer and model when known.
inline analytics::Properties DeviceAddedProperties(const std::string& origin, const models::Device& device) {
  analytics::Properties props{{"origin", origin},
                              {"device_name", device.Name},
                              {"channels_count", static_cast<int64_t>(device.Channels.size())}};
  if (device.Manufacturer && !device.Manufacturer->empty()) props["device_manufacturer"] = *device.Manufacturer;
  if (device.Model && !device.Model->empty()) props["device_model"] = *device.Model;
  return props;
}

}  // namespace brisol::services
