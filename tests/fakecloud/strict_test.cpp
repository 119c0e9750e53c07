// The fake cloud as a strict peer: requests checked against the API
// documents, rotating tokens, problem bodies as a typed server writes them,
// event clips that become results, and a kept state that outlives a restart.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fakecloud.h"
#include "support/test_support.h"

namespace brisol::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sends HTTP requests to a FakeCloud that each test starts for itself, then checks both the
// replies and what the cloud has kept: its journal, its stored objects and its state on disk. The
// usual path is StartCloud, which seeds one user, then SignIn, which trades the password for a
// token pair, then Call, which sends the access token as a bearer header. Failed replies go
// through ExpectProblem. Tests share no state beyond the constants here, so a request counted in
// one journal can't come from another test. Uploads and downloads of clip bytes bypass Call,
// because they carry no token.
constexpr char kEmail[] = "owner@example.com";
constexpr char kPassword[] = "correct horse";

// A failed start is recorded as a non-fatal failure and gives a null pointer, because a helper
// that returns a value can't use ASSERT. Callers must therefore check the pointer before they use
// it.
std::unique_ptr<FakeCloud> StartCloud(std::vector<std::string> args = {}) {
  auto cloud = FakeCloud::Start({.users = {{kEmail, kPassword}}, .args = std::move(args)});
  EXPECT_TRUE(cloud) << cloud.error().Message();
  return cloud ? std::move(*cloud) : nullptr;
}

// Returns the whole reply, from which callers pick accessToken, refreshToken or email. Parsing
// runs with exceptions off, so a reply that is not JSON gives a discarded value after the status
// check has printed the body.
json SignIn(FakeCloud& cloud, const std::string& email = kEmail, const std::string& password = kPassword) {
  auto r = HttpExchange("POST", cloud.Endpoints().core + "/api/auth/signin", cloud.Endpoints().ca_file,
                        json{{"email", email}, {"password", password}}.dump(), {"Content-Type: application/json"});
  EXPECT_EQ(r.status, 200) << r.error << r.body;
  return json::parse(r.body, nullptr, false);
}

// An empty token or content type leaves its header out altogether, rather than sending it empty.
// That is how tests make an unauthenticated request, or a GET or DELETE that declares no body
// type.
HttpReply Call(FakeCloud& cloud, const std::string& method, const std::string& url, const std::string& token,
               const std::string& body = "", const std::string& content_type = "application/json") {
  std::vector<std::string> headers;
  if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
  if (!content_type.empty()) headers.push_back("Content-Type: " + content_type);
  return HttpExchange(method, url, cloud.Endpoints().ca_file, body, headers);
}

// A problem-details body as a typed server writes it: the fixed members
// and a trace id.
void ExpectProblem(const HttpReply& r, int status) {
  // The status is checked twice, here on the HTTP reply and below inside the body, so the two
  // can't drift apart.
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_NE(r.headers.find("application/problem+json"), std::string::npos) << r.headers;
  const json body = json::parse(r.body, nullptr, false);
  // Must be fatal: value() throws on JSON that is not an object. It leaves this helper only, so
  // the calling test goes on.
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_EQ(body.value("status", 0), status);
  EXPECT_TRUE(body.value("type", "").starts_with("https://tools.ietf.org/html/rfc9110#section-15.")) << r.body;
  EXPECT_TRUE(body["traceId"].is_string()) << r.body;
}

