// The core API wrappers against the fake cloud: what each sends, what it
// makes of the answers, its error values and wordings, and the presigned
// transfers that go around the middleware.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "base/uuid.h"
#include "clients/cloud_fixture.h"
#include "clients/core_clients.h"
#include "clients/errors.h"

namespace brisol::clients {
namespace {

using nlohmann::json;

// Adds one helper to the shared cloud fixture. The tests reach the fake cloud through cloud_ to
// script answers and inspect requests, and through clients_ for the wrappers' own connection.
class CoreClientsIntegration : public CloudIntegration {
 protected:
  // A presigned address; its signature and access key are secrets.
  std::string Presigned(const std::string& url) {
    // On a parse failure the test is marked as failed but goes on with the address unchanged,
    // since a function that returns a value cannot use ASSERT.
    auto parsed = Url::Parse(url);
    EXPECT_TRUE(parsed);
    if (!parsed) return url;
    for (const auto& [name, value] : ParseQuery(parsed->RawQuery())) {
      if (name == "X-Amz-Signature") AddSecret(value);
      // The credential is a path whose first part is the access key, so "KEY/a/b" registers "KEY".
      // Without a slash find() gives npos and substr() takes the whole value.
      if (name == "X-Amz-Credential") AddSecret(value.substr(0, value.find('/')));
    }
    return url;
  }
};

TEST_F(CoreClientsIntegration, SignInRefreshAndPasswordCalls) {
  AuthClient auth(clients_->Core());
  auto signed_in = auth.Login(ctx_, kEmail, kPassword);
  ASSERT_TRUE(signed_in) << signed_in.error().Message();
  // The tokens are optional, so value_or keeps these two lines valid before the presence check.
  // They are registered first, ahead of any further assertion that could print them.
  AddSecret(signed_in->AccessToken.value_or(""));
  AddSecret(signed_in->RefreshToken.value_or(""));
  EXPECT_TRUE(signed_in->AccessToken && signed_in->RefreshToken);
  auto sent = Journal("PostApiAuthSignin");
  ASSERT_EQ(sent.size(), 1u);
  // Comparing parsed JSON ignores the order of keys but not their number: the organization has to
  // be sent, as null.
  EXPECT_EQ(json::parse(sent[0].body), (json{{"email", kEmail}, {"organizationId", nullptr}, {"password", kPassword}}));
  auto refused = auth.Login(ctx_, kEmail, "pw-Wrong-1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("login failed with status 401: ")) << refused.error().Message();

  // Empties the journal so that the check below speaks of this call alone.
  ASSERT_TRUE(cloud_->ClearJournal());
  // With both tokens empty the wrapper answers by itself and sends nothing. One token is enough to
  // make the call, as the unknown refresh token further down shows: it is refused by the cloud
  // with 401.
  auto none = auth.RefreshToken(ctx_, "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no refresh token and access token available");
  EXPECT_TRUE(Journal("PostApiAuthRefreshToken").empty());
  // A pair of its own: the refused sign-in above made the middleware
  // refresh (and so spend) the stored pair.
  auto pair = cloud_->IssueTokens(kEmail);
  ASSERT_TRUE(pair) << pair.error().Message();
  AddSecret(pair->access);
  AddSecret(pair->refresh);
  // The refresh token is passed before the access token. Both are strings, so an exchange would
  // compile.
  auto refreshed = auth.RefreshToken(ctx_, pair->refresh, pair->access);
  ASSERT_TRUE(refreshed) << refreshed.error().Message();
  AddSecret(refreshed->AccessToken.value_or(""));
  AddSecret(refreshed->RefreshToken.value_or(""));
  EXPECT_NE(refreshed->AccessToken, issued_.access);
  auto unknown = auth.RefreshToken(ctx_, "fc-rt-unknown", "");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Message().starts_with("refresh token failed with status 401: "));

  auto wrong = auth.ChangePassword(ctx_, "pw-Not-Mine-2", "pw-New-3");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("change password failed with status 400: "));
  // The refusal keeps the cloud's status and its own words for the caller.
  const auto* refusal = As<CloudRefusalError>(wrong.error());
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Status, 400);
  EXPECT_EQ(refusal->Message, "The current password is not correct");
  // A failure of the cloud's own is no refusal of the request; a refusal
  // whose body says nothing readable carries no words.
  ASSERT_TRUE(cloud_->Script({.op = "PostApiAuthPasswordChange", .status = 500}));
  auto failed = auth.ChangePassword(ctx_, kPassword, "pw-New-3");
  ASSERT_FALSE(failed);
  // A 500 still fails the call, but callers looking for a refusal must find none, or they would
  // blame the user's input for a fault in the cloud.
  EXPECT_EQ(As<CloudRefusalError>(failed.error()), nullptr);
  ASSERT_TRUE(cloud_->Script(
      {.op = "PostApiAuthPasswordChange", .status = 422, .body = "<html>no</html>", .content_type = "text/html"}));
  auto unreadable = auth.ChangePassword(ctx_, kPassword, "pw-New-3");
  ASSERT_FALSE(unreadable);
  ASSERT_NE(As<CloudRefusalError>(unreadable.error()), nullptr);
  // The status survives even when the body cannot be read as an error. Message is then empty and
  // holds no HTML.
  EXPECT_EQ(As<CloudRefusalError>(unreadable.error())->Status, 422);
  EXPECT_EQ(As<CloudRefusalError>(unreadable.error())->Message, "");
  // Registered before it becomes a real password. The change then succeeds with kPassword as the
  // current one, since each earlier attempt was refused or answered by a script.
  AddSecret("pw-New-3");
  EXPECT_TRUE(auth.ChangePassword(ctx_, kPassword, "pw-New-3"));
}

