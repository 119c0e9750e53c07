// RTSP server: answers DESCRIBE, SETUP and PLAY through a handler that
// hands out server-side streams, and sends each stream's packets to the
// sessions that play it, interleaved on their RTSP connection (TCP) or to
// their UDP ports. With credentials it admits only requests that prove them
// (Basic or Digest). It runs on the process's shared RTSP event loops.
//
// It expects hostile local clients: a client that does not read its
// answers is not read either, a request must be complete within the read
// time-out, bodies are small until a client has proven the credentials,
// connections are capped (the oldest unauthenticated ones go first) and a
// request that cannot be read is answered 400, 413 or 431 before the
// connection is closed. A reader's packets are written once per frame.
//
// A reader over TCP whose address asks for "?sample_fps=N" (a decoder that
// keeps N pictures a second) is not sent the H.264 or H.265 pictures its
// samples never need; see frame_thinner.h.
//
//   class Handler : public rtsp::ServerHandler {
//     HandlerResult OnDescribe(const ServerRequestContext& ctx) override {
//       return {rtsp::Response{.status_code = 200}, stream_};
//     }
//     ...
//   };
//   rtsp::Server server({.address = "127.0.0.1:0", .handler = handler});
//   server.Start();
//   auto stream = std::make_shared<rtsp::ServerStream>(server, desc);
//   stream->Initialize();
//   stream->WritePacketRTP(*desc.medias[0], pkt, ntp);   // any thread
//   stream->Close();   // ends every session that reads it
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "lib/rtp/packet.h"
#include "lib/rtsp/auth.h"
#include "lib/rtsp/description.h"
#include "lib/rtsp/message.h"

namespace brisol::rtsp {

class Server;
class ServerStream;

struct ServerRequestContext {
  const Request& request;
  // The path of the request's address with its leading "/", without the
  // media part that SETUP adds ("/trackID=0"), and its raw query.
  std::string path;
  std::string query;
  std::string remote_address;
};

using HandlerResult = std::pair<Response, std::shared_ptr<ServerStream>>;

// Thread: the server's event loop; answers must come promptly.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual HandlerResult OnDescribe(const ServerRequestContext&);
  virtual HandlerResult OnSetup(const ServerRequestContext&);
  virtual Response OnPlay(const ServerRequestContext&);
};

struct ServerOptions {
  // "host:port" of the RTSP listener; port 0 picks a free one.
  std::string address = "127.0.0.1:8554";
  std::shared_ptr<ServerHandler> handler;
  // Gives the listener for an address: a listening TCP socket's descriptor
  // (the server takes it over), or -1 to have the server open it itself.
  std::function<int(std::string_view address)> listen;
  // UDP ports for RTP and RTCP ("host:port"; port 0 picks a free even/odd
  // pair). Both empty: readers must use TCP.
  std::string udp_rtp_address;
  std::string udp_rtcp_address;
  // A request must be complete within this time of its first byte, and a
  // connection without a session is closed after this long without data.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  // A session without requests or RTCP for this long is closed.
  std::chrono::milliseconds session_timeout{std::chrono::seconds(60)};
  // Packets queued per TCP connection before further ones are dropped.
  size_t write_queue_size = 512;
  // Connections at most: a new one beyond it closes the oldest that has
  // not proven the credentials (on a server without credentials: that
  // reads no stream); when all have, the new one is refused.
  size_t max_connections = 128;
  // Called with problems that do not stop the server.
  std::function<void(const Error&)> on_warning;
  // When it has a user name, every request but OPTIONS must prove these
  // credentials; others are answered 401 with a challenge.
  ServerCredentials credentials;
};

// Thread: any; its connections, sessions and handler calls run on its event
// loop's thread alone (checked in debug builds).
class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Status Start();
  // Closes every connection and the listeners; unless called on the
  // server's event loop, waits until that is done. Later calls do nothing.
  void Close();
  // The listening address once started ("127.0.0.1:41234").
  std::string Address() const;

  class Impl;  // opaque

 private:
  friend class ServerStream;
  std::shared_ptr<Impl> impl_;
};

// Thread: any (packets from a writer's thread, Close from its owner's).
class ServerStream {
 public:
  ServerStream(Server& server, Description desc);
  ~ServerStream();
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  Status Initialize();
  const Description& Desc() const;
  // Sends one packet of `media` (a media of the description) to every
  // session playing the stream. Never blocks: a connection whose queue is
  // full loses the packet. Callable from any thread.
  void WritePacketRTP(const Media& media, const rtp::Packet& pkt, std::chrono::system_clock::time_point ntp = {});
  // Ends every session that set up or plays the stream. Later calls do
  // nothing.
  void Close();

  class Impl;  // opaque

 private:
  friend class Server;
  std::shared_ptr<Impl> impl_;
};

// Opens a listening TCP socket ("127.0.0.1:0") and gives its descriptor.
Result<int> ListenTCP(std::string_view address);
// The local "host:port" of a socket descriptor.
std::string SocketAddress(int fd);

}  // namespace brisol::rtsp
