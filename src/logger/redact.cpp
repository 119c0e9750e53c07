/*
 * Replaces sensitive values in text with the word REDACTED. Redact runs three passes: each piece
 * between 0x1E bytes is parsed as JSON, scrubbed by member name and re-encoded if anything
 * changed; then signature parameters are blanked; then the contents of sensitive XML elements. The
 * last two work on plain text, so they also cover pieces that are not JSON. Parser, Scrub and
 * Encode share the Value tree, and a piece that does not parse or has nothing to replace leaves
 * the JSON pass as it came.
 */
#include "logger/redact.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json_limits.h"
#include "logger/handler.h"

namespace brisol::logger {
namespace {

// Compared with a lower-cased key, so an entry with a capital letter would never match. The array
// size must equal the number of entries: a larger one would add empty names and make the key ""
// sensitive.
constexpr std::array<std::string_view, 26> kSensitiveKeys = {
    "password",      "newpassword", "oldpassword",   "currentpassword",  "confirmpassword",  "accesstoken",
    "refreshtoken",  "token",       "idtoken",       "localaccesstoken", "sourcetoken",      "purchasetoken",
    "firebasetoken", "huaweitoken", "appletoken",    "credential",       "secret",           "clientsecret",
    "apikey",        "fullkey",     "authorization", "x-amz-signature",  "x-amz-credential", "x-amz-security-token",
    "signature",     "email",
};

bool IsSensitive(std::string_view key) {
  std::string lower(key);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F become where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), lower) != kSensitiveKeys.end();
}

struct Member;

// A decoded JSON value. Numbers keep their literal text so that re-encoding
// never changes them.
struct Value {
  // The kind decides which of the fields below counts; a fresh Value is null.
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // number literal or decoded string
  std::vector<Value> items;
  std::vector<Member> members;
};

// A member of an object (a pair would need Value complete where it is named).
struct Member {
  std::string first;
  Value second;
};

