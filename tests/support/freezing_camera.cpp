/*
 * Runs a small RTSP server on a background thread, which accepts a client, answers its requests
 * and, after PLAY, repeats a fixed byte string. Clients are served one after another, so a second
 * one waits in the listen queue. The stop flag and the two counters, which the owner's thread
 * touches too, are atomics.
 */
#include "support/freezing_camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string_view>

namespace brisol::testing {

namespace {

// The length goes out as two bytes, high one first, so a packet may have at most 65535 bytes; 300
// bytes give 0x01 0x2c.
std::string Framed(int channel, const std::string& packet) {
  return std::string{'$', static_cast<char>(channel), static_cast<char>(packet.size() >> 8),
                     static_cast<char>(packet.size())} +
         packet;
}

// A partial write counts as a failure. MSG_NOSIGNAL turns a client that hung up into an error
// here, where SIGPIPE would end the test process.
bool Send(int conn, const std::string& text) {
  return ::send(conn, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// A request's method and the value of one of its headers (any case).
struct Request {
  std::string method;
  std::string head;
  std::string Header(std::string_view name) const {
    // Starting at the first line break skips the request line. Next cuts the head before its blank
    // line, so the last header has no line break and runs to the end.
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
      const size_t start = at + 2;
      const size_t end = head.find("\r\n", start);
      const std::string_view line(head.data() + start, (end == std::string::npos ? head.size() : end) - start);
      const size_t colon = line.find(':');
      if (colon == name.size() && ::strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        return std::string(value);
      }
      at = end;
    }
    return {};
  }
};

// The next whole request in `buf` (the client sends none with a body).
std::optional<Request> Next(std::string& buf) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Request r{buf.substr(0, buf.find(' ')), buf.substr(0, end)};
  buf.erase(0, end + 4);
  return r;
}

}  // namespace

std::string InterleavedRTP(int channel, int pt, const std::string& payload, int padding) {
  std::string rtp;
  rtp += static_cast<char>(padding > 0 ? 0xa0 : 0x80);
  rtp += static_cast<char>(0x80 | pt);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  rtp += std::string("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x01", 10);
  rtp += payload;
  // The last padding byte holds the count, itself included: a padding of 4 appends 00 00 00 04.
  if (padding > 0) rtp += std::string(static_cast<size_t>(padding - 1), '\0') + static_cast<char>(padding);
  return Framed(channel, rtp);
}

std::string InterleavedRTCP(int channel) { return Framed(channel, std::string("\x80\xc8\x00\x01\x00\x00\x00\x01", 8)); }

FreezingCamera::FreezingCamera(std::string first, std::string then) : first_(std::move(first)), then_(std::move(then)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t size = sizeof at;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 8) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
    address_ = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  }
  // Started last, because the thread reads `fd_` at once.
  thread_ = std::thread([this] { Serve(); });
}

FreezingCamera::~FreezingCamera() {
  // The thread polls in steps of 20 or 50 ms and so soon sees the flag. The listening socket is
  // closed after the join, since Serve may be polling it until then.
  stop_ = true;
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void FreezingCamera::Serve() {
  while (!stop_ && fd_ >= 0) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Session(conn);
    ::close(conn);
  }
}

void FreezingCamera::Session(int conn) {
  std::string buf;
  char tmp[4096];
  while (!stop_) {
    pollfd p{.fd = conn, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(conn, tmp, sizeof tmp, 0);
    if (n <= 0) return;
    buf.append(tmp, static_cast<size_t>(n));
    while (auto req = Next(buf)) {
      const std::string cseq = "RTSP/1.0 200 OK\r\nCSeq: " + req->Header("CSeq") + "\r\n";
      if (req->method == "DESCRIBE") {
        const std::string sdp =
            "v=0\r\ns=x\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track1\r\n"
            "m=audio 0 RTP/AVP 0\r\na=control:track2\r\n";
        Send(conn, cseq + "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
                       "\r\n\r\n" + sdp);
      } else if (req->method == "SETUP") {
        // Echoing Transport grants the client the very channels it asked for.
        Send(conn, cseq + "Transport: " + req->Header("Transport") + "\r\nSession: 77;timeout=60\r\n\r\n");
      } else if (req->method == "PLAY") {
        Send(conn, cseq + "Session: 77\r\n\r\n");
        if (played_++ == 0 && !first_.empty()) Send(conn, first_);
        // 400 rounds of 50 ms make the 20 s limit. The poll is both the pause between two sends
        // and the watch on the client.
        for (int i = 0; i < 400 && !stop_; i++) {
          // The client's TEARDOWN or hang-up ends the session.
          pollfd q{.fd = conn, .events = POLLIN, .revents = 0};
          if (::poll(&q, 1, 50) > 0 || !Send(conn, then_)) {
            ++hung_up_on_;
            return;
          }
        }
        return;
      } else {
        Send(conn, cseq + "\r\n");
      }
    }
  }
}

}  // namespace brisol::testing
