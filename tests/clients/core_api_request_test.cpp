// What the generated core API client puts on the wire, checked at a loopback
// server: method, path with escaped parameters, query, headers and body.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>

#include "clients/api_client_cases.h"
#include "clients/core_api/client.h"
#include "support/http_test_server.h"

namespace brisol::core_api {
namespace {

using httpclient::Uuid;
using testing::HttpTestServer;
using testing::Replied;

// Both parses are dereferenced unchecked, so these literals must stay valid ids. kA is written in
// upper case while kAText is in lower case, so each row that expects kAText also checks the change
// of case. The two ids differ so that swapped parameters show up.
const Uuid kA = *Uuid::Parse("0B9E4A52-6F3C-4D2B-9A71-2F5C8E1D3A40");  // read in any case, sent in lower case
const Uuid kB = *Uuid::Parse("7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6");
const std::string kAText = "0b9e4a52-6f3c-4d2b-9a71-2f5c8e1d3a40";
const std::string kBText = "7d4f1e2a-3b5c-4e6d-8f90-a1b2c3d4e5f6";
// The text of a default-constructed Uuid. Rows that pass Uuid{} or leave a plain id member unset
// expect this text, because such an id is sent in full and not left out.
const std::string kNil = "00000000-0000-0000-0000-000000000000";

// A device with only its name set: every nullable member null, "id" and
// "isDemo" left out.
const std::string kDeviceNamedD =
    R"({"channels":null,"color":null,"createdAt":null,"deleted":null,"deviceType":null,"externalUrl":null,)"
    R"("firmware":null,"hardwareId":null,"host":null,"hubId":null,"icon":null,"macAddress":null,)"
    R"("manufacturer":null,"model":null,"modifiedAt":null,"name":"d","password":null,"path":null,"port":null,)"
    R"("resourceUsers":null,"role":null,"scheme":null,"serialNumber":null,"url":null,"urn":null,"username":null})";

// Reports a failed construction with EXPECT, since the fatal ASSERT macros return without a value
// and so cannot be used in a function that returns one.
ClientWithResponses MakeClient(const std::string& server, std::vector<ClientOptionFn> options = {}) {
  auto client = NewClientWithResponses(server, options);
  EXPECT_TRUE(client.has_value());
  // The client lives inside the result object, so it has to be moved out explicitly; returning
  // *client alone would ask for a copy.
  return std::move(*client);
}

using WireCase = testing::WireCase<ClientWithResponses>;

// Each row holds a name, the call to make, then the method, path with query, content type and body
// expected at the server. Two empty strings at the end stand for a request with no content type
// and no body. Expected JSON is written without spaces and with its keys in byte order, which is
// why "appVersion" stands before "appleToken". Rows leave out the base path the client is built
// with.
std::vector<WireCase> WireCases() {
  std::vector<WireCase> cases;
  // Takes the row by value and moves it in, so the strings joined for a row are not copied again.
  auto add = [&](WireCase c) { cases.push_back(std::move(c)); };

  // Account, password and token operations.
  add({"refresh token with empty tokens",
       [](auto& c, auto& ctx) { return Replied(c.PostApiAuthRefreshTokenWithResponse(ctx, RefreshTokenRequestDto{})); },
       "POST", "/api/auth/refresh-token", "application/json", R"({"accessToken":"","refreshToken":""})"});
  // The two passwords are given by position, current first. Their different values make an
  // exchange of the two members visible in the body.
  add({"password change",
       [](auto& c, auto& ctx) {
         return Replied(c.PostApiAuthPasswordChangeWithResponse(ctx, ChangeUserPasswordDto{"old", "new"}));
       },
       "POST", "/api/auth/password/change", "application/json", R"({"currentPassword":"old","newPassword":"new"})"});
  add({"password reset mail sends the bare address",
       [](auto& c, auto& ctx) {
         // The argument is a mailbox with a display name, and only the part between the angle
         // brackets may reach the body. Text that does not parse as one address is refused before
         // sending, as InvalidInputStopsTheCallBeforeSending checks.
         return Replied(c.PostApiAuthSendPasswordResetEmailWithResponse(
             ctx, ResetPasswordRequestDto{"Ann Example <ann@example.com>"}));
       },
       "POST", "/api/auth/send-password-reset-email", "application/json", R"({"email":"ann@example.com"})"});
  add({"sign-up without a name; plain e-mail text unchecked",
       [](auto& c, auto& ctx) {
         // Email is left empty and still goes out as "". The same text in a
         // ResetPasswordRequestDto would stop the call, so the check belongs to the member's type
         // and not to every member called email. The unset name is nullable and becomes null.
         UserToRegister u;
         u.Password = "pw";
         return Replied(c.PostApiAuthSignupWithResponse(ctx, u));
       },
       "POST", "/api/auth/signup", "application/json", R"({"email":"","name":null,"password":"pw"})"});
  // An unset id fills its path segment with the nil text. An empty segment would give a different
  // path, ending in a bare slash.
  add({"sign-out of an installation: nil id in the path, no body",
       [](auto& c, auto& ctx) { return Replied(c.PostApiAuthSignoutInstallationIdWithResponse(ctx, Uuid{})); }, "POST",
       "/api/auth/signout-installation/" + kNil, "", ""});
  // Operations with and without the WithResponse ending are mixed through the table, so both forms
  // of call are checked, and Replied has to accept the result of either.
  add({"account activation check has no body",
       [](auto& c, auto& ctx) { return Replied(c.PostApiAuthCheckAccountActivation(ctx)); }, "POST",
       "/api/auth/check-account-activation", "", ""});
  add({"switch organization",
       [](auto& c, auto& ctx) { return Replied(c.PostApiAuthSwitchOrganization(ctx, SwitchOrganizationDto{kA})); },
       "POST", "/api/auth/switch-organization", "application/json", R"({"organizationId":")" + kAText + R"("})"});

  // Sign-in and device authorisation.
  add({"sign-in with the organization absent",
       [](auto& c, auto& ctx) {
         // OrganizationId stays unset and is written as null. The device code row further down
         // shows the other treatment, where an unset member disappears from the body.
         UserSignInDto s;
         s.Email = "ann@example.com";
         s.Password = "secret";
         return Replied(c.PostApiAuthSigninWithResponse(ctx, s));
       },
       "POST", "/api/auth/signin", "application/json",
       R"({"email":"ann@example.com","organizationId":null,"password":"secret"})"});
  add({"sign-in, +json variant",
       [](auto& c, auto& ctx) {
         UserSignInDto s;
         s.OrganizationId = kB;
         return Replied(c.PostApiAuthSigninWithApplicationWildcardPlusJSONBodyWithResponse(ctx, s));
       },
       "POST", "/api/auth/signin", "application/*+json",
       R"({"email":"","organizationId":")" + kBText + R"(","password":""})"});
  // The installation id is a plain member here and not a nullable one, so a default record sends
  // the nil id where others would send null.
  add({"installation sign-in with the nil id",
       [](auto& c, auto& ctx) { return Replied(c.PostApiAuthSigninInstallation(ctx, InstallationSinginDto{})); },
       "POST", "/api/auth/signin-installation", "application/json", R"({"installationId":")" + kNil + R"("})"});
  add({"device code without installation",
       [](auto& c, auto& ctx) {
         // The installation is left unset and has no key in the expected body at all. Whether an
         // absent member is dropped or written as null is settled member by member, so a change to
         // one record must not be carried over to the others.
         DeviceCodeRequestDto d;
         d.DeviceModel = "Mac14,2";
         d.Platform = "macos";
         return Replied(c.PostApiAuthDeviceCode(ctx, d));
       },
       "POST", "/api/auth/device/code", "application/json", R"({"deviceModel":"Mac14,2","platform":"macos"})"});
  // The default record has no device code, and the call still goes out with null in its place:
  // absence is not checked on the client side here.
  add({"device token with the code absent",
       [](auto& c, auto& ctx) { return Replied(c.PostApiAuthDeviceToken(ctx, DeviceTokenRequestDto{})); }, "POST",
       "/api/auth/device/token", "application/json", R"({"deviceCode":null})"});
  add({"Apple JWT sign-in without a name",
       [](auto& c, auto& ctx) {
         // Only the token is set; the nullable name must still appear, as null.
         ExternalSignInUserData d;
         d.Jwt = "j";
         return Replied(c.PostApiAuthSigninWithAppleJwt(ctx, d));
       },
       "POST", "/api/auth/signin-with-apple-jwt", "application/json", R"({"jwt":"j","name":null})"});
  // In a path "/" becomes %2F, a space %20 and "?" %3F. Left as they are, the slash would split
  // the code into two segments and the question mark would start a query. A query value is escaped
  // differently: there a space becomes "+", as in the thumbnail upload row.
  add({"user code with a slash stays one path segment",
       [](auto& c, auto& ctx) { return Replied(c.GetApiAuthDeviceUserCodeWithResponse(ctx, "AB/CD ?")); }, "GET",
       "/api/auth/device/AB%2FCD%20%3F", "", ""});
  // The parameter sits in the middle of the path, so the fixed "/approve" has to follow the code.
  // A POST without a record sends no content type either.
  add({"approve has no body",
       [](auto& c, auto& ctx) { return Replied(c.PostApiAuthDeviceUserCodeApproveWithResponse(ctx, "WXYZ")); }, "POST",
       "/api/auth/device/WXYZ/approve", "", ""});
  add({"untyped Google sign-in start", [](auto& c, auto& ctx) { return Replied(c.GetApiAuthSigninGoogle(ctx)); }, "GET",
       "/api/auth/signin-google", "", ""});

  // Configuration, key set, notifications.
  add({"configuration", [](auto& c, auto& ctx) { return Replied(c.GetApiConfigWithResponse(ctx)); }, "GET",
       "/api/config", "", ""});
  // The only row whose path does not begin with /api, so the prefix has to come from each
  // operation and cannot be added by the client for all of them.
  add({"key set lies outside /api", [](auto& c, auto& ctx) { return Replied(c.GetJwksWithResponse(ctx)); }, "GET",
       "/jwks", "", ""});
  add({"notification with a nested empty one",
       [](auto& c, auto& ctx) {
         // Title and Version are set on the outer record only. The nested one must show null for
         // both, which proves that the two levels are encoded apart.
         PlatformNotificationRequest n;
         n.Title = "t";
         n.Version = 3;
         // Creates the nested record with nothing set in it. It is then written out with all its
         // nulls; without this line "data" itself would be null.
         n.Data.emplace();
         return Replied(c.PostApiPlatformwebhookNotification(ctx, n));
       },
       "POST", "/api/platformwebhook/notification", "application/json",
       R"({"body":null,"channelId":null,"data":{"body":null,"channelId":null,"deviceId":null,"hubChannelId":null,)"
       R"("hubId":null,"reason":null,"result":null,"resultId":null,"thumbnail":null,"title":null,"userId":null,)"
       R"("version":null},"deviceId":null,"hubChannelId":null,"hubId":null,"reason":null,"result":null,)"
       R"("resultId":null,"thumbnail":null,"title":"t","userId":null,"version":3})"});

  // Devices and channels.
  add({"device list deleted with +json",
       [](auto& c, auto& ctx) {
         // A DELETE that carries a body. The list becomes a JSON array around the single device,
         // hence the brackets added to kDeviceNamedD.
         DeviceDto d;
         d.Name = "d";
         return Replied(c.DeleteApiDevicesWithApplicationWildcardPlusJSONBody(ctx, std::vector<DeviceDto>{d}));
       },
       "DELETE", "/api/devices", "application/*+json", "[" + kDeviceNamedD + "]"});
  // An empty vector passed as the body is a value and is encoded as [], never as null or as a
  // missing body, so the content type is sent as well.
  add({"empty device list",
       [](auto& c, auto& ctx) { return Replied(c.PostApiDevicesWithResponse(ctx, std::vector<DeviceDto>{})); }, "POST",
       "/api/devices", "application/json", "[]"});
  // Both parameters have the same type, so the compiler cannot catch an exchange. With kA passed
  // first and kB second, the expected path fixes which one goes into which segment.
  add({"role change: device id first, then user id",
       [](auto& c, auto& ctx) {
         UpdateResourceRoleDTO r;
         r.Role = "viewer";
         return Replied(c.PatchApiDevicesDeviceIdUsersUserIdAppResourceRoleWithResponse(ctx, kA, kB, r));
       },
       "PATCH", "/api/devices/" + kAText + "/users/" + kBText + "/app-resource-role", "application/json",
       R"({"role":"viewer"})"});
  add({"motion notification has no body",
       [](auto& c, auto& ctx) { return Replied(c.PostApiDevicesDeviceIdNotificationsMotionDetection(ctx, kA)); },
       "POST", "/api/devices/" + kAText + "/notifications/motion-detection", "", ""});
  add({"channel read", [](auto& c, auto& ctx) { return Replied(c.GetApiChannelIdWithResponse(ctx, kB)); }, "GET",
       "/api/channel/" + kBText, "", ""});

  // Logs, file notifications, stream tokens.
  add({"log upload address with the nil installation id",
       [](auto& c, auto& ctx) {
         // The record is passed by address and its id is never set. That id is not nullable, so
         // the query is still written, with the nil id; the next row passes no record and gets no
         // "?" at all.
         GetApiLogsUploadUrlParams p;
         return Replied(c.GetApiLogsUploadUrlWithResponse(ctx, &p));
       },
       "GET", "/api/logs/upload-url?installationId=" + kNil, "", ""});
  add({"no query record, no query",
       [](auto& c, auto& ctx) { return Replied(c.GetApiLogsUploadUrlWithResponse(ctx, nullptr)); }, "GET",
       "/api/logs/upload-url", "", ""});
  add({"file notification with only a file name",
       [](auto& c, auto& ctx) {
         // One member of ten is set. The other nine are still written as null, so the receiver
         // sees the same set of keys whatever the caller filled in.
         EventDataDto e;
         e.FileName = "clip.mp4";
         return Replied(c.PostApiFileUploadNotificationsWithResponse(ctx, e));
       },
       "POST", "/api/file-upload-notifications", "application/json",
       R"({"action":null,"bucketName":null,"channelId":null,"deviceId":null,"eventId":null,"eventTime":null,)"
       R"("fileName":"clip.mp4","hubId":null,"objectKey":null,"objectSize":null})"});
  add({"stream token always names both ids",
       [](auto& c, auto& ctx) {
         // HubChannelId is deliberately left out. Both ids are plain members, so the missing one
         // travels as the nil id and not as null.
         StreamTokenRequestDto t;
         t.HubId = kA;
         return Replied(c.PostApiStreamReadToken(ctx, t));
       },
       "POST", "/api/stream/read-token", "application/json",
       R"({"hubChannelId":")" + kNil + R"(","hubId":")" + kAText + R"("})"});

  // Hubs and layouts.
  add({"version 1 hub channel writes an absent workflow list as null",
       [](auto& c, auto& ctx) {
         // An absent list and an empty one are told apart on the wire: this unset list gives null,
         // while the sync row below creates its lists and gets [].
         HubChannelDto h;
         h.Name = "h";
         return Replied(c.PostApiHubchannel(ctx, h));
       },
       "POST", "/api/hubchannel", "application/json",
       R"({"allowRemoteAccess":null,"createdAt":null,"deleted":null,"externalWorkflowIds":null,"hubProfiles":null,)"
       R"("isDeviceRecordingEnabled":null,"isEventAnalysisNotificationEnabled":null,"isMotionDetectionEnabled":null,)"
       R"("modifiedAt":null,"name":"h","soundDetectionLabels":null})"});
  // The text goes out byte for byte with the content type given and passes no JSON encoder, so the
  // control byte arrives unescaped. In the literal, the space after \x01 also ends the hex escape;
  // a "b" directly behind it would be read as another hex digit.
  add({"raw body with the caller's content type",
       [](auto& c, auto& ctx) {
         return Replied(c.PostApiLayoutsWithBodyWithResponse(ctx, "application/x-custom", "raw \x01 bytes"));
       },
       "POST", "/api/layouts", "application/x-custom", "raw \x01 bytes"});
  // The ids are passed the other way round from the role change row, kB first. The path has to
  // follow the order of the arguments.
  add({"layout users: layout id, then user id",
       [](auto& c, auto& ctx) { return Replied(c.DeleteApiLayoutsLayoutIdUsersUserId(ctx, kB, kA)); }, "DELETE",
       "/api/layouts/" + kBText + "/users/" + kAText, "", ""});

  // Synchronisation.
  add({"sync with every list empty",
       [](auto& c, auto& ctx) {
         // emplace() turns each list from absent into present but empty, which changes its JSON
         // from null to []. Leaving out any of these lines would change the expected body.
         SyncRequestModelV2 s;
         s.Channels.emplace();
         s.Devices.emplace();
         s.HubChannels.emplace();
         s.HubProfiles.emplace();
         s.Hubs.emplace();
         s.Layouts.emplace();
         s.Profiles.emplace();
         // Larger than 32 bits can hold, so the row also shows that the number is neither cut
         // short nor written with an exponent.
         s.Timestamp = 1718000000123;
         return Replied(c.PostApiV2SyncWithResponse(ctx, s));
       },
       "POST", "/api/v2/sync", "application/json",
       R"({"channels":[],"devices":[],"hubChannels":[],"hubProfiles":[],"hubs":[],"layouts":[],"profiles":[],)"
       R"("timestamp":1718000000123})"});
  // The counterpart of the row above: nothing is created, so both lists are written as null.
  add({"version 1 sync with both lists absent",
       [](auto& c, auto& ctx) { return Replied(c.PostApiSyncWithResponse(ctx, SyncRequestModel{})); }, "POST",
       "/api/sync", "application/json", R"({"devices":null,"layouts":null})"});

  // Invitations.
  add({"accept share with the nil id has no body",
       [](auto& c, auto& ctx) { return Replied(c.PostApiInvitationsIdAcceptShareWithResponse(ctx, Uuid{})); }, "POST",
       "/api/invitations/" + kNil + "/accept-share", "", ""});
  add({"share link: empty device list, absent layout list",
       [](auto& c, auto& ctx) {
         // One record with both cases side by side: DeviceIds is created and gives [], LayoutIds
         // is left alone and gives null.
         ShareInvitationDTO s;
         s.DeviceIds.emplace();
         return Replied(c.PostApiInvitationsShareLinkWithResponse(ctx, s));
       },
       "POST", "/api/invitations/share-link", "application/json",
       R"({"deviceIds":[],"expirationDate":null,"layoutIds":null})"});
  // The record has nothing to say but is still sent, with its nullable date as null.
  add({"sign-in invitation with nothing set",
       [](auto& c, auto& ctx) {
         return Replied(c.PostApiInvitationsSmartTvSigninLinkWithResponse(ctx, SigninInvitationDTO{}));
       },
       "POST", "/api/invitations/smart-tv-signin-link", "application/json", R"({"expirationDate":null})"});
  // With its only content absent the body is the empty object {}, because the unset member is left
  // out. The row above has an equally empty record, yet writes a null.
  add({"mobile camera acceptance without a paired device",
       [](auto& c, auto& ctx) {
         return Replied(
             c.PostApiInvitationsIdAcceptMobileCameraWithResponse(ctx, kA, AcceptMobileCameraInvitationDTO{}));
       },
       "POST", "/api/invitations/" + kAText + "/accept-mobile-camera", "application/json", "{}"});
  // The token is a plain string, so a default record sends "" and nothing stops the call on this
  // side.
  add({"decline with an empty token",
       [](auto& c, auto& ctx) { return Replied(c.PostApiInvitationsDecline(ctx, AcceptInvitationDto{})); }, "POST",
       "/api/invitations/decline", "application/json", R"({"token":""})"});

  // Users and installations.
  add({"installation register",
       [](auto& c, auto& ctx) {
         // The three members set lie at the start, middle and near the end of the body, so the
         // nulls between them must keep their places. The expected text is joined around kAText,
         // which is the lower-case form of the id set here.
         InstallationDto i;
         i.InstallationId = kA;
         i.Platform = "macos";
         i.AppVersion = "1.2.3";
         return Replied(c.PostApiUsersInstallationWithResponse(ctx, i));
       },
       "POST", "/api/users/installation", "application/json",
       R"({"appVersion":"1.2.3","appleToken":null,"deviceModel":null,"firebaseToken":null,"huaweiToken":null,)"
       R"("installationId":")" +
           kAText +
           R"(","language":null,"locale":null,"osVersion":null,"platform":"macos",)"
           R"("udId":null})"});
  add({"profile read", [](auto& c, auto& ctx) { return Replied(c.GetApiUsersProfileWithResponse(ctx)); }, "GET",
       "/api/users/profile", "", ""});
  // This operation takes no record and no image data: the request is a POST with neither content
  // type nor body. The profile update below uses a neighbouring path and does send JSON.
  add({"profile image post has no body at all",
       [](auto& c, auto& ctx) { return Replied(c.PostApiUsersProfileImageWithResponse(ctx)); }, "POST",
       "/api/users/profile-image", "", ""});
  add({"profile update with only a name",
       [](auto& c, auto& ctx) {
         // The members not set are written as null and not left out, so the body always lists the
         // whole record.
         UserUpdateRequestDto u;
         u.Name = "Ann";
         return Replied(c.PostApiUsersProfile(ctx, u));
       },
       "POST", "/api/users/profile", "application/json",
       R"({"address":null,"city":null,"country":null,"name":"Ann","phoneNumber":null})"});

