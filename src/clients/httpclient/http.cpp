/*
 * Normalises header names, stores header values under them, and maps status codes to reason
 * phrases. Lookups and changes of a Header go through CanonicalHeaderKey, so a field set as
 * "content-type" is also found as "CONTENT-TYPE". That function relies on IsTokenChar to decide
 * whether a name may be rewritten at all. StatusText stands apart and keeps no state.
 */
#include "clients/httpclient/http.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <utility>

namespace brisol::httpclient {

// Control characters, the space, the colon and bytes from 0x80 up match no range and no case, so
// they give false.
bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  // Each character is checked before one is changed, so "bad name" comes back whole, not half
  // rewritten. Such a name is then matched by its exact spelling, case included.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    // Only a hyphen starts a new capital: "x-request-ID" becomes "X-Request-Id", and "x_api-key"
    // becomes "X_api-Key".
    upper = c == '-';
  }
  return out;
}

// A field whose first value is empty reads the same as an absent one; Has() or Values() tells them
// apart.
std::string Header::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values == nullptr || values->empty() ? std::string() : values->front();
}

// The pointer leads into the map itself: it must not be used after Del() of this field or the end
// of the Header, while adding other fields leaves it valid.
const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  return it == fields_.end() ? nullptr : &it->second;
}

bool Header::Has(std::string_view name) const { return Values(name) != nullptr; }

void Header::Set(std::string_view name, std::string value) { fields_[CanonicalHeaderKey(name)] = {std::move(value)}; }

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

std::string_view StatusText(int code) {
  // Sorted by code.
  static constexpr std::pair<int, std::string_view> kTexts[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // The search yields the first entry not below the code, which need not be equal: 306 lands on
  // 307 and gets "". 600 runs to the end, which is tested before the entry is read.
  const auto* it = std::lower_bound(std::begin(kTexts), std::end(kTexts), code,
                                    [](const auto& entry, int c) { return entry.first < c; });
  return it != std::end(kTexts) && it->first == code ? it->second : "";
}

}  // namespace brisol::httpclient
