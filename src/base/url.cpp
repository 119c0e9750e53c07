#include "base/url.h"

#include <algorithm>
#include <cctype>

#include "base/gotext.h"

namespace brisol {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if (std::isalnum(c)) return false;
  if (mode == Mode::kHost) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        case Mode::kHost:
          return true;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        std::string_view bad = s.substr(i, 3);
        return Unexpected(Errorf("invalid URL escape {}", GoQuote(bad)));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Hides the password of a raw address for error texts.
std::string HideForError(std::string_view raw) { return RedactAddressPassword(raw); }

// `reason` without its quoted parts (and the space before each).
std::string WithoutQuotes(std::string_view reason) {
  std::string out;
  for (size_t i = 0; i < reason.size(); ++i) {
    if (reason[i] != '"') {
      out += reason[i];
      continue;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    for (++i; i < reason.size() && reason[i] != '"'; ++i) {
      if (reason[i] == '\\') ++i;
    }
  }
  return out;
}

Error ParseError(std::string_view raw, std::string_view reason) {
  const std::string hidden = HideForError(raw);
  // The parts a reason quotes ("invalid port \":Xpa\" after host") may be
  // pieces of a password pasted unencoded: an address with a password
  // gives its reason without them.
  if (hidden != raw) return Errorf("parse {}: {}", GoQuote(hidden), WithoutQuotes(reason));
  return Errorf("parse {}: {}", GoQuote(hidden), reason);
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

Result<Url> Url::Parse(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Unexpected(ParseError(raw, "net/url: invalid control character in URL"));
  }
  Url u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), Mode::kFragment);
    if (!frag) return Unexpected(ParseError(raw, frag.error().Message()));
    u.fragment_ = *frag;
    rest = rest.substr(0, hash);
  }

  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected(ParseError(raw, "missing protocol scheme"));
      u.scheme_ = std::string(rest.substr(0, i));
      std::transform(u.scheme_.begin(), u.scheme_.end(), u.scheme_.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = rest.substr(i + 1);
    }
    break;
  }

  // Query.
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.force_query_ = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme_.empty()) {
      u.opaque_ = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Unexpected(ParseError(raw, "first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.scheme_.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    u.has_authority_ = true;

    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!ValidUserinfo(userinfo)) return Unexpected(ParseError(raw, "net/url: invalid userinfo"));
      u.has_user_ = true;
      size_t colon = userinfo.find(':');
      auto user = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
      if (!user) return Unexpected(ParseError(raw, user.error().Message()));
      u.username_ = *user;
      if (colon != std::string_view::npos) {
        auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
        if (!pass) return Unexpected(ParseError(raw, pass.error().Message()));
        u.password_ = *pass;
        u.has_password_ = true;
      }
    }
    std::string_view port_part;
    if (!host.empty() && host[0] == '[') {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return Unexpected(ParseError(raw, "missing ']' in host"));
      port_part = host.substr(close + 1);
    } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      port_part = host.substr(colon);
    }
    if (!ValidOptionalPort(port_part)) {
      return Unexpected(ParseError(raw, fmt::format("invalid port {} after host", GoQuote(port_part))));
    }
    auto unescaped_host = Unescape(host, Mode::kHost);
    if (!unescaped_host) return Unexpected(ParseError(raw, unescaped_host.error().Message()));
    u.host_ = *unescaped_host;
  }

  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Unexpected(ParseError(raw, path.error().Message()));
  u.path_ = *path;
  if (Escape(u.path_, Mode::kPath) != rest) u.raw_path_ = std::string(rest);
  return u;
}

void Url::SetScheme(std::string scheme) {
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  scheme_ = std::move(scheme);
}

void Url::SetUser(std::string username) {
  has_user_ = true;
  username_ = std::move(username);
  has_password_ = false;
  password_.clear();
}

void Url::SetUserPassword(std::string username, std::string password) {
  has_user_ = true;
  username_ = std::move(username);
  has_password_ = true;
  password_ = std::move(password);
}

