// Session descriptions: parsing, writing back and parsing again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/rtsp/description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto desc = brisol::rtsp::ParseSDP(in);
  if (!desc) return 0;
  auto base = brisol::Url::Parse("rtsp://u:p@127.0.0.1:554/path?q=1");
  for (const auto& m : desc->medias) {
    if (base) (void)m->ControlURL(*base);
    for (const auto& f : m->formats) {
      f->Codec();
      f->ClockRate();
      f->FMTP();
      f->RTPMap();
    }
  }
  auto again = brisol::rtsp::ParseSDP(brisol::rtsp::WriteSDP(*desc, true));
  // What we write must always be readable again.
  if (!again || again->medias.size() != desc->medias.size()) __builtin_trap();
  return 0;
}
