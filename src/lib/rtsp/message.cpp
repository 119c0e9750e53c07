/*
 * Parses and writes RTSP messages and the binary frames interleaved with them. The three stream
 * parsers share one contract: they return the number of bytes used from the front of the data,
 * zero when more must arrive first, or an error when the data cannot be valid. They keep nothing
 * between calls, so after a zero the caller passes the same bytes again with more behind them.
 * ParseRequest and ParseResponse differ only in the first line, which each hands to ParseMessage
 * as a function; Marshal goes the other way through WriteHeader.
 */
#include "lib/rtsp/message.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace brisol::rtsp {

namespace {

// Finds the end of the header section; npos when it is not complete.
size_t HeaderEnd(std::string_view data, size_t& body_start) {
  // Accepts "\r\n" and bare "\n" line ends, even mixed. In "A\r\n\r\nB" the newline at 2 is
  // followed by "\r\n", so the head ends at 2 and the body starts at 5. The head keeps its last
  // "\r", which ParseHead has to strip.
  for (size_t i = 0; i < data.size(); i++) {
    if (data[i] != '\n') continue;
    if (i + 1 < data.size() && data[i + 1] == '\n') {
      body_start = i + 2;
      return i;
    }
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
      body_start = i + 3;
      return i;
    }
  }
  return std::string_view::npos;
}

// Splits the header section into the first line and the fields.
Result<std::string_view> ParseHead(std::string_view head, Header& header) {
  size_t eol = head.find('\n');
  std::string_view first = TrimHeaderValue(head.substr(0, eol));
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 1);
  while (!rest.empty()) {
    size_t e = rest.find('\n');
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // An indented line counts as a continuation only once a field exists; before that it is parsed
    // as a field of its own.
    if ((line[0] == ' ' || line[0] == '\t') && !header.Entries().empty()) {
      // A folded continuation of the previous field.
      header.AppendToLast(TrimHeaderValue(line));
      continue;
    }
    size_t colon = line.find(':');
    // A line without a colon, or with nothing before it, fails the whole message instead of being
    // skipped.
    if (colon == std::string_view::npos || colon == 0) return Unexpected(Error("invalid header line"));
    header.Add(TrimHeaderValue(line.substr(0, colon)), std::string(TrimHeaderValue(line.substr(colon + 1))));
  }
  return first;
}

// A missing length means no body. The number is unsigned and must fill the whole value, so "-1",
// "10x" and an overflowing number are errors.
Result<size_t> BodyLength(const Header& header, size_t max_body) {
  auto cl = header.Get("Content-Length");
  if (!cl) return size_t{0};
  std::string_view v = TrimHeaderValue(*cl);
  size_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size()) return Unexpected(Error("invalid Content-Length"));
  // Checked before the body has arrived, so an oversized one is refused at once instead of being
  // buffered first.
  if (n > max_body) return Unexpected(Error(kErrBodyTooBig));
  return n;
}

// `first_line` runs only when the whole message is there, and `header` and `body` are assigned
// after it succeeds, so both stay untouched on a zero or an error.
template <typename Fn>
Result<size_t> ParseMessage(std::string_view data, Header& header, std::string& body, size_t max_body,
                            Fn&& first_line) {
  // Blank lines between messages are tolerated.
  size_t skip = 0;
  while (skip < data.size() && (data[skip] == '\r' || data[skip] == '\n')) skip++;
  data = data.substr(skip);
  size_t body_start = 0;
  size_t end = HeaderEnd(data, body_start);
  if (end == std::string_view::npos) {
    // Without this limit a peer that never ends its header would make the caller's buffer grow on
    // and on. The check after it covers a header whose end came in the same read.
    if (data.size() > kMaxHeaderSize) return Unexpected(Error(kErrHeaderTooBig));
    return size_t{0};
  }
  if (end > kMaxHeaderSize) return Unexpected(Error(kErrHeaderTooBig));
  Header h;
  auto first = ParseHead(data.substr(0, end), h);
  if (!first) return Unexpected(first.error());
  auto len = BodyLength(h, max_body);
  if (!len) return Unexpected(len.error());
  // body_start never exceeds the size, so the subtraction cannot wrap. While the body is
  // incomplete, the head is parsed anew on each call.
  if (data.size() - body_start < *len) return size_t{0};
  if (auto st = first_line(*first); !st) return Unexpected(st.error());
  header = std::move(h);
  body.assign(data.substr(body_start, *len));
  // The skipped blank lines count too: 2 bytes skipped, a body starting at 60 and a length of 10
  // use up 72.
  return skip + body_start + *len;
}

void WriteHeader(std::string& out, const Header& header, const std::string& body) {
  for (const auto& [k, v] : header.Entries()) {
    // The length is taken from the body alone, so a Content-Length among the fields can never
    // contradict it. An empty body gets none, which BodyLength reads as zero.
    if (EqualFold(k, "Content-Length")) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!body.empty()) {
    out += "Content-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
}

}  // namespace

