#include "services/uploads/presigned_upload.h"

#include <arpa/inet.h>

#include <cctype>
#include <istream>

#include "base/url.h"
#include "clients/httpclient/http.h"
#include "logger/redact.h"

namespace brisol::services {
namespace {

constexpr std::string_view kMetadataHeader = "x-amz-meta-asset-metadata";
// Object stores send a client on once (another region, another host); a
// chain longer than this is a loop.
constexpr int kMaxRedirects = 5;

bool HoldsLineBreak(std::string_view value) { return value.find_first_of("\r\n") != std::string_view::npos; }

bool IsLoopbackHost(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Where a 307 or 308 answer to the PUT of `from` sends it: an absolute
// address or one on the same host, over the scheme of `from` only, and plain
// http only on loopback (the "local" environment's store). Error texts name
// the scheme and host, never the path or query, which carry the signature.
Result<Url> RedirectTarget(const Url& from, const httpclient::Header& header) {
  const std::string location = header.Get("Location");
  if (location.empty()) return Unexpected(Error("redirect without a Location"));
  auto to = Url::Parse(location);
  if (!to) return Unexpected(Error("redirect to an address that does not parse"));
  if (to->Scheme().empty()) {
    if (!location.starts_with("/")) return Unexpected(Error("redirect to a relative address"));
    to->SetScheme(from.Scheme());
    if (!location.starts_with("//")) to->SetHost(from.Host());
  }
  if (to->Host().empty()) return Unexpected(Error("redirect to an address without a host"));
  const std::string shown = to->Scheme() + "://" + to->Host();
  if (to->Scheme() != from.Scheme()) {
    return Unexpected(Errorf("redirect to {} refused: not the scheme of the upload address", shown));
  }
  if (to->Scheme() != "https" && !(to->Scheme() == "http" && IsLoopbackHost(to->Hostname()))) {
    return Unexpected(Errorf("redirect to {} refused: plain http only on loopback", shown));
  }
  return *std::move(to);
}

// The PUT, sent again to where a 307 or 308 answer says, body and all.
Status Put(const Ctx& ctx, httpclient::HttpRequestDoer& client, Url address, const std::string& content_type,
           const std::string& metadata, std::istream& content, int64_t size) {
  // Where the body starts, to send it again after a redirect.
  const std::istream::pos_type body_start = content.tellg();
  for (int redirects = 0;; ++redirects) {
    // Only these headers go out, to the first address and to any redirect
    // target alike: no token, no client headers.
    httpclient::Request request("PUT", address);
    request.ctx = ctx;
    request.header.Set("Content-Type", content_type);
    request.header.Set(kMetadataHeader, metadata);
    request.body_stream = &content;
    request.body_length = size;
    auto reply = client.Do(request);
    if (!reply) {
      // The transport names the method and the address; only its reason is
      // kept, so no presigned address reaches an error text.
      const Error& err = reply.error();
      return Unexpected(Wrap(err.Cause() != nullptr ? *err.Cause() : err, "upload"));
    }
    // A streamed body is not resent by the client: the redirect is ours
    // to follow.
    if (reply->status_code == 307 || reply->status_code == 308) {
      if (redirects == kMaxRedirects) return Unexpected(Errorf("upload: stopped after {} redirects", kMaxRedirects));
      auto next = RedirectTarget(address, reply->header);
      if (!next) return Unexpected(Wrap(next.error(), "upload"));
      content.clear();
      if (body_start == std::istream::pos_type(-1) || !content.seekg(body_start)) {
        return Unexpected(Error("upload: redirected, and the body cannot be sent again"));
      }
      address = *std::move(next);
      continue;
    }
    if (reply->status_code < 200 || reply->status_code > 299) {
      return Unexpected(httpclient::StatusFailure(
          reply->status_code,
          fmt::format("upload failed with status {}: {}", reply->status_code, middleware::ErrorBodyText(reply->body))));
    }
    return Ok();
  }
}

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
  middleware::HTTPClientOptions options = transfer;
  options.ProxymanEnabled = false;
  options.OverallTimeout = kUploadTimeout;
  auto client = middleware::NewHTTPClient(options);
  // The limit holds for the whole exchange, redirects included.
  auto [upload_ctx, cancel] = WithTimeout(ctx, kUploadTimeout);
  Status sent = Put(upload_ctx, *client, *target, content_type, metadata, content, size);
  cancel();
  return sent;
}

}  // namespace brisol::services
