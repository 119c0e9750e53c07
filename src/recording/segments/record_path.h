// The record path template: how a segment file is named after its start
// time, and how a file name is read back into a start time.
//
// Placeholders: %path (stream path), %Y %m %d %H %M %S (local date and
// time), %f (microseconds, 6 digits), %s (Unix seconds). Every other
// character stands as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/gotext.h"
#include "recording/segments/segment_info.h"

namespace brisol::segments {

// The template followed by ".ts" for MPEG-TS, else ".mp4".
std::string PathAddExtension(std::string_view path_format, RecordFormat format);

// The fixed folder of a template: the text before the separator that
// precedes the first component holding a "%"; empty when the first
// component holds one or there is no separator.
std::string CommonPath(std::string_view path_format);

// The variable parts of one segment path.
struct Path {
  SysTime Start{};
  std::string PathName;

  // The file path for this start time and stream path.
  std::string Encode(std::string_view path_format) const;
  // Whether `path` is one the template produces (the first match anywhere
  // in `path`; text after it, such as the extension, is ignored). Fills
  // Start and PathName when it is.
  bool Decode(std::string_view path_format, std::string_view path);
};

// `value` in decimal, left-padded with "0" to `width`.
std::string LeadingZeros(long long value, int width);

}  // namespace brisol::segments
