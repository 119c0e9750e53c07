/*
 * Converts UUIDs, zoned times, mailboxes and Base64 between text and values. Readers take a string
 * view and give an empty optional for input they refuse, so a caller never sees a half-read value.
 * Writers build the text from the stored value, and of these only the time writer can fail. The
 * functions share no state; the mail reader alone keeps a cursor, which lives for one call.
 */
#include "clients/httpclient/wire_types.h"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "base/uuid.h"

namespace brisol::httpclient {
namespace {

// Returns -1 for a character that is not a hex digit, so callers must test the sign before they
// combine two digits into a byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// IsUUID must vet the shape first, because the loop reads text[i + 1] with no length test of its
// own. Each pair of digits makes one byte: "7f" gives 7 * 16 + 15 = 127.
std::optional<Uuid> Uuid::Parse(std::string_view text) {
  if (!IsUUID(text)) return std::nullopt;
  Uuid out;
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') continue;
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0 || n >= out.bytes_.size()) return std::nullopt;
    out.bytes_[n++] = static_cast<uint8_t>(hi * 16 + lo);
    // Steps over the low digit; with the loop's own step, a pair moves the index by two, while a
    // dash moves it by one.
    ++i;
  }
  if (n != out.bytes_.size()) return std::nullopt;
  return out;
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which splits the 32 digits into groups of 8, 4, 4, 4
    // and 12 and gives the reserved 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes_[i] >> 4];
    out += kHex[bytes_[i] & 15];
  }
  return out;
}

bool Uuid::IsNil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

DateTime DateTime::FromTime(SysTime t, std::chrono::minutes offset) {
  // Rounds down, not towards zero, so the fraction is never negative. A time 0.25 s before 1970
  // becomes seconds = -1 and nanos = 750000000.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  DateTime out;
  out.seconds = std::chrono::sys_seconds(secs.time_since_epoch());
  out.nanos = static_cast<int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  // The offset does not shift the instant; it is kept for Format, which adds it when the text is
  // written.
  out.offset = offset;
  return out;
}

