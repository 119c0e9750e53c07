// The fake cloud as its users meet it: started from the test helper, spoken
// to over verified TLS with its own certificate authority (libcurl, the curl
// command and a Beast WebSocket client), scripted and read back through the
// control endpoint.
#include "support/fakecloud.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "base/url.h"
#include "support/child_processes.h"
#include "support/test_support.h"

namespace brisol::testing {
namespace {

using nlohmann::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// The one account that SetUp creates the cloud with. Tests sign in with this pair, and the journal
// test expects to read the same password back from the recorded sign-in body.
constexpr char kEmail[] = "owner@example.com";
constexpr char kPassword[] = "correct horse";

// Returns the digest as lower-case hex, 64 characters for SHA-256. EVP_Digest sets n to the
// digest's real length, 32, so the loop leaves out the rest of the larger buffer.
std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  std::string out;
  // The zero padding keeps two digits per byte: 0x0a becomes "0a". With "{:x}" it would be "a",
  // and the result would no longer equal the same digest computed elsewhere.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The generator has a fixed seed, so a given n yields the same bytes on each call and each run,
// and a failing upload can be repeated. The bytes cover the whole 0 to 255 range, NUL included, so
// the result is binary data and not text.
std::string RandomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A WebSocket client over verified TLS; every step is bounded.
class WsClient {
 public:
  // Only the given authority is loaded and the system's default ones are not, so a handshake
  // succeeds only with a certificate that chains to ca_file. This is set on the context before
  // Connect creates a stream, because a stream takes its settings from the context at creation.
  explicit WsClient(const std::string& ca_file) : tls_(asio::ssl::context::tls_client) {
    tls_.load_verify_file(ca_file);
    tls_.set_verify_mode(asio::ssl::verify_peer);
  }

  // The upgrade's HTTP status when the cloud refuses it, else 101.
  Result<int> Connect(const std::string& wss_url, const std::string& token) {
    auto url = Url::Parse(wss_url);
    if (!url) return Unexpected(url.error());
    // An SSL stream cannot be used again for a second connection, so each call starts with a fresh
    // one and drops the stream of an earlier call.
    ws_ = std::make_unique<Stream>(ioc_, tls_);
    // Checking the chain alone would accept a certificate the authority issued for another host.
    // This callback also demands that the certificate names the host in the URL, and it has to be
    // in place before the handshake.
    ws_->next_layer().set_verify_callback(asio::ssl::host_name_verification(url->Hostname()));
    // make_address reads a numeric address and does no name lookup, so a URL with "localhost"
    // would throw here. The port has to be written out in digits as well, since std::stoi throws
    // when it finds none.
    asio::ip::tcp::endpoint ep(asio::ip::make_address(url->Hostname()),
                               static_cast<unsigned short>(std::stoi(url->Port())));
    beast::get_lowest_layer(*ws_).connect(ep);
    beast::error_code ec;
    Run([&](auto done) { ws_->next_layer().async_handshake(asio::ssl::stream_base::client, done); }, ec);
    if (ec) return Unexpected(Errorf("TLS handshake: {}", ec.message()));
    // The decorator runs when the upgrade request is built, so it must be set before
    // async_handshake. It is stored in the stream, hence the token captured by value. An empty
    // token sends no Authorization header at all, which is how a test connects anonymously.
    ws_->set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      if (!token.empty()) req.set(beast::http::field::authorization, "Bearer " + token);
    }));
    websocket::response_type rsp;
    const std::string target = url->EscapedPath();
    Run([&](auto done) { ws_->async_handshake(rsp, url->Host(), target, done); }, ec);
    // Beast reports a declined upgrade as an error but still fills in the response. Passing its
    // status on as a value lets a test expect 401 or 503, while a handshake that broke for another
    // reason falls through to the error below.
    if (ec && rsp.result_int() != 0 && rsp.result_int() != 101) return static_cast<int>(rsp.result_int());
    if (ec) return Unexpected(Errorf("WebSocket handshake: {}", ec.message()));
    // Marks outgoing messages as text frames, which suits the JSON records sent here.
    ws_->text(true);
    return 101;
  }

  // Sends the text exactly as given: the caller appends the 0x1E separator, and one test leaves it
  // out on purpose. The buffer only refers to the caller's string, which works because Run returns
  // after the write has ended or been cut short.
  Status Send(const std::string& text) {
    beast::error_code ec;
    // The inner lambda drops the byte count, since the handler made by Run takes an error code
    // alone.
    Run([&](auto done) { ws_->async_write(asio::buffer(text), [done](beast::error_code e, size_t) { done(e); }); }, ec);
    if (ec) return Unexpected(Errorf("write: {}", ec.message()));
    return Ok();
  }

  // Returns one complete message, its trailing separator included. A closed or reset connection
  // comes back as an error, which the disconnect check relies on.
  Result<std::string> Read() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    Run([&](auto done) { ws_->async_read(buffer, [done](beast::error_code e, size_t) { done(e); }); }, ec);
    if (ec) return Unexpected(Errorf("read: {}", ec.message()));
    return beast::buffers_to_string(buffer.data());
  }

  // Reads until a record with this target (or of this type) arrives.
  Result<json> ReadRecord(const std::function<bool(const json&)>& wanted) {
    // Records that do not match are dropped and not kept for a later call, so tests must wait for
    // records in the order they arrive. The limit of 20 frames stops a stream of unwanted records
    // from holding the test forever; each Read has its own time limit.
    for (int i = 0; i < 20; ++i) {
      auto frame = Read();
      if (!frame) return Unexpected(frame.error());
      // The separator is checked before parsing because the next line cuts off the last character
      // unseen. For "{}\x1e" that leaves "{}", an empty object, which goes on to the predicate.
      if (frame->empty() || frame->back() != '\x1e') return Unexpected(Errorf("frame without 0x1E: {}", *frame));
      // The last argument turns exceptions off: malformed JSON gives a discarded value, which the
      // next line skips.
      auto record = json::parse(frame->substr(0, frame->size() - 1), nullptr, false);
      if (!record.is_discarded() && wanted(record)) return record;
    }
    return Unexpected(Error("the wanted record did not arrive"));
  }

 private:
  using Stream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // Runs one asynchronous step for at most 10 s; a step that overruns is
  // cut short by closing the socket.
  template <typename Start>
  void Run(Start start, beast::error_code& ec) {
    bool finished = false;
    // The handler writes to ec and finished by reference, and both live in stack frames that end
    // soon after this call. Run must therefore give the handler its chance to run before it
    // returns.
    start([&](beast::error_code e) {
      ec = e;
      finished = true;
    });
    // An io_context that has run out of work stays stopped, and run_for would then return at once.
    // The restart makes each step after the first one run. When the step completes there is no
    // work left, so run_for returns early and does not use up the 10 s.
    ioc_.restart();
    ioc_.run_for(10s);
    if (!finished) {
      // Closing the socket makes the pending operation complete with an error. The second run
      // delivers that completion while finished and ec still exist.
      beast::get_lowest_layer(*ws_).socket().close();
      ioc_.restart();
      ioc_.run_for(1s);
      // Set after the second run, because the late handler has by then stored the error caused by
      // the close. The caller should see a timeout instead.
      ec = asio::error::timed_out;
    }
  }

  // The order of these members matters: they are destroyed in reverse, so the stream goes before
  // the TLS context and the io_context it works on.
  asio::io_context ioc_;
  asio::ssl::context tls_;
  std::unique_ptr<Stream> ws_;
};

