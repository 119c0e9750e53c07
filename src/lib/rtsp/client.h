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
// A client has no thread of its own: it runs on one of the process's shared
// event loops (a few threads, sized by cores). Every request also has an
// asynchronous form whose `done` function runs on that loop, and OnEnd
// tells of the end there, so a caller that manages many cameras needs no
// thread per camera:
//
//   client.Describe(url, [&](Result<Description> desc) { ... client.Setup(base, media, ...) ... });
//   client.OnEnd([&](const Error& end) { ...hand the clean-up to a worker... });
//
// Packet callbacks and `done` functions run on the loop, one at a time;
// they must return promptly, must not call the blocking forms and must not
// destroy the client (Close() is fine: it then returns at once, and no
// packet callback runs afterwards). A request's time-out covers its whole
// response (connecting included): a peer that answers a byte at a time
// does not keep it alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/url.h"
#include "lib/rtp/packet.h"
#include "lib/rtsp/description.h"
#include "lib/rtsp/message.h"

namespace brisol::rtsp {

// The error a client ends with when Close() ended it.
inline constexpr ErrorKind kErrTerminated{"terminated"};
// A failure before the server answered anything on the connection: it could
// not be reached (no address, refused, no route), or it took the
// connection and closed it or said nothing. The error reads as its cause.
inline constexpr ErrorKind kErrNoAnswer{"no answer"};
// A playing session whose pictures stopped, or never came: no video track
// (in a session without video: no track) delivered media within the read
// time-out. Reads "no video received for 10s".
inline constexpr ErrorKind kErrNoMedia{"no media"};

// The detail of a request that the server answered with a status other
// than 200 ("bad status code: 404 (Not Found)"); find it with
// As<rtsp::StatusCodeError>(err).
struct StatusCodeError : ErrorDetail {
  explicit StatusCodeError(int code) : status_code(code) {}
  int status_code;
};

// Whether an answer with `status_code` refuses the login the request was
// sent with (or asks for one it lacked): 401 or 403. The one reading of a
// refusal, for the check of a login as for a pull.
constexpr bool RefusesLogin(int status_code) { return status_code == 401 || status_code == 403; }

struct ClientOptions {
  // The longest wait for a whole response, and, while playing, for the
  // next media of any video track (of any track in a session without
  // video). Media is an RTP packet of a payload type its media announced
  // that carries payload beyond its padding: RTCP, requests of the server,
  // packets of other payload types and empty ones keep a session busy
  // without pictures, and do not count. Video that stops on every track
  // ends the session even while audio flows; audio that stops does not,
  // nor a second video track that stands still beside one that delivers.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
  std::string user_agent = "brisol";
  // Called with every request sent and every response received (on the
  // client's event loop).
  std::function<void(const Request&)> on_request;
  std::function<void(const Response&)> on_response;
  // Called with problems that do not end the connection (an RTP packet that
  // cannot be parsed, a packet of an unknown payload type).
  std::function<void(const Error&)> on_warning;
  // PEM file of the certificate authorities trusted for "rtsps"; empty: the
  // system's.
  std::string ca_file;
  // Answer a challenge that offers only Basic (the password itself, in
  // clear). Off for a server whose address the user never gave; Digest is
  // answered either way.
  bool allow_basic = true;
};

using PacketCallback = std::function<void(const rtp::PacketPtr&)>;
template <typename T>
using Done = std::function<void(T)>;

// Thread: any, one request at a time (the blocking forms never on an event
// loop); its connection and callbacks run on its event loop's thread alone
// (checked in debug builds).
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

  // The blocking forms wait for the answer; they must not be called on an
  // event loop. The asynchronous forms return at once.
  Result<Response> Options(const Url& url);
  // The session description, its base address set for SETUP.
  Result<Description> Describe(const Url& url);
  void Describe(const Url& url, Done<Result<Description>> done);
  // Sets up one media for reading over the connection. One request at a
  // time: the next Setup after the last one's answer.
  Status Setup(const Url& base, const MediaPtr& media);
  void Setup(const Url& base, const MediaPtr& media, Done<Status> done);
  // Registers the callback of one format's RTP packets; call before Play().
  void OnPacketRTP(const MediaPtr& media, const rtp::FormatPtr& format, PacketCallback cb);
  // `fn` runs once, on the event loop, when media first came on a video
  // track (on any track in a session without video; see read_timeout);
  // never for a session that ends first. Call before Play().
  void OnMediaFlowing(std::function<void()> fn);
  Status Play();
  void Play(Done<Status> done);
  // The presentation time of a packet of `media`, in ticks of its format's
  // clock, on an origin shared by every format of the session; none until
  // the format can start (see rtp::Timeline). Call from the packet callback.
  std::optional<int64_t> PacketPTS(const Media& media, const rtp::Packet& pkt);

  // ANNOUNCE the description, SETUP every media for recording, RECORD.
  Status StartRecording(const Url& url, const Description& desc);
  // Queues one packet of `media` of the recorded description. Fails when
  // the connection ended or cannot keep up.
  Status WritePacketRTP(const Media& media, const rtp::Packet& pkt, std::chrono::system_clock::time_point ntp = {});

  // Waits until the connection ends and returns the error that ended it
  // (kErrTerminated after Close()).
  Error Wait();
  // The same, or none when `ctx` ended first.
  std::optional<Error> Wait(const Ctx& ctx);
  // `fn` is told the error that ended the connection, once: on the event
  // loop (on the caller's thread for a client that was never started), or
  // at once, on the calling thread, when it has already ended.
  void OnEnd(std::function<void(const Error&)> fn);
  // Ends the connection (politely: TEARDOWN, bounded by a second), aborts
  // requests in progress and, unless called on the client's event loop,
  // waits until no callback of the client runs any more. Later calls only
  // wait for that too (again, not on the event loop).
  void Close();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brisol::rtsp