TEST(FakeCloudStrictIntegration, RequestsTheDocumentsRefuseGet400Or415AndAreJournaled) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  // This test sends invalid requests on purpose. The next test, which leaves this call out, shows
  // that stopping the cloud otherwise turns such a request into a test failure.
  cloud->AllowInvalidRequests();
  const std::string token = SignIn(*cloud)["accessToken"];
  const std::string core = cloud->Endpoints().core;
  const std::string platform = cloud->Endpoints().platform;
  // A well-formed UUID, so that in the sync cases the id passes and the errors name the other
  // members alone.
  const std::string device = "0b6f1d2e-7a55-4a53-9e3e-3f5e2c1a0001";
  struct Case {
    std::string what, method, url, body, content_type;
    // The status is expected in the reply, in its problem body and in the journal entry.
    int status;
    std::vector<std::string> places;  // the problem body's "errors" keys
  };
  // Each row breaks one request in the way its first text says, and the places name where the
  // error must be reported: a JSON path for bodies, or the bare name of a header, query or path
  // parameter. The first row has three wrong members and expects all three, so checking may not
  // stop at the first error. In the int32 row 4294967296 is 2^32, which would become 0 if it were
  // cut to 32 bits instead of refused.
  const std::vector<Case> cases = {
      {"sync members of the wrong type",
       "POST",
       core + "/api/v2/sync",
       json{{"timestamp", 0},
            {"devices", {{{"id", device}, {"port", "abc"}, {"deleted", "no"}, {"createdAt", "yesterday"}}}}}
           .dump(),
       "application/json",
       400,
       {"$.devices[0].port", "$.devices[0].deleted", "$.devices[0].createdAt"}},
      {"an id that is not a UUID",
       "POST",
       core + "/api/v2/sync",
       json{{"timestamp", 0}, {"channels", {{{"id", device}, {"deviceId", "cam-1"}}}}}.dump(),
       "application/json",
       400,
       {"$.channels[0].deviceId"}},
      {"an integer in text",
       "POST",
       platform + "/v1/api/configurations",
       R"({"maxTokens":"lots"})",
       "application/json",
       400,
       {"$.maxTokens"}},
      {"null where none is allowed",
       "POST",
       platform + "/v1/api/assets/upload-url",
       R"({"expectedSizeBytes":null,"fileName":"a.mp4","type":"Video"})",
       "application/json",
       400,
       {"$.expectedSizeBytes"}},
      {"a required member left out",
       "POST",
       platform + "/v1/api/assets/upload-url",
       R"({"expectedSizeBytes":5,"type":"Video"})",
       "application/json",
       400,
       {"$.fileName"}},
      {"an int32 out of range",
       "POST",
       platform + "/v1/api/configurations",
       R"({"maxTokens":4294967296})",
       "application/json",
       400,
       {"$.maxTokens"}},
      {"a body that is not JSON", "POST", core + "/api/users/installation", "{", "application/json", 400, {"$"}},
      {"no body at all", "POST", core + "/api/users/installation", "", "application/json", 400, {"$"}},
      {"a JSON body sent as text",
       "POST",
       platform + "/v1/api/assets/upload-url",
       R"({"expectedSizeBytes":5,"fileName":"a.mp4","type":"Video"})",
       "text/plain",
       415,
       {"Content-Type"}},
      {"a query parameter of the wrong type", "GET", platform + "/v1/api/results?page=first", "", "", 400, {"page"}},
      {"a path parameter that is not a UUID",
       "GET",
       platform + "/v1/api/assets/nope/download-url",
       "",
       "",
       400,
       {"assetId"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, so that the journal check below can demand exactly one refused
    // request.
    ASSERT_TRUE(cloud->ClearJournal());
    auto r = Call(*cloud, c.method, c.url, token, c.body, c.content_type);
    ExpectProblem(r, c.status);
    // If the object has no "errors" member, this reads as null, which has no items. The comparison
    // below then fails and prints the body.
    const json errors = json::parse(r.body, nullptr, false)["errors"];
    std::vector<std::string> places;
    for (const auto& [place, texts] : errors.items()) places.push_back(place);
    // Both lists are sorted because the order of the reported places is not part of what is
    // tested.
    std::sort(places.begin(), places.end());
    std::vector<std::string> expected = c.places;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(places, expected) << r.body;
    auto refused = cloud->Journal({.invalid = true});
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->size(), 1u);
    EXPECT_EQ(refused->front().status, c.status);
    // The journal entry holds one item per wrong place, so the sync case with three bad members
    // must show three.
    EXPECT_EQ(refused->front().invalid.size(), c.places.size());
  }

  // What the documents accept passes, unknown members included; the bearer
  // check comes before the body's.
  ASSERT_TRUE(cloud->ClearJournal());
  // The fractional temperature and the unknown member "somethingElse" must both pass; 512 is the
  // same member that is refused above as text and as 2^32.
  auto fine = Call(*cloud, "POST", platform + "/v1/api/configurations", token,
                   R"({"maxTokens":512,"temperature":0.5,"name":"n","somethingElse":[1]})");
  EXPECT_EQ(fine.status, 201) << fine.body;
  ExpectProblem(Call(*cloud, "POST", platform + "/v1/api/configurations", "", R"({"maxTokens":"lots"})"), 401);
  auto refused = cloud->Journal({.invalid = true});
  ASSERT_TRUE(refused);
  // Two requests were sent since the journal was cleared. The one counted is the request without a
  // token: its bad body is journaled as invalid although the answer was 401.
  EXPECT_EQ(refused->size(), 1u);
  // A scripted answer still wins over the refusal.
  ASSERT_TRUE(cloud->Script({.op = "PostV1ApiConfigurations", .status = 503}));
  EXPECT_EQ(Call(*cloud, "POST", platform + "/v1/api/configurations", token, R"({"maxTokens":"lots"})").status, 503);
}

TEST(FakeCloudStrictIntegration, StoppingTheCloudFailsTheTestThatSentAnInvalidRequest) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  const std::string token = SignIn(*cloud)["accessToken"];
  EXPECT_EQ(
      Call(*cloud, "POST", cloud->Endpoints().platform + "/v1/api/configurations", token, R"({"maxTokens":"lots"})")
          .status,
      400);
  // The macro catches the failure that Stop raises and passes only if there is exactly one,
  // non-fatal, containing this text. Stop has to be called inside it, as a failure raised
  // elsewhere would count against this test.
  EXPECT_NONFATAL_FAILURE(cloud->Stop(), "$.maxTokens: expected an integer");
}