std::optional<SysTime> DateTime::Time() const {
  using std::chrono::nanoseconds;
  // SysTime counts nanoseconds in 64 bits: about 292 years either side of 1970.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  int64_t s = seconds.time_since_epoch().count();
  // This test must come before the multiplication, which would otherwise overflow a signed 64-bit
  // integer. The limit is 9223372035, one second short of the largest whole second that fits, so
  // adding up to 999999999 nanoseconds still fits.
  if (s > kLimit || s < -kLimit) return std::nullopt;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(nanoseconds(s * 1'000'000'000 + nanos)));
}

std::optional<DateTime> DateTime::Parse(std::string_view s) {
  auto f = ParseRFC3339Fields(s, false);
  if (!f) return std::nullopt;
  return DateTime{.seconds = f->seconds, .nanos = f->nanos, .offset = f->offset};
}

Result<std::string> DateTime::Format() const {
  // The calendar fields and the year test below use local time, not UTC. The instant
  // 9999-12-31T23:30:00Z with an offset of +60 minutes falls in local year 10000 and is refused.
  std::chrono::sys_seconds local = seconds + offset;
  // Rounding down puts times before 1970 on the right day and leaves a time of day from 00:00:00
  // up, never a negative one.
  auto days = std::chrono::floor<std::chrono::days>(local);
  std::chrono::year_month_day ymd{days};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return Unexpected(Error("Time.MarshalJSON: year outside of range [0,9999]"));
  std::chrono::hh_mm_ss hms{local - days};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its scale: 50000000
    // becomes "050000000", then ".05". Since nanos is not zero here, the stripping stops at some
    // digit before the text is empty.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset.count() == 0) return out + "Z";
  int64_t minutes = offset.count();
  char sign = minutes < 0 ? '-' : '+';
  // The sign is taken first, so the division and remainder work on a positive number: -330 gives
  // '-', 330 / 60 = 5 and 330 % 60 = 30, written "-05:30".
  minutes = std::llabs(minutes);
  return out + fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

// ---- e-mail addresses ----------------------------------------------------

namespace {

// A reader of one RFC 5322 mailbox: a bare address (local part "@"
// domain), or a display name and the address in angle brackets, with
// comments and blanks around the parts.
class MailParser {
 public:
  explicit MailParser(std::string_view s) : s_(s) {}

  std::optional<std::string> ParseSingle() {
    SkipSpace();
    if (Empty()) return std::nullopt;
    // A bare address is tried first, as its grammar is the narrower one.
    MailParser saved = *this;
    if (auto address = ConsumeAddress()) {
      // A comment that never closes ends the parse here, without trying the second form.
      if (!SkipCfws()) return std::nullopt;
      if (Empty()) return address;
    }
    *this = saved;
    if (Peek() != '<') {
      if (!ConsumePhrase()) return std::nullopt;
    }
    SkipSpace();
    if (!Consume('<')) return std::nullopt;
    auto address = ConsumeAddress();
    // The '>' must follow the domain directly: ConsumeAddress skips blanks before the address but
    // not after it.
    if (!address || !Consume('>')) return std::nullopt;
    if (!SkipCfws() || !Empty()) return std::nullopt;
    return address;
  }

 private:
  bool Empty() const { return pos_ >= s_.size(); }
  char Peek() const { return Empty() ? '\0' : s_[pos_]; }
  bool Consume(char c) {
    // Peek gives '\0' at the end of the text as well as for a real NUL character, so the Empty
    // test is what keeps the cursor from moving past the end.
    if (Peek() != c || Empty()) return false;
    ++pos_;
    return true;
  }
  void SkipSpace() {
    while (!Empty() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // Blanks and (nested) comments; false for a comment that never closes.
  bool SkipCfws() {
    SkipSpace();
    while (Peek() == '(' && !Empty()) {
      ++pos_;
      // Depth counts the open parentheses: "(a(b)c)" goes 1, 2, 1, 0 and ends at the last one. A
      // backslash hides the character after it, so an escaped parenthesis does not change the
      // depth.
      int depth = 1;
      while (depth > 0) {
        if (Empty()) return false;
        char c = s_[pos_++];
        if (c == '\\') {
          if (Empty()) return false;
          ++pos_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')') {
          --depth;
        }
      }
      SkipSpace();
    }
    return true;
  }

  // Takes an unsigned char because std::isalnum is undefined for negative values. Bytes from 0x80
  // up are accepted one by one, with no check that they form valid UTF-8.
  static bool IsAtext(unsigned char c, bool dot) {
    if (c >= 0x80) return true;  // UTF-8 in addresses
    if (std::isalnum(c)) return true;
    if (c == '.') return dot;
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
      case '/':
      case '=':
      case '?':
      case '^':
      case '_':
      case '`':
      case '{':
      case '|':
      case '}':
      case '~':
        return true;
      default:
        return false;
    }
  }

  // With `dot` set, reads a dotted run and refuses "a..b", ".a" and "a.". A refusal leaves the
  // cursor after the run, so the caller has to rewind; ConsumeAddress does so through its fail
  // helper.
  std::optional<std::string> ConsumeAtom(bool dot) {
    size_t start = pos_;
    while (!Empty() && IsAtext(static_cast<unsigned char>(s_[pos_]), dot)) ++pos_;
    std::string_view atom = s_.substr(start, pos_ - start);
    if (atom.empty()) return std::nullopt;
    if (dot && (atom.front() == '.' || atom.back() == '.' || atom.find("..") != std::string_view::npos)) {
      return std::nullopt;
    }
    return std::string(atom);
  }

  // Returns the content without the quotes and with escapes resolved. The character after a
  // backslash is taken as it stands, so an escaped quote does not end the string. A missing
  // closing quote is a failure.
  std::optional<std::string> ConsumeQuotedString() {
    if (!Consume('"')) return std::nullopt;
    std::string out;
    for (;;) {
      if (Empty()) return std::nullopt;
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (Empty()) return std::nullopt;
        c = s_[pos_++];
      } else if (c == '\r' || c == '\n' || c == 0) {
        return std::nullopt;
      }
      out += c;
    }
  }

  std::optional<std::string> ConsumeAddress() {
    size_t start = pos_;
    // Every failure in this method leaves through here, so a failed read leaves the cursor where
    // it began, whatever the helpers consumed.
    auto fail = [&]() -> std::optional<std::string> {
      pos_ = start;
      return std::nullopt;
    };
    SkipSpace();
    if (Empty()) return fail();
    std::optional<std::string> local;
    if (Peek() == '"') {
      local = ConsumeQuotedString();
      // An empty quoted local part is refused, although the quoted string itself is well formed.
      if (local && local->empty()) return fail();
    } else {
      local = ConsumeAtom(true);
    }
    if (!local || !Consume('@')) return fail();
    SkipSpace();
    if (Empty()) return fail();
    std::optional<std::string> domain;
    if (Peek() == '[') {
      // A bracketed domain is kept with its brackets, and its content is not checked as an IP
      // address. The length counts both brackets, so "[]" has length 2 and is refused.
      size_t open = pos_++;
      while (!Empty() && s_[pos_] != ']' && s_[pos_] != '[' && s_[pos_] != '\\' &&
             static_cast<unsigned char>(s_[pos_]) > 32) {
        ++pos_;
      }
      if (!Consume(']') || pos_ - open <= 2) return fail();
      domain = std::string(s_.substr(open, pos_ - open));
    } else {
      domain = ConsumeAtom(true);
    }
    if (!domain) return fail();
    return *local + "@" + *domain;
  }

  // One or more words (atoms or quoted strings) of a display name.
  bool ConsumePhrase() {
    // The words are checked but not kept, since only the address is returned. Comments and blanks
    // may stand before, between and after them; the loop ends at the first character that starts
    // no word, normally the '<'.
    int words = 0;
    for (;;) {
      if (!SkipCfws()) return false;
      if (Peek() == '"') {
        if (!ConsumeQuotedString()) return false;
      } else if (!Empty() && IsAtext(static_cast<unsigned char>(Peek()), true)) {
        if (!ConsumeAtomLoose()) return false;
      } else {
        break;
      }
      ++words;
    }
    return words > 0;
  }
  // Display names may hold dots anywhere (obsolete phrase form).
  bool ConsumeAtomLoose() {
    size_t start = pos_;
    while (!Empty() && IsAtext(static_cast<unsigned char>(s_[pos_]), true)) ++pos_;
    return pos_ > start;
  }

  // A view of the caller's text, which must outlive the parser. Copying the parser copies just
  // this view and the position, which makes the backtracking in ParseSingle cheap.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<std::string> ParseMailAddress(std::string_view text) { return MailParser(text).ParseSingle(); }

// ---- Base64 ------------------------------------------------------------------

std::optional<std::string> DecodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Line breaks go first, so the length test and the test for the last group count real characters
  // only. Other blanks stay in and are refused as characters outside the alphabet.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Unpadded text is refused here, while empty text passes and decodes to an empty string.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        // Padding only at the very end, in the last one or two places.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        // Once a '=' has been seen, the rest of the group must be '=' too, so "QQ=A" is refused.
        if (pad > 0) return std::nullopt;
        v[k] = value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Packs four 6-bit values into 24 bits. "QUI=" gives 16, 20, 8 and 0, so n is 0x414200 and the
    // bytes are 0x41 and 0x42. "QUJ=" leaves 0x40 in the unused low byte and is refused, so two
    // different texts cannot stand for the same bytes through stray bits.
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    // Bits below the padding must be zero, as in strict decoders.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite the bits of its neighbours.
    uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, placed at the top of the 24 bits with zeros below. The single
    // byte 0x41 gives the values 16 and 16, so the text is "QQ=="; two bytes give three characters
    // and one '='.
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace brisol::httpclient