TEST_F(CoreClientsIntegration, PasswordResetMail) {
  AuthClient auth(clients_->Core());
  EXPECT_TRUE(auth.SendPasswordResetEmail(ctx_, kEmail));
  // A scripted answer serves a single call: the request for an unknown address further down gets
  // the fake cloud's own 404 again. Here it shows that 202 counts as success too.
  ASSERT_TRUE(cloud_->Script({.op = "PostApiAuthSendPasswordResetEmail", .status = 202}));
  EXPECT_TRUE(auth.SendPasswordResetEmail(ctx_, kEmail));

  auto unknown = auth.SendPasswordResetEmail(ctx_, "nobody@example.com");
  ASSERT_FALSE(unknown);
  // Callers recognise this outcome by the error value and not by its text. The 500 below must not
  // match it, since it says nothing about whether the address is known.
  EXPECT_TRUE(Is(unknown.error(), ErrPasswordResetNotAccepted));
  EXPECT_EQ(unknown.error().Message(), "password reset email not accepted: status 404");

  ASSERT_TRUE(cloud_->Script({.op = "PostApiAuthSendPasswordResetEmail", .status = 500}));
  auto failed = auth.SendPasswordResetEmail(ctx_, kEmail);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(Is(failed.error(), ErrPasswordResetNotAccepted));
  EXPECT_EQ(failed.error().Message(), "send password reset email failed with status 500");

  // Earlier calls left entries in the journal; without clearing it, the final check for an empty
  // one could not pass.
  ASSERT_TRUE(cloud_->ClearJournal());
  auto bad = auth.SendPasswordResetEmail(ctx_, "not an address");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("send password reset email request failed: "));
  EXPECT_NE(bad.error().Message().find("email: failed to pass regex validation"), std::string::npos);
  EXPECT_TRUE(Journal("PostApiAuthSendPasswordResetEmail").empty());
}

