// RTSP requests, responses, interleaved frames and the headers a peer
// controls, as a connection reads them from a byte stream.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/rtsp/auth.h"
#include "lib/rtsp/message.h"
#include "lib/rtsp/transport.h"

using namespace brisol::rtsp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Read the input as a connection would: items one after another.
  std::string_view rest = in;
  for (int i = 0; i < 64 && !rest.empty(); i++) {
    size_t used = 0;
    if (rest[0] == '$') {
      InterleavedFrame fr;
      auto n = ParseInterleavedFrame(rest, fr);
      if (!n || *n == 0) break;
      used = *n;
    } else if (rest.substr(0, 5) == "RTSP/") {
      Response res;
      auto n = ParseResponse(rest, res);
      if (!n || *n == 0) break;
      used = *n;
      for (auto v : res.header.GetAll("WWW-Authenticate")) {
        std::string scheme;
        ParseAuthParams(v, scheme);
      }
      auto a = Authenticator::FromChallenges(res.header.GetAll("WWW-Authenticate"), "u", "p");
      if (a) a->Authorize("DESCRIBE", "rtsp://h/x");
      if (auto t = res.header.Get("Transport")) ParseTransports(*t);
      if (auto s = res.header.Get("Session")) ParseSessionHeader(*s);
    } else {
      Request req;
      auto n = ParseRequest(rest, req);
      if (!n || *n == 0) break;
      used = *n;
      if (auto t = req.header.Get("Transport")) {
        for (auto& tr : ParseTransports(*t)) tr.Marshal();
      }
      req.Marshal();
    }
    if (used == 0 || used > rest.size()) __builtin_trap();
    rest = rest.substr(used);
  }
  return 0;
}
