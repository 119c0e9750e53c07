// What the wrappers' .cpp files share: UUID text checks, presigned
// addresses from replies, and the common error wordings. Included by the
// wrappers' sources only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clients/httpclient/wire_types.h"

namespace brisol::clients::support {

// The UUID of `text`, or an error like the UUID parsers give ("invalid UUID
// length: 3", "invalid UUID format").
Result<httpclient::Uuid> ParseUUID(std::string_view text);
// The UUID of `text`; none for empty text or text that is not a UUID.
std::optional<httpclient::Uuid> RequireUUID(std::string_view text);

// The parsed text when it is not empty, else the raw body without
// surrounding white space and then without leading and trailing double
// quotes.
std::string PresignedURLFromResponse(const std::optional<std::string>& parsed, std::string_view body);

// "<name> request failed: <cause>"
Error RequestFailed(std::string_view name, Error cause);
// "<name> failed with status <status>: <body>" (body through ErrorBodyText);
// As<httpclient::StatusError> finds the status, and for a 4xx
// As<CloudRefusalError> also the words of the cloud's error body.
Error StatusFailed(std::string_view name, int status, std::string_view body);
// The words of a cloud error body, fit to show a user: "errorMessage", else a
// problem's "detail" or "title", scrubbed like a logged body, on one line and
// at most 300 bytes; empty when the body holds none.
std::string RefusalWords(std::string_view body);

// The transport's reason without the wrapper that names the method and the
// address (which may carry a presigned signature).
Error TransportCause(const Error& err);

}  // namespace brisol::clients::support