TEST_F(CoreClientsIntegration, IceServersOfTheCloudConfiguration) {
  ConfigClient config(clients_->Core());
  auto none = config.GetICEServers(ctx_);
  // No servers configured is a successful answer with an empty list, not an error.
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  // Sets the configuration through the fake cloud's control call and not through the client, so
  // only the reading side is under test. The first server has no username or credential.
  ASSERT_TRUE(cloud_->Call("POST", "/config",
                           R"({"iceServers":[{"urls":["stun:stun.example:3478"]},)"
                           R"({"urls":["turn:turn.example:3478?transport=udp","turns:turn.example:5349"],)"
                           R"("username":"u1","credential":"c1"}]})"));
  auto servers = config.GetICEServers(ctx_);
  ASSERT_TRUE(servers) << servers.error().Message();
  // Compares whole records in order, so the members missing in the JSON must equal the defaults of
  // ICEServer, and the two addresses of the second server must stay together.
  EXPECT_EQ(*servers, (std::vector<ICEServer>{
                          {.URLs = {"stun:stun.example:3478"}},
                          {.URLs = {"turn:turn.example:3478?transport=udp", "turns:turn.example:5349"},
                           .Username = "u1",
                           .Credential = "c1"},
                      }));

  // An object without the list still counts as an empty configuration, while the empty body in the
  // next step is an error even though its status is 200 as well.
  ASSERT_TRUE(cloud_->Script({.op = "GetApiConfig", .status = 200, .body = "{}", .content_type = "application/json"}));
  auto empty = config.GetICEServers(ctx_);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(cloud_->Script({.op = "GetApiConfig", .status = 200, .body = "", .content_type = "text/plain"}));
  EXPECT_EQ(config.GetICEServers(ctx_).error().Message(), "failed to decode config response: empty or non-JSON body");
  ASSERT_TRUE(cloud_->Script({.op = "GetApiConfig", .status = 503}));
  EXPECT_EQ(config.GetICEServers(ctx_).error().Message(), "failed to get config: 503");
}

TEST_F(CoreClientsIntegration, InstallationRecord) {
  InstallationClient installations(clients_->Core());
  models::Installation mine;
  mine.ID = NewUUID();
  mine.Platform = "linux";
  mine.Language = "en";
  mine.OSVersion = "Debian 12";
  // Known only to this side: it does not appear in the body compared below, and so the cloud's
  // echo cannot bring it back.
  mine.UserID = "kept-locally";
  auto echoed = installations.UpdateInstallation(ctx_, mine);
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->ID, mine.ID);
  EXPECT_EQ(echoed->Platform, "linux");
  EXPECT_EQ(echoed->OSVersion, "Debian 12");
  EXPECT_FALSE(echoed->UserID);  // the caller decides what to keep
  auto sent = Journal("PostApiUsersInstallation");
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  // Compares the entire body, so an added member would fail the test just as a lost one would.
  // Everything unset is sent as null.
  EXPECT_EQ(body, (json{{"appVersion", nullptr},
                        {"appleToken", nullptr},
                        {"deviceModel", nullptr},
                        {"firebaseToken", nullptr},
                        {"huaweiToken", nullptr},
                        {"installationId", mine.ID},
                        {"language", "en"},
                        {"locale", nullptr},
                        {"osVersion", "Debian 12"},
                        {"platform", "linux"},
                        {"udId", nullptr}}));

  // With an empty body there is no echo to read, and the record passed in is returned instead.
  // That is why UserID is present here and absent from the echo above.
  ASSERT_TRUE(cloud_->Script({.op = "PostApiUsersInstallation", .status = 200, .body = ""}));
  auto same = installations.UpdateInstallation(ctx_, mine);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->UserID, "kept-locally");
  ASSERT_TRUE(cloud_->Script({.op = "PostApiUsersInstallation", .status = 403}));
  EXPECT_EQ(installations.UpdateInstallation(ctx_, mine).error().Message(), "failed to update installation: 403");
}