  // Organizations.
  add({"organization update with only a name",
       [](auto& c, auto& ctx) {
         // Here kA goes into the path only; the body repeats no id and shows the unset description
         // as null.
         UpdateOrganizationDto u;
         u.Name = "Org";
         return Replied(c.PatchApiOrganizationsOrgIdWithResponse(ctx, kA, u));
       },
       "PATCH", "/api/organizations/" + kAText, "application/json", R"({"description":null,"name":"Org"})"});
  add({"invitation list: record without status, no query",
       [](auto& c, auto& ctx) {
         // The record is given but its only filter is unset. The path must then end without a "?",
         // just as if no record had been passed. This differs from the log upload row, whose plain
         // id is always written.
         GetApiOrganizationsOrgIdInvitationsParams p;
         return Replied(c.GetApiOrganizationsOrgIdInvitationsWithResponse(ctx, kA, &p));
       },
       "GET", "/api/organizations/" + kAText + "/invitations", "", ""});
  add({"invitation list by status",
       [](auto& c, auto& ctx) {
         GetApiOrganizationsOrgIdInvitationsParams p;
         // Setting the nullable status is what makes the query appear, as "?status=Pending".
         p.Status = "Pending";
         return Replied(c.GetApiOrganizationsOrgIdInvitationsWithResponse(ctx, kA, &p));
       },
       "GET", "/api/organizations/" + kAText + "/invitations?status=Pending", "", ""});
  add({"member removal: organization first",
       [](auto& c, auto& ctx) {
         return Replied(c.DeleteApiOrganizationsOrgIdMembersMemberIdWithResponse(ctx, kA, kB));
       },
       "DELETE", "/api/organizations/" + kAText + "/members/" + kBText, "", ""});
  add({"member invitation sends the bare address",
       [](auto& c, auto& ctx) {
         return Replied(c.PostApiOrganizationsOrgIdInvitationsWithResponse(
             ctx, kB, InviteMemberDto{"Bo Berg <bo@example.com>", "Admin"}));
       },
       "POST", "/api/organizations/" + kBText + "/invitations", "application/json",
       R"({"email":"bo@example.com","role":"Admin"})"});
  // Name is a plain string and appears as "" even when unset, while the nullable description
  // appears as null.
  add({"organization creation always sends the name",
       [](auto& c, auto& ctx) { return Replied(c.PostApiOrganizations(ctx, CreateOrganizationDto{})); }, "POST",
       "/api/organizations", "application/json", R"({"description":null,"name":""})"});

