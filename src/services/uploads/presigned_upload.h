// The presigned HTTP PUT that every asset upload uses (event clips, images
// sent for analysis): the body streams from a reader with its length known,
// so a large clip never sits in memory.
//
//   std::ifstream file(path, std::ios::binary);
//   auto st = services::UploadReaderToURL(ctx, upload_url, "video/mp4", metadata, file, size, transfer);
//
// The request carries "Content-Type", "x-amz-meta-asset-metadata" (also
// when the metadata is empty) and "Content-Length"; no bearer token, no
// client headers, no middleware, no log line. It goes out on a client of
// its own built from `transfer` (CA file, connect and low-speed limits; the
// debugging proxy switch does not apply) with an overall limit of 10
// minutes. A 307 or 308 answer (an object store sending the client to
// another host) is followed, at most 5 times, by sending the same request
// and body to the address it names, over the same scheme only (plain http
// only on loopback); the body stream must then be able to seek back.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "clients/middleware/http_client.h"

namespace brisol::services {

// The whole exchange, body included.
inline constexpr std::chrono::minutes kUploadTimeout{10};

// Errors: "create upload request: %w" (a bad address, or a header value
// holding a line break, before anything is sent); "upload: %w" with the
// transport's reason or why a redirect was not followed (never the
// presigned address); "upload failed with
// status %d: %s" for a status outside 200-299, with the reply body
// redacted (object stores echo the signature in their XML errors) and cut
// to 4096 bytes.
Status UploadReaderToURL(const Ctx& ctx, const std::string& url, const std::string& content_type,
                         const std::string& metadata, std::istream& content, int64_t size,
                         const middleware::HTTPClientOptions& transfer);

}  // namespace brisol::services
