// The query's own rules, with the camera's answers handed in.
#include <gtest/gtest.h>

#include <map>

#include "services/onvif/onvif_service.h"

namespace brisol::services::onvif {

using brisol::onvif::ClientOptions;
using brisol::onvif::DeviceClient;
using brisol::onvif::HttpReply;
using brisol::onvif::kErrNoAnswer;
using brisol::onvif::kErrRefused;
namespace {

// Pastes the body in as it stands, with no escaping, so it must already be well-formed XML. The s
// prefix is bound to the SOAP 1.2 namespace here, while the elements in the body carry no
// namespace.
std::string Envelope(const std::string& body) {
  return "<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope'><s:Body>" + body + "</s:Body></s:Envelope>";
}

// A camera with one profile whose answers (or failures) are set per call.
class ScriptedClient : public DeviceClient {
 public:
  explicit ScriptedClient(std::map<std::string, Result<HttpReply>> answers) : answers_(std::move(answers)) {}
  // The four requests differ only in the key they look up. The profile token passed for a stream
  // or snapshot is ignored, so every profile would get the same address.
  Result<HttpReply> GetDeviceInformation() override { return Answer("information"); }
  Result<HttpReply> GetProfiles() override { return Answer("profiles"); }
  Result<HttpReply> GetStreamUri(std::string_view) override { return Answer("stream"); }
  Result<HttpReply> GetSnapshotUri(std::string_view) override { return Answer("snapshot"); }
  std::chrono::seconds ClockOffset() const override { return std::chrono::seconds(0); }

