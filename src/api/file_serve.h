// Serving file contents the way browsers expect: a content type from the
// extension (else from the first bytes), "Last-Modified" with conditional
// requests (304), single byte ranges (206, 416) and HEAD.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brisol::api {

class Context;

// The type for a file name's extension; empty when unknown.
std::string TypeByExtension(std::string_view name);
// The type of content from its first 512 bytes.
std::string SniffContentType(std::string_view data);

// Answers with `data` (or a part of it); `modified` enables Last-Modified
// and If-Modified-Since.
void ServeContent(Context& c, std::string_view name, std::string data,
                  std::optional<std::chrono::system_clock::time_point> modified);

}  // namespace brisol::api