  // Thumbnails.
  add({"thumbnail deletion with only the channel id",
       [](auto& c, auto& ctx) {
         // The channel id is the only plain member, so it alone is written, as the nil id.
         // Nullable parameters that are unset leave no key behind in a query.
         DeleteApiThumbnailsParams p;
         return Replied(c.DeleteApiThumbnailsWithResponse(ctx, &p));
       },
       "DELETE", "/api/thumbnails?channelId=" + kNil, "", ""});
  add({"upload address: keys sorted, values form-escaped",
       [](auto& c, auto& ctx) {
         // The members are set in another order than they are expected in: the query comes out as
         // channelId, deviceId, fileName, hubId. In the file name the space becomes "+" and "&"
         // becomes %26; a bare "&" would end the value after "thumb nail" and start a new
         // parameter.
         GetApiThumbnailsUploadUrlParams p;
         p.DeviceId = kA;
         p.HubId = kB;
         p.ChannelId = kB;
         p.FileName = "thumb nail&.jpg";
         return Replied(c.GetApiThumbnailsUploadUrlWithResponse(ctx, &p));
       },
       "GET",
       "/api/thumbnails/upload-url?channelId=" + kBText + "&deviceId=" + kAText +
           "&fileName=thumb+nail%26.jpg&hubId=" + kBText,
       "", ""});
  add({"download address as the hub asks for it",
       [](auto& c, auto& ctx) {
         // Again set device first and expected channel first, so the order of the keys does not
         // depend on the order of assignment.
         GetApiThumbnailsDownloadUrlParams p;
         p.DeviceId = kA;
         p.ChannelId = kB;
         return Replied(c.GetApiThumbnailsDownloadUrlWithResponse(ctx, &p));
       },
       "GET", "/api/thumbnails/download-url?channelId=" + kBText + "&deviceId=" + kAText, "", ""});
  return cases;
}