void Url::ClearUser() {
  has_user_ = has_password_ = false;
  username_.clear();
  password_.clear();
}

std::string Url::Hostname() const {
  std::string_view h = host_;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host_;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    start = h.find(']');
    if (start == std::string_view::npos) return "";
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::EscapedPath() const {
  if (!raw_path_.empty()) {
    auto decoded = Unescape(raw_path_, Mode::kPath);
    if (decoded && *decoded == path_) return raw_path_;
  }
  return Escape(path_, Mode::kPath);
}

void Url::SetPath(std::string decoded_path) {
  path_ = std::move(decoded_path);
  raw_path_.clear();
}

std::string Url::String() const {
  std::string out;
  if (!scheme_.empty()) out += scheme_ + ":";
  if (!opaque_.empty()) {
    out += opaque_;
  } else {
    if (!scheme_.empty() || !host_.empty() || has_user_ || has_authority_) {
      if (!host_.empty() || !path_.empty() || has_user_ || has_authority_) out += "//";
      if (has_user_) {
        out += Escape(username_, Mode::kUserPassword);
        if (has_password_) out += ":" + Escape(password_, Mode::kUserPassword);
        out += "@";
      }
      out += Escape(host_, Mode::kHost);
    }
    std::string path = EscapedPath();
    if (!path.empty() && path[0] != '/' && !host_.empty()) out += "/";
    out += path;
  }
  if (force_query_ || !raw_query_.empty()) out += "?" + raw_query_;
  if (!fragment_.empty()) out += "#" + Escape(fragment_, Mode::kFragment);
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }

std::optional<std::string> QueryUnescape(std::string_view s) {
  auto r = Unescape(s, Mode::kQueryComponent);
  if (!r) return std::nullopt;
  return *r;
}

std::optional<std::string> PathUnescape(std::string_view s) {
  auto r = Unescape(s, Mode::kPathSegment);
  if (!r) return std::nullopt;
  return *r;
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

namespace {

// Redacts the password of every address in `text`. The user information of
// an address runs from its start up to the last "@" before the address
// ends, so that a password pasted with a raw "/", "?", "#" or "@" is hidden
// whole; in free text an address ends at white space or a quote, in a
// single address (`whole`) only at the end of the text.
std::string RedactPasswords(std::string_view text, bool whole) {
  static constexpr std::string_view kSchemes[] = {"rtsps", "rtsp", "https", "http"};
  auto ends_address = [whole](char c) {
    if (whole) return false;
    return c == '"' || c == '\'' || c == '`' || std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  // The user name holds none of these; the first ":" after it starts the
  // password.
  auto ends_user = [](char c) { return c == '/' || c == '?' || c == '#' || c == '@' || c == ':'; };
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    size_t authority_start = pos + 3;
    bool scheme_ok = false;
    for (std::string_view scheme : kSchemes) {
      if (pos < scheme.size()) continue;
      std::string_view before = text.substr(pos - scheme.size(), scheme.size());
      bool equal = std::equal(before.begin(), before.end(), scheme.begin(),
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
      if (equal) {
        scheme_ok = true;
        break;
      }
    }
    pos = authority_start;
    if (!scheme_ok) continue;
    size_t end = authority_start;
    while (end < text.size() && !ends_address(text[end])) ++end;
    std::string_view address = text.substr(authority_start, end - authority_start);
    size_t colon = 0;
    while (colon < address.size() && !ends_user(address[colon])) ++colon;
    if (colon == address.size() || address[colon] != ':') continue;
    size_t at = address.rfind('@');
    if (at == std::string_view::npos || at < colon || colon + 1 == at) continue;
    size_t pass_start = authority_start + colon + 1;
    out.append(text.substr(copied, pass_start - copied));
    out.append("REDACTED");
    copied = authority_start + at;
    pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string RedactUserinfoPasswords(std::string_view text) { return RedactPasswords(text, false); }

std::string RedactAddressPassword(std::string_view address) { return RedactPasswords(address, true); }

}  // namespace brisol