// Parses strictly and throws on malformed text, unlike ReadRecord, which skips it.
json Record(const std::string& text) { return json::parse(text); }

// GoogleTest builds a new fixture for each test, so each one gets a cloud of its own. Tests depend
// on that when they count journal entries or stored objects from zero.
class FakeCloudIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto started = std::chrono::steady_clock::now();
    auto cloud = FakeCloud::Start({.users = {{kEmail, kPassword}}});
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use cloud_
    // without a null check.
    ASSERT_TRUE(cloud) << cloud.error().Message();
    start_ms_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    cloud_ = std::move(*cloud);
  }

  const FakeCloudEndpoints& Ep() const { return cloud_->Endpoints(); }

  // Returns only the access token; a test that needs the refresh token signs in by itself. Each
  // call leaves a PostApiAuthSignin entry in the journal, which has to be counted when entries are
  // indexed. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::string SignIn() {
    auto r = HttpExchange("POST", Ep().core + "/api/auth/signin", Ep().ca_file,
                          json{{"email", kEmail}, {"organizationId", nullptr}, {"password", kPassword}}.dump(),
                          {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200) << r.error << r.body;
    return json::parse(r.body, nullptr, false).value("accessToken", "");
  }

  // Hands back the whole reply unchecked, so that callers can test refused pushes as well as
  // accepted ones.
  HttpReply Sync(const std::string& token, const json& body) {
    return HttpExchange("POST", Ep().core + "/api/v2/sync", Ep().ca_file, body.dump(),
                        {"Content-Type: application/json", "Authorization: Bearer " + token});
  }

  std::unique_ptr<FakeCloud> cloud_;
  int64_t start_ms_ = 0;
};