TEST(CoreApiRequestIntegration, OperationsPutTheirRequestOnTheWire) {
  // Declared before the client, so it is destroyed after it and is listening for as long as the
  // client exists.
  HttpTestServer server;
  // A base path without the trailing "/" behaves as with it.
  ClientWithResponses client = MakeClient(server.BaseUrl() + "base");
  testing::ExpectOnTheWire(server, client, WireCases());
}

// Two calls are made on one client: the first succeeds and shows the order of the editors, the
// second fails in its own editor. The counts at the end add up both calls.
TEST(CoreApiRequestIntegration, EditorsRunClientWideFirstAndAFailureSendsNothing) {
  HttpTestServer server;
  // Captured by reference in an editor the client keeps, so it has to be declared before the
  // client and outlive it.
  std::atomic<int> client_wide_runs{0};
  auto append = testing::AddOrderMark;
  ClientWithResponses client =
      MakeClient(server.BaseUrl(), {WithRequestEditorFn(append("A")), WithRequestEditorFn(append("B")),
                                    WithRequestEditorFn([&](const Ctx&, httpclient::Request&) -> Status {
                                      // Leaves the request alone and only counts, so that the test
                                      // can tell whether the client-wide editors ran in a call
                                      // that was never sent.
                                      ++client_wide_runs;
                                      return {};
                                    })});
  // The braced list holds editors for this one call. They come after those given at construction,
  // so "C" has to be the last mark.
  auto ok = client.GetApiConfigWithResponse(Ctx::Background(), {append("C")});
  ASSERT_TRUE(ok.has_value());
  // Each editor adds a value of its own under the same header name. Had one replaced the header,
  // fewer than three values would be left.
  EXPECT_EQ(server.LastRequest().HeaderValues("X-Order"), (std::vector<std::string>{"A", "B", "C"}));

  // Static for two reasons: the lambda below can use it without a capture, and its address stays
  // the same, which matters because error kinds are compared by address.
  static constexpr ErrorKind kNoToken{"no token"};
  auto failed = client.GetApiConfigWithResponse(
      Ctx::Background(), {[](const Ctx&, httpclient::Request&) -> Status { return Unexpected(kNoToken); }});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Kind(), &kNoToken);  // returned as it was
  // One run for the successful call and one for the failed call: the client-wide editors had
  // already run when the call's own editor returned its error.
  EXPECT_EQ(client_wide_runs.load(), 2);
  // Only the first call reached the server, although the second had got as far as its editors.
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(CoreApiRequestIntegration, InvalidInputStopsTheCallBeforeSending) {
  HttpTestServer server;
  ClientWithResponses client = MakeClient(server.BaseUrl());
  const Ctx ctx = Ctx::Background();
  // Compares only the end of a message, so the words put before it may vary. The size is checked
  // first because the subtraction is unsigned and would wrap around for a text shorter than the
  // tail.
  auto ends_with = [](const std::string& text, std::string_view tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };

  // Four ways not to be a single address: no "@", nothing at all, two addresses in a list, and
  // empty angle brackets.
  for (const char* email : {"not an address", "", "two@a.b, three@c.d", "<>"}) {
    auto r = client.PostApiAuthSendPasswordResetEmailWithResponse(ctx, ResetPasswordRequestDto{email});
    ASSERT_FALSE(r.has_value()) << email;
    EXPECT_TRUE(ends_with(r.error().Message(), "email: failed to pass regex validation")) << r.error().Message();
  }
  ResetPasswordDto reset;
  // A domain is missing after the "@". This is a different record from the one in the loop, so it
  // shows that the check is not tied to one operation.
  reset.Email = "ann@";
  EXPECT_FALSE(client.PostApiAuthResetPassword(ctx, reset).has_value());

  // A text path parameter must stay one segment of its own.
  for (const char* code : {"..", ".", ""}) {
    // Escaping does not help with these values. Dots are left as they are, and "/device/../deny"
    // would be normalised to "/deny"; the empty code would leave a double slash. They have to be
    // refused instead.
    auto r = client.PostApiAuthDeviceUserCodeDenyWithResponse(ctx, code);
    ASSERT_FALSE(r.has_value()) << code;
    // The message names the operation without the WithResponse ending, although that form was
    // called, and then the parameter at fault.
    EXPECT_NE(r.error().Message().find("PostApiAuthDeviceUserCodeDeny: path parameter userCode"), std::string::npos)
        << r.error().Message();
  }

  // JSON cannot hold a number that is not finite.
  ChannelDtoV2 channel;
  channel.MotionDetectionSensitivity = std::nan("");
  SyncRequestModelV2 sync;
  // The bad number is placed two levels down, in a record within a list, so the error has to
  // travel up through the encoding of the whole body.
  sync.Channels = std::vector<ChannelDtoV2>{channel};
  auto r = client.PostApiV2SyncWithResponse(ctx, sync);
  ASSERT_FALSE(r.has_value());
  // The text goes from the operation through the step to the record and its JSON key, so the
  // member can be found even though it sat inside a list.
  EXPECT_NE(r.error().Message().find("PostApiV2Sync: encode body: ChannelDtoV2.motionDetectionSensitivity"),
            std::string::npos)
      << r.error().Message();

  // Covers every call in this test: none of the refused inputs may have produced a request, not
  // even a partial one.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(CoreApiRequestIntegration, ConstructionOptions) {
  // Building a client makes no connection, so an address that nobody serves is good enough here.
  auto plain = NewClient("https://cloud.example/api");
  ASSERT_TRUE(plain.has_value());
  // The slash is added to the stored address, so paths can be joined to it without losing "api".
  EXPECT_EQ((*plain)->Server, "https://cloud.example/api/");
  // With no option given, a default sender is put in place.
  EXPECT_NE((*plain)->Doer, nullptr);

  int later_ran = 0;
  // Options run in the order given and the first failure ends construction. The second one counts
  // its runs only to prove that it was not reached.
  auto failed = NewClient("https://cloud.example/", {[](Client&) -> Status { return Unexpected(Error("bad option")); },
                                                     [&](Client&) -> Status {
                                                       ++later_ran;
                                                       return {};
                                                     }});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "bad option");
  EXPECT_EQ(later_ran, 0);

  // Without a base address the request has no host, which the transport
  // refuses.
  ClientWithResponses empty = MakeClient("");
  auto r = empty.GetApiConfigWithResponse(Ctx::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("unsupported protocol scheme"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace brisol::core_api
