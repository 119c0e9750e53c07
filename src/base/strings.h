// Small text helpers over ASCII, shared so that every package lower-cases and
// trims the same way. They do not depend on the process locale.
//
//   ToLower("RTSP")                 // "rtsp"
//   TrimSpace("  a b \r\n")         // "a b"
//   Trim("\tvalue \r", " \t\r")     // "value"
//   EqualFold("Content-Length", "content-length")  // true
#pragma once

#include <string>
#include <string_view>

namespace brisol {

// ASCII white space, the characters std::isspace accepts in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Blanks and line ends, without the vertical tab and form feed.
inline constexpr std::string_view kLineSpace = " \t\r\n";

// `s` with 'A'..'Z' turned into 'a'..'z'; every other byte kept.
std::string ToLower(std::string_view s);

// Whether `a` and `b` are the same text but for the case of ASCII letters
// (header names, codec names, schemes).
bool EqualFold(std::string_view a, std::string_view b);
// Whether `s` starts with `prefix`, ASCII letters compared without case.
inline bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// `s` without the leading / trailing / both runs of bytes found in `chars`.
// The result views `s`: keep what it views alive.
std::string_view TrimLeft(std::string_view s, std::string_view chars);
std::string_view TrimRight(std::string_view s, std::string_view chars);
std::string_view Trim(std::string_view s, std::string_view chars);

// `s` without leading and trailing ASCII white space.
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, kAsciiSpace); }

// A value of a text protocol's header or attribute line: the blanks (space,
// tab) around it and the carriage return of a CRLF line end after it.
inline std::string_view TrimHeaderValue(std::string_view s) { return TrimRight(TrimLeft(s, " \t"), " \t\r"); }

}  // namespace brisol