TEST_F(FakeCloudIntegration, StartsServesOverItsOwnAuthorityAndStopsCleanlyOnSigterm) {
  // The start time is only reported, in the test report and on the console; no limit is asserted,
  // so a slow machine does not fail the test.
  RecordProperty("start_ms", static_cast<int>(start_ms_));
  std::printf("fake cloud ready after %lld ms\n", static_cast<long long>(start_ms_));
  const std::string signin = Ep().core + "/api/auth/signin";
  const std::string body = json{{"email", kEmail}, {"password", kPassword}}.dump();
  // Gives curl's exit code and its standard output, or -1 and an empty string when the process did
  // not start.
  auto curl = [&](std::vector<std::string> args) {
    ChildOptions opts{
        .path = "/usr/bin/curl", .args = std::move(args), .stdout_mode = Stdio::kPipe, .stderr_mode = Stdio::kNull};
    auto child = ChildProcess::Start(Ctx::Background(), std::move(opts));
    // The output is read to its end before Wait. The other way round, curl could block on a full
    // pipe while the test waits for it to exit.
    std::string out = child ? ReadAllFd((*child)->StdoutFd()) : "";
    return std::pair{child ? (*child)->Wait().code : -1, out};
  };
  auto [ok_code, ok_out] =
      curl({"-sS", "--cacert", Ep().ca_file, "-H", "Content-Type: application/json", "-d", body, signin});
  EXPECT_EQ(ok_code, 0);
  // Without its -f option curl also exits with 0 on an HTTP error, so the body has to show that
  // the sign-in worked.
  EXPECT_EQ(json::parse(ok_out, nullptr, false).value("email", ""), kEmail) << ok_out;
  // Without the authority the certificate does not verify (curl's exit 60).
  auto [bad_code, bad_out] = curl({"-sS", "-H", "Content-Type: application/json", "-d", body, signin});
  EXPECT_EQ(bad_code, 60) << bad_out;
  // So does "localhost", the name of the "local" environment.
  auto local = signin;
  local.replace(local.find("127.0.0.1"), 9, "localhost");
  EXPECT_EQ(curl({"-sS", "--cacert", Ep().ca_file, "-o", "/dev/null", "-H", "Content-Type: application/json", "-d",
                  body, local})
                .first,
            0);

  // The path is copied while the cloud is running, because it is needed again after Stop to see
  // that the directory is gone.
  const std::string dir = Ep().dir;
  ASSERT_TRUE(std::filesystem::exists(dir));
  const ExitStatus status = cloud_->Stop();
  EXPECT_EQ(status.code, 0) << status.Text();
  EXPECT_TRUE(ChildCommands().empty());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(FakeCloudIntegration, JournalKeepsEveryRequestAndUnknownPathsAnswer501) {
  const std::string token = SignIn();
  auto r = HttpExchange("GET", Ep().core + "/api/users/profile?with=storage&x=1", Ep().ca_file, "",
                        {"Authorization: Bearer " + token, "x-brisol-request-id: 7f1c"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["email"], kEmail);
  auto missing = HttpExchange("POST", Ep().platform + "/v1/api/webhooks", Ep().ca_file, "{}",
                              {"Authorization: Bearer " + token, "Content-Type: application/json"});
  EXPECT_EQ(missing.status, 501);
  EXPECT_NE(missing.headers.find("application/problem+json"), std::string::npos);
  EXPECT_EQ(json::parse(missing.body)["status"], 501);

  auto journal = cloud_->Journal();
  ASSERT_TRUE(journal) << journal.error().Message();
  // Three entries: the sign-in, the profile read and the unknown webhooks path. The assertion is
  // fatal because the indexes below depend on the count.
  ASSERT_EQ(journal->size(), 3u);
  const JournalEntry& signin = (*journal)[0];
  EXPECT_EQ(signin.op, "PostApiAuthSignin");
  EXPECT_EQ(json::parse(signin.body)["password"], kPassword);
  // The digest is computed again from the recorded body, so this checks that the two fields agree
  // with each other.
  EXPECT_EQ(signin.body_sha256, Sha256Hex(signin.body));
  const JournalEntry& profile = (*journal)[1];
  EXPECT_EQ(profile.service, "core");
  EXPECT_EQ(profile.method, "GET");
  EXPECT_EQ(profile.path, "/api/users/profile");
  EXPECT_EQ(profile.query, "with=storage&x=1");
  // The header was sent in lower case and is looked up in mixed case, so the lookup has to ignore
  // case.
  EXPECT_EQ(profile.Header("X-Brisol-Request-Id"), "7f1c");
  EXPECT_EQ(profile.Header("authorization"), "Bearer " + token);
  EXPECT_EQ(profile.status, 200);
  const JournalEntry& webhooks = (*journal)[2];
  EXPECT_EQ(webhooks.service, "platform");
  // A path that no operation serves is still journaled with its service and status, but its
  // operation name is empty.
  EXPECT_EQ(webhooks.op, "");
  EXPECT_EQ(webhooks.status, 501);

  auto only_platform = cloud_->Journal({.service = "platform"});
  ASSERT_TRUE(only_platform);
  EXPECT_EQ(only_platform->size(), 1u);
  ASSERT_TRUE(cloud_->ClearJournal());
  EXPECT_TRUE(cloud_->Journal()->empty());
}

TEST_F(FakeCloudIntegration, ScriptedAnswersReplaceDelayOrResetTheNormalOne) {
  const std::string token = SignIn();
  const std::string config = Ep().core + "/api/config";
  // Three rules match the same request, and they are used up in the order they were scripted. Of
  // the five requests below, the first and second get 503, the third is reset, the fourth is
  // delayed and the fifth gets the normal answer. Changing the order of the Script calls changes
  // which request sees what.
  ASSERT_TRUE(cloud_->Script({.op = "GetApiConfig",
                              .times = 2,
                              .status = 503,
                              .body = "busy",
                              .content_type = "text/plain",
                              .headers = {{"Retry-After", "1"}}}));
  ASSERT_TRUE(cloud_->Script({.path = "/api/config", .reset = true}));
  ASSERT_TRUE(cloud_->Script({.service = "core", .method = "GET", .path = "/api/*", .delay_ms = 50}));
  for (int i = 0; i < 2; ++i) {
    auto busy = HttpExchange("GET", config, Ep().ca_file);
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "busy");
    EXPECT_NE(busy.headers.find("Retry-After: 1"), std::string::npos);
  }
  auto reset = HttpExchange("GET", config, Ep().ca_file);
  // A reset connection yields no HTTP answer, which HttpExchange shows as status 0 with an error
  // text.
  EXPECT_EQ(reset.status, 0);
  EXPECT_FALSE(reset.error.empty());
  // A rule without an answer of its own delays the normal answer.
  auto delayed = HttpExchange("GET", config, Ep().ca_file);
  EXPECT_EQ(delayed.status, 200);
  EXPECT_TRUE(json::parse(delayed.body)["webRTC"]["iceServers"].is_array());
  EXPECT_EQ(HttpExchange("GET", config, Ep().ca_file).status, 200);

  auto journal = cloud_->Journal({.op = "GetApiConfig"});
  ASSERT_TRUE(journal);
  // The filter leaves out the sign-in, so the five config requests remain. The reset one is
  // journaled too, at index 2, although the client got no answer.
  ASSERT_EQ(journal->size(), 5u);
  EXPECT_TRUE((*journal)[2].reset);
  auto rules = cloud_->Call("GET", "/rules");
  ASSERT_TRUE(rules);
  // Rules disappear once their uses are spent: two for the first, one each for the others.
  EXPECT_TRUE(json::parse(*rules)["rules"].empty());
  // A rule that names neither an operation nor a path is refused.
  EXPECT_FALSE(cloud_->Script({.service = "core", .status = 500}));
}

TEST_F(FakeCloudIntegration, ExpiredTokenIsRefusedUntilRefreshed) {
  // Signs in directly because the refresh further down needs both tokens, and SignIn returns just
  // the access token.
  auto signin =
      HttpExchange("POST", Ep().core + "/api/auth/signin", Ep().ca_file,
                   json{{"email", kEmail}, {"password", kPassword}}.dump(), {"Content-Type: application/json"});
  const json tokens = json::parse(signin.body);
  const std::string profile = Ep().core + "/api/users/profile";
  ASSERT_EQ(HttpExchange("GET", profile, Ep().ca_file, "",
                         {"Authorization: Bearer " + tokens["accessToken"].get<std::string>()})
                .status,
            200);

  // A scripted 401 answers once, whatever the token.
  ASSERT_TRUE(cloud_->Script({.op = "GetApiUsersProfile", .status = 401}));
  const std::string first = "Authorization: Bearer " + tokens["accessToken"].get<std::string>();
  EXPECT_EQ(HttpExchange("GET", profile, Ep().ca_file, "", {first}).status, 401);
  EXPECT_EQ(HttpExchange("GET", profile, Ep().ca_file, "", {first}).status, 200);

  // Tokens that expire on command stay refused until a refresh.
  ASSERT_TRUE(cloud_->ExpireTokens());
  auto refused = HttpExchange("GET", profile, Ep().ca_file, "", {first});
  EXPECT_EQ(refused.status, 401);
  // The reason for the refusal is looked for in the response headers, not in the body. This sets
  // an expired token apart from the scripted 401 above.
  EXPECT_NE(refused.headers.find("The token expired"), std::string::npos) << refused.headers;
  // The expired access token goes into both the body and the Authorization header, and the refresh
  // must succeed all the same.
  auto refresh =
      HttpExchange("POST", Ep().core + "/api/auth/refresh-token", Ep().ca_file,
                   json{{"accessToken", tokens["accessToken"]}, {"refreshToken", tokens["refreshToken"]}}.dump(),
                   {"Content-Type: application/json", first});
  ASSERT_EQ(refresh.status, 200) << refresh.body;
  const std::string renewed = json::parse(refresh.body)["accessToken"];
  EXPECT_NE(renewed, tokens["accessToken"].get<std::string>());
  // X-Retried is there to be found again: the last journal entry is checked for it below.
  EXPECT_EQ(
      HttpExchange("GET", profile, Ep().ca_file, "", {"Authorization: Bearer " + renewed, "X-Retried: true"}).status,
      200);

  auto journal = cloud_->Journal({.since = 0, .service = "core"});
  ASSERT_TRUE(journal);
  std::vector<std::pair<std::string, int>> seen;
  // Reducing the entries to operation and status lets one comparison cover the order as well as
  // any missing or extra request. In the expected list the first 401 is the scripted one and the
  // second comes from the expired token. The journal is read before the final refresh, so that one
  // is not in the list.
  for (const auto& e : *journal) seen.emplace_back(e.op, e.status);
  const std::vector<std::pair<std::string, int>> expected = {
      {"PostApiAuthSignin", 200},  {"GetApiUsersProfile", 200}, {"GetApiUsersProfile", 401},
      {"GetApiUsersProfile", 200}, {"GetApiUsersProfile", 401}, {"PostApiAuthRefreshToken", 200},
      {"GetApiUsersProfile", 200}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(journal->back().Header("X-Retried"), "true");

  // With the refresh tokens revoked too, a refresh is refused.
  ASSERT_TRUE(cloud_->ExpireTokens(true));
  EXPECT_EQ(HttpExchange("POST", Ep().core + "/api/auth/refresh-token", Ep().ca_file,
                         json{{"accessToken", renewed}, {"refreshToken", tokens["refreshToken"]}}.dump(),
                         {"Content-Type: application/json"})
                .status,
            401);
}

TEST_F(FakeCloudIntegration, SyncAppliesPushesAndReportsCloudSideChanges) {
  const std::string token = SignIn();
  // The ids have to be well-formed UUIDs, since one that is not would fail the whole request, as
  // the end of this test shows.
  const std::string device = "0b6f1d2e-7a55-4a53-9e3e-3f5e2c1a0001";
  const std::string channel = "0b6f1d2e-7a55-4a53-9e3e-3f5e2c1a0002";
  const std::string rejected = "0b6f1d2e-7a55-4a53-9e3e-3f5e2c1a0003";
  // The braces decide the JSON type: a list of key and value pairs becomes an object, and the
  // extra pair of braces around it makes an array. So "devices" is an array with one object.
  json push = {{"timestamp", 0},
               {"devices", {{{"id", device}, {"name", "Porch"}, {"deleted", false}}}},
               {"channels", {{{"id", channel}, {"name", "Porch"}, {"deviceId", device}}}},
               {"layouts", {{{"id", rejected}, {"name", "Rejected"}}}},
               {"profiles", json::array()},
               {"hubs", json::array()},
               {"hubChannels", json::array()},
               {"hubProfiles", json::array()}};
  // Scripted before the push it applies to. The layout with this id should be refused while the
  // device and the channel in the same request go through.
  ASSERT_TRUE(cloud_->ScriptSync(json{{"rejectIds", {rejected}}}.dump()));
  auto first = Sync(token, push);
  ASSERT_EQ(first.status, 200) << first.body;
  const json a = json::parse(first.body);
  EXPECT_EQ(a["deviceIds"], json::array({device}));
  EXPECT_EQ(a["channelIds"], json::array({channel}));
  // A refused record does not fail the request: the status stays 200, the id is absent from its
  // list, and one entry in "errors" names it.
  EXPECT_EQ(a["layoutIds"], json::array());
  ASSERT_EQ(a["errors"].size(), 1u);
  EXPECT_EQ(a["errors"][0]["additionalInfo"]["id"], rejected);
  EXPECT_EQ(a["devices"][0]["name"], "Porch");
  // This timestamp is where the next sync starts from, so that sync reports only what changed
  // after the first push.
  const int64_t t1 = a["timestamp"];

  // Cloud-side: the device is deleted, another hub appears.
  ASSERT_TRUE(cloud_->DeleteRecord("devices", device));
  auto other = cloud_->AddHub("Cabin", 2);
  ASSERT_TRUE(other) << other.error().Message();
  const json hub = json::parse(*other);
  auto second = Sync(token, {{"timestamp", t1}, {"devices", json::array()}});
  ASSERT_EQ(second.status, 200) << second.body;
  const json b = json::parse(second.body);
  EXPECT_GT(b["timestamp"].get<int64_t>(), t1);
  EXPECT_EQ(b["devices"].size(), 2u);  // the other hub's cameras, changed after t1
  // A deletion on the cloud's side shows as an absence: the id list no longer has the device. The
  // channel that pointed to it was not deleted and must still be listed, exactly once.
  for (const auto& id : b["deviceIds"]) EXPECT_NE(id, device);
  EXPECT_EQ(b["hubs"][0]["id"], hub["hubId"]);
  EXPECT_EQ(b["hubProfileIds"].size(), 2u);
  EXPECT_EQ(std::count(b["channelIds"].begin(), b["channelIds"].end(), channel), 1);
  EXPECT_TRUE(b["errors"].is_null());

  // An id list can be left out of the next answer; nothing changed since.
  ASSERT_TRUE(cloud_->ScriptSync(json{{"omitIdLists", {"deviceIds"}}}.dump()));
  // Only the timestamp is sent; the record arrays can be left out when there is nothing to push.
  const json c = json::parse(Sync(token, {{"timestamp", b["timestamp"]}}).body);
  EXPECT_FALSE(c.contains("deviceIds"));
  EXPECT_TRUE(c.contains("channelIds"));
  EXPECT_TRUE(c["devices"].empty());
  // With no change in between, the cloud returns the same timestamp it was given.
  EXPECT_EQ(c["timestamp"], b["timestamp"]);

  // A record with an id that is not a UUID fails the whole request.
  cloud_->AllowInvalidRequests();
  auto bad = Sync(token, {{"timestamp", 0}, {"devices", {{{"id", "not-a-uuid"}}}}});
  EXPECT_EQ(bad.status, 400);
  // Here "errors" is an object, while the partly accepted push above got an array with status 200.
  // A reader of the answer has to tell the two forms apart.
  EXPECT_TRUE(json::parse(bad.body)["errors"].is_object());
}

TEST_F(FakeCloudIntegration, PresignedUploadKeepsTheBytesAndRefusesBadSignatures) {
  const std::string token = SignIn();
  TempDir dir;
  // 3 * 1024 * 1024 + 17 is 3,145,745 bytes. The odd 17 keeps the size off any round block
  // boundary, so a lost tail would show in the size and the digest.
  const std::string clip = RandomBytes(3 * 1024 * 1024 + 17);
  // The space after the comma is part of the test data: the stored metadata is compared as text,
  // so parsing and writing the JSON again on the way would show up.
  const std::string metadata = R"({"cameraId":"c1", "recordingStartTime":"2025-03-01T14:05:09Z"})";
  auto grant = HttpExchange(
      "POST", Ep().platform + "/v1/api/assets/upload-url", Ep().ca_file,
      json{{"expectedSizeBytes", clip.size()}, {"fileName", "clip.mp4"}, {"metadata", metadata}, {"type", "Video"}}
          .dump(),
      {"Authorization: Bearer " + token, "Content-Type: application/json"});
  ASSERT_EQ(grant.status, 200) << grant.body;
  const std::string upload = json::parse(grant.body)["uploadUrl"];
  const std::string asset = json::parse(grant.body)["assetId"];
  // Fatal, because the signature is cut out below by searching for this name.
  ASSERT_NE(upload.find("X-Amz-Signature="), std::string::npos);

  // A scripted store error echoes the signature, as real stores do.
  ASSERT_TRUE(cloud_->Script({.service = "storage", .op = "PutObject", .storage_error = "AccessDenied"}));
  auto denied = HttpExchange("PUT", upload, Ep().ca_file, clip, {"Content-Type: video/mp4"});
  EXPECT_EQ(denied.status, 403);
  // The 16 is the length of "X-Amz-Signature=". Everything after it is taken, so the signature
  // must be the last parameter of the URL; changing the last character below depends on that too.
  const std::string signature = upload.substr(upload.find("X-Amz-Signature=") + 16);
  EXPECT_NE(denied.body.find("<SignatureProvided>" + signature + "</SignatureProvided>"), std::string::npos)
      << denied.body;
  auto forged = upload;
  // Swaps the last digit for another hex digit, '0' for '1' and anything else for '0'. The
  // signature keeps its length and form, and only its value is wrong.
  forged.back() = forged.back() == '0' ? '1' : '0';
  auto mismatch = HttpExchange("PUT", forged, Ep().ca_file, clip, {"Content-Type: video/mp4"});
  EXPECT_EQ(mismatch.status, 403);
  EXPECT_NE(mismatch.body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos);

  // The same upload URL still works after the two refusals, because the scripted error was spent
  // on the first PUT.
  auto put = HttpExchange("PUT", upload, Ep().ca_file, clip,
                          {"Content-Type: video/mp4", "x-amz-meta-asset-metadata: " + metadata});
  ASSERT_EQ(put.status, 200) << put.body;
  auto objects = cloud_->Objects();
  ASSERT_TRUE(objects) << objects.error().Message();
  // One object in total, so neither refused PUT left anything behind.
  ASSERT_EQ(objects->size(), 1u);
  const StoredObject& o = objects->front();
  EXPECT_EQ(o.sha256, Sha256Hex(clip));
  EXPECT_EQ(o.size, static_cast<int64_t>(clip.size()));
  EXPECT_EQ(o.content_type, "video/mp4");
  // The "x-amz-meta-" prefix is gone from the stored name: x-amz-meta-asset-metadata is kept as
  // asset-metadata.
  EXPECT_EQ(o.metadata, (HeaderList{{"asset-metadata", metadata}}));
  EXPECT_EQ(Sha256Hex(ReadFile(o.file)), Sha256Hex(clip));

  auto link = HttpExchange("GET", Ep().platform + "/v1/api/assets/" + asset + "/download-url", Ep().ca_file, "",
                           {"Authorization: Bearer " + token});
  ASSERT_EQ(link.status, 200);
  // No Authorization header is sent, as the link itself has to grant the download.
  auto download = HttpExchange("GET", json::parse(link.body)["url"].get<std::string>(), Ep().ca_file);
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(Sha256Hex(download.body), Sha256Hex(clip));
  // The upload address does not read: its signature is for PUT.
  EXPECT_EQ(HttpExchange("GET", upload, Ep().ca_file).status, 403);
}

TEST_F(FakeCloudIntegration, CommandSocketRoundTripWithRecordSeparators) {
  const std::string token = SignIn();
  {
    WsClient anonymous(Ep().ca_file);
    auto refused = anonymous.Connect(Ep().commands, "");
    ASSERT_TRUE(refused) << refused.error().Message();
    EXPECT_EQ(*refused, 401);
  }
  // A refused reconnect is a scripted answer to the upgrade.
  ASSERT_TRUE(cloud_->Script({.op = "CommandsSocket", .status = 503}));
  {
    WsClient refused(Ep().ca_file);
    auto r = refused.Connect(Ep().commands, token);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, 503);
  }

  WsClient ws(Ep().ca_file);
  auto opened = ws.Connect(Ep().commands, token);
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_EQ(*opened, 101);
  ASSERT_TRUE(ws.Send("{\"protocol\":\"json\",\"version\":1}\x1e"));
  auto answer = ws.Read();
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "{}\x1e");
  // Waits until the cloud counts the socket as connected, so that the invocation that follows has
  // a connection to go to.
  ASSERT_TRUE(cloud_->WaitForConnection("commands"));

  ASSERT_TRUE(cloud_->Invoke("commands", "Sync"));
  auto sync = ws.Read();
  ASSERT_TRUE(sync) << sync.error().Message();
  // Compared byte for byte, key order and separator included. A plain Read also demands that this
  // is the very next frame.
  EXPECT_EQ(*sync, "{\"type\":1,\"target\":\"Sync\",\"arguments\":[]}\x1e");

  // Escapes do not work in raw string literals, so the separator is added as an ordinary literal.
  // The invocation id ties the completion, a record of type 3, to this call.
  ASSERT_TRUE(ws.Send(R"({"arguments":["3d7c0a4e-1111-4c2b-8a55-0c1f2e3d4b5a"],"invocationId":"motionDetected-1",)"
                      R"("target":"motionDetected","type":1})"
                      "\x1e"));
  auto completion = ws.ReadRecord([](const json& r) { return r.value("type", 0) == 3; });
  ASSERT_TRUE(completion) << completion.error().Message();
  EXPECT_EQ((*completion)["invocationId"], "motionDetected-1");
  EXPECT_FALSE(completion->contains("error"));

  auto alert = cloud_->WaitForInvocation("commands", "motionDetected");
  ASSERT_TRUE(alert) << alert.error().Message();
  ASSERT_EQ(alert->records.size(), 1u);
  // The recorded records parse without trimming, so they come without the separator, while the
  // frame's full text still ends with it.
  EXPECT_EQ(Record(alert->records[0])["arguments"][0], "3d7c0a4e-1111-4c2b-8a55-0c1f2e3d4b5a");
  EXPECT_EQ(alert->text.back(), '\x1e');
  auto messages = cloud_->SocketMessages("commands");
  ASSERT_TRUE(messages);
  const auto upgrade = cloud_->Journal({.op = "CommandsSocket"});
  ASSERT_TRUE(upgrade);
  // Earlier clients in this test made upgrade requests too; the last entry is the one from this
  // socket.
  EXPECT_EQ(upgrade->back().Header("Authorization"), "Bearer " + token);

  // A frame that lacks the separator is journaled as a framing fault.
  ASSERT_TRUE(ws.Send(R"({"type":6})"));
  // Send can return before the cloud has recorded the frame, so the journal is polled. "in" is the
  // direction as the cloud sees it.
  bool flagged = WaitUntil([&] {
    auto m = cloud_->SocketMessages("commands");
    return m && std::any_of(m->begin(), m->end(), [](const SocketMessage& x) {
             return x.direction == "in" && x.text == R"({"type":6})" && !x.error.empty();
           });
  });
  EXPECT_TRUE(flagged);

  ASSERT_TRUE(cloud_->Disconnect("commands", "reset"));
  EXPECT_FALSE(ws.Read());
}

