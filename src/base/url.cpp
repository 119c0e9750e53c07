/*
 * Takes addresses apart, puts them together again and percent-encodes their pieces. Url::Parse
 * shortens one view, `rest`, step by step: scheme, authority, fragment, query, and what remains is
 * the path. Pieces are split off before they are decoded, so an encoded delimiter does not split
 * them. SplitAddress and Url::Parse share SplitAuthority, and redaction reads addresses through
 * SplitAddress, so they agree on where a password begins and ends. Parse failures are worded by
 * ParseError, which redacts the address first.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>

#include "base/gotext.h"

namespace brisol {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a digit that IsHex has accepted; other characters would give a meaningless number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decides by the component a byte is written into, since a delimiter in one is plain text in
// another: "/" stays in kPath but is escaped in kPathSegment, where it would start a new segment.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (std::isalnum(c)) return false;
  // Brackets and colons stay as they are, so that a host such as "[a::b]:80" is written back
  // unchanged.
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
  // "%" ends up here in each mode, so that text which already looks like an escape survives a
  // round trip: "%41" is written "%2541" and decodes to "%41" again.
  return true;
}

// Works byte by byte, so a UTF-8 character becomes several escapes. The high four bits pick the
// first digit and the low four the second: 0x2F gives 2 and 15, written "%2F".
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

// The mode matters only for "+", which means a space in a query component and itself elsewhere.
// The result may hold any byte, including null ("%00").
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The length is tested first, so the two digits are read only when they exist: in "ab%4" the
      // "%" is at 2, and 2 + 2 reaches the size 4, which is an error.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        // substr stops at the end of the text, so a cut escape is quoted as far as it goes.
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
    // Dropping the space before the quote leaves one between the words: `invalid port ":Xpa" after
    // host` becomes `invalid port after host`.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    for (++i; i < reason.size() && reason[i] != '"'; ++i) {
      // Steps over the character after a backslash, so that an escaped quote does not end the
      // quoted part early and let the rest through.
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

// Takes the port with its colon, as SplitHostPort gives it. A bare ":" passes, since there is no
// digit to refuse.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the text before decoding. "%" is let through here, and Unescape judges the escape it
// begins; "@" may occur because the user information ends at the last one.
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

// The schemes of camera and web addresses, whose passwords users paste.
bool ReadsPastedPasswords(std::string_view scheme) {
  for (std::string_view known : {"rtsp", "rtsps", "http", "https"}) {
    // Only the given scheme is lowercased, so the names in the list must be lowercase.
    // SplitAddress passes the scheme as it was typed.
    if (scheme.size() == known.size() && std::equal(scheme.begin(), scheme.end(), known.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
  }
  return false;
}

// What follows "//": the user information, if any, the host with its port,
// and the path, query and fragment after them.
struct Authority {
  // Unset without an "@"; set but empty for an address that has nothing before it.
  std::optional<std::string_view> userinfo;
  std::string_view host_port;
  std::string_view tail;
};

// With `pasted_passwords` the last "@" of the whole text ends the user information, even behind a
// "/", "?" or "#". "cam:p/w#1@host:554/live" gives the user information "cam:p/w#1", the host and
// port "host:554" and the tail "/live".
Authority SplitAuthority(std::string_view after, bool pasted_passwords) {
  constexpr std::string_view kEnds = "/?#";
  if (pasted_passwords) {
    if (const size_t at = after.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = after.substr(0, at);
      // A delimiter before the first colon means that the host has already ended and the "@"
      // belongs to the path or query, as in "host/a@b". Such text is split by the strict rule
      // below.
      if (userinfo.substr(0, userinfo.find(':')).find_first_of(kEnds) == std::string_view::npos) {
        const std::string_view rest = after.substr(at + 1);
        const size_t end = rest.find_first_of(kEnds);
        return {userinfo, rest.substr(0, end), end == std::string_view::npos ? std::string_view() : rest.substr(end)};
      }
    }
  }
  // The strict rule: the authority ends at the first "/", "?" or "#", and only an "@" inside it
  // counts.
  const size_t end = after.find_first_of(kEnds);
  Authority a{std::nullopt, after.substr(0, end),
              end == std::string_view::npos ? std::string_view() : after.substr(end)};
  if (const size_t at = a.host_port.rfind('@'); at != std::string_view::npos) {
    a.userinfo = a.host_port.substr(0, at);
    a.host_port = a.host_port.substr(at + 1);
  }
  return a;
}

// The host (brackets kept) and what follows it: nothing, or ":" and the
// port; after brackets, whatever follows them.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view host_port) {
  // Colons inside brackets belong to the host: "[a::b]:80" gives "[a::b]" and ":80".
  if (!host_port.empty() && host_port.front() == '[') {
    const size_t close = host_port.find(']');
    // Without a closing bracket the whole text comes back as the host, by which TakeAuthority
    // recognises the error.
    if (close == std::string_view::npos) return {host_port, {}};
    return {host_port.substr(0, close + 1), host_port.substr(close + 1)};
  }
  // The first colon splits, so "host:1:2" gives ":1:2", which ValidOptionalPort refuses.
  const size_t colon = host_port.find(':');
  if (colon == std::string_view::npos) return {host_port, {}};
  return {host_port.substr(0, colon), host_port.substr(colon)};
}

}  // namespace

// Cuts without decoding or checking the host and port. The parts are views into `address`, so they
// last only as long as its text; RedactPasswords relies on this to find the password's position.
std::optional<AddressParts> SplitAddress(std::string_view address) {
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = address.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); ++i) {
    const auto c = static_cast<unsigned char>(scheme[i]);
    if (std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'))) continue;
    return std::nullopt;
  }
  const Authority a = SplitAuthority(address.substr(sep + 3), ReadsPastedPasswords(scheme));
  AddressParts parts{.scheme = scheme, .rest = a.tail};
  if (a.userinfo) {
    // "user@" leaves the password unset, while "user:@" sets it to an empty one.
    const size_t colon = a.userinfo->find(':');
    parts.user = a.userinfo->substr(0, colon);
    if (colon != std::string_view::npos) parts.password = a.userinfo->substr(colon + 1);
  }
  const auto [host, after] = SplitHostPort(a.host_port);
  parts.host = host;
  // Text after a closing bracket that lacks a colon is kept whole as the port.
  if (!after.empty()) parts.port = after.substr(after.front() == ':' ? 1 : 0);
  return parts;
}

Result<Url> Url::Parse(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return Unexpected(ParseError(raw, "net/url: invalid control character in URL"));
  }
  Url u;
  std::string_view rest = raw;
  if (auto s = u.TakeScheme(rest, raw); !s) return Unexpected(s.error());
  // Two slashes begin an authority with or without a scheme. Three begin one only after a scheme,
  // where the host is then empty; without a scheme they are all part of the path.
  if ((u.scheme_.empty() && rest.substr(0, 3) == "///") || rest.substr(0, 2) != "//") {
    if (auto s = u.TakeFragmentAndQuery(rest, raw); !s) return Unexpected(s.error());
    if (rest.empty() || rest[0] != '/') {
      if (!u.scheme_.empty()) {
        // After a scheme, text without a leading slash is kept undecoded and the path stays empty:
        // "mailto:joe" has the opaque part "joe".
        u.opaque_ = std::string(rest);
        return u;
      }
      size_t colon = rest.find(':');
      size_t slash = rest.find('/');
      // Reached when TakeScheme found no scheme, as in "1a:b", which starts with a digit. "a/b:c"
      // passes, because its colon follows a slash.
      if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        return Unexpected(ParseError(raw, "first path segment in URL cannot contain colon"));
      }
    }
  } else {
    if (auto s = u.TakeAuthority(rest, raw); !s) return Unexpected(s.error());
    if (auto s = u.TakeFragmentAndQuery(rest, raw); !s) return Unexpected(s.error());
  }

  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Unexpected(ParseError(raw, path.error().Message()));
  u.path_ = *path;
  // The original spelling is kept only if escaping the decoded path would not give it back.
  // "/a%2Fb" decodes to "/a/b", which is written without the escape, so the original is needed.
  if (Escape(u.path_, Mode::kPath) != rest) u.raw_path_ = std::string(rest);
  return u;
}

Status Url::TakeScheme(std::string_view& rest, std::string_view raw) {
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A digit or sign cannot start a scheme. The text then counts as having none, and `rest`
      // stays whole.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected(ParseError(raw, "missing protocol scheme"));
      SetScheme(std::string(rest.substr(0, i)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  return Ok();
}

// Taken off what follows the authority: a pasted password may hold a "#" or "?".
Status Url::TakeFragmentAndQuery(std::string_view& rest, std::string_view raw) {
  // The fragment goes first, since a "?" behind the "#" belongs to it: "p?b#c?d" has the query "b"
  // and the fragment "c?d".
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto frag = Unescape(rest.substr(hash + 1), Mode::kFragment);
    if (!frag) return Unexpected(ParseError(raw, frag.error().Message()));
    fragment_ = *frag;
    rest = rest.substr(0, hash);
  }
  // A lone "?" at the end is remembered by the flag, because an empty `raw_query_` could not tell
  // String to write it back. "p?a?" has two, so its query is "a?".
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    force_query_ = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return Ok();
}

// `rest` starts with "//"; what follows the authority is left in it.
Status Url::TakeAuthority(std::string_view& rest, std::string_view raw) {
  const bool pasted_passwords = ReadsPastedPasswords(scheme_);
  const Authority a = SplitAuthority(rest.substr(2), pasted_passwords);
  // Recorded even when the host is empty, so that String writes the "//" again.
  has_authority_ = true;
  if (a.userinfo) {
    if (auto s = SetUserinfo(*a.userinfo, pasted_passwords, raw); !s) return s;
  }
  const auto [host, after_host] = SplitHostPort(a.host_port);
  if (!host.empty() && host[0] == '[' && host.back() != ']') {
    return Unexpected(ParseError(raw, "missing ']' in host"));
  }
  if (!ValidOptionalPort(after_host)) {
    return Unexpected(ParseError(raw, fmt::format("invalid port {} after host", GoQuote(after_host))));
  }
  auto unescaped_host = Unescape(a.host_port, Mode::kHost);
  if (!unescaped_host) return Unexpected(ParseError(raw, unescaped_host.error().Message()));
  host_ = *unescaped_host;
  rest = a.tail;
  return Ok();
}

Status Url::SetUserinfo(std::string_view userinfo, bool pasted_passwords, std::string_view raw) {
  // Splits at the first colon, so a password may contain more of them, while a colon in the user
  // name must be encoded as "%3A".
  const size_t colon = userinfo.find(':');
  const std::string_view user = userinfo.substr(0, colon);
  // A pasted password may hold anything but control characters.
  if (!ValidUserinfo(pasted_passwords ? user : userinfo)) {
    return Unexpected(ParseError(raw, "net/url: invalid userinfo"));
  }
  has_user_ = true;
  auto unescaped_user = Unescape(user, Mode::kUserPassword);
  if (!unescaped_user) return Unexpected(ParseError(raw, unescaped_user.error().Message()));
  username_ = *unescaped_user;
  if (colon != std::string_view::npos) {
    auto pass = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!pass) return Unexpected(ParseError(raw, pass.error().Message()));
    password_ = *pass;
    // Set for an empty password too, so that "user:@" keeps its colon when written.
    has_password_ = true;
  }
  return Ok();
}

void Url::SetScheme(std::string scheme) {
  // Lowercased here once, so that `scheme_` has one spelling whatever the address used.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  scheme_ = std::move(scheme);
}

void Url::SetUser(std::string username) {
  has_user_ = true;
  username_ = std::move(username);
  // The old password goes with the old user; otherwise String would write it after the new name.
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

// The brackets come off, so "[a::b]:80" gives "a::b"; String needs them and uses `host_` instead.
std::string Url::Hostname() const {
  std::string_view host = SplitHostPort(host_).first;
  if (!host.empty() && host.front() == '[') {
    host.remove_prefix(1);
    if (!host.empty() && host.back() == ']') host.remove_suffix(1);
  }
  return std::string(host);
}

// An absent port and a bare ":" both give an empty string.
std::string Url::Port() const {
  const std::string_view after = SplitHostPort(host_).second;
  if (after.empty() || after.front() != ':') return "";
  return std::string(after.substr(1));
}

std::string Url::EscapedPath() const {
  if (!raw_path_.empty()) {
    auto decoded = Unescape(raw_path_, Mode::kPath);
    // The original spelling counts only while it still decodes to the current path; otherwise the
    // path is escaped afresh.
    if (decoded && *decoded == path_) return raw_path_;
  }
  return Escape(path_, Mode::kPath);
}

// Takes plain text, not an escaped path: a "%2F" passed in is written as "%252F".
void Url::SetPath(std::string decoded_path) {
  path_ = std::move(decoded_path);
  raw_path_.clear();
}

std::string Url::String() const {
  std::string out;
  if (!scheme_.empty()) out += scheme_ + ":";
  // An opaque part stands in for both authority and path, which are then left out.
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
    // A path set without a leading slash would otherwise run into the host: "h" and "p" give
    // "h/p", not "hp".
    if (!path.empty() && path[0] != '/' && !host_.empty()) out += "/";
    out += path;
  }
  // The query is written as stored, so whoever fills it must have escaped it, for instance with
  // EncodeQuery.
  if (force_query_ || !raw_query_.empty()) out += "?" + raw_query_;
  if (!fragment_.empty()) out += "#" + Escape(fragment_, Mode::kFragment);
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
// A space becomes "%20" here but "+" in QueryEscape, so each needs its own counterpart to decode
// it.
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
  // Sorts by key only, and stably, so repeated keys keep the order of their values: b=2, a=1, b=1
  // gives "a=1&b=2&b=1".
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
    // Unusable pairs are dropped without an error and the rest still count: "a=1&&b;c&d=%zz&e"
    // gives a=1 and e with an empty value. Order and repeated keys are kept.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits, so "k=a=b" has the value "a=b".
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

namespace {

// Redacts the password of every address in `text`, as SplitAddress reads
// it: a password pasted with a raw "/", "?", "#" or "@" is hidden whole. In
// free text an address ends at white space or a quote; a single address
// (`whole`) only at the end of the text.
std::string RedactPasswords(std::string_view text, bool whole) {
  static constexpr std::string_view kSchemes[] = {"rtsps", "rtsp", "https", "http"};
  auto ends_address = [whole](char c) {
    if (whole) return false;
    return c == '"' || c == '\'' || c == '`' || std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  std::string out;
  out.reserve(text.size());
  // Everything before `copied` is already in `out` or replaced; `pos` is where the search goes on,
  // and may run ahead of it.
  size_t copied = 0;
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string_view::npos) {
    const size_t authority_start = pos + 3;
    size_t start = std::string_view::npos;
    for (std::string_view scheme : kSchemes) {
      // Keeps the subtraction below from wrapping when the text before "://" is shorter than the
      // scheme.
      if (pos < scheme.size()) continue;
      std::string_view before = text.substr(pos - scheme.size(), scheme.size());
      bool equal = std::equal(before.begin(), before.end(), scheme.begin(),
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
      if (equal) {
        start = pos - scheme.size();
        break;
      }
    }
    // Moved on before the checks that skip, so each round makes progress, and an address nested in
    // one without a password is still found.
    pos = authority_start;
    if (start == std::string_view::npos) continue;
    size_t end = authority_start;
    while (end < text.size() && !ends_address(text[end])) ++end;
    const auto parts = SplitAddress(text.substr(start, end - start));
    if (!parts || !parts->password || parts->password->empty()) continue;
    // The password is a view into `text`, so the distance between the pointers is its offset
    // there.
    const auto pass_start = static_cast<size_t>(parts->password->data() - text.data());
    out.append(text.substr(copied, pass_start - copied));
    out.append("REDACTED");
    copied = pass_start + parts->password->size();
    // Goes on behind the whole address, so that a "://" inside the hidden password is not read as
    // another one.
    pos = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string RedactUserinfoPasswords(std::string_view text) { return RedactPasswords(text, false); }

// White space and quotes do not end the address here, so a password containing them is replaced
// whole.
std::string RedactAddressPassword(std::string_view address) { return RedactPasswords(address, true); }

}  // namespace brisol
