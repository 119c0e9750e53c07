#include "services/presigned_upload.h"

#include <istream>

#include "base/url.h"
#include "clients/httpclient/http.h"
#include "logger/redact.h"

namespace brisol::services {
namespace {

constexpr std::string_view kMetadataHeader = "x-amz-meta-asset-metadata";

bool HoldsLineBreak(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

Status UploadReaderToURL(const Ctx& ctx, const std::string& url, const std::string& content_type,
                         const std::string& metadata, std::istream& content, int64_t size,
                         const middleware::HTTPClientOptions& transfer) {
  auto target = Url::Parse(url);
  // The parser quotes the address; its signature must not travel on.
  if (!target) return Unexpected(Errorf("create upload request: {}", logger::Redact(target.error().Message())));
  // A line break would end the header and start another one.
  for (const auto& [name, value] : {std::pair{std::string_view("Content-Type"), std::string_view(content_type)},
                                    std::pair{kMetadataHeader, std::string_view(metadata)}}) {
    if (HoldsLineBreak(value)) return Unexpected(Errorf("create upload request: {} holds a line break", name));
  }
  if (size < 0) return Unexpected(Errorf("create upload request: negative size {}", size));
  httpclient::Request request("PUT", *target);
  request.ctx = ctx;
  request.header.Set("Content-Type", content_type);
  request.header.Set(kMetadataHeader, metadata);
  request.body_stream = &content;
  request.body_length = size;

  middleware::HTTPClientOptions options = transfer;
  options.ProxymanEnabled = false;
  options.OverallTimeout = kUploadTimeout;
  auto reply = middleware::NewHTTPClient(options)->Do(request);
  if (!reply) {
    // The transport names the method and the address; only its reason is
    // kept, so no presigned address reaches an error text.
    const Error& err = reply.error();
    return Unexpected(Wrap(err.Cause() != nullptr ? *err.Cause() : err, "upload"));
  }
  if (reply->status_code < 200 || reply->status_code > 299) {
    return Unexpected(httpclient::StatusFailure(
        reply->status_code,
        fmt::format("upload failed with status {}: {}", reply->status_code, middleware::ErrorBodyText(reply->body))));
  }
  return Ok();
}

}  // namespace brisol::services
