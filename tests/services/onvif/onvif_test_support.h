// What the ONVIF service tests share.
#pragma once

#include <atomic>

#include "services/onvif/device_address_resolver.h"

namespace brisol::services::onvif {

// Counts the stream reloads the resolver asks for.
class CountingReloader : public StreamReloader {
 public:
  Status LoadCurrentHubStreams() override {
    ++reloads;
    return Ok();
  }
  std::atomic<int> reloads{0};
};

}  // namespace brisol::services::onvif
