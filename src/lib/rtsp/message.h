// RTSP 1.0 messages (RFC 2326): requests, responses, headers, and the
// interleaved binary frames that share the connection with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brisol::rtsp {

// Header fields in arrival order; names compare without regard to case
// (cameras write "CSeq", "Cseq" and "cseq" alike).
class Header {
 public:
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> GetAll(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Remove(std::string_view name);
  // Continues the last field (a folded header line).
  void AppendToLast(std::string_view more);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string method;
  std::string url;  // as written in the request line
  Header header;
  std::string body;
  std::string Marshal() const;
};

struct Response {
  int status_code = 200;
  std::string status_message;
  Header header;
  std::string body;
  std::string Marshal() const;
};

// The reason phrase of a status code ("OK", "Unauthorized").
std::string_view StatusText(int code);

// Largest header section and body accepted from a peer.
inline constexpr size_t kMaxHeaderSize = 64 * 1024;
inline constexpr size_t kMaxBodySize = 1024 * 1024;

// The parse errors of a message that is too big (an RTSP server answers
// them 431 and 413); other malformed input is plain.
inline constexpr ErrorKind kErrHeaderTooBig{"header section is too big"};
inline constexpr ErrorKind kErrBodyTooBig{"Content-Length is too big"};

// Each parser reads one item from the front of `data` and answers how many
// bytes it took, or 0 when more bytes are needed. Malformed input is an
// error; the connection cannot recover from it. A body is refused as soon
// as the header section announces more than `max_body` bytes.
Result<size_t> ParseRequest(std::string_view data, Request& out, size_t max_body = kMaxBodySize);
Result<size_t> ParseResponse(std::string_view data, Response& out);

// An interleaved frame: '$', channel, 16-bit length, payload.
struct InterleavedFrame {
  uint8_t channel = 0;
  std::string_view payload;  // points into the parsed data
};
Result<size_t> ParseInterleavedFrame(std::string_view data, InterleavedFrame& out);

// "id;timeout=60" -> id and timeout seconds (0 when absent).
std::pair<std::string, int> ParseSessionHeader(std::string_view value);

}  // namespace brisol::rtsp