TEST(FakeCloudStrictIntegration, RefreshRotatesThePairAndRefusesTheOldOne) {
  auto cloud = StartCloud();
  ASSERT_TRUE(cloud);
  const std::string refresh_url = cloud->Endpoints().core + "/api/auth/refresh-token";
  const std::string profile = cloud->Endpoints().core + "/api/users/profile";
  // Two sign-ins of the same user give two separate pairs. The second serves as a control: it must
  // stay valid while the first is refreshed and spent.
  const json first = SignIn(*cloud);
  const json other = SignIn(*cloud);
  // Sends no bearer header, since both tokens travel in the body. Taking them as separate
  // arguments lets a test mix the halves of two pairs.
  auto refresh = [&](const json& access, const json& refresh_token) {
    return Call(*cloud, "POST", refresh_url, "", json{{"accessToken", access}, {"refreshToken", refresh_token}}.dump());
  };

  // The refresh token goes with its own access token only.
  EXPECT_EQ(refresh(other["accessToken"], first["refreshToken"]).status, 401);
  // Also shows that the refused mix above did not use up the first refresh token.
  auto renewed = refresh(first["accessToken"], first["refreshToken"]);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const json second = json::parse(renewed.body);
  EXPECT_NE(second["refreshToken"], first["refreshToken"]);

  // The old pair is spent: its refresh token is refused, its access token too.
  EXPECT_EQ(refresh(first["accessToken"], first["refreshToken"]).status, 401);
  auto old_access = Call(*cloud, "GET", profile, first["accessToken"]);
  ExpectProblem(old_access, 401);
  // The header tells a client that its token was refused as invalid, which the status alone does
  // not say.
  EXPECT_NE(old_access.headers.find("WWW-Authenticate: Bearer error=\"invalid_token\""), std::string::npos);
  EXPECT_EQ(Call(*cloud, "GET", profile, second["accessToken"]).status, 200);
  EXPECT_EQ(Call(*cloud, "GET", profile, other["accessToken"]).status, 200);
  // The renewed pair can itself be refreshed, so rotation goes on past the first round.
  EXPECT_EQ(refresh(second["accessToken"], second["refreshToken"]).status, 200);
}

// An MP4 clip of `seconds` of video, as the hub's renderer writes one.
std::string MakeClip(const TempDir& dir, int seconds) {
  const std::string path = dir.Join("event.mp4");
  const int rc = RunCommand(fmt::format(
      "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10 -t {} -c:v libx264 -pix_fmt yuv420p {}",
      seconds, path));
  EXPECT_EQ(rc, 0);
  return ReadFile(path);
}

