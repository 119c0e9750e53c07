// RTSP client: reads a stream (OPTIONS, DESCRIBE, SETUP, PLAY) or publishes
// one (ANNOUNCE, SETUP, RECORD), with RTP interleaved on the RTSP
// connection (TCP), Basic and Digest authentication from the address's
// user information, keep-alives and read/write time-outs. "rtsps" runs the
// connection over TLS; the server's certificate must chain to a trusted
// authority and name the host (there is no way to turn that off).
//
//   rtsp::Client client;
//   client.Start(url.Scheme(), url.Host());
//   auto desc = client.Describe(url);
//   for (auto& m : desc->medias) client.Setup(*desc->base_url, m);
//   client.OnPacketRTP(media, format, [&](const rtp::PacketPtr& pkt) {
//     auto pts = client.PacketPTS(*media, *pkt);   // ticks of the format
//   });
//   client.Play();
//   Error end = client.Wait();     // the error that ended the connection
//   client.Close();                // safe from any thread, any number of times
//
// Packet callbacks run on the client's own thread, one packet at a time;
// they must return promptly and must not call Close() or destroy the client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/url.h"
#include "lib/rtp/packet.h"
#include "lib/rtsp/description.h"
#include "lib/rtsp/message.h"

namespace brisol::rtsp {

// The error a client ends with when Close() ended it.
inline constexpr ErrorKind kErrTerminated{"terminated"};

struct ClientOptions {
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  std::string user_agent = "brisol";
  // Called with every request sent and every response received (on the
  // calling thread or the client's own).
  std::function<void(const Request&)> on_request;
  std::function<void(const Response&)> on_response;
  // Called with problems that do not end the connection (an RTP packet that
  // cannot be parsed, a packet of an unknown payload type).
  std::function<void(const Error&)> on_warning;
  // PEM file of the certificate authorities trusted for "rtsps"; empty: the
  // system's.
  std::string ca_file;
};

using PacketCallback = std::function<void(const rtp::PacketPtr&)>;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Prepares a connection to `host` ("name[:port]", port 554 by default,
  // 322 for "rtsps"); the connection itself is opened by the first request.
  // The scheme is "rtsp" or "rtsps" (TLS).
  Status Start(std::string_view scheme, std::string_view host);

  Result<Response> Options(const Url& url);
  // The session description, its base address set for SETUP.
  Result<Description> Describe(const Url& url);
  // Sets up one media for reading over the connection.
  Status Setup(const Url& base, const MediaPtr& media);
  // Registers the callback of one format's RTP packets; call before Play().
  void OnPacketRTP(const MediaPtr& media, const rtp::FormatPtr& format, PacketCallback cb);
  Status Play();
  // The presentation time of a packet of `media`, in ticks of its format's
  // clock, on an origin shared by every format of the session; none until
  // the format can start (see rtp::Timeline). Call from the packet callback.
  std::optional<int64_t> PacketPTS(const Media& media, const rtp::Packet& pkt);

  // ANNOUNCE the description, SETUP every media for recording, RECORD.
  Status StartRecording(const Url& url, const Description& desc);
  // Queues one packet of `media` of the recorded description. Fails when
  // the connection ended or cannot keep up.
  Status WritePacketRTP(const Media& media, const rtp::Packet& pkt,
                        std::chrono::system_clock::time_point ntp = {});

  // Waits until the connection ends and returns the error that ended it
  // (kErrTerminated after Close()).
  Error Wait();
  // Ends the connection, aborts a request in progress and waits until the
  // client's thread has stopped. Later calls do nothing.
  void Close();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brisol::rtsp