TEST_F(CoreClientsIntegration, LogBundleAddressAndUpload) {
  LogsClient logs(clients_->Core(), Transfer());
  // The text is checked before anything is sent, and the message gives the length found: "nope"
  // has 4 characters.
  auto invalid = logs.GetUploadURL(ctx_, "nope");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "invalid installation ID \"nope\": invalid UUID length: 4");
  EXPECT_TRUE(Journal("GetApiLogsUploadUrl").empty());

  const std::string id = NewUUID();
  // A well-formed id that was never registered does reach the cloud. The refusal becomes an error
  // value of its own, with the id in its text.
  auto unregistered = logs.GetUploadURL(ctx_, id);
  ASSERT_FALSE(unregistered);
  EXPECT_TRUE(Is(unregistered.error(), ErrInstallationNotRegistered));
  EXPECT_EQ(unregistered.error().Message(),
            "hub installation is not registered to the signed-in BriSol cloud account (installation " + id + ")");

  models::Installation mine;
  mine.ID = id;
  mine.Platform = "linux";
  // Registering the same id is what makes the next request for an address succeed, so this step
  // has to come before it.
  ASSERT_TRUE(InstallationClient(clients_->Core()).UpdateInstallation(ctx_, mine));
  auto url = logs.GetUploadURL(ctx_, id);
  ASSERT_TRUE(url) << url.error().Message();
  Presigned(*url);
  // The space after \x04 is needed: an "a" directly behind it would be read as another hex digit
  // of the escape.
  const std::string archive = "PK\x03\x04 a zip archive";
  ASSERT_TRUE(logs.Upload(ctx_, *url, archive));
  auto objects = cloud_->Objects();
  ASSERT_TRUE(objects && objects->size() == 1u);
  EXPECT_EQ((*objects)[0].content_type, "application/zip");
  // The cast brings both sides to the same signed type for the comparison.
  EXPECT_EQ((*objects)[0].size, static_cast<int64_t>(archive.size()));
  // The presigned PUT goes around the middleware: no bearer, no client headers.
  auto put = cloud_->Journal({.op = "PutObject"});
  ASSERT_TRUE(put && put->size() == 1u);
  EXPECT_EQ((*put)[0].Header("Authorization"), "");
  EXPECT_EQ((*put)[0].Header("x-brisol-request-id"), "");

  // The store's XML error echoes the signature; the error text does not.
  ASSERT_TRUE(cloud_->Script({.service = "storage", .path = "/brisol-fake/*", .storage_error = "AccessDenied"}));
  auto denied = logs.Upload(ctx_, *url, archive);
  ASSERT_FALSE(denied);
  // The store's answer is copied into the message after the status, so anything secret in it has
  // to be replaced on the way.
  EXPECT_TRUE(denied.error().Message().starts_with("logs upload failed with status 403: <?xml"));
  EXPECT_NE(denied.error().Message().find("<SignatureProvided>REDACTED</SignatureProvided>"), std::string::npos)
      << denied.error().Message();
  ASSERT_TRUE(
      cloud_->Script({.service = "storage", .path = "/brisol-fake/*", .status = 500, .body = std::string(10000, 'e')}));
  auto big = logs.Upload(ctx_, *url, archive);
  ASSERT_FALSE(big);
  // Of the 10000 bytes sent, 4096 are kept and a note marks the cut, so a large answer cannot
  // flood the message.
  EXPECT_EQ(big.error().Message(), "logs upload failed with status 500: " + std::string(4096, 'e') + "... (truncated)");

  // An address sent as a JSON string in a text body comes out bare.
  ASSERT_TRUE(cloud_->Script({.op = "GetApiLogsUploadUrl",
                              .status = 200,
                              .body = "\"https://storage.example/logs/a.zip\"\n",
                              .content_type = "text/plain"}));
  // Both the quotes and the line break are stripped, although the content type does not announce
  // JSON.
  EXPECT_EQ(logs.GetUploadURL(ctx_, id).value_or(""), "https://storage.example/logs/a.zip");
  // A JSON string with nothing in it decodes without trouble, so emptiness is checked separately
  // and reported as an error instead of being handed on as an address.
  ASSERT_TRUE(
      cloud_->Script({.op = "GetApiLogsUploadUrl", .status = 200, .body = "\"\"", .content_type = "application/json"}));
  EXPECT_EQ(logs.GetUploadURL(ctx_, id).error().Message(), "received empty logs upload URL from server");

  // Nothing listens here any more: the transport's reason, without the address.
  auto gone = logs.Upload(ctx_, "https://127.0.0.1:1/brisol-fake/x?X-Amz-Signature=abc", archive);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("upload logs: ")) << gone.error().Message();
  // Neither the query nor the host and path may show up: a transport error often quotes the
  // address it failed on, and a presigned address works for whoever reads it.
  EXPECT_EQ(gone.error().Message().find("X-Amz-Signature"), std::string::npos);
  EXPECT_EQ(gone.error().Message().find("127.0.0.1:1/brisol-fake"), std::string::npos) << gone.error().Message();
}

