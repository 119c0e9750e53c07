// TLSBridge: lets an ffmpeg child read an "rtsps://" camera with the camera's
// certificate checked. ffmpeg's RTSP reader does not hand its TLS options
// (-tls_verify, -ca_file) on to the connection it opens, so it would talk to
// any certificate and send the camera's credentials to it. The child is
// given a plain "rtsp://" address on the loopback interface instead; the
// bridge carries that one connection on over TLS to the camera once the
// camera's certificate chains to a trusted authority (the system's, or the
// given file) and names the camera's host. Only a process of our own user
// may take the connection.
//
//   auto bridged = BridgeIfTLS("rtsps://u:p@cam:322/main", "");
//   ... run ffmpeg on bridged->url ("rtsp://u:p@127.0.0.1:PORT/main") ...
//   bridged->bridge.reset();   // after the child ended
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace brisol::framecapture {

class TLSBridge {
 public:
  // Listens on 127.0.0.1 at a port the system picks, for one connection to
  // be carried to `host`:`port`.
  static Result<std::unique_ptr<TLSBridge>> Start(const std::string& host, const std::string& port,
                                                  const std::string& ca_file);
  ~TLSBridge();
  TLSBridge(const TLSBridge&) = delete;
  TLSBridge& operator=(const TLSBridge&) = delete;

  // "127.0.0.1:PORT".
  std::string LocalAddress() const;
  // Why the connection to the camera failed ("tls handshake with cam:
  // certificate verify failed"), once it has.
  std::optional<std::string> Failure() const;

  class Impl;

 private:
  explicit TLSBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct BridgedURL {
  std::string url;                    // what to hand to ffmpeg
  std::unique_ptr<TLSBridge> bridge;  // none for a plain address
};

// For an "rtsps://" address (port 322 unless given): a started bridge and
// the plain loopback address that reaches it, with the user information,
// path and query kept. Any other address comes back as it is.
Result<BridgedURL> BridgeIfTLS(const std::string& url, const std::string& ca_file);

}  // namespace brisol::framecapture
