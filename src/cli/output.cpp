/*
 * Turns JSON values, tables and sizes into command-line text. The work is done by functions that
 * return strings; the Render and Print functions only pass the finished text to a stream and flush
 * it. JSON goes through one recursive writer that appends to a shared output string and carries
 * its depth for the indent. Tables are measured in terminal cells rather than bytes, in a first
 * pass over headers and rows, before a second pass pads them. No state is kept between calls.
 */
#include "cli/output.h"

#include <fmt/core.h>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace brisol::cli {

using json = nlohmann::json;

namespace {

// Shortest round-trip digits of `v` in the given form.
std::string Chars(double v, std::chars_format form) {
  // The buffer suits the ranges the callers choose: fixed form is requested only for moderate
  // magnitudes. A value such as 1e300 in fixed form needs 301 digits, would not fit, and would
  // come back as "0".
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, form);
  return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

// "1e-07" -> "1e-7": exponent without leading zeros.
std::string TrimExponent(std::string s, size_t min_digits) {
  auto e = s.find('e');
  if (e == std::string::npos) return s;
  std::string mant = s.substr(0, e);
  char sign = '+';
  size_t i = e + 1;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) sign = s[i++];
  // Zeros are dropped only while more than `min_digits` remain, so "07" becomes "7" with a minimum
  // of 1 and stays "07" with a minimum of 2.
  std::string digits = s.substr(i);
  while (digits.size() > min_digits && digits.front() == '0') digits.erase(0, 1);
  // Padded by building a new text: g++ 12 at -O2 takes an insert at the
  // front for an overlapping copy (-Wrestrict).
  if (digits.size() < min_digits) digits = std::string(min_digits - digits.size(), '0') + digits;
  return mant + "e" + sign + digits;
}

std::string JSONNumber(double v) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(v)) return "null";
  // Zero is handled before the range test, because it lies below 1e-6 and would otherwise come out
  // as "0e+0".
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  double a = std::fabs(v);
  // 1e20 prints as "100000000000000000000", while 1e21 prints as "1e+21" and 1.5e-7 as "1.5e-7".
  if (a < 1e21 && a >= 1e-6) return Chars(v, std::chars_format::fixed);
  return TrimExponent(Chars(v, std::chars_format::scientific), 1);
}

// A JSON string as the command line prints it: besides the usual escapes,
// "<", ">", "&" and the two line separators are written as \u escapes, so
// the output can be pasted into HTML or a script safely.
void Quote(std::string& out, const std::string& s) {
  std::string plain;
  AppendJSONString(plain, s);
  for (size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < plain.size() && plain[i + 1] == '\x80' &&
               (plain[i + 2] == '\xA8' || plain[i + 2] == '\xA9')) {
      out += plain[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes of the separator.
      i += 2;
    } else {
      out += c;
    }
  }
}

// Works for both the sorted and the insertion-ordered JSON type. A value starts at the current end
// of `out`: the caller has already written its indent or key, so a container indents only its
// members and its closing bracket.
template <typename J>
void Write(std::string& out, const J& v, int depth) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    case nlohmann::detail::value_t::discarded:
      out += "null";
      return;
    case nlohmann::detail::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::detail::value_t::number_integer:
    case nlohmann::detail::value_t::number_unsigned:
    case nlohmann::detail::value_t::number_float:
      // Integers and floats share one path through double, so 3 and 3.0 both print as "3", and an
      // integer beyond 2^53 takes the digits of its nearest double.
      out += JSONNumber(v.template get<double>());
      return;
    case nlohmann::detail::value_t::string:
      Quote(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::detail::value_t::binary:
      out += "null";
      return;
    case nlohmann::detail::value_t::array: {
      // An empty container stays on one line, without the line break and indent that members need.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ",\n";
        first = false;
        out.append(static_cast<size_t>(depth + 1) * 2, ' ');
        Write(out, e, depth + 1);
      }
      out += '\n';
      out.append(static_cast<size_t>(depth) * 2, ' ');
      out += ']';
      return;
    }
    case nlohmann::detail::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      // nlohmann's objects are ordered maps of their keys: byte order.
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        out.append(static_cast<size_t>(depth + 1) * 2, ' ');
        Quote(out, k);
        out += ": ";
        Write(out, e, depth + 1);
      }
      out += '\n';
      out.append(static_cast<size_t>(depth) * 2, ' ');
      out += '}';
      return;
    }
  }
}

// The cells a terminal gives the character `c`: none for a combining mark,
// a joiner or a variation selector, two for the wide East Asian scripts and
// the emoji shown as pictures, one for the rest.
size_t CellsOf(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kNone[] = {{0x0300, 0x036F}, {0x200B, 0x200F},   {0x20D0, 0x20FF},
                                    {0xFE00, 0xFE0F}, {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE01EF}};
  static constexpr Range kTwo[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0xA4CF},   {0xAC00, 0xD7A3},
                                   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
                                   {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
                                   {0x20000, 0x3FFFD}};
  // The zero-width ranges must be tested first: 0x1F3FB to 0x1F3FF also lies inside the two-cell
  // range 0x1F300 to 0x1F64F and would otherwise count as 2. Both ends of a range are included.
  for (const auto& r : kNone) {
    if (c >= r.first && c <= r.last) return 0;
  }
  for (const auto& r : kTwo) {
    if (c >= r.first && c <= r.last) return 2;
  }
  return 1;
}