TEST_F(CoreClientsIntegration, CameraThumbnails) {
  ThumbnailsClient thumbnails(clients_->Core(), Transfer());
  const std::string device = NewUUID(), channel = NewUUID();
  // Both ids are bad and the device is the one reported, so it is checked first. The next call
  // passes a good device id to reach the check of the channel.
  EXPECT_EQ(thumbnails.GetUploadURL(ctx_, "d", "c", "t.jpg").error().Message(),
            "invalid device ID \"d\": invalid UUID length: 1");
  EXPECT_EQ(thumbnails.GetDownloadURL(ctx_, device, "c").error().Message(),
            "invalid channel ID \"c\": invalid UUID length: 1");
  EXPECT_TRUE(Journal("GetApiThumbnailsUploadUrl").empty());

  // An empty file name is allowed and still sent, as "fileName=" with nothing after it.
  auto upload = thumbnails.GetUploadURL(ctx_, device, channel, "");
  ASSERT_TRUE(upload) << upload.error().Message();
  Presigned(*upload);
  auto asked = Journal("GetApiThumbnailsUploadUrl");
  ASSERT_EQ(asked.size(), 1u);
  // The device is passed first but the keys come out sorted, channelId before deviceId.
  EXPECT_EQ(asked[0].query, fmt::format("channelId={}&deviceId={}&fileName=", channel, device));

  testing::TempDir dir;
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg bytes";
  testing::WriteFile(dir.Join("t.jpg"), jpeg);
  // Takes the path of a file, where the log upload takes the bytes themselves.
  ASSERT_TRUE(thumbnails.UploadToURL(ctx_, *upload, dir.Join("t.jpg")));
  auto objects = cloud_->Objects();
  ASSERT_TRUE(objects && objects->size() == 1u);
  EXPECT_EQ((*objects)[0].content_type, "image/jpeg");
  EXPECT_EQ((*objects)[0].size, static_cast<int64_t>(jpeg.size()));
  auto download = thumbnails.GetDownloadURL(ctx_, device, channel);
  ASSERT_TRUE(download) << download.error().Message();
  Presigned(*download);
  // Reads the object back with a plain request that trusts the fake cloud's certificate file, so
  // the bytes are compared without going through the client under test.
  EXPECT_EQ(testing::HttpExchange("GET", *download, cloud_->Endpoints().ca_file).body, jpeg);

  // Any status but the expected one is a failure here, even 201, and the body is added to the
  // message. The password reset call, by contrast, accepts 202.
  ASSERT_TRUE(cloud_->Script({.service = "storage", .op = "PutObject", .status = 201, .body = "created"}));
  EXPECT_EQ(thumbnails.UploadToURL(ctx_, *upload, dir.Join("t.jpg")).error().Message(),
            "thumbnail upload failed with status 201: created");
  // The address is still good, so the error comes from reading the file, and its text says so.
  auto missing = thumbnails.UploadToURL(ctx_, *upload, dir.Join("none.jpg"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to read thumbnail file: "));
}

TEST_F(CoreClientsIntegration, UserProfile) {
  UserClient users(clients_->Core());
  auto user = users.GetUserProfile(ctx_);
  ASSERT_TRUE(user) << user.error().Message();
  // The account is the one the fixture signed in with; the other values are what the fake cloud
  // gives such a user. A city that is not set stays absent and does not become an empty text.
  EXPECT_EQ(user->Email, kEmail);
  EXPECT_TRUE(IsUUID(user->ID));
  EXPECT_EQ(user->Name, "owner");
  EXPECT_FALSE(user->City);
  EXPECT_EQ(user->Storage.LimitMB, 1024.0);
  EXPECT_EQ(user->Storage.UsedMB, 0.0);

  ASSERT_TRUE(cloud_->Script({.op = "GetApiUsersProfile",
                              .status = 404,
                              .body = R"({"errorMessage":"no such user","password":"leak"})",
                              .content_type = "application/json"}));
  // Only the value of "password" is replaced. The rest of the body, its key order included, is
  // kept so that the message remains useful.
  EXPECT_EQ(users.GetUserProfile(ctx_).error().Message(),
            R"(get user profile failed with status 404: {"errorMessage":"no such user","password":"REDACTED"})");
}

}  // namespace
}  // namespace brisol::clients