// Names compare without regard to case, and the first match wins. The view points into the entry,
// so it ends when that entry is changed or removed.
std::optional<std::string_view> Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// For fields that may repeat, such as WWW-Authenticate with one challenge per scheme; the order of
// arrival is kept.
std::vector<std::string_view> Header::GetAll(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Replaces every entry of that name with one at the end, so the field may change its place. `name`
// must not view one of this header's entries, since Remove runs before it is copied.
void Header::Set(std::string_view name, std::string value) {
  Remove(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  entries_.emplace_back(std::string(name), std::move(value));
}

void Header::AppendToLast(std::string_view more) {
  if (entries_.empty()) return;
  entries_.back().second += ' ';
  entries_.back().second += more;
}

void Header::Remove(std::string_view name) {
  std::erase_if(entries_, [&](const auto& e) { return EqualFold(e.first, name); });
}

// Method, address and fields are written as they stand, so they must not contain line breaks.
std::string Request::Marshal() const {
  std::string out = method + " " + url + " RTSP/1.0\r\n";
  WriteHeader(out, header, body);
  return out;
}

std::string Response::Marshal() const {
  std::string out = "RTSP/1.0 " + std::to_string(status_code) + " " +
                    (status_message.empty() ? std::string(StatusText(status_code)) : status_message) + "\r\n";
  WriteHeader(out, header, body);
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 454:
      return "Session Not Found";
    case 455:
      return "Method Not Valid in This State";
    case 459:
      return "Aggregate Operation Not Allowed";
    case 461:
      return "Unsupported Transport";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "RTSP Version Not Supported";
    default:
      return "Unknown";
  }
}

Result<size_t> ParseRequest(std::string_view data, Request& out, size_t max_body) {
  return ParseMessage(data, out.header, out.body, max_body, [&](std::string_view line) -> Status {
    size_t s1 = line.find(' ');
    size_t s2 = line.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) return Unexpected(Error("invalid request line"));
    std::string_view proto = line.substr(s2 + 1);
    if (proto != "RTSP/1.0") return Unexpected(Errorf("unsupported protocol ({})", proto.substr(0, 16)));
    out.method = std::string(line.substr(0, s1));
    out.url = std::string(TrimHeaderValue(line.substr(s1 + 1, s2 - s1 - 1)));
    if (out.method.empty() || out.url.empty()) return Unexpected(Error("invalid request line"));
    return Ok();
  });
}

Result<size_t> ParseResponse(std::string_view data, Response& out) {
  return ParseMessage(data, out.header, out.body, kMaxBodySize, [&](std::string_view line) -> Status {
    // Any version after "RTSP/" is accepted here, while ParseRequest insists on 1.0.
    if (line.substr(0, 5) != "RTSP/") return Unexpected(Error("invalid status line"));
    size_t s1 = line.find(' ');
    if (s1 == std::string_view::npos) return Unexpected(Error("invalid status line"));
    // From "RTSP/1.0 404 Not Found" this leaves "404 Not Found", split below into the code 404 and
    // the text "Not Found". The text may be missing.
    std::string_view rest = TrimHeaderValue(line.substr(s1 + 1));
    size_t s2 = rest.find(' ');
    std::string_view code = rest.substr(0, s2);
    int v = 0;
    auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), v);
    if (ec != std::errc() || ptr != code.data() + code.size() || v < 100 || v > 999) {
      return Unexpected(Error("invalid status code"));
    }
    out.status_code = v;
    out.status_message = s2 == std::string_view::npos ? "" : std::string(TrimHeaderValue(rest.substr(s2 + 1)));
    return Ok();
  });
}

Result<size_t> ParseInterleavedFrame(std::string_view data, InterleavedFrame& out) {
  if (data.empty()) return size_t{0};
  // The first byte alone tells a frame from a message, so this is an error even before the four
  // header bytes are there.
  if (data[0] != '$') return Unexpected(Error("not an interleaved frame"));
  if (data.size() < 4) return size_t{0};
  // The length is big-endian: bytes 0x05 0xDC give 5 * 256 + 220 = 1500, and the frame uses 1504
  // bytes. The casts to uint8_t come first because a signed char of 0xDC would be negative and
  // spoil the result.
  size_t len = static_cast<size_t>(static_cast<uint8_t>(data[2]) << 8 | static_cast<uint8_t>(data[3]));
  if (data.size() < 4 + len) return size_t{0};
  out.channel = static_cast<uint8_t>(data[1]);
  out.payload = data.substr(4, len);
  return 4 + len;
}

// "12345678;timeout=60" gives the id "12345678" and 60. A timeout of 0 means that none was
// readable, so the caller needs its own default.
std::pair<std::string, int> ParseSessionHeader(std::string_view value) {
  size_t semi = value.find(';');
  std::string id(TrimHeaderValue(value.substr(0, semi)));
  int timeout = 0;
  while (semi != std::string_view::npos) {
    value = value.substr(semi + 1);
    semi = value.find(';');
    std::string_view part = TrimHeaderValue(value.substr(0, semi));
    if (part.size() > 8 && EqualFold(part.substr(0, 8), "timeout=")) {
      std::string_view t = part.substr(8);
      // On text without a number from_chars leaves `timeout` as it was. Trailing text is ignored
      // ("60s" gives 60), and of several timeouts the last readable one counts.
      std::from_chars(t.data(), t.data() + t.size(), timeout);
    }
  }
  return {id, timeout};
}

}  // namespace brisol::rtsp