// Recursive-descent parser over borrowed text, which must outlive it. A failure anywhere gives
// nullopt for the whole document and leaves pos_ wherever it stopped, so one Parser serves one
// document.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<Value> ParseDocument() {
    SkipSpace();
    auto v = ParseValue(0);
    if (!v) return std::nullopt;
    SkipSpace();
    // Text left over after the value fails the document: "{} x" is not taken as an empty object.
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // The outermost value has depth 0, so values at depths 0 to 512 are read and one at 513 fails
  // the document. This also bounds the recursion of Scrub and Encode, which walk the same tree.
  static constexpr int kMaxDepth = 512;

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool Consume(std::string_view lit) {
    // Near the end substr returns a shorter view, so a literal that is cut off simply compares
    // unequal and pos_ stays put.
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }

  std::optional<Value> ParseValue(int depth) {
    if (depth > kMaxDepth || pos_ >= s_.size()) return std::nullopt;
    Value v;
    char c = s_[pos_];
    if (c == '{') {
      v.kind = Value::Kind::kObject;
      ++pos_;
      SkipSpace();
      // The empty object is handled before the loop because the loop insists on a name; for the
      // same reason a trailing comma, as in {"a":1,}, fails.
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return v;
      }
      for (;;) {
        SkipSpace();
        auto key = ParseString();
        if (!key) return std::nullopt;
        SkipSpace();
        if (!Consume(":")) return std::nullopt;
        SkipSpace();
        auto member = ParseValue(depth + 1);
        if (!member) return std::nullopt;
        // A repeated name keeps its last value, as a map would.
        auto existing = std::find_if(v.members.begin(), v.members.end(), [&](auto& m) { return m.first == *key; });
        if (existing != v.members.end()) {
          existing->second = std::move(*member);
        } else {
          v.members.emplace_back(std::move(*key), std::move(*member));
        }
        SkipSpace();
        if (Consume("}")) return v;
        if (!Consume(",")) return std::nullopt;
      }
    }
    if (c == '[') {
      v.kind = Value::Kind::kArray;
      ++pos_;
      SkipSpace();
      if (Consume("]")) return v;
      for (;;) {
        SkipSpace();
        auto item = ParseValue(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
        SkipSpace();
        if (Consume("]")) return v;
        if (!Consume(",")) return std::nullopt;
      }
    }
    if (c == '"') {
      auto str = ParseString();
      if (!str) return std::nullopt;
      v.kind = Value::Kind::kString;
      v.text = std::move(*str);
      return v;
    }
    // A fresh Value is already of kind kNull, so nothing needs setting.
    if (Consume("null")) return v;
    if (Consume("true")) {
      v.kind = Value::Kind::kBool;
      v.boolean = true;
      return v;
    }
    if (Consume("false")) {
      v.kind = Value::Kind::kBool;
      return v;
    }
    // Whatever is left must be a number; ParseNumber rejects text that does not begin like one.
    return ParseNumber();
  }

  // Checks the JSON number grammar and keeps the literal, so 1.50 is not turned into 1.5. A
  // leading 0 ends the integer part: for "01" only the 0 is consumed, and the caller then fails on
  // the 1.
  std::optional<Value> ParseNumber() {
    size_t start = pos_;
    auto digits = [&] {
      size_t n = 0;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_, ++n;
      return n;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return std::nullopt;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return std::nullopt;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return std::nullopt;
    }
    Value v;
    v.kind = Value::Kind::kNumber;
    v.text = std::string(s_.substr(start, pos_ - start));
    return v;
  }

  // Expects a code point up to 0x10FFFF that is not a surrogate; ParseString makes sure of both.
  // Example: 0xE9 takes the two-byte branch, giving 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  static void AppendUtf8(std::string& out, uint32_t r) {
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (r >> 18));
      out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }

  // A bad digit leaves pos_ partway through the four, so the caller has to give up or restore the
  // position.
  std::optional<uint32_t> Hex4() {
    if (pos_ + 4 > s_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }

  std::optional<std::string> ParseString() {
    if (!Consume("\"")) return std::nullopt;
    std::string out;
    while (pos_ < s_.size()) {
      auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return out;
      // Raw control characters are not allowed inside a JSON string; they must be escaped.
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return std::nullopt;
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto r = Hex4();
          if (!r) return std::nullopt;
          uint32_t rune = *r;
          if (rune >= 0xD800 && rune < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            auto lo = Hex4();
            if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
              rune = 0x10000 + ((rune - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              // The second escape is not a low surrogate, so step back and let the loop read it
              // again as a character of its own; only the first half becomes U+FFFD.
              pos_ = save;
              rune = 0xFFFD;
            }
          } else if (rune >= 0xD800 && rune < 0xE000) {
            // A half without its partner has no valid UTF-8 form, so the replacement character
            // stands in for it.
            rune = 0xFFFD;
          }
          AppendUtf8(out, rune);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // The text ended before the closing quote.
    return std::nullopt;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Replaces sensitive members in place and reports whether it did, which tells RedactJSON whether
// re-encoding is needed. Null and empty strings stay as they are, so a reader of the log can still
// see that no value was given.
bool Scrub(Value& v) {
  bool changed = false;
  if (v.kind == Value::Kind::kObject) {
    for (auto& [key, member] : v.members) {
      bool empty = member.kind == Value::Kind::kNull || (member.kind == Value::Kind::kString && member.text.empty());
      if (IsSensitive(key) && !empty) {
        // The value is replaced whole, whatever its kind, so {"token":{"a":1}} becomes
        // {"token":"REDACTED"} with nothing of the inner object left.
        member = Value{};
        member.kind = Value::Kind::kString;
        member.text = "REDACTED";
        changed = true;
      } else {
        // Scrub must stand to the left of "||": the other way round, short-circuiting would skip
        // every member after the first change.
        changed = Scrub(member) || changed;
      }
    }
  } else if (v.kind == Value::Kind::kArray) {
    for (auto& item : v.items) changed = Scrub(item) || changed;
  }
  return changed;
}

// Compact JSON, members in name order, "<", ">" and "&" left as they are.
void Encode(const Value& v, std::string& out) {
  switch (v.kind) {
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case Value::Kind::kNumber:
      out += v.text;
      break;
    case Value::Kind::kString:
      AppendJSONString(out, v.text);
      break;
    case Value::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        Encode(v.items[i], out);
      }
      out += ']';
      break;
    case Value::Kind::kObject: {
      // Sorts pointers, which leaves the const tree untouched and copies no subtrees. Names are
      // unique after parsing, so the order is unambiguous.
      std::vector<const Member*> sorted;
      sorted.reserve(v.members.size());
      for (const auto& m : v.members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      for (size_t i = 0; i < sorted.size(); ++i) {
        if (i > 0) out += ',';
        AppendJSONString(out, sorted[i]->first);
        out += ':';
        Encode(sorted[i]->second, out);
      }
      out += '}';
      break;
    }
  }
}

std::string RedactJSON(std::string_view piece) {
  // JSON past the bounds is neither parsed nor shown: what it holds cannot
  // be scrubbed, and a log line has no use for more.
  const size_t first = piece.find_first_not_of(" \t\r\n");
  // Only text that opens an object or array is held to the limits; plain text goes straight to the
  // parser, which soon gives up on it.
  if (first != std::string_view::npos && (piece[first] == '{' || piece[first] == '[')) {
    if (auto st = CheckJsonLimits(piece); !st) {
      return fmt::format("(JSON of {} bytes not shown: {})", piece.size(), st.error().Message());
    }
  }
  auto value = Parser(piece).ParseDocument();
  // Encoding would change spacing, member order and escapes, so the piece is returned as given
  // unless something was replaced.
  if (!value || !Scrub(*value)) return std::string(piece);
  std::string out;
  out.reserve(piece.size());
  Encode(*value, out);
  return out;
}

// "X-Amz-Signature=", "X-Amz-Credential=", "X-Amz-Security-Token=" or
// "Signature=" (any case) followed by a value up to "&", white space, quotes,
// "<", ">" or a backslash: the value becomes "REDACTED".
std::string RedactSignatures(std::string_view text) {
  // In lower case because the text is lowered byte by byte for the comparison; the "=" belongs to
  // the name, so the word alone does not match.
  static constexpr std::string_view kNames[] = {
      "x-amz-signature=", "x-amz-credential=", "x-amz-security-token=", "signature="};
  auto ends_value = [](char c) {
    return c == '&' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
           std::isspace(static_cast<unsigned char>(c)) != 0;
  };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t name_len = 0;
    for (std::string_view name : kNames) {
      // Too little text is left for this name; the check also keeps text[i + k] in range.
      if (text.size() - i < name.size()) continue;
      bool match = true;
      for (size_t k = 0; k < name.size() && match; ++k) {
        match = std::tolower(static_cast<unsigned char>(text[i + k])) == name[k];
      }
      if (match) {
        name_len = name.size();
        break;
      }
    }
    size_t value_end = i + name_len;
    while (name_len > 0 && value_end < text.size() && !ends_value(text[value_end])) ++value_end;
    // An empty value is left alone. Otherwise the scan resumes at the byte that ended the value,
    // so later parameters are examined too: "Signature=ab&x=1" becomes "Signature=REDACTED&x=1".
    if (name_len > 0 && value_end > i + name_len) {
      out.append(text.substr(i, name_len));
      out += "REDACTED";
      i = value_end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Elements of object-store error documents that echo what the request was
// signed with.
constexpr std::array<std::string_view, 6> kSensitiveElements = {
    "signatureprovided", "stringtosign",          "stringtosignbytes",
    "canonicalrequest",  "canonicalrequestbytes", "awsaccesskeyid",
};

// Changes bytes one for one, so an offset found in the result is valid in the input;
// RedactXMLElements relies on that.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "<Name>value</Name>" of a sensitive element (or of a name that is a
// sensitive JSON key) becomes "<Name>REDACTED</Name>"; XML error bodies
// reach logs and error texts too.
std::string RedactXMLElements(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('<', i);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('>', open);
    if (close == std::string_view::npos) break;
    std::string_view tag = text.substr(open + 1, close - open - 1);
    // The name stops before any attributes, so <Token id="1"> yields "Token"; with no such
    // character the whole tag is the name.
    const size_t name_end = tag.find_first_of(" \t\r\n/");
    std::string_view name = tag.substr(0, name_end);
    // The tag is copied before it is judged, so each "continue" below leaves the output and i in
    // step.
    out.append(text.substr(i, close + 1 - i));
    i = close + 1;
    // These tags have no content to replace. A closing tag shows up as an empty name, because the
    // name ends at "/"; testing for that first also keeps back() and front() off empty views.
    if (name.empty() || tag.back() == '/' || name.front() == '/' || name.front() == '?' || name.front() == '!')
      continue;
    const std::string lower = Lower(name);
    if (std::find(kSensitiveElements.begin(), kSensitiveElements.end(), lower) == kSensitiveElements.end() &&
        !IsSensitive(name)) {
      continue;
    }
    const std::string end_tag = "</" + lower + ">";
    const std::string rest = Lower(text.substr(i));
    const size_t end = rest.find(end_tag);
    // With no closing tag, or nothing between the two, the scan goes on just after the opening
    // tag.
    if (end == std::string::npos || end == 0) continue;
    out += "REDACTED";
    // Now at the closing tag, which the next round copies through. For <Token>abc</Token>, end is
    // 3 and exactly "abc" is dropped.
    i += end;
  }
  // Copies what follows the last complete tag, or all of the text if it had none.
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string Redact(std::string_view text) {
  if (text.empty()) return std::string();
  std::string json;
  if (text.find('\x1e') != std::string_view::npos) {
    size_t start = 0;
    for (;;) {
      size_t sep = text.find('\x1e', start);
      std::string_view piece = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
      // An empty piece adds nothing, but its separator is still written below, so leading,
      // trailing and doubled separators survive.
      if (!piece.empty()) json += RedactJSON(piece);
      if (sep == std::string_view::npos) break;
      json += '\x1e';
      start = sep + 1;
    }
  } else {
    json = RedactJSON(text);
  }
  // The signature pass ends a value at "<", so it leaves the tag after that value intact for the
  // XML pass.
  return RedactXMLElements(RedactSignatures(json));
}

}  // namespace brisol::logger
