// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) that
// records every request and answers with what the test's handler returns.
//
//   HttpTestServer server([](const RecordedRequest& r) {
//     return CannedReply{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"};
//   });
//   ... send to server.BaseUrl() + "api/x" ...
//   EXPECT_EQ(server.LastRequest().method, "POST");
//
// With `tls` it speaks HTTPS with a fresh self-signed certificate, which a
// verifying client must refuse. Every read waits at most a few seconds, and
// the destructor closes all connections and joins its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brisol::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::string path;                                          // the target before "?"
  std::string query;                                         // the target after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first value of a header field (name in any case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Every value of a header field, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

struct CannedReply {
  int status = 200;
  std::string reason;  // empty: the standard one, or "OK"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, these bytes are written as they are in place of a reply and the
  // connection is closed.
  std::optional<std::string> raw;
  // Waited before answering (ended early when the server stops).
  std::chrono::milliseconds delay{0};
};

struct HttpTestServerOptions {
  bool tls = false;
  // The loopback address it listens on (any of 127.0.0.0/8).
  std::string host = "127.0.0.1";
  // The protocol of its status lines: "RTSP/1.0" makes it a camera that
  // answers as the handler says (the handler echoes "CSeq").
  std::string protocol = "HTTP/1.1";
};

class HttpTestServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;
  using Options = HttpTestServerOptions;

  // Without a handler every request is answered 200 with an empty body.
  explicit HttpTestServer(Handler handler = nullptr, Options options = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  void SetHandler(Handler handler);
  // Answers every request with `reply`.
  void SetReply(CannedReply reply);

  int Port() const { return port_; }
  // "http://<host>:<port>/" (or https).
  std::string BaseUrl() const;

  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // The last request, or an empty record when none arrived.
  RecordedRequest LastRequest() const;
  void ClearRequests();

 private:
  struct Tls;
  class Connection;

  void AcceptLoop();
  void Serve(int fd);

  Options options_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;

  mutable std::mutex mu_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connection_threads_;
  std::vector<int> open_fds_;
};

}  // namespace brisol::testing