TEST(FakeCloudStrictIntegration, AnUploadedEventClipBecomesAResultOfItsAccount) {
  // The delay keeps the analysis from finishing at once, so the first listing below can still see
  // the result as Pending.
  auto cloud = StartCloud({"--analysis-delay", "0.5"});
  ASSERT_TRUE(cloud);
  // A second account, used to check that results are not shown to other users.
  ASSERT_TRUE(cloud->AddUser("someone@example.com", "else"));
  const std::string token = SignIn(*cloud)["accessToken"];
  const std::string stranger = SignIn(*cloud, "someone@example.com", "else")["accessToken"];
  const std::string platform = cloud->Endpoints().platform;
  const std::string camera = "0b6f1d2e-7a55-4a53-9e3e-3f5e2c1a0010";
  // The record's id matches the cameraId in the clip metadata below, which is how the result comes
  // to be named "Porch".
  ASSERT_TRUE(cloud->PutRecord("hubChannels", json{{"id", camera}, {"name", "Porch"}}.dump()));
  TempDir dir;
  const std::string clip = MakeClip(dir, 2);

  // The hub's clip upload: an address for a video with the clip metadata,
  // then the bytes.
  const std::string metadata = json{{"cameraId", camera}, {"recordingStartTime", "2026-03-01T10:00:00Z"}}.dump();
  auto grant = Call(*cloud, "POST", platform + "/v1/api/assets/upload-url", token,
                    json{{"expectedSizeBytes", clip.size()},
                         {"fileName", "event_20260301_100000.mp4"},
                         {"metadata", metadata},
                         {"type", "Video"}}
                        .dump());
  ASSERT_EQ(grant.status, 200) << grant.body;
  const json granted = json::parse(grant.body);
  const std::string asset = granted["assetId"];
  // Sent without an Authorization header: the granted address alone admits the upload.
  auto put = HttpExchange("PUT", granted["uploadUrl"], cloud->Endpoints().ca_file, clip, {"Content-Type: video/mp4"});
  ASSERT_EQ(put.status, 200) << put.body;

  const std::string results = platform + "/v1/api/results?page=1&pageSize=20";
  // Lists the first page of results as the given user. It asks the cloud afresh on each call, so
  // it can be polled.
  auto page = [&](const std::string& who) {
    auto r = Call(*cloud, "GET", results, who, "", "");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  };
  json items = page(token)["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["status"], "Pending");
  EXPECT_EQ(items[0]["assetIds"], json::array({asset}));
  EXPECT_EQ(items[0]["metadata"], metadata);
  EXPECT_EQ(items[0]["name"], "Porch");
  // The recordingStartTime from the metadata, 2026-03-01T10:00:00Z, in milliseconds since 1970.
  EXPECT_EQ(items[0]["time"], 1772359200000);
  // Milliseconds for the 2-second clip. The margin of 200 is two frames at 10 frames a second.
  EXPECT_NEAR(items[0]["duration"].get<double>(), 2000, 200);
  EXPECT_EQ(items[0]["size"], clip.size());
  EXPECT_TRUE(page(stranger)["items"].empty());

  // The result is polled until the analysis is done. The limit is far above the configured delay,
  // so a slow machine does not fail the test.
  ASSERT_TRUE(WaitUntil([&] { return page(token)["items"][0]["status"] == "Success"; }, 15s));
  items = page(token)["items"];
  // The analysis is a string that holds JSON, so it is taken out as text and parsed a second time.
  EXPECT_TRUE(json::parse(items[0]["analysisResultJson"].get<std::string>()).is_object());
  EXPECT_TRUE(items[0]["sessionId"].is_string());

  // Played from its download address, then deleted with its result and file.
  auto link = Call(*cloud, "GET", platform + "/v1/api/assets/" + asset + "/download-url", token, "", "");
  ASSERT_EQ(link.status, 200) << link.body;
  // Like the upload, the download uses the granted address without a token, and must give back the
  // clip byte for byte.
  auto fetched = HttpExchange("GET", json::parse(link.body)["url"], cloud->Endpoints().ca_file);
  EXPECT_EQ(fetched.body, clip);
  EXPECT_EQ(Call(*cloud, "DELETE", platform + "/v1/api/assets/" + asset, token, "", "").status, 204);
  EXPECT_TRUE(page(token)["items"].empty());
  // The clip was the only upload, so deleting its asset must leave no stored object at all.
  auto objects = cloud->Objects();
  ASSERT_TRUE(objects);
  EXPECT_TRUE(objects->empty());
}

TEST(FakeCloudStrictIntegration, AKeptCloudKnowsItsAccountAfterARestart) {
  TempDir dir;
  // Both runs get the same directory and state file; the second run finds the first one's data
  // through them.
  const std::vector<std::string> kept = {"--dir", dir.Join("cloud"), "--state", dir.Join("state.json")};
  const std::string device = "0b6f1d2e-7a55-4a53-9e3e-3f5e2c1a0020";
  json tokens;
  {
    // The inner scope ends the first cloud before the second starts on the same files.
    auto cloud = StartCloud(kept);
    ASSERT_TRUE(cloud);
    tokens = SignIn(*cloud);
    auto sync = Call(*cloud, "POST", cloud->Endpoints().core + "/api/v2/sync", tokens["accessToken"],
                     json{{"timestamp", 0}, {"devices", {{{"id", device}, {"name", "Door"}}}}}.dump());
    ASSERT_EQ(sync.status, 200) << sync.body;
    // Stopped explicitly, so that a failed exit is reported here and not later as lost data.
    EXPECT_EQ(cloud->Stop().code, 0);
  }
  // Exactly 0600: readable and writable by the owner, with nothing for group or others. The mask
  // drops bits outside the ordinary permissions before comparing.
  EXPECT_EQ(fs::status(dir.Join("state.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // StartCloud passes the same seeded user again, so this start must also cope with an account
  // that the kept state already holds.
  auto cloud = StartCloud(kept);
  ASSERT_TRUE(cloud);
  // The same user, signed in with the tokens of the last run.
  auto sync = Call(*cloud, "POST", cloud->Endpoints().core + "/api/v2/sync", tokens["accessToken"],
                   json{{"timestamp", 0}}.dump());
  ASSERT_EQ(sync.status, 200) << sync.body;
  const json answer = json::parse(sync.body);
  EXPECT_EQ(answer["deviceIds"], json::array({device}));
  EXPECT_EQ(answer["devices"][0]["name"], "Door");
  // The password still works after the restart too, not just the kept tokens.
  EXPECT_EQ(SignIn(*cloud)["email"], kEmail);
}

}  // namespace
}  // namespace brisol::testing
