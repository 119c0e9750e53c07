/*
 * Answers a request with bytes already held in memory, choosing the status from the request's
 * headers. ServeContent settles the content type first (the name's extension, else the leading
 * bytes), then the conditional check, then the range, so a 304 wins over a 206 or 416. The helpers
 * keep no state apart from a constant extension table. Header text they cannot read is not an
 * error: a bad date or range falls back to the full 200 answer.
 */
#include "api/file_serve.h"

#include <ctime>
#include <map>

#include <fmt/format.h>

#include "api/router.h"

namespace brisol::api {

namespace {

// Formats in UTC through gmtime_r, which fills a local tm, so concurrent requests share no buffer.
// The GMT in the pattern is literal text and is true only because of that conversion.
std::string HTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Tries the three date forms HTTP allows: the current one, the older one with a full weekday and
// two-digit year, and the C asctime form. None when no form fits.
std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // Cleared for each form, since a failed strptime may leave fields half filled.
    tm = {};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // The whole text must be consumed, so trailing characters reject the form. timegm reads the
    // fields as UTC, where mktime would apply the local zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// "bytes=a-b", "bytes=a-", "bytes=-n" against `size`: the first and last
// byte, none when unsatisfiable, the whole when not a single range.
enum class RangeKind { kWhole, kPart, kUnsatisfiable };
// `first` and `last` are inclusive and count only with kPart; on kWhole one of them may already
// have been overwritten.
RangeKind ParseRange(std::string_view header, size_t size, size_t& first, size_t& last) {
  if (!header.starts_with("bytes=")) return RangeKind::kWhole;
  std::string_view range = header.substr(6);
  if (range.find(',') != std::string_view::npos) return RangeKind::kWhole;
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return RangeKind::kWhole;
  auto number = [](std::string_view s, size_t& out) {
    // At most 18 digits, so stoull cannot overflow or throw; a longer number makes the header
    // count as no range.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    out = std::stoull(std::string(s));
    return true;
  };
  const std::string_view a = range.substr(0, dash);
  const std::string_view b = range.substr(dash + 1);
  if (a.empty()) {
    size_t n = 0;
    if (!number(b, n)) return RangeKind::kWhole;
    if (n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // The last n bytes: with size 1000, "-200" gives 800 to 999, and "-5000" gives 0 to 999.
    first = n >= size ? 0 : size - n;
    last = size - 1;
    return RangeKind::kPart;
  }
  if (!number(a, first)) return RangeKind::kWhole;
  // Also catches every "a-" range on empty content, so `size - 1` below cannot wrap.
  if (first >= size) return RangeKind::kUnsatisfiable;
  if (b.empty()) {
    last = size - 1;
  } else {
    if (!number(b, last) || last < first) return RangeKind::kWhole;
    // An end past the content is cut back: "900-2000" of 1000 bytes gives 900 to 999.
    if (last >= size) last = size - 1;
  }
  return RangeKind::kPart;
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder, so "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(name.substr(dot));
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? std::string() : it->second;
}

// Checks run from the most specific signature to the least; the text test comes last because it
// accepts whatever holds no control bytes, empty data included.
std::string SniffContentType(std::string_view data) {
  data = data.substr(0, 512);
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") return "image/webp";
  if (data.size() >= 8 && data.substr(4, 4) == "ftyp") return "video/mp4";
  std::string_view lead = data;
  // Blanks are skipped for the HTML test only; the binary test below scans `data` from its start.
  while (!lead.empty() &&
         (lead.front() == ' ' || lead.front() == '\t' || lead.front() == '\n' || lead.front() == '\r')) {
    lead.remove_prefix(1);
  }
  if (lead.size() >= 5 &&
      (lead.substr(0, 5) == "<!DOC" || lead.substr(0, 5) == "<html" || lead.substr(0, 5) == "<HTML")) {
    return "text/html; charset=utf-8";
  }
  for (unsigned char ch : data) {
    // Bytes from 0x80 up pass, so UTF-8 text counts as text.
    if (ch < 0x20 && ch != '\n' && ch != '\r' && ch != '\t' && ch != '\f' && ch != 0x1b)
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

void ServeContent(Context& c, std::string_view name, std::string data,
                  std::optional<std::chrono::system_clock::time_point> modified) {
  std::string type = TypeByExtension(name);
  if (type.empty()) type = SniffContentType(data);
  c.SetHeader("Accept-Ranges", "bytes");
  if (modified) {
    const std::time_t mtime = std::chrono::system_clock::to_time_t(*modified);
    if (mtime > 0) {
      c.SetHeader("Last-Modified", HTTPDate(mtime));
      const std::string_view ims = c.Header("If-Modified-Since");
      // If-None-Match takes precedence over the date in HTTP, so its mere presence turns the date
      // check off.
      if (!ims.empty() && c.Header("If-None-Match").empty() && (c.Method() == "GET" || c.Method() == "HEAD")) {
        // Both sides are whole seconds, as Last-Modified was sent, so a client returning that
        // value gets the 304.
        if (auto since = ParseHTTPDate(ims); since && mtime <= *since) {
          c.DelHeader("Content-Type");
          c.Status(304);
          return;
        }
      }
    }
  }
  const std::string_view range = c.Header("Range");
  size_t first = 0, last = 0;
  const RangeKind kind = range.empty() ? RangeKind::kWhole : ParseRange(range, data.size(), first, last);
  if (kind == RangeKind::kUnsatisfiable) {
    // The star form tells the client the real size, so it can ask again with a range that fits.
    c.SetHeader("Content-Range", fmt::format("bytes */{}", data.size()));
    c.Data(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
    return;
  }
  if (kind == RangeKind::kPart) {
    c.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", first, last, data.size()));
    // Both ends are included, hence the + 1: "0-99" sends 100 bytes.
    c.Data(206, type, data.substr(first, last - first + 1));
    return;
  }
  c.Data(200, type, std::move(data));
}

}  // namespace brisol::api
