/*
 * Serves HTTP/1 on a port the system chooses, over plain TCP or TLS, recording requests and
 * answering them through a replaceable handler. One thread accepts connections and gives each a
 * thread of its own, which reads a request, records it, calls the handler and writes the reply,
 * again and again while the connection lasts. The handler, the recorded requests, the open sockets
 * and the connection threads are shared under one mutex. Shutdown wakes the accepting thread
 * first, then the connections.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace brisol::testing {
namespace {

// Bounds each wait for bytes from a client, so an idle kept-alive connection ends after this long
// too.
constexpr int kReadTimeoutSeconds = 5;

// The size check comes first because std::equal reads as many characters of `b` as `a` has. The
// casts matter since tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string StandardReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// An absent header and an empty one both give ""; HasHeader tells them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) out.push_back(value);
  }
  return out;
}

// A self-signed certificate made for this server alone.
struct HttpTestServer::Tls {
  SSL_CTX* ctx = nullptr;

  // Issuer and subject are the same name and the certificate is signed with its own key. It is
  // valid from a minute ago, which absorbs small clock differences, for one hour from now.
  Tls() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a test certificate");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // This points into the certificate, so the entry added below changes the certificate itself.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    // Signing comes after every field is set, since the signature covers them.
    X509_sign(cert, key, EVP_sha256());
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // The context holds its own references to both, so these can go.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~Tls() { SSL_CTX_free(ctx); }
};

// One accepted connection, plain or TLS.
class HttpTestServer::Connection {
 public:
  // The TLS handshake runs here, on the connection's own thread, so a slow client doesn't hold up
  // AcceptLoop. The descriptor stays the caller's to close: SSL_free leaves it open.
  Connection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_accept(ssl_) != 1) ok_ = false;
    }
  }
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  bool Ok() const { return ok_; }

  // Bytes read, 0 at the end of the stream or on a time-out.
  ssize_t Read(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    return r > 0 ? r : 0;
  }

  // Loops because a send may take only part of the data; false means the connection can't be
  // written to any more.
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t w;
      if (ssl_ != nullptr) {
        w = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      } else {
        w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

HttpTestServer::HttpTestServer(Handler handler, Options options) : options_(options), handler_(std::move(handler)) {
  if (options_.tls) tls_ = std::make_unique<Tls>();
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("not an IPv4 host");
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind or listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Binding to port 0 let the system choose, so the real port is known only now.
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last: AcceptLoop uses the listening socket and the wake pipe.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  char byte = 1;
  // AcceptLoop polls without a time limit, so the flag alone would not wake it; this byte does.
  [[maybe_unused]] ssize_t w = ::write(wake_pipe_[1], &byte, 1);
  // After this join no connection can be added, so the lists below are complete.
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Shutting a socket down makes a read blocked on it return, where its thread would otherwise
    // wait for the read time-out.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connection_threads_);
  }
  // Joined without the mutex, which Serve takes before it ends. A handler that never returns would
  // block here.
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

// Takes effect from the next request; a call already under way keeps the copy it started with.
void HttpTestServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void HttpTestServer::SetReply(CannedReply reply) {
  SetHandler([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::string HttpTestServer::BaseUrl() const {
  return std::string(options_.tls ? "https" : "http") + "://" + options_.host + ":" + std::to_string(port_) + "/";
}

// Returns a copy, as connection threads may add requests at any moment.
std::vector<RecordedRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpTestServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

RecordedRequest HttpTestServer::LastRequest() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

void HttpTestServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void HttpTestServer::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0 || stopping_) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{kReadTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    // Threads that have finished stay in the list until the destructor joins them.
    connection_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpTestServer::Serve(int fd) {
  Connection conn(fd, tls_ ? tls_->ctx : nullptr);
  // Bytes read beyond the current request stay here for the next one on the same connection.
  std::string buffer;
  char chunk[16384];
  auto fill = [&]() {
    ssize_t n = conn.Read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  // Reads one CRLF-ended line from the buffer.
  auto read_line = [&](std::string& line) {
    size_t end;
    while ((end = buffer.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return true;
  };
  auto read_exact = [&](size_t n, std::string& out) {
    while (buffer.size() < n) {
      if (!fill()) return false;
    }
    out.append(buffer, 0, n);
    buffer.erase(0, n);
    return true;
  };

  while (conn.Ok() && !stopping_) {
    RecordedRequest req;
    std::string line;
    if (!read_line(line)) break;
    if (line.empty()) continue;
    size_t sp1 = line.find(' ');
    // The target lies between the first and the last space: "GET /a?b=1 HTTP/1.1" gives the target
    // "/a?b=1", the path "/a" and the query "b=1". A line with fewer than two spaces ends the
    // connection.
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    bool header_ok = true;
    for (;;) {
      if (!read_line(line)) {
        header_ok = false;
        break;
      }
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(std::string(Trim(std::string_view(line).substr(0, colon))),
                               std::string(Trim(std::string_view(line).substr(colon + 1))));
    }
    if (!header_ok) break;
    // Chunked coding wins over a Content-Length sent beside it.
    if (EqualFold(req.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        if (!read_line(line)) return;
        // The size is hexadecimal, and parsing stops at the first other character: "1a;x" means 26
        // bytes.
        size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          read_line(line);
          break;
        }
        if (!read_exact(size, req.body) || !read_line(line)) return;
      }
    } else if (std::string length = req.Header("Content-Length"); !length.empty()) {
      if (!read_exact(std::stoul(length), req.body)) break;
    }

    Handler handler;
    {
      // The request is recorded before the handler runs, so a client that has its reply finds the
      // request in Requests(). The handler is copied and called outside the lock, so a slow one
      // holds up no other connection and may itself call this server's methods.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      handler = handler_;
    }
    CannedReply reply = handler ? handler(req) : CannedReply{};
    auto until = std::chrono::steady_clock::now() + reply.delay;
    // Sleeping in short steps lets shutdown cut a long delay off.
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (stopping_) break;
    // A raw reply goes out as it is, without status line or headers added, and ends the
    // connection.
    if (reply.raw) {
      conn.WriteAll(*reply.raw);
      break;
    }
    std::string out = options_.protocol + " " + std::to_string(reply.status) + " " +
                      (reply.reason.empty() ? StandardReason(reply.status) : reply.reason) + "\r\n";
    // A Content-Length from the handler is sent unchanged, whatever the body's size; one is added
    // only when it gave none.
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
      has_length = has_length || EqualFold(name, "Content-Length");
      out += name + ": " + value + "\r\n";
    }
    if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "\r\n";
    // The answer to HEAD still announces the body's length but leaves the body out.
    if (req.method != "HEAD") out += reply.body;
    if (!conn.WriteAll(out)) break;
    if (EqualFold(req.Header("Connection"), "close")) break;
  }
  // Removing and closing under one lock keeps the destructor from shutting down a descriptor
  // number that was closed and reused.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace brisol::testing