 private:
  // A scripted entry wins, and only a call without one falls back to its default body with status
  // 200. A key found in neither map makes at() throw, so a newly scripted call also needs an entry
  // in Defaults.
  Result<HttpReply> Answer(const std::string& call) {
    auto it = answers_.find(call);
    return it != answers_.end() ? it->second : Result<HttpReply>(HttpReply{200, Defaults().at(call)});
  }
  static const std::map<std::string, std::string>& Defaults() {
    // Built once, on first use, and shared by every client. The stream address names a different
    // host from the one queried and no port, which lets a test see both being rewritten. The
    // snapshot reply is well formed but holds no address.
    static const std::map<std::string, std::string> defaults = {
        {"information", Envelope("<GetDeviceInformationResponse><SerialNumber>SN</SerialNumber>"
                                 "</GetDeviceInformationResponse>")},
        {"profiles", Envelope("<GetProfilesResponse><Profiles token='P'><Name>main</Name></Profiles>"
                              "</GetProfilesResponse>")},
        {"stream", Envelope("<GetStreamUriResponse><MediaUri><Uri>rtsp://10.1.1.1/live</Uri></MediaUri>"
                            "</GetStreamUriResponse>")},
        {"snapshot", Envelope("<GetSnapshotUriResponse/>")},
    };
    return defaults;
  }
  // Holds results, not plain replies, so an entry can also be a call that fails before any reply
  // exists.
  std::map<std::string, Result<HttpReply>> answers_;
};

struct Query {
  std::string host_port;  // what the client was made for
  // Starts as an error, so a query that never ran cannot pass for a device.
  Result<models::Device> device = Unexpected(Error("not run"));
};

// Runs a whole GetDevice against the script. The factory captures q and answers by reference,
// which holds because the service is a local declared after both and is gone before they are. With
// no answers given, every call gets its default.
Query RunQuery(const std::string& port, std::map<std::string, Result<HttpReply>> answers = {}) {
  Query q;
  OnvifService service([&](const std::string& host_port, const std::string&, const std::string&, ClientOptions) {
    // Overwritten each time a client is made, so it ends up holding the address of the last one.
    q.host_port = host_port;
    return Result<std::unique_ptr<DeviceClient>>(std::make_unique<ScriptedClient>(answers));
  });
  q.device = service.GetDevice(
      Ctx::Background(), {.Name = "Gate", .Hostname = "10.0.0.7", .Port = port, .Username = "u", .Password = "p"});
  return q;
}

TEST(OnvifQuery, PortTextAndAddresses) {
  Query q = RunQuery("8080");
  // Must stop the test on failure, since the lines below dereference the device.
  ASSERT_TRUE(q.device) << q.device.error().Message();
  EXPECT_EQ(q.host_port, "10.0.0.7:8080");
  EXPECT_EQ(q.device->Port, 8080);
  EXPECT_EQ(q.device->URL, "http://10.0.0.7:8080");
  const auto& profile = q.device->Channels.at(0).Profiles.at(0);
  // Moved onto the queried host; the RTSP default port kept, not the web port.
  EXPECT_EQ(profile.URL, "rtsp://10.0.0.7:554/live");
  // A reply without a snapshot address leaves the field empty and does not fail the query.
  EXPECT_EQ(profile.SnapshotURL, "");
  // The channel name is neither the queried device's name, Gate, nor the profile's, main.
  EXPECT_EQ(q.device->Channels.at(0).Name, "Camera 1");

  Query odd = RunQuery("http");
  ASSERT_TRUE(odd.device);
  EXPECT_EQ(odd.host_port, "10.0.0.7:http");  // asked as given
  // Text that is no number still gives a numeric port in the result, 80, though the client was
  // made with the text unchanged.
  EXPECT_EQ(odd.device->Port, 80);
}

// Each row spoils one answer and leaves the other three at their defaults, so the error can only
// come from that step. A failed call is prefixed with "call:", an unreadable body with "reply:",
// and a 400 carrying a Fault is reported as bad credentials with no prefix.
TEST(OnvifQuery, FailuresNameTheirStep) {
  struct Case {
    const char* call;
    Result<HttpReply> answer;
    const char* message;
  };
  const Case cases[] = {
      {"information", Unexpected(Error("connection reset")), "call: connection reset"},
      {"information", HttpReply{200, "<html/>"}, "reply: decode: expected element type <Envelope> but have <html>"},
      {"information", HttpReply{400, Envelope("<Fault/>")}, "invalid username or password"},
      {"profiles", Unexpected(Error("timed out")), "call: timed out"},
      {"stream", HttpReply{200, "oops"}, "reply: decode: XML syntax error: No document element found"},
      {"snapshot", Unexpected(Error("refused")), "call: refused"},
  };
  for (const Case& c : cases) {
    Query q = RunQuery("80", {{c.call, c.answer}});
    ASSERT_FALSE(q.device) << c.call;
    EXPECT_EQ(q.device.error().Message(), c.message);
  }
}

TEST(OnvifQuery, IdentityIsAskedWithoutCredentialsFirst) {
  // Unlike the default information reply, this one has a hardware id, so both halves of the
  // identity can be checked.
  const std::string info = Envelope(
      "<GetDeviceInformationResponse><SerialNumber>SN</SerialNumber><HardwareId>HW</HardwareId>"
      "</GetDeviceInformationResponse>");
  const Result<HttpReply> fault = HttpReply{400, Envelope("<Fault/>")};
  const Result<HttpReply> told = HttpReply{200, info};
  struct Case {
    const char* what;
    // Asked with the credentials only (GetSignedDeviceIdentity).
    bool signed_only;
    // How the client without credentials is made, and what it is told.
    Result<void> anonymous_client;
    Result<HttpReply> anonymous_answer;
    // The same with the stored credentials.
    Result<void> client;
    Result<HttpReply> answer;
    // Compared exactly, in order: {""} shows the credentials were never used, {"", "u"} that they
    // came second.
    std::vector<std::string> users;  // the clients made, by user name
    std::string result;              // identity, or the error's text
    // Nothing at all answered: the only error that says no camera is there.
    bool nobody_there;
    // Asked without credentials only (GetAnonymousDeviceIdentity).
    bool anonymous_only = false;
  };
  // An empty {} for a client means it is made successfully. Where making it fails, the answer
  // beside it is never used and only fills the position.
  const Case cases[] = {
      {"told without credentials", false, {}, told, {}, told, {""}, "SN/HW anonymous", false},
      {"refused without, told with", false, {}, fault, {}, told, {"", "u"}, "SN/HW signed in", false},
      {"challenged without",
       false,
       Unexpected(Error(kErrRefused, "401")),
       fault,
       {},
       told,
       {"", "u"},
       "SN/HW signed in",
       false},
      // A camera that faults every unsigned request, its capabilities too.
      {"faulted without",
       false,
       Unexpected(Error(kErrRefused, "400")),
       fault,
       {},
       told,
       {"", "u"},
       "SN/HW signed in",
       false},
      {"refused both ways", false, {}, fault, {}, fault, {"", "u"}, "invalid username or password", false},
      {"faulted both ways",
       false,
       Unexpected(Error(kErrRefused, "400")),
       fault,
       Unexpected(Error(kErrRefused, "400")),
       fault,
       {"", "u"},
       "invalid username or password",
       false},
      {"nothing answers", false, Unexpected(Error(kErrNoAnswer, "down")), fault, {}, told, {""}, "down", true},
      // Something answered a moment ago: whatever fails next, it is there.
      {"answered, then nothing",
       false,
       Unexpected(Error(kErrRefused, "400")),
       fault,
       Unexpected(Error(kErrNoAnswer, "gone")),
       fault,
       {"", "u"},
       "gone",
       false},
      {"the call fails", false, {}, Unexpected(Error("reset")), {}, told, {""}, "call: reset", false},
      {"no client can be made",
       false,
       Unexpected(Error("no HTTP client")),
       fault,
       {},
       told,
       {""},
       "no HTTP client",
       false},
      {"signed only: told", true, {}, told, {}, told, {"u"}, "SN/HW signed in", false},
      {"signed only: refused",
       true,
       {},
       told,
       Unexpected(Error(kErrRefused, "400")),
       fault,
       {"u"},
       "invalid username or password",
       false},
      {"signed only: nothing answers",
       true,
       {},
       told,
       Unexpected(Error(kErrNoAnswer, "down")),
       fault,
       {"u"},
       "down",
       true},
      // A host nobody has shown to be the camera is asked nothing signed.
      {"anonymous only: told", false, {}, told, {}, told, {""}, "SN/HW anonymous", false, true},
      {"anonymous only: refused",
       false,
       {},
       fault,
       {},
       told,
       {""},
       "the camera tells who it is only to a signed request",
       false,
       true},
      {"anonymous only: faulted",
       false,
       Unexpected(Error(kErrRefused, "400")),
       fault,
       {},
       told,
       {""},
       "400",
       false,
       true},
      {"anonymous only: nothing answers",
       false,
       Unexpected(Error(kErrNoAnswer, "down")),
       fault,
       {},
       told,
       {""},
       "down",
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> users;
    OnvifService service([&](const std::string&, const std::string& user, const std::string&, ClientOptions) {
      // Recorded before the outcome is decided, so a client that could not be made still counts.
      // That is why "nothing answers" expects {""}.
      users.push_back(user);
      // An empty user name is what marks the client without credentials.
      const Result<void>& made = user.empty() ? c.anonymous_client : c.client;
      if (!made) return Result<std::unique_ptr<DeviceClient>>(Unexpected(made.error()));
      std::map<std::string, Result<HttpReply>> answers{{"information", user.empty() ? c.anonymous_answer : c.answer}};
      return Result<std::unique_ptr<DeviceClient>>(std::make_unique<ScriptedClient>(answers));
    });
    const OnvifDeviceDTO dto{.Hostname = "10.0.0.7", .Port = "80", .Username = "u", .Password = "p"};
    // No row sets both flags; if one did, signed_only would win.
    auto identity = c.signed_only      ? service.GetSignedDeviceIdentity(Ctx::Background(), dto)
                    : c.anonymous_only ? service.GetAnonymousDeviceIdentity(Ctx::Background(), dto)
                                       : service.GetDeviceIdentity(Ctx::Background(), dto);
    EXPECT_EQ(users, c.users);
    // A row that ends the wrong way still fails, because the identity text and the error text are
    // compared with the same expected string.
    if (identity) {
      EXPECT_EQ(
          identity->SerialNumber + "/" + identity->HardwareId + (identity->SignedIn ? " signed in" : " anonymous"),
          c.result);
    } else {
      EXPECT_EQ(identity.error().Message(), c.result);
      // In "answered, then nothing" the last error is kErrNoAnswer, yet this must be false because
      // the first attempt got a response.
      EXPECT_EQ(Is(identity.error(), ErrNoCameraThere), c.nobody_there);
      // Expected only when the anonymous query got some response. The "anonymous only: faulted"
      // row keeps the message "400" and must still match this error, so the text alone would not
      // show it.
      EXPECT_EQ(Is(identity.error(), ErrIdentityWithheld), c.anonymous_only && !c.nobody_there);
    }
  }
}

}  // namespace
}  // namespace brisol::services::onvif