TEST_F(FakeCloudIntegration, SignalingRoutesOffersBetweenRegisteredPeers) {
  const std::string token = SignIn();
  // Configured before a peer registers, because the cloud sends these servers to the peer in a
  // webRTCConfig record.
  ASSERT_TRUE(cloud_->Call("POST", "/config", R"({"iceServers":[{"urls":["stun:127.0.0.1:3478"]}]})"));
  WsClient a(Ep().ca_file), b(Ep().ca_file);
  // Does not read the answer to the protocol handshake. That "{}" record stays queued, and
  // ReadRecord later skips it because it has no target.
  auto register_peer = [&](WsClient& ws, const std::string& peer) -> Status {
    auto opened = ws.Connect(Ep().signaling, token);
    if (!opened || *opened != 101) return Unexpected(Error("the signalling socket did not open"));
    if (auto s = ws.Send("{\"protocol\":\"json\",\"version\":1}\x1e"); !s) return s;
    return ws.Send(json{{"type", 1}, {"target", "registerClient"}, {"arguments", {peer}}}.dump() + "\x1e");
  };
  // The inner lambda keeps its own copy of the name, since the parameter is gone by the time
  // ReadRecord calls it. A record without a target counts as an empty name and does not match.
  auto target_is = [](const std::string& t) { return [t](const json& r) { return r.value("target", "") == t; }; };

  // The first peer has to be registered before the second one, or it would not be there to be told
  // that viewer-b joined.
  ASSERT_TRUE(register_peer(a, "hub-a"));
  auto config = a.ReadRecord(target_is("webRTCConfig"));
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_EQ((*config)["arguments"][0]["iceServers"][0]["urls"][0], "stun:127.0.0.1:3478");
  ASSERT_TRUE(register_peer(b, "viewer-b"));
  auto joined = a.ReadRecord(target_is("hubConnected"));
  ASSERT_TRUE(joined) << joined.error().Message();
  EXPECT_EQ((*joined)["arguments"][0], "viewer-b");

  // The target is written "HUB-A" although the peer registered as "hub-a", so routing must ignore
  // case. The offer does not name its sender; the sourcePeerId checked below is added by the
  // cloud.
  const json offer = {
      {"type", 1},
      {"target", "exchangeSdp"},
      {"arguments",
       {{{"targetPeerId", "HUB-A"}, {"channelId", "ch1"}, {"sdp", {{"sdp", "v=0\r\n"}, {"type", "offer"}}}}}}};
  ASSERT_TRUE(b.Send(offer.dump() + "\x1e"));
  auto routed = a.ReadRecord(target_is("exchangeSdp"));
  ASSERT_TRUE(routed) << routed.error().Message();
  EXPECT_EQ((*routed)["arguments"][0]["sourcePeerId"], "viewer-b");
  EXPECT_EQ((*routed)["arguments"][0]["sdp"]["type"], "offer");
  EXPECT_EQ((*routed)["arguments"][0]["channelId"], "ch1");

  // A candidate for a peer that is not connected comes back as an error.
  ASSERT_TRUE(a.Send(json{{"type", 1},
                          {"target", "exchangeIceCandidate"},
                          {"arguments", {{{"targetPeerId", "nobody"}, {"iceCandidate", {{"candidate", "c"}}}}}}}
                         .dump() +
                     "\x1e"));
  auto error = a.ReadRecord(target_is("error"));
  ASSERT_TRUE(error) << error.error().Message();
  EXPECT_EQ((*error)["arguments"][0]["sourcePeerId"], "nobody");

  // A phone registers as one and its status reaches the other peers.
  WsClient phone(Ep().ca_file);
  // The phone is registered by hand because registerClient needs a second argument here, which
  // register_peer does not send. It makes the cloud announce mobileCameraConnected instead of
  // hubConnected.
  auto opened = phone.Connect(Ep().signaling, token);
  ASSERT_TRUE(opened && *opened == 101);
  ASSERT_TRUE(phone.Send("{\"protocol\":\"json\",\"version\":1}\x1e"));
  ASSERT_TRUE(phone.Send(
      json{{"type", 1}, {"target", "registerClient"}, {"arguments", {"phone-c", "mobileCamera"}}}.dump() + "\x1e"));
  auto phone_joined = a.ReadRecord(target_is("mobileCameraConnected"));
  ASSERT_TRUE(phone_joined) << phone_joined.error().Message();
  EXPECT_EQ((*phone_joined)["arguments"][0], "phone-c");
  ASSERT_TRUE(phone.Send(json{{"type", 1},
                              {"target", "mobileCameraStatus"},
                              {"arguments", {{{"batteryPercentage", 80}, {"isCharging", true}}}}}
                             .dump() +
                         "\x1e"));
  auto status = a.ReadRecord(target_is("mobileCameraStatus"));
  ASSERT_TRUE(status) << status.error().Message();
  // The phone sent no peerId; the cloud adds it so that the receivers know whose status this is.
  EXPECT_EQ((*status)["arguments"][0]["peerId"], "phone-c");
  EXPECT_EQ((*status)["arguments"][0]["batteryPercentage"], 80);
}

