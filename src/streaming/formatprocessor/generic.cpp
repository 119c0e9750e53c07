// Any format without a codec of its own: packets pass through after the
// padding and size checks and are never decoded.
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "streaming/formatprocessor/codecs.h"

namespace brisol::formatprocessor::internal {
namespace {

// Wraps each RTP packet in a unit and refuses work that would need a packetiser. Initialize fails
// when packet generation is asked for, naming the format's type through TypeName, and ProcessUnit
// fails on every call.
std::string TypeName(const rtp::Format& format) {
  const char* mangled = typeid(format).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter; on failure it
  // returns null and the mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

class GenericProcessor final : public ProcessorBase {
 public:
  explicit GenericProcessor(Settings s) : ProcessorBase(std::move(s)) {}

  Result<unit::UnitPtr> ProcessRTPPacket(const rtp::PacketPtr& pkt, unit::NTPTime ntp, int64_t pts,
                                         bool /*has_non_rtsp_readers*/) override {
    auto u = units_.New(pkt, ntp, pts);
    // Padding is cleared in the caller's own packet, not in a copy. If the packet is still too
    // big, the error is returned and the new unit is dropped.
    if (auto st = StripPaddingAndCheckSize(*pkt); !st) return Unexpected(std::move(st.error()));
    return u;
  }

  Status ProcessUnit(unit::Unit& /*u*/) override {
    return Unexpected(Error("using a generic unit without RTP is not supported"));
  }

 protected:
  Status Initialize() override {
    if (GenerateRTPPackets) {
      return Unexpected(Errorf("we don't know how to generate RTP packets of format {}", TypeName(*Format)));
    }
    return Ok();
  }

 private:
  Units<unit::Generic> units_;
};

}  // namespace

std::unique_ptr<Processor> NewGeneric(Settings s) { return std::make_unique<GenericProcessor>(std::move(s)); }

}  // namespace brisol::formatprocessor::internal
