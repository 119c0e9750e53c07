/*
 * Wraps the core API's calls for accounts, configuration, installations, logs and thumbnails,
 * turning wire types into store records and failures into worded errors. A method checks its reply
 * in a fixed order: first that there is one, then the status, then the body, and only then maps
 * it; the later steps dereference what the earlier ones have proved present. Uploads take two
 * calls: GetUploadURL obtains a presigned address through the shared core client, and the caller
 * then hands that address to Upload or UploadToURL, which send the bytes through transfer_. The
 * helpers in the unnamed namespaces do the conversions and hold no state.
 */
#include "clients/core_clients.h"

#include <fstream>
#include <sstream>

#include "base/gotext.h"
#include "clients/call_support.h"
#include "clients/core_api/client.h"
#include "clients/core_api/records_json.h"
#include "clients/httpclient/json_reader.h"
#include "logger/redact.h"

namespace brisol::clients {
namespace {

using httpclient::Uuid;
using support::ParseUUID;
using support::PresignedURLFromResponse;

// Copies the client object into shared ownership, so a wrapper keeps no reference to its
// constructor argument and does not depend on how long that object lives.
std::shared_ptr<core_api::ClientWithResponses> Share(const core_api::ClientWithResponses& client) {
  return std::make_shared<core_api::ClientWithResponses>(client);
}

// A plain client for presigned transfers: never through the debugging proxy.
std::shared_ptr<httpclient::HttpRequestDoer> TransferClient(middleware::HTTPClientOptions options,
                                                            std::chrono::milliseconds overall) {
  // The options were taken by value, so these two overrides do not reach the caller's settings.
  // The other settings pass through as given.
  options.ProxymanEnabled = false;
  options.OverallTimeout = overall;
  return middleware::NewHTTPClient(options);
}

// Builds the request body from a stored installation. The conversion has no failure path: an ID
// that does not parse as a UUID goes out as a default-constructed Uuid. Only the fields set here
// are sent, so a new field in the model needs a line here and, to come back, one in
// InstallationDtoToModel.
core_api::InstallationDto InstallationToDto(const models::Installation& in) {
  core_api::InstallationDto dto;
  dto.InstallationId = Uuid::Parse(in.ID).value_or(Uuid());
  dto.Platform = in.Platform;
  dto.Language = in.Language;
  dto.Locale = in.Locale;
  dto.OsVersion = in.OSVersion;
  dto.DeviceModel = in.DeviceModel;
  dto.AppVersion = in.AppVersion;
  dto.UdId = in.UDID;
  return dto;
}

// The reverse of InstallationToDto. Platform is the one text that is optional on the wire but
// plain in the model, so an absent one becomes empty; the other texts carry their absence over.
// Model fields that are not set here keep their defaults.
models::Installation InstallationDtoToModel(const core_api::InstallationDto& dto) {
  models::Installation out;
  out.ID = dto.InstallationId.String();
  out.Platform = dto.Platform.value_or("");
  out.Language = dto.Language;
  out.Locale = dto.Locale;
  out.OSVersion = dto.OsVersion;
  out.DeviceModel = dto.DeviceModel;
  out.AppVersion = dto.AppVersion;
  out.UDID = dto.UdId;
  return out;
}

models::User UserDtoToModel(const core_api::UserDto& dto) {
  models::User out;
  // An absent id becomes empty text, not the text of a default UUID, so a caller can tell the two
  // apart.
  out.ID = dto.Id ? dto.Id->String() : std::string();
  out.Email = dto.Email.value_or("");
  out.Name = dto.Name;
  out.Country = dto.Country;
  out.City = dto.City;
  out.Address = dto.Address;
  out.PhoneNumber = dto.PhoneNumber;
  out.ProfileImage = dto.PictureUrl;
  // Without a storage block the three figures keep the defaults of models::User. With one, each
  // figure is copied as it came, and the available amount is not computed from the other two.
  if (dto.Storage) {
    out.Storage.UsedMB = dto.Storage->StorageUsedCapacityMB;
    out.Storage.LimitMB = dto.Storage->StorageLimitCapacityMB;
    out.Storage.AvailableMB = dto.Storage->StorageAvailableCapacityMB;
  }
  return out;
}

}  // namespace

// ---- AuthClient ----

AuthClient::AuthClient(const core_api::ClientWithResponses& client) : client_(Share(client)) {}

Result<models::Auth> AuthClient::Login(const Ctx& ctx, const std::string& email, const std::string& password) const {
  core_api::UserSignInDto body{.Email = email, .OrganizationId = std::nullopt, .Password = password};
  auto reply = client_->PostApiAuthSigninWithResponse(ctx, body);
  if (!reply) return Unexpected(Wrap(reply.error(), "login request failed"));
  if (reply->StatusCode() != 200) {
    return Unexpected(
        Errorf("login failed with status {}: {}", reply->StatusCode(), middleware::ErrorBodyText(reply->Body)));
  }
  // A 200 status alone does not prove that there is a decoded body, and the lines below
  // dereference JSON200.
  if (!reply->JSON200) return Unexpected(Error("login response missing body"));
  models::Auth auth;
  // The tokens are copied without a check, so a sign-in can succeed with one of them absent.
  // RefreshToken below is stricter and insists on an access token.
  auth.AccessToken = reply->JSON200->AccessToken;
  auth.RefreshToken = reply->JSON200->RefreshToken;
  return auth;
}

Result<models::Auth> AuthClient::RefreshToken(const Ctx& ctx, const std::string& refresh_token,
                                              const std::string& access_token) const {
  // One token is enough to go on: an empty refresh token with a filled access token is still sent,
  // and the cloud decides. Only when both are empty is the request skipped.
  if (refresh_token.empty() && access_token.empty()) {
    return Unexpected(Error("no refresh token and access token available"));
  }
  core_api::RefreshTokenRequestDto body{.AccessToken = access_token, .RefreshToken = refresh_token};
  auto reply = client_->PostApiAuthRefreshTokenWithResponse(ctx, body);
  if (!reply) return Unexpected(Wrap(reply.error(), "refresh token request failed"));
  if (reply->StatusCode() != 200) {
    return Unexpected(
        Errorf("refresh token failed with status {}: {}", reply->StatusCode(), middleware::ErrorBodyText(reply->Body)));
  }
  // The body is decoded here instead of being taken from JSON200, so that a malformed reply gives
  // an error holding the decoder's reason.
  core_api::TokenAuthenticationResultDto result;
  if (auto decoded = core_api::DecodeReplyBody(reply->Body, result); !decoded) {
    return Unexpected(Wrap(decoded.error(), "failed to decode refresh token response"));
  }
  // Absent and empty count the same, since neither can authorise a call. The refresh token is not
  // required: a reply may leave it out, and the result then carries none.
  if (!result.AccessToken || result.AccessToken->empty()) {
    return Unexpected(Error("refresh token response missing access token"));
  }
  models::Auth auth;
  auth.AccessToken = result.AccessToken;
  auth.RefreshToken = result.RefreshToken;
  return auth;
}

Status AuthClient::ChangePassword(const Ctx& ctx, const std::string& current_password,
                                  const std::string& new_password) const {
  core_api::ChangeUserPasswordDto body{.CurrentPassword = current_password, .NewPassword = new_password};
  auto reply = client_->PostApiAuthPasswordChangeWithResponse(ctx, body);
  if (!reply) return Unexpected(Wrap(reply.error(), "change password request failed"));
  // A 4xx carries the cloud's refusal (a wrong current password) for the caller.
  if (reply->StatusCode() != 200)
    return Unexpected(support::StatusFailed("change password", reply->StatusCode(), reply->Body));
  return Ok();
}

Status AuthClient::SendPasswordResetEmail(const Ctx& ctx, const std::string& email) const {
  core_api::ResetPasswordRequestDto body{.Email = email};
  auto reply = client_->PostApiAuthSendPasswordResetEmailWithResponse(ctx, body);
  if (!reply) return Unexpected(Wrap(reply.error(), "send password reset email request failed"));
  const int status = reply->StatusCode();
  // The whole 2xx range counts as success, so a 204 passes here, while the other account calls in
  // this class accept 200 alone.
  if (status >= 200 && status < 300) return Ok();
  // These two statuses keep the identity of ErrPasswordResetNotAccepted, so a caller can test for
  // the error instead of comparing text. A 500 falls through to the plain error below, which has
  // no such identity. Neither message quotes the reply body.
  if (status == 400 || status == 404) {
    return Unexpected(
        Error(ErrPasswordResetNotAccepted, fmt::format("{}: status {}", ErrPasswordResetNotAccepted.Text(), status)));
  }
  return Unexpected(Errorf("send password reset email failed with status {}", status));
}

// ---- ConfigClient ----

ConfigClient::ConfigClient(const core_api::ClientWithResponses& client) : client_(Share(client)) {}

Result<std::vector<ICEServer>> ConfigClient::GetICEServers(const Ctx& ctx) const {
  auto reply = client_->GetApiConfigWithResponse(ctx);
  if (!reply) return Unexpected(Wrap(reply.error(), "get config request failed"));
  if (reply->StatusCode() != 200) return Unexpected(Errorf("failed to get config: {}", reply->StatusCode()));
  if (!reply->JSON200) return Unexpected(Error("failed to decode config response: empty or non-JSON body"));
  std::vector<ICEServer> servers;
  // An absent list and an empty list both end as an empty result, which is a success and not an
  // error.
  if (const auto& list = reply->JSON200->WebRTC.IceServers) {
    servers.reserve(list->size());
    for (const auto& entry : *list) {
      // An entry with missing parts is kept with empty values and not dropped, so the result has
      // as many servers as the reply and in the same order. A server without credentials has an
      // empty Username and Credential.
      servers.push_back({.URLs = entry.Urls.value_or(std::vector<std::string>{}),
                         .Username = entry.Username.value_or(""),
                         .Credential = entry.Credential.value_or("")});
    }
  }
  return servers;
}

// ---- InstallationClient ----

InstallationClient::InstallationClient(const core_api::ClientWithResponses& client) : client_(Share(client)) {}

Result<models::Installation> InstallationClient::UpdateInstallation(const Ctx& ctx,
                                                                    const models::Installation& installation) const {
  auto reply = client_->PostApiUsersInstallationWithResponse(ctx, InstallationToDto(installation));
  if (!reply) return Unexpected(Wrap(reply.error(), "update installation request failed"));
  if (reply->StatusCode() != 200) return Unexpected(Errorf("failed to update installation: {}", reply->StatusCode()));
  // With no echo to read, the argument is returned whole, including the fields that the request
  // did not carry.
  if (reply->Body.empty()) return installation;
  core_api::InstallationDto echoed;
  if (auto decoded = httpclient::DecodeJsonText(reply->Body, echoed, true); !decoded) {
    return Unexpected(Wrap(decoded.error(), "failed to decode installation response"));
  }
  // The result comes from the echo alone and nothing of the argument is merged in. A caller that
  // needs fields the DTO lacks must take them from its own record.
  return InstallationDtoToModel(echoed);
}

// ---- LogsClient ----

LogsClient::LogsClient(const core_api::ClientWithResponses& client, const middleware::HTTPClientOptions& transfer)
    : client_(Share(client)), transfer_(TransferClient(transfer, std::chrono::seconds(900))) {}

Result<std::string> LogsClient::GetUploadURL(const Ctx& ctx, const std::string& installation_id) const {
  // The ID is parsed before the call, so a malformed one costs no request. The error quotes the
  // text as given, which makes an empty ID or stray spaces visible.
  auto id = ParseUUID(installation_id);
  if (!id) return Unexpected(Wrapf(id.error(), "invalid installation ID {}", GoQuote(installation_id)));
  core_api::GetApiLogsUploadUrlParams params{.InstallationId = *id};
  auto reply = client_->GetApiLogsUploadUrlWithResponse(ctx, &params);
  if (!reply) {
    // A missing sign-in can surface in two ways: as an ErrUnauthorized failure without a reply,
    // handled here, or as a plain 401 reply, handled in the switch below. Both must lead to
    // ErrNotSignedIn, or callers would have to test for each.
    if (Is(reply.error(), ErrUnauthorized)) {
      // Both identities stay testable: the cause holds the two errors.
      std::string message = fmt::format("{}: {}", ErrNotSignedIn.Text(), reply.error().Message());
      return Unexpected(Error::WithCause(std::move(message), Error::Joining({Error(ErrNotSignedIn), reply.error()})));
    }
    return Unexpected(Wrap(reply.error(), "get logs upload URL request failed"));
  }
  switch (reply->StatusCode()) {
    case 401:
      return Unexpected(ErrNotSignedIn);
    case 404:
      return Unexpected(
          Error(ErrInstallationNotRegistered,
                fmt::format("{} (installation {})", ErrInstallationNotRegistered.Text(), installation_id)));
    case 200: {
      // When JSON200 is absent or empty the address is taken from the raw body. A body of just two
      // double quotes is stripped to nothing and so counts as an empty address.
      std::string url = PresignedURLFromResponse(reply->JSON200, reply->Body);
      if (url.empty()) return Unexpected(Error("received empty logs upload URL from server"));
      return url;
    }
    default:
      return Unexpected(support::StatusFailed("get logs upload URL", reply->StatusCode(), reply->Body));
  }
}

Status LogsClient::Upload(const Ctx& ctx, const std::string& url, std::string archive) const {
  auto address = Url::Parse(url);
  // The parser's message may quote the address, whose query can hold a signature, so it is
  // redacted before it enters the error. Only the text is carried over, not the identity of the
  // parser's error.
  if (!address) return Unexpected(Wrap(Error(logger::Redact(address.error().Message())), "create logs upload request"));
  // The archive was taken by value and is moved on, so a caller that moves it in avoids a copy of
  // the whole zip. After this line archive must not be read.
  httpclient::Request request("PUT", std::move(*address), std::move(archive));
  request.header.Set("Content-Type", "application/zip");
  // Do takes only the request, so the context has to travel inside it; without this line the
  // caller's cancellation would not reach the transfer.
  request.ctx = ctx;
  auto reply = transfer_->Do(request);
  if (!reply) return Unexpected(Wrap(support::TransportCause(reply.error()), "upload logs"));
  if (reply->status_code >= 200 && reply->status_code < 300) return Ok();
  return Unexpected(
      Errorf("logs upload failed with status {}: {}", reply->status_code, middleware::ErrorBodyText(reply->body)));
}

// ---- ThumbnailsClient ----

ThumbnailsClient::ThumbnailsClient(const core_api::ClientWithResponses& client,
                                   const middleware::HTTPClientOptions& transfer)
    : client_(Share(client)), transfer_(TransferClient(transfer, std::chrono::milliseconds(0))) {}

namespace {

// The device id, then the channel id, as UUIDs.
Result<std::pair<Uuid, Uuid>> ThumbnailIDs(const std::string& device_id, const std::string& channel_id) {
  // The device is checked first, so when both IDs are bad the error names the device and the
  // channel is not looked at.
  auto device = ParseUUID(device_id);
  if (!device) return Unexpected(Wrapf(device.error(), "invalid device ID {}", GoQuote(device_id)));
  auto channel = ParseUUID(channel_id);
  if (!channel) return Unexpected(Wrapf(channel.error(), "invalid channel ID {}", GoQuote(channel_id)));
  return std::pair{*device, *channel};
}

}  // namespace

Result<std::string> ThumbnailsClient::GetUploadURL(const Ctx& ctx, const std::string& device_id,
                                                   const std::string& channel_id, const std::string& file_name) const {
  auto ids = ThumbnailIDs(device_id, channel_id);
  if (!ids) return Unexpected(ids.error());
  core_api::GetApiThumbnailsUploadUrlParams params;
  params.DeviceId = ids->first;
  params.ChannelId = ids->second;
  // The name is passed on as given, even when empty; this method does not check it.
  params.FileName = file_name;
  auto reply = client_->GetApiThumbnailsUploadUrlWithResponse(ctx, &params);
  if (!reply) return Unexpected(Wrap(reply.error(), "failed to get upload URL"));
  if (reply->StatusCode() != 200) {
    return Unexpected(Errorf("failed to get upload URL with status {}: {}", reply->StatusCode(),
                             middleware::ErrorBodyText(reply->Body)));
  }
  std::string url = PresignedURLFromResponse(reply->JSON200, reply->Body);
  if (url.empty()) return Unexpected(Error("received empty upload URL from server"));
  return url;
}

Result<std::string> ThumbnailsClient::GetDownloadURL(const Ctx& ctx, const std::string& device_id,
                                                     const std::string& channel_id) const {
  // The same check as for the upload address, so a bad ID is reported in the same words by both
  // methods and before any request.
  auto ids = ThumbnailIDs(device_id, channel_id);
  if (!ids) return Unexpected(ids.error());
  core_api::GetApiThumbnailsDownloadUrlParams params;
  params.DeviceId = ids->first;
  params.ChannelId = ids->second;
  auto reply = client_->GetApiThumbnailsDownloadUrlWithResponse(ctx, &params);
  if (!reply) return Unexpected(Wrap(reply.error(), "failed to get thumbnail download URL"));
  if (reply->StatusCode() != 200) {
    return Unexpected(Errorf("failed to get thumbnail download URL with status {}: {}", reply->StatusCode(),
                             middleware::ErrorBodyText(reply->Body)));
  }
  std::string url = PresignedURLFromResponse(reply->JSON200, reply->Body);
  // An empty address is turned into an error here, so a successful result holds at least one
  // character. Whether that text is a valid address is not checked.
  if (url.empty()) return Unexpected(Error("received empty thumbnail download URL from server"));
  return url;
}

Status ThumbnailsClient::UploadToURL(const Ctx& ctx, const std::string& url, const std::string& file_path) const {
  // The file is read in full before the address is parsed, so when both are bad the file error is
  // the one reported. The whole image is held in memory for the request.
  std::ifstream file(file_path, std::ios::binary);
  std::ostringstream content;
  // Streaming a buffer sets the fail bit when no characters are inserted, so an empty file ends in
  // this error as well as one that cannot be opened.
  if (!file || !(content << file.rdbuf())) {
    return Unexpected(Wrap(Errorf("open {}: cannot read the file", file_path), "failed to read thumbnail file"));
  }
  auto address = Url::Parse(url);
  if (!address) return Unexpected(Wrap(Error(logger::Redact(address.error().Message())), "failed to create request"));
  // Calling str() on the moved stream hands over its buffer instead of copying the image, so
  // content must not be used after this.
  httpclient::Request request("PUT", std::move(*address), std::move(content).str());
  request.header.Set("Content-Type", "image/jpeg");
  request.ctx = ctx;
  auto reply = transfer_->Do(request);
  if (!reply) return Unexpected(Wrap(support::TransportCause(reply.error()), "failed to send request"));
  // Narrower than LogsClient::Upload, which takes any 2xx: a 201 or 202 is reported here as a
  // failed upload.
  if (reply->status_code == 200 || reply->status_code == 204) return Ok();
  return Unexpected(
      Errorf("thumbnail upload failed with status {}: {}", reply->status_code, middleware::ErrorBodyText(reply->body)));
}

// ---- UserClient ----

UserClient::UserClient(const core_api::ClientWithResponses& client) : client_(Share(client)) {}

Result<models::User> UserClient::GetUserProfile(const Ctx& ctx) const {
  auto reply = client_->GetApiUsersProfileWithResponse(ctx);
  if (!reply) return Unexpected(Wrap(reply.error(), "failed to get user profile"));
  if (reply->StatusCode() != 200) {
    return Unexpected(Errorf("get user profile failed with status {}: {}", reply->StatusCode(),
                             middleware::ErrorBodyText(reply->Body)));
  }
  // A 200 without a decoded profile is an error, so a caller does not mistake it for a user whose
  // fields are all empty. A decoded profile with absent fields does pass, and UserDtoToModel fills
  // the gaps.
  if (!reply->JSON200) return Unexpected(Error("user profile response missing body"));
  return UserDtoToModel(*reply->JSON200);
}

}  // namespace brisol::clients