// The width of `s` on a terminal (UTF-8), so that columns line up after
// names with emoji or CJK characters.
size_t DisplayWidth(const std::string& s) {
  // `last` holds the cells of the latest character that took any, so a zero-width mark in between
  // does not hide the character it follows.
  size_t width = 0, last = 0;
  for (size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; a stray continuation byte counts as a sequence of
    // one.
    const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    char32_t c = len == 1 ? lead : lead & (0x7F >> len);
    // Each further byte adds six bits: E2 9D A4 starts as 2, becomes 0x9D, then 0x2764. The bound
    // on `i + k` keeps a sequence cut off at the end of the text from reading past it.
    for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    // 0x2764 alone counts 1, and 2 with 0xFE0F after it. Setting `last` to 2 stops a repeated
    // selector from adding another cell.
    if (c == 0xFE0F && last == 1) {
      // A character asked to show as a picture takes two cells.
      ++width;
      last = 2;
      continue;
    }
    const size_t cells = CellsOf(c);
    width += cells;
    if (cells > 0) last = cells;
  }
  return width;
}

}  // namespace

std::string JSONText(const nlohmann::ordered_json& value) {
  std::string out;
  Write(out, value, 0);
  out += '\n';
  return out;
}

std::string JSONText(const json& value) {
  std::string out;
  Write(out, value, 0);
  out += '\n';
  return out;
}

void RenderJSON(std::FILE* out, const json& value) {
  std::fputs(JSONText(value).c_str(), out);
  std::fflush(out);
}

std::string TableText(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  // Pointers let the headers and rows be handled as one list without copying; they stay valid
  // because the arguments outlive the call.
  std::vector<const std::vector<std::string>*> lines{&headers};
  for (const auto& r : rows) lines.push_back(&r);
  std::vector<size_t> widths;
  for (const auto* l : lines) {
    // The last cell of a line ends no column and is never padded.
    for (size_t i = 0; i + 1 < l->size(); ++i) {
      // Widths grow on demand, so a row may have more cells than the headers.
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], DisplayWidth((*l)[i]));
    }
  }
  std::string out;
  for (const auto* l : lines) {
    for (size_t i = 0; i < l->size(); ++i) {
      out += (*l)[i];
      // The subtraction can't wrap, since the first pass measured this same cell under the same
      // condition. With "NAME" above "llama" the width is 5, so "NAME" gets 5 + 2 - 4 = 3 blanks.
      if (i + 1 < l->size()) out.append(widths[i] + 2 - DisplayWidth((*l)[i]), ' ');
    }
    out += '\n';
  }
  return out;
}

void RenderTable(std::FILE* out, const std::vector<std::string>& headers,
                 const std::vector<std::vector<std::string>>& rows) {
  std::fputs(TableText(headers, rows).c_str(), out);
  std::fflush(out);
}

std::string Str(const json& obj, const std::string& key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string BoolStr(const json& obj, const std::string& key) {
  if (!obj.is_object()) return "no";
  auto it = obj.find(key);
  // Only a real JSON boolean counts: the number 1 or the text "true" gives "no".
  return it != obj.end() && it->is_boolean() && it->get<bool>() ? "yes" : "no";
}

std::string NumText(const json& v) {
  if (v.is_null()) return "-";
  if (v.is_number()) {
    double d = v.get<double>();
    // The limit keeps the cast within int64_t, where a larger value would be undefined. Whole
    // numbers past it go on to the exponent form, so 1e19 prints as "1e+19".
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      return fmt::format("{}", static_cast<int64_t>(d));
    }
    if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    // The scientific text is made first because its exponent decides the form: 1234567.5 has
    // exponent 6 and prints as "1.2345675e+06", while 2.5 has exponent 0 and is formatted again as
    // "2.5".
    std::string sci = Chars(d, std::chars_format::scientific);
    int exp = std::stoi(sci.substr(sci.find('e') + 1));
    if (exp < -4 || exp >= 6) return TrimExponent(sci, 2);
    return Chars(d, std::chars_format::fixed);
  }
  if (v.is_boolean()) return v.template get<bool>() ? "true" : "false";
  if (v.is_string()) return v.get<std::string>();
  // Arrays and objects end up here and are written as compact JSON on one line.
  return v.dump();
}

std::string NumStr(const json& obj, const std::string& key) {
  if (!obj.is_object()) return "-";
  auto it = obj.find(key);
  if (it == obj.end()) return "-";
  return NumText(*it);
}

void PrintConfigKV(std::FILE* out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string text;
  // A key that fills the 30 columns with its colon is not cut; its value just starts further
  // right.
  for (const auto& [k, v] : rows) text += fmt::format("{:<30} {}\n", k + ":", v);
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

// Units step by 1024, so 1536 gives "1.5 KB". Counts below 1024, negative ones included, are
// printed whole in bytes.
std::string HumanBytes(int64_t n) {
  constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (n >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGiB);
  if (n >= kMiB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMiB);
  if (n < kKiB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKiB);
}

std::string RenderBar(int width, double percent) {
  // The cast drops the fraction, so a cell fills only once it is fully reached: width 10 at 45
  // percent gives 4 filled and 6 light cells. The clamp holds the bar at `width` cells when the
  // percentage is below 0 or above 100.
  int filled = static_cast<int>(percent / 100 * width);
  filled = std::clamp(filled, 0, width);
  std::string bar = "[";
  for (int i = 0; i < filled; ++i) bar += "\u2588";
  for (int i = filled; i < width; ++i) bar += "\u2591";
  return bar + "]";
}

}  // namespace brisol::cli