TEST_F(FakeCloudIntegration, TURNCredentialsAreMintedFromTheSharedSecret) {
  ASSERT_TRUE(cloud_->Call("POST", "/config",
                           R"({"turn":{"urls":["turn:127.0.0.1:3478?transport=udp"],"secret":"s3cret","ttl":600}})"));
  auto r = HttpExchange("GET", Ep().core + "/api/config", Ep().ca_file);
  ASSERT_EQ(r.status, 200) << r.error;
  auto servers = json::parse(r.body)["webRTC"]["iceServers"];
  ASSERT_EQ(servers.size(), 1u);
  const std::string username = servers[0]["username"];
  // The user name is the expiry in Unix seconds, a colon and a fixed name. From
  // "1700000600:brisol" the part before the colon gives 1700000600.
  const int64_t expiry = std::stoll(username.substr(0, username.find(':')));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The expected difference is the configured ttl of 600 s; the 5 s of tolerance cover the time
  // between minting the credential and reading the clock.
  EXPECT_NEAR(static_cast<double>(expiry - now), 600, 5);
  EXPECT_EQ(username.substr(username.find(':')), ":brisol");
  // coturn's form: base64 of HMAC-SHA1(secret, user name).
  std::string expected;
  // The openssl command computes the value independently of the cloud. printf %s adds no newline,
  // which would otherwise become part of the signed text, whereas base64 does end its output with
  // one, hence the "\n" added in the comparison.
  RunCommand(fmt::format("printf %s '{}' | openssl dgst -sha1 -hmac s3cret -binary | base64", username), &expected);
  EXPECT_EQ(servers[0].value("credential", "") + "\n", expected);
}

