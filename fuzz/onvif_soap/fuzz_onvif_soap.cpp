// Replies of a camera's ONVIF device and media services: every decoder reads
// every input, as a camera (or a host posing as one) may answer any request
// with anything.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/onvif/soap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)brisol::onvif::DecodeDeviceInformation(body);
  (void)brisol::onvif::DecodeProfiles(body);
  (void)brisol::onvif::DecodeMediaUri(body);
  (void)brisol::onvif::DecodeSystemDateAndTime(body);
  (void)brisol::onvif::DecodeMediaXAddr(body);
  return 0;
}