TEST_F(FakeCloudIntegration, UpdateServerAndAnalyticsSink) {
  auto manifest = cloud_->Release(R"({"channel":"stable","version":"1.4.0","size":100000,"wrongDigest":true})");
  ASSERT_TRUE(manifest) << manifest.error().Message();
  const json m = json::parse(*manifest);
  auto fetched = HttpExchange("GET", Ep().updates + "/updates/stable/latest/manifest.json", Ep().ca_file, "",
                              {"Cache-Control: no-cache"});
  ASSERT_EQ(fetched.status, 200);
  const json served = json::parse(fetched.body);
  EXPECT_EQ(served["version"], "1.4.0");
  // Takes the first platform whatever its key is, so the test does not depend on platform names.
  const json artifact = served["platforms"].begin().value();
  auto bytes = HttpExchange("GET", artifact["url"].get<std::string>(), Ep().ca_file);
  ASSERT_EQ(bytes.status, 200);
  // The manifest returned by Release holds the artifact's true digest, and the downloaded bytes
  // match it. Only the digest in the served manifest is wrong, which is what a client has to
  // notice.
  EXPECT_EQ(Sha256Hex(bytes.body), m["artifactSha256"].get<std::string>());
  EXPECT_NE(artifact["sha256"], m["artifactSha256"]);  // the scripted wrong digest
  // The release went to the stable channel alone, so another channel has no manifest.
  EXPECT_EQ(HttpExchange("GET", Ep().updates + "/updates/internal/latest/manifest.json", Ep().ca_file).status, 404);

  auto sent = HttpExchange("POST", Ep().analytics + "/track?verbose=1", Ep().ca_file,
                           R"([{"event":"app_started","properties":{"distinct_id":"d1","source":"hub"}}])",
                           {"Content-Type: application/json"});
  ASSERT_EQ(sent.status, 200);
  EXPECT_EQ(json::parse(sent.body)["status"], 1);
  auto events = cloud_->Call("GET", "/analytics");
  ASSERT_TRUE(events);
  // The sink keeps what was posted and returns each event under "record"; the post itself was an
  // array with one event.
  EXPECT_EQ(json::parse(*events)["events"][0]["record"]["event"], "app_started");
}

}  // namespace
}  // namespace brisol::testing
