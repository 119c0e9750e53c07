// The endpoint families over the real server and store: camera view and
// WHEP with a fake live service, thumbnails from disk and a fake cloud
// fetch on a fake clock, discovery, pipeline settings, administration,
// workflows, results and assets with small fakes of the cloud clients.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/write.hpp>

#include "analytics/analytics.h"
#include "api/controllers/admin.h"
#include "api/controllers/camera_view.h"
#include "api/controllers/workflows.h"
#include "api/endpoints.h"
#include "api_harness.h"
#include "base/child_process.h"
#include "base/clock.h"
#include "base/thread_start.h"
#include "clients/errors.h"
#include "clients/httpclient/http.h"
#include "clients/platform_clients.h"
#include "frameprocessing/frame_processing_service.h"
#include "models/date_bound.h"
#include "repositories/hub_channels_repository.h"
#include "services/account/ai_workflow_service.h"
#include "services/account/user_service.h"
#include "services/discovery/discovery_service.h"
#include "services/hub/config_services.h"
#include "services/live/live_source.h"
#include "services/support/app_config_service.h"
#include "services/support/log_report_service.h"
#include "services/uploads/event_storage_service.h"
#include "services/uploads/result_service.h"
#include "services/uploads/workflow_asset_service.h"
#include "webrtc/service.h"

namespace brisol::apitest {
namespace {

using nlohmann::json;

// Gives back whatever list the test put in cameras, with no lock around it, so a test fills the
// list before it sends requests. The controller finds a thumbnail's camera, its device and its
// kind through this list.
class FakeCameras : public controllers::AccountCameraServiceInterface {
 public:
  Result<std::vector<controllers::AccountCamera>> GetAccountCameras(const Ctx&) override { return cameras; }
  std::vector<controllers::AccountCamera> cameras;
};

// How long a server on a loaded machine may take to see that a client went
// away (seconds under a sanitizer with every core busy).
constexpr auto kClientLeftSeenWithin = std::chrono::seconds(60);

// Chooses its outcome from the channel name in the request path, so a test picks success, a given
// failure or a slow start by the address it asks for. Starts and stops arrive on server threads
// while the test looks on, hence the atomics and the mutex around the list of stopped sessions.
class FakeLive : public controllers::LiveServiceInterface {
 public:
  Result<std::pair<std::string, std::string>> Start(const Ctx& ctx, const std::string& channel,
                                                    const std::string& quality, const std::string&) override {
    // Noted before the channel is looked at, so a refused start records its quality too. It is a
    // plain string: a test reads it after the reply has come back, with no other start under way.
    last_quality = quality;
    if (channel == "missing") return Unexpected(Error(live::kErrCameraNotFound));
    // Wrapped in another error, like the one for "full" below, while "missing" above is returned
    // bare. A controller that compared the outermost error alone would not recognise these two and
    // would give them the answer meant for unknown failures.
    if (channel == "offline") return Unexpected(Wrap(Error(live::kErrCameraOffline), "live"));
    if (channel == "full") return Unexpected(Wrap(Error(webrtc::kErrTooManyPeers), "live: start session for full"));
    // Carries none of the known error kinds, so it stands for any other failure of the pipeline
    // and must end in the general answer, 502 with source_failed.
    if (channel == "broken") return Unexpected(Error("pipeline failed"));
    if (channel == "slow") {
      // Raised before the wait, not after it: the test polls this flag to know that the offer is
      // inside the service, and closes its connection while the start is still pending.
      slow_seen = true;
      // Until the server sees its client leave (a passing run waits only
      // that long).
      ctx.WaitFor(kClientLeftSeenWithin);
    }
    // The slow channel comes through here as well once its wait ends, so a session is handed back
    // although its client has gone. The controller then holds a session that nobody will use, and
    // must give it to Stop.
    ++started;
    return std::pair<std::string, std::string>{"sess-1", "v=0\r\nanswer"};
  }
  // Records ids in the order they arrive and keeps duplicates, so a session stopped twice would
  // show up as two entries.
  void Stop(const std::string& id) override {
    std::lock_guard lock(mu);
    stopped.push_back(id);
  }
  std::string last_quality;
  std::atomic<bool> slow_seen{false};
  std::atomic<int> started{0};
  std::mutex mu;
  std::vector<std::string> stopped;
};

// Replies by URL path: "/html" text/html, "/big" 6 MiB, else a PNG.
class FakeFetch : public httpclient::HttpRequestDoer {
 public:
  // Runs on whichever server thread fetches a thumbnail, possibly on several at once. The kind of
  // reply depends on the end of the whole address, and StartAll makes that address end in the
  // channel id: channel "html" gets the HTML page, "big" the large picture and "remote" the PNG.
  Result<httpclient::Response> Do(const httpclient::Request& r) override {
    // Counted before the wait, so a fetch that is being held is already included in calls.
    ++calls;
    {
      // A cloud that does not answer while held (20 s at most).
      std::unique_lock lock(mu_);
      ++waiting_;
      // The wait gives up mu_ while it sleeps, so more fetches can join it and Waiting can read
      // the count. A wake-up while held_ is still true goes back to sleep. When the 20 seconds run
      // out the fetch answers normally, so a test that ends early without releasing it does not
      // block the server for good.
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !held_; });
      --waiting_;
    }
    httpclient::Response rsp;
    rsp.status_code = 200;
    const std::string url = r.url.String();
    if (url.ends_with("/html")) {
      rsp.header.Set("Content-Type", "text/html");
      rsp.body = "<html>";
    } else if (url.ends_with("/big")) {
      rsp.header.Set("Content-Type", "image/jpeg");
      // 6 << 20 is 6,291,456 bytes, sent with a proper image type, so size is the one thing that
      // can make the controller turn it down.
      rsp.body.assign(6 << 20, 'x');
    } else {
      rsp.header.Set("Content-Type", "image/png");
      rsp.body = "PNGDATA";
    }
    return rsp;
  }
  // Holds or releases all fetches at once. The flag changes under the same mutex that the waiting
  // predicate is checked under, so a release cannot slip in between a fetch's check and its sleep
  // and be missed.
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  // Tells how many fetches are blocked at this moment. A test polls it to be sure that requests
  // are really stuck before it measures anything else.
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
};

// Keeps one listener and reports the prepared answers to it from a thread of its own, so the
// controller meets its callbacks on another thread than the one that started the scan. The order
// matters: TriggerProbe copies the listener, so OnDeviceFound has to come first.
class FakeDiscovery : public discovery::DiscoveryServiceInterface {
 public:
  bool IsDeviceOnline(const std::string&, const std::optional<std::string>&,
                      const std::optional<std::string>&) override {
    return false;
  }
  std::function<void()> OnDeviceFound(std::function<void(const discovery::Onvif&)> l) override {
    listener = std::move(l);
    // The returned function merely notes that it was called; the stored listener stays in place.
    // The flag lets a test check that the controller unsubscribes when its request ends.
    return [this] { removed = true; };
  }
  // A std::thread destroyed while still joinable ends the process, so each probe thread is joined
  // before the vector goes away.
  ~FakeDiscovery() override {
    for (auto& t : probes) t.join();
  }
  Status TriggerProbe() override {
    // Looked at before the answers, so a refused scan reports no device even when answers are set.
    if (refusal) return Unexpected(*refusal);
    // An empty network still counts as a scan that started: the result is success, with no thread
    // and no callback.
    if (answers.empty()) return Ok();
    // Answers come from a task of the discovery service's, as they do.
    probes.emplace_back([found = answers, report = listener] {
      for (const auto& a : found) report(a);
    });
    return Ok();
  }
  std::vector<std::thread> probes;
  std::optional<Error> refusal;  // why no scan can run
  std::vector<discovery::Onvif> answers;
  std::function<void(const discovery::Onvif&)> listener;
  std::atomic<bool> removed{false};
};

// Echoes any id back as an existing workflow named "Doorway". GetWorkflow and UpdateWorkflow are
// the calls it counts; the counter is mutable because the interface's methods are const.
class FakeWorkflows : public clients::WorkflowCRUDClientInterface {
 public:
  Status DeleteWorkflow(const Ctx&, const std::string&) const override {
    if (fail_delete) return Unexpected(Error("delete workflow: status 500"));
    return Ok();
  }
  Result<std::optional<clients::Workflow>> GetWorkflow(const Ctx&, const std::string& id) const override {
    ++calls;
    clients::Workflow w;
    w.ID = id;
    w.Name = "Doorway";
    w.Ingest.Video = true;
    return std::optional<clients::Workflow>(w);
  }
  Result<std::vector<clients::Workflow>> GetWorkflows(const Ctx&) const override {
    return std::vector<clients::Workflow>{};
  }
  Result<clients::GeneratedWorkflow> UpdateGeneratedWorkflow(const Ctx&, const std::string&,
                                                             const std::string&) const override {
    return clients::GeneratedWorkflow{};
  }
  Status UpdateWorkflow(const Ctx&, const clients::Workflow&) const override {
    ++calls;
    return Ok();
  }
  // Set by a test to make the platform refuse a deletion after the hub has begun its own part of
  // the work.
  bool fail_delete = false;
  mutable std::atomic<int> calls{0};
};

// Keeps what reached the service, so a test can compare the upload at the far end with what it
// sent. For downloads and deletions, an id that begins with "0" is an unknown asset and any other
// id is a known one.
class FakeAnalyze : public services::WorkflowAssetServiceInterface {
 public:
  Result<services::AnalyzeResult> AnalyzeUpload(const Ctx&, const std::string&, const std::string& name,
                                                const std::string& type, const std::string& meta, std::istream& in,
                                                int64_t size) override {
    file_name = name;
    content_type = type;
    metadata = meta;
    // Drains the stream to its end, so bytes is the real length, held apart from the size the
    // caller declared. The extra parentheses around the first iterator are needed: without them
    // the line would be parsed as the declaration of a function.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes = data.size();
    declared = size;
    first = data.substr(0, 16);
    return services::AnalyzeResult{"asset-1", "sess-1", "accepted"};
  }
  Status DeleteAsset(const Ctx&, const std::string& id) override {
    // Returned bare here and wrapped in GetDownloadURL below. Both must lead to 404, so the
    // controller has to recognise the error in either form.
    if (id.starts_with("0")) return Unexpected(Error(services::ErrWorkflowAssetNotFound));
    return Ok();
  }
  Result<std::optional<clients::ExecuteWorkflowResult>> ExecuteEventClipWorkflow(
      const Ctx&, const std::string&, const std::vector<std::string>&) override {
    return std::optional<clients::ExecuteWorkflowResult>{};
  }
  Result<std::string> GetDownloadURL(const Ctx&, const std::string& id) override {
    if (id.starts_with("0")) return Unexpected(Wrap(Error(services::ErrWorkflowAssetNotFound), "get"));
    return std::string("https://objects.example/a?sig=1");
  }
  Result<clients::AssetUploadInfo> GetUploadURL(const Ctx&, const std::string&, const std::string&, const std::string&,
                                                int64_t) override {
    return clients::AssetUploadInfo{};
  }
  Result<bool> RecordsEvents(const Ctx&, const std::string&) override { return false; }
  std::string file_name, content_type, metadata, first;
  size_t bytes = 0;
  int64_t declared = 0;
};

// Keeps the two date bounds as numbers, so a test sees how the text of the query was turned into
// times. They are plain fields, read after the reply.
class FakeResults : public services::ResultServiceInterface {
 public:
  Result<std::string> GetResultsPaged(const Ctx&, int, int, std::optional<int64_t> from, std::optional<int64_t> to,
                                      const std::vector<std::string>& cameras, const std::string& workflow,
                                      const std::string&, const std::optional<std::string>&) override {
    date_from = from;
    date_to = to;
    // A workflow filter and a camera filter together are an error, which a test uses to check the
    // code that the client is given.
    if (!workflow.empty() && !cameras.empty()) return Unexpected(Error(services::kWorkflowWithCameraFilter));
    // The uneven space before the comma is deliberate: JSON that is parsed and written again would
    // lose it, so a test that compares the body byte for byte proves that the text is passed on
    // untouched.
    return std::string(R"({"items":[],"pageNumber":1 , "totalItems":0})");
  }
  std::optional<int64_t> date_from, date_to;
};

// The platform's prompt tools, configurations and workflow generation:
// each call counted, so a test can tell that a refused body never left the
// hub.
class FakeTools : public clients::ToolsClientInterface {
 public:
  Result<clients::GeneratePromptAndSchemaResult> GeneratePromptAndSchema(
      const Ctx&, const std::string&, const std::optional<std::string>&,
      const std::optional<std::string>&) const override {
    ++calls;
    return clients::GeneratePromptAndSchemaResult{};
  }
  Result<std::string> GenerateSchema(const Ctx&, const std::string&, const std::optional<std::string>&,
                                     const std::optional<std::string>&) const override {
    ++calls;
    return std::string("{}");
  }
  Result<clients::GenerateUserPromptResult> GenerateUserPrompt(const Ctx&, const std::string&,
                                                               const std::optional<std::string>&,
                                                               const std::optional<std::string>&) const override {
    ++calls;
    return clients::GenerateUserPromptResult{};
  }
  mutable std::atomic<int> calls{0};
};

// Counts the three calls that change something; List and Get answer with nothing and are not
// counted. The last configuration sent is copied under mu because the methods are const and may
// run on several server threads.
class FakeConfigurations : public clients::WorkflowConfigurationClientInterface {
 public:
  Result<std::vector<clients::WorkflowConfiguration>> List(const Ctx&) const override {
    return std::vector<clients::WorkflowConfiguration>{};
  }
  Result<std::string> Create(const Ctx&, const clients::WorkflowConfiguration& config) const override {
    ++calls;
    std::lock_guard lock(mu);
    sent = config;
    return NewUUID();
  }
  Status Delete(const Ctx&, const std::string&) const override {
    ++calls;
    return Ok();
  }
  Result<std::optional<clients::WorkflowConfiguration>> Get(const Ctx&, const std::string&) const override {
    return std::optional<clients::WorkflowConfiguration>{};
  }
  Status Update(const Ctx&, const clients::WorkflowConfiguration& config) const override {
    ++calls;
    std::lock_guard lock(mu);
    sent = config;
    return Ok();
  }
  mutable std::atomic<int> calls{0};
  mutable std::mutex mu;
  mutable clients::WorkflowConfiguration sent;
};

// Pretends that a log upload succeeded and counts it, so a test can tell a refused request from
// one that got through.
class FakeLogReports : public services::LogReportServiceInterface {
 public:
  Result<services::LogReportResult> Report(const Ctx&, services::LogReportTrigger, std::string_view note) override {
    ++calls;
    // A string_view does not own its text, so the note is copied in order to outlive the call.
    last_note = std::string(note);
    return services::LogReportResult{.Reference = "logs/ref-1", .SizeBytes = 10};
  }
  std::atomic<int> calls{0};
  std::string last_note;
};

class FakeAIWorkflows : public services::AIWorkflowServiceInterface {
 public:
  Result<services::AIWorkflowResult> CreateWorkflowFromPrompt(const Ctx&, const std::string&,
                                                              const std::optional<std::string>&) override {
    ++calls;
    return services::AIWorkflowResult{};
  }
  std::atomic<int> calls{0};
};

// Puts the endpoint routes on a real server and store, with fakes for all that lies outside the
// hub. A test that needs a camera calls MakeChannel and then StartAll, which starts the server and
// signs in; Req then sends requests with that sign-in. The callbacks given to the server hold this
// fixture's address, so they may run only while the fixture lives.
class EndpointsTest : public ApiHarness {
 protected:
  // The base goes first because these services take their repositories out of store_. They get
  // plain pointers and own none of them, so the store has to outlive them.
  void SetUp() override {
    ApiHarness::SetUp();
    capture_ = std::make_unique<services::FrameCaptureConfigService>(store_.repos.FrameCaptureConfigs.get());
    processing_ = std::make_unique<services::FrameProcessingConfigService>(store_.repos.FrameProcessingConfigs.get());
    events_ = std::make_unique<services::EventRecordingConfigService>(store_.repos.EventRecordingConfigs.get(),
                                                                      &utils::GetFileManager());
    app_config_ = std::make_unique<services::AppConfigService>(store_.repos.Configs.get(), nullptr);
    users_ = std::make_unique<services::UserService>(
        services::UserServiceDeps{.Session = store_.session.get(), .Users = store_.repos.Users.get()});
  }

  // `handler_threads`: of the ordinary routes (0: one per CPU).
  void StartAll(size_t handler_threads = 0) {
    api::EndpointDeps ep;
    ep.AccountCameras = &cameras_;
    // Counts every request for an address, the failed ones too, which is how a test sees whether a
    // miss was remembered. A channel id ending in "nourl" has no address; any other id becomes the
    // last part of one, from which FakeFetch picks its reply.
    ep.ThumbnailURL = [this](const Ctx&, const std::string&, const std::string& channel) -> Result<std::string> {
      ++url_calls_;
      if (channel.ends_with("nourl")) return Unexpected(Error("no thumbnail"));
      return "https://thumbs.example/" + channel;
    };
    ep.ThumbnailFetch = fetch_;
    // Cached thumbnails age by this clock, so they expire when a test advances it and not with
    // real time.
    ep.ThumbnailClock = &clock_;
    ep.Live = &live_;
    ep.Discovery = &discovery_;
    ep.Analytics = &analytics_;
    ep.Files = &utils::GetFileManager();
    ep.FrameCaptureConfig = capture_.get();
    ep.FrameProcessingConfig = processing_.get();
    ep.EventRecordingConfig = events_.get();
    // The three restart callbacks share one counter. A test can therefore tell that something was
    // restarted, or that nothing was, but not which of the three it was.
    ep.RestartForFrameCapture = [this] {
      ++restarts_;
      return Ok();
    };
    ep.RestartForFrameProcessing = [this] {
      ++restarts_;
      return Ok();
    };
    ep.RestartForEventRecording = [this] {
      ++restarts_;
      return Ok();
    };
    // Notes every stream asked for and then fails for the sub profile, as if nothing were
    // processing that stream. With a main and a sub stream, two resets are tried and one succeeds,
    // so the answer must count successes and not attempts.
    ep.ResetMotionDetection = [this](const std::string& stream) -> Status {
      std::lock_guard lock(mu_);
      resets_.push_back(stream);
      if (stream.ends_with(sub_profile_)) {
        return Unexpected(Error(frameprocessing::kErrNoProcessors, fmt::format("stream {} not found", stream)));
      }
      return Ok();
    };
    ep.HubChannelRepo = store_.repos.HubChannels.get();
    ep.HubChannelConfigRepo = store_.repos.HubChannelConfigs.get();
    ep.HubProfileRepo = store_.repos.HubProfiles.get();
    ep.HubChannelService = hub_channels_.get();
    // Work that would go to the background runs at once on the calling thread, so its effects are
    // in place when the reply arrives and a test need not wait for them.
    ep.Run = [](std::function<void()> fn) { fn(); };
    ep.AppConfig = app_config_.get();
    ep.Users = users_.get();
    ep.Workflows = &workflows_;
    ep.Tools = &tools_;
    ep.WorkflowConfigs = &configurations_;
    ep.AIWorkflows = &ai_workflows_;
    ep.LogReports = &log_reports_;
    ep.Assets = &assets_;
    ep.Results = &results_;
    ep.Session = store_.session.get();
    // Hands out a copy made under the lock, so a test can replace the figures while the server
    // runs.
    ep.RenderBacklog = [this] {
      std::lock_guard lock(backlog_mu_);
      return backlog_;
    };
    ep.EventStorage = &storage_;
    // Asked anew at each call, so a test can add or remove the desktop session without restarting
    // the server.
    ep.HasDisplay = [this] { return display_.load(); };
    auto deps = Deps();
    // The lambda keeps its own copies of both sets of dependencies, because deps itself is moved
    // into Start below. The copies hold pointers into the fixture, not copies of the services.
    deps.ExtraRoutes.push_back([core = Deps(), ep](api::Group& v1) { api::RegisterEndpointRoutes(v1, core, ep); });
    Start(std::move(deps), handler_threads);
    // Signing in is itself a request, so it has to follow the start. Until this line token_ is
    // empty and Req would send a bearer header without a token.
    token_ = Login();
  }

  // A hub with one camera; the hub channel's id.
  std::string MakeChannel() {
    // The hub must exist first: the camera is added to the current hub, and adding it creates the
    // hub channel and the hub profiles that are read back below.
    MakeHub();
    auto hub = services_->hubs.GetCurrentHub(Ctx::Background());
    auto dev = services_->devices.CreateDeviceAndAddToHub(Ctx::Background(), services::MakeCamera("Cam", 1), **hub);
    // An EXPECT and not an ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(dev) << dev.error().Message();
    auto all = store_.repos.HubChannels->GetAll(Ctx::Background());
    auto profiles = store_.repos.HubProfiles->GetByHubChannelID(Ctx::Background(), all->front().ID);
    for (const auto& hp : *profiles) {
      // Remembers which profile the fake motion reset has to fail for. A hub profile may come
      // without its profile loaded, hence the first check. If none is called "sub", sub_profile_
      // keeps its starting value and no reset fails.
      if (hp.Profile && hp.Profile->Name == "sub") sub_profile_ = hp.ProfileID;
    }
    return all->front().ID;
  }

  ::apitest::Reply Req(const std::string& method, const std::string& target, const std::string& body = {},
                       ::apitest::Headers headers = {}) {
    // A non-empty body is labelled as JSON unless the caller gave a content type, spelled exactly
    // "Content-Type". An empty body gets no label. The sign-in is added to every request, so a
    // test that wants to ask without it, or with a wrong one, calls Fetch directly.
    bool typed = false;
    for (const auto& [k, v] : headers) typed = typed || k == "Content-Type";
    if (!typed && !body.empty()) headers.emplace_back("Content-Type", "application/json");
    headers.emplace_back("Authorization", "Bearer " + token_);
    return ::apitest::Fetch(port_, method, target, headers, body);
  }

  FakeCameras cameras_;
  std::atomic<int> folders_opened_{0};
  // The callback stands in for the desktop's file manager: it opens nothing and counts the call.
  // It uses folders_opened_, which is declared above it and so is constructed earlier.
  services::EventStorageService storage_{&utils::GetFileManager(), [this](const std::string&) {
                                           ++folders_opened_;
                                           return Ok();
                                         }};
  std::atomic<bool> display_{false};
  std::mutex backlog_mu_;
  // Guarded by backlog_mu_, since the test writes it while a server thread may be reading it.
  eventmanager::RenderBacklog backlog_;
  // Shared with the server, which takes a reference of its own through EndpointDeps, while the
  // test keeps this one to hold fetches and read the counters.
  std::shared_ptr<FakeFetch> fetch_ = std::make_shared<FakeFetch>();
  FakeClock clock_;
  FakeLive live_;
  FakeDiscovery discovery_;
  services::RecordingAnalytics analytics_;
  FakeWorkflows workflows_;
  FakeTools tools_;
  FakeConfigurations configurations_;
  FakeAIWorkflows ai_workflows_;
  FakeLogReports log_reports_;
  FakeAnalyze assets_;
  FakeResults results_;
  std::unique_ptr<services::FrameCaptureConfigService> capture_;
  std::unique_ptr<services::FrameProcessingConfigService> processing_;
  std::unique_ptr<services::EventRecordingConfigService> events_;
  std::unique_ptr<services::AppConfigService> app_config_;
  std::unique_ptr<services::UserService> users_;
  std::atomic<int> url_calls_{0};
  std::atomic<int> restarts_{0};
  std::mutex mu_;
  // Guarded by mu_. Holds stream paths in the order the resets were asked for, failed ones
  // included.
  std::vector<std::string> resets_;
  // Must not start out empty: every string ends with the empty string, so each reset would then
  // fail.
  std::string sub_profile_ = "none";
  std::string token_;
};

// Goes through the checks of the offer first and then through the errors of the live service, with
// the fake choosing the error by channel name.
TEST_F(EndpointsTest, WHEPOfferChecksAndStartErrors) {
  StartAll();
  // The charset parameter is there on purpose: the check has to compare the media type without its
  // parameters, or the valid offers below would be refused.
  const ::apitest::Headers sdp = {{"Content-Type", "application/sdp; charset=utf-8"}};
  // The type and the body are acceptable here, so the unknown quality is what gets refused.
  auto r = Req("POST", "/api/v1/live/cam/whep?quality=hd720", "v=0", sdp);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["code"], "invalid_offer");
  r = Req("POST", "/api/v1/live/cam/whep", "v=0", {{"Content-Type", "text/plain"}});
  EXPECT_EQ(json::parse(r.body)["message"], "offer body must be sent as application/sdp");
  // 65537 is one byte more than 64 KiB. The offer is refused with 400 as unreadable, while the
  // megabyte sent next is refused with 413, so two different limits are being met.
  r = Req("POST", "/api/v1/live/cam/whep", std::string(65537, 'a'), sdp);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["message"], "missing or unreadable SDP offer body");
  r = Req("POST", "/api/v1/live/cam/whep", std::string(1 << 20, 'a'), sdp);
  EXPECT_EQ(r.status, 413);

  r = Req("POST", "/api/v1/live/cam/whep", "v=0", sdp);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.Header("location"), "/api/v1/live/sessions/sess-1");
  EXPECT_EQ(r.Header("content-type"), "application/sdp");
  // The request named no quality, so "hd" is the default that the controller filled in.
  EXPECT_EQ(live_.last_quality, "hd");
  // Each channel name makes FakeLive fail in its own way. The errors for "offline" and "full"
  // arrive wrapped, so the right status shows that the controller looks at the cause. "broken"
  // matches no known cause and gets the general 502.
  const std::tuple<std::string, int, std::string> table[] = {{"missing", 404, "camera_not_found"},
                                                             {"offline", 409, "camera_offline"},
                                                             {"full", 503, "too_many_viewers"},
                                                             {"broken", 502, "source_failed"}};
  for (const auto& [channel, status, code] : table) {
    r = Req("POST", "/api/v1/live/" + channel + "/whep?quality=sd", "v=0", sdp);
    EXPECT_EQ(r.status, status) << channel;
    EXPECT_EQ(json::parse(r.body)["code"], code) << channel;
  }
  // Ending a session that does not exist is a success, so a client can repeat its DELETE without
  // having to handle an error.
  EXPECT_EQ(Req("DELETE", "/api/v1/live/sessions/never-issued").status, 204);
}

// A client that leaves while its session is still being set up never learns the session's id and
// so cannot end it. The server has to do that, and this test follows the start, the departure and
// the stop in that order.
TEST_F(EndpointsTest, AClientLeavingASlowStartLeavesNoSession) {
  StartAll();
  {
    ::apitest::asio::io_context ioc;
    ::apitest::tcp::socket sock(ioc);
    // A bare socket is used because Fetch waits for the reply, and the point here is to leave
    // before there is one.
    sock.connect(
        ::apitest::tcp::endpoint(::apitest::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)));
    // Written out by hand, so the declared length of 3 has to match the body "v=0". A larger
    // number would leave the server waiting for the rest of the body, and the live service would
    // not be reached.
    const std::string req = "POST /api/v1/live/slow/whep HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            token_ + "\r\nContent-Type: application/sdp\r\nContent-Length: 3\r\n\r\nv=0";
    ::apitest::asio::write(sock, ::apitest::asio::buffer(req));
    // Wait until the offer reached the live service, then leave.
    ASSERT_TRUE(testing::WaitUntil([&] { return live_.slow_seen.load(); }, kClientLeftSeenWithin));
    // The close is what ends the fake's wait. If it came before slow_seen was set, the connection
    // might be gone before the offer was handled, and nothing would have been tested.
    sock.close();
  }
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        // Stop appends to this list from a server thread, so each poll takes the lock, and lets it
        // go again before the next one.
        std::lock_guard lock(live_.mu);
        return !live_.stopped.empty();
      },
      kClientLeftSeenWithin));
  std::lock_guard lock(live_.mu);
  // Exactly one stop, for the id that Start returned: none would leave the session running, and
  // two would mean that two paths both clean up.
  ASSERT_EQ(live_.stopped.size(), 1u);
  EXPECT_EQ(live_.stopped[0], "sess-1");
}

// The routes whose handlers wait on a camera, a host of the LAN or the cloud
// run on the long pool, so that the ordinary handler threads never wait on
// anything outside the hub.
TEST_F(EndpointsTest, RoutesThatWaitOnAPeerRunOffTheOrdinaryThreads) {
  StartAll();
  // The routes are compared by method and by path pattern, so a path here is written with its
  // parameter names exactly as it is registered.
  const std::pair<const char*, const char*> waiting[] = {
      {"POST", "/api/v1/auth/login"},                   // the cloud's sign-in, or a token refresh
      {"POST", "/api/v1/auth/cli-token"},               // the cloud's sign-in of a first user
      {"POST", "/api/v1/auth/password/change"},         // the cloud
      {"POST", "/api/v1/auth/forgot-password"},         // the cloud
      {"GET", "/api/v1/users/profile"},                 // the cloud, until the profile is stored
      {"GET", "/api/v1/cameras/:channelId/thumbnail"},  // the cloud, for another hub's camera
      {"GET", "/api/v1/onvif/discover"},                // the LAN
      {"POST", "/api/v1/devices"},                      // the camera
      {"POST", "/api/v1/devices/onvif/add"},            // the camera
      {"PUT", "/api/v1/devices/:id"},                   // the camera, asked about its new address or login
  };
  for (const auto& [method, path] : waiting) {
    // Without this flag a renamed route would match nothing in the loop below, and the test would
    // pass without having checked it.
    bool found = false;
    for (const auto& route : server_->Routes().Routes()) {
      if (route.Method != method || route.Path != path) continue;
      found = true;
      EXPECT_TRUE(route.Options.Long) << method << " " << path;
    }
    EXPECT_TRUE(found) << method << " " << path;
  }
}

// Another hub's thumbnails while the cloud does not answer, from more
// clients than the ordinary handler threads: reads of the hub's own records
// go on meanwhile.
TEST_F(EndpointsTest, ThumbnailsFromACloudThatDoesNotAnswerHoldNoRead) {
  cameras_.cameras = {{.ChannelID = "remote", .DeviceID = NewUUID(), .Kind = "remoteHub"}};
  // Two ordinary handler threads against four viewers: if the thumbnails were served by those
  // threads, both would be blocked and the read below would find none free.
  StartAll(2);
  // Held before the first viewer asks, because otherwise the fake would answer at once and no
  // request would be stuck.
  fetch_->Hold(true);
  std::vector<std::thread> viewers;
  // The replies are thrown away; the viewers are there to keep their requests blocked in the
  // fetch.
  for (int i = 0; i < 4; ++i) viewers.emplace_back([&] { (void)Req("GET", "/api/v1/cameras/remote/thumbnail"); });
  // Two blocked fetches are enough, since that equals the number of ordinary threads. Measuring
  // sooner could catch a moment when a thread was still free, and prove nothing.
  ASSERT_TRUE(testing::WaitUntil([&] { return fetch_->Waiting() >= 2; }));
  // The bound is generous for a loaded machine; a read behind the held
  // thumbnails would wait until they are released.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Req("GET", "/api/v1/devices").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Released before the joins, which would otherwise sit out the fake's limit of 20 seconds.
  fetch_->Hold(false);
  for (auto& t : viewers) t.join();
}

TEST_F(EndpointsTest, ThumbnailsLocalAndRemoteWithTheCache) {
  const std::string device = NewUUID();
  const std::string hub_channel = NewUUID();
  // Each entry leads to one outcome: a local picture, a remote one, no address, a reply of the
  // wrong type, a reply that is too large, and ids that would climb out of the snapshots folder.
  // The kind decides between the disk and the cloud: "hub" is local, and the other kinds here are
  // fetched.
  cameras_.cameras = {{.ChannelID = hub_channel, .DeviceID = device, .Kind = "hub"},
                      {.ChannelID = "remote", .DeviceID = device, .Kind = "remoteHub"},
                      {.ChannelID = "remote-nourl", .DeviceID = device, .Kind = "remoteHub"},
                      {.ChannelID = "html", .DeviceID = device, .Kind = "mobileCamera"},
                      {.ChannelID = "big", .DeviceID = device, .Kind = "stream"},
                      {.ChannelID = "../../etc", .DeviceID = "..", .Kind = "hub"}};
  StartAll();
  auto list = Req("GET", "/api/v1/cameras/account");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(json::parse(list.body)[0]["thumbnailUrl"], "/api/v1/cameras/" + hub_channel + "/thumbnail");

  EXPECT_EQ(Req("GET", "/api/v1/cameras/nope/thumbnail").status, 404);
  // The camera is known but has no picture yet, so the message differs from the case of an unknown
  // camera.
  auto r = Req("GET", "/api/v1/cameras/" + hub_channel + "/thumbnail");
  EXPECT_EQ(json::parse(r.body)["message"], "No thumbnail available");
  const std::string snapshots = dir_.Path() + "/snapshots";
  EXPECT_FALSE(std::filesystem::exists(snapshots + "/" + device)) << "a read made a folder";
  // The layout that the controller reads is snapshots, then the device id, then the hub channel
  // id, then latest.jpg.
  std::filesystem::create_directories(snapshots + "/" + device + "/" + hub_channel);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file, so the request below finds the whole content.
  std::ofstream(snapshots + "/" + device + "/" + hub_channel + "/latest.jpg") << "JPEG";
  r = Req("GET", "/api/v1/cameras/" + hub_channel + "/thumbnail");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "image/jpeg");
  EXPECT_EQ(r.body, "JPEG");
  // The camera list holds an entry with the decoded form of this id, so finding the camera could
  // succeed. The 404 must then come from refusing to build a path out of such ids.
  EXPECT_EQ(Req("GET", "/api/v1/cameras/..%2F..%2Fetc/thumbnail").status, 404);

  // Remote: a PNG is served as image/jpeg and kept 300 s.
  r = Req("GET", "/api/v1/cameras/remote/thumbnail");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "image/jpeg");
  EXPECT_EQ(r.body, "PNGDATA");
  EXPECT_EQ(Req("GET", "/api/v1/cameras/remote/thumbnail").status, 200);
  // Still one after two requests, so the second picture came from the cache.
  EXPECT_EQ(fetch_->calls, 1);
  // One second past the 300 that a picture is kept, so the next request has to fetch again.
  clock_.Advance(std::chrono::seconds(301));
  EXPECT_EQ(Req("GET", "/api/v1/cameras/remote/thumbnail").status, 200);
  EXPECT_EQ(fetch_->calls, 2);

  // Misses: one address call per 60 s; text/html and 6 MiB are misses.
  url_calls_ = 0;
  EXPECT_EQ(Req("GET", "/api/v1/cameras/remote-nourl/thumbnail").status, 404);
  EXPECT_EQ(Req("GET", "/api/v1/cameras/remote-nourl/thumbnail").status, 404);
  // The second miss asked for no address: the failure itself was remembered.
  EXPECT_EQ(url_calls_, 1);
  // A miss expires sooner than a picture, after 60 seconds, so 61 are enough for the address to be
  // asked for again.
  clock_.Advance(std::chrono::seconds(61));
  EXPECT_EQ(Req("GET", "/api/v1/cameras/remote-nourl/thumbnail").status, 404);
  EXPECT_EQ(url_calls_, 2);
  // The fake answers this and the next one with status 200, so the two 404s come from the checks
  // on content type and size and not from a failed fetch.
  EXPECT_EQ(Req("GET", "/api/v1/cameras/html/thumbnail").status, 404);
  EXPECT_EQ(Req("GET", "/api/v1/cameras/big/thumbnail").status, 404);
}

TEST_F(EndpointsTest, DiscoveryStreamsEachCameraOnceAndReportsAnEmptyScan) {
  // One camera has a URN and the other has none, so repeats of the second have to be recognised by
  // something else in the answer.
  discovery::Onvif cam{.Hostname = "192.0.2.7", .Port = "80", .Path = "/onvif/device_service", .URN = "urn:uuid:1"};
  discovery::Onvif no_urn{.Hostname = "192.0.2.8", .Port = "80", .Path = "/onvif/device_service"};
  // Each camera is reported twice in a row, as happens when a device answers more than once. Four
  // callbacks must become two lines.
  discovery_.answers = {cam, cam, no_urn, no_urn};
  StartAll();
  auto r = Req("GET", "/api/v1/onvif/discover");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "application/json-seq");
  // The body is one JSON object per line, each ended by a newline, in the order in which the
  // cameras were first reported.
  EXPECT_EQ(r.body, json(cam).dump() + "\n" + json(no_urn).dump() + "\n");
  EXPECT_TRUE(discovery_.removed);
  auto done = analytics_.Events("onvif_discovery_completed");
  ASSERT_EQ(done.size(), 1u);
  // The event counts distinct cameras, so it says 2 although the listener was called four times.
  EXPECT_EQ(services::PropText(done[0].props, "found_count"), "2");

  discovery_.answers.clear();
  r = Req("GET", "/api/v1/onvif/discover");
  EXPECT_EQ(r.body, "");
  done = analytics_.Events("onvif_discovery_completed");
  // The recorder keeps the events of the first scan, so the second scan's event is at index 1.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(services::PropText(done[1].props, "found_count"), "0");

  // A scan that could not ask the network is no empty network.
  discovery_.answers = {cam};
  discovery_.refusal = Error(ErrThreadStart, "could not start a thread: Resource temporarily unavailable");
  r = Req("GET", "/api/v1/onvif/discover");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json::parse(r.body).value("code", ""), "discovery_unavailable") << r.body;
  // Still two, so a refused scan sends no completion event, which would have looked like a
  // finished scan that found nothing.
  EXPECT_EQ(analytics_.Events("onvif_discovery_completed").size(), 2u);
}

// The hub's status says how many clips wait for their render and how late
// the oldest is, to a signed-in client only (motion is the owner's to know).
TEST_F(EndpointsTest, RendersSayHowManyClipsWaitAndHowLateTheOldestIs) {
  StartAll();
  auto r = Req("GET", "/api/v1/system/renders");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), (json{{"waiting", 0},
                                       {"rendering", 0},
                                       {"oldestLateSeconds", 0},
                                       {"waitingBytes", 0},
                                       {"budgetBytes", 0},
                                       {"givenUp", 0}}))
      << r.body;
  {
    std::lock_guard lock(backlog_mu_);
    // The oldest clip ended 12 minutes ago, which is 720 seconds and the lower bound below. The
    // budget is widened to 64 bits before the shift, because 4 << 30 is 4,294,967,296 and does not
    // fit in a 32-bit int; 300 << 20 is 314,572,800 and does.
    backlog_ = eventmanager::RenderBacklog{.Waiting = 3,
                                           .Rendering = 2,
                                           .OldestClipEnd = std::chrono::system_clock::now() - std::chrono::minutes(12),
                                           .WaitingBytes = 300 << 20,
                                           .BudgetBytes = int64_t{4} << 30,
                                           .GivenUp = 1};
  }
  const json j = json::parse(Req("GET", "/api/v1/system/renders").body);
  EXPECT_EQ(j["waiting"], 3);
  EXPECT_EQ(j["rendering"], 2);
  // Generous: the request may wait on a loaded machine.
  EXPECT_GE(j["oldestLateSeconds"].get<int64_t>(), 720);
  // Lateness is worked out when the request is answered, so it can only have grown past 720. The
  // upper bound allows a minute for a slow machine.
  EXPECT_LT(j["oldestLateSeconds"].get<int64_t>(), 780);
  EXPECT_EQ(j["waitingBytes"], 300 << 20);
  EXPECT_EQ(j["budgetBytes"], int64_t{4} << 30);
  EXPECT_EQ(j["givenUp"], 1);
  // A peer on the hub's own computer is told without a token (`brisol
  // status` signed out); a wrong token is still refused.
  EXPECT_EQ(::apitest::Fetch(port_, "GET", "/api/v1/system/renders", {}, "").status, 200);
  EXPECT_EQ(::apitest::Fetch(port_, "GET", "/api/v1/system/renders", {{"Authorization", "Bearer nope"}}, "").status,
            401);
}

// The events folder can be opened from the hub's own computer when the hub
// has a desktop session; the answer says which of the two it lacks.
TEST_F(EndpointsTest, TheEventsFolderSaysWhyItCannotBeOpened) {
  StartAll();
  // Without a desktop the answer carries a reason; with one the reason is null.
  const struct {
    bool display;
    json can_open;
    json cannot;
  } cases[] = {{false, false, "no_desktop"}, {true, true, nullptr}};
  for (const auto& c : cases) {
    display_ = c.display;
    const json j = json::parse(Req("GET", "/api/v1/system/storage/events").body);
    EXPECT_EQ(j["canOpen"], c.can_open) << j;
    // A missing member is read as null here, so leaving the reason out and sending it as null both
    // count as having no reason.
    EXPECT_EQ(j.value("cannotOpen", json()), c.cannot) << j;
  }
}

// Opening the folder is an act on the desktop session of the hub's own
// account: a process of another account on the same computer is refused,
// even with the signed-in user's token, and is told so by the figures.
TEST_F(EndpointsTest, TheEventsFolderOpensForTheHubsOwnAccountAlone) {
  // Changing to another account needs root, so the test is skipped when it does not run as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to ask as another account (nobody)";
  StartAll();
  display_ = true;
  // The status and body of a request with the user's token, from the test's
  // account or from nobody; the token goes on standard input, not argv.
  auto ask = [&](bool nobody, const std::string& method, const std::string& path) {
    // "@-" makes curl read the header from standard input, and the -w format adds a newline and
    // the status after the body, to be split off again below.
    std::vector<std::string> args = {"-q", "-sS", "-H", "@-", "-w", "\n%{http_code}", "--max-time", "30"};
    args.insert(args.end(), {"-X", method, fmt::format("http://127.0.0.1:{}{}", port_, path)});
    std::string program = "curl";
    if (nobody) {
      // setpriv gives up the user, the group and all supplementary groups before it runs curl, so
      // the request comes from a process that shares no account with the hub. curl moves into the
      // arguments because setpriv is now the program that is started.
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "curl"});
      program = "setpriv";
    }
    auto child = ChildProcess::Start(Ctx::Background(), ChildOptions{.path = program,
                                                                     .args = std::move(args),
                                                                     .stdin_mode = Stdio::kPipe,
                                                                     .stdout_mode = Stdio::kPipe,
                                                                     .stderr_mode = Stdio::kNull});
    EXPECT_TRUE(child) << child.error().Message();
    // An empty status matches none of the expected ones, so a child that did not start makes the
    // callers skip or fail instead of using a null pointer.
    if (!child) return std::pair<std::string, std::string>();
    const std::string header = "Authorization: Bearer " + token_ + "\n";
    (void)!::write((*child)->StdinFd(), header.data(), header.size());
    (*child)->CloseStdin();
    std::string out;
    char buf[4096];
    // Reads until the child closes its output, and waits for the child only afterwards. Waiting
    // first could block for ever if the reply filled the pipe while nobody was reading it.
    for (ssize_t n; (n = ::read((*child)->StdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    (*child)->Wait();
    // The status stands after the last newline, so the search runs from the end and newlines
    // inside the body do no harm: a body of {} followed by a newline and 200 gives "200" and "{}".
    const size_t cut = out.rfind('\n');
    if (cut == std::string::npos) return std::pair<std::string, std::string>("", out);
    return std::pair(out.substr(cut + 1), out.substr(0, cut));
  };
  // Tried first on a route that has nothing to do with the folder, so a machine that lacks the
  // tools or forbids the account skips the test instead of failing it.
  if (ask(true, "GET", "/api/v1/health").first != "200") GTEST_SKIP() << "cannot run curl as the account nobody";

  const auto own = ask(false, "GET", "/api/v1/system/storage/events");
  ASSERT_EQ(own.first, "200") << own.second;
  EXPECT_EQ(json::parse(own.second)["canOpen"], true) << own.second;
  const auto other = ask(true, "GET", "/api/v1/system/storage/events");
  ASSERT_EQ(other.first, "200") << other.second;
  // The hub has a desktop session at this point, so the answer differs from the one above solely
  // because another account is asking.
  EXPECT_EQ(json::parse(other.second)["canOpen"], false) << other.second;
  EXPECT_EQ(json::parse(other.second)["cannotOpen"], "local_only") << other.second;

  const auto refused = ask(true, "POST", "/api/v1/system/storage/events/open");
  EXPECT_EQ(refused.first, "403") << refused.second;
  EXPECT_EQ(json::parse(refused.second).value("code", ""), "local_only") << refused.second;
  // The refusal has to come before anything is done, so the folder callback has not run at all by
  // now.
  EXPECT_EQ(folders_opened_, 0);
  const auto opened = ask(false, "POST", "/api/v1/system/storage/events/open");
  EXPECT_EQ(opened.first, "200") << opened.second;
  EXPECT_EQ(folders_opened_, 1);
}

// First the refused writes, with nothing stored or restarted, and then the accepted ones with
// their effects. The order matters because the restart counter runs on through the whole test.
TEST_F(EndpointsTest, PipelineSettingsRangesRestartsMaskAndReset) {
  const std::string hc = MakeChannel();
  StartAll();
  // Taken after the sign-in and before the first write, to be compared once all the bad bodies
  // have been refused.
  const std::string before = Dump();
  // Only the first failing range is told; nothing is stored.
  auto r = Req("PUT", "/api/v1/config/frame-capture", "{}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), json({{"error", "VALIDATION_ERROR"},
                                       {"message", "MaxConcurrentStreams must be between 1 and 50"},
                                       {"code", "range"},
                                       {"field", "maxConcurrentStreams"},
                                       {"values", {{"min", "1"}, {"max", "50"}}}}));
  r = Req("PUT", "/api/v1/config/frame-processing",
          R"({"channelBufferSize":500,"maxProcessorsPerStream":1,"enablePerformanceMonitoring":false,"useGPU":false})");
  EXPECT_EQ(json::parse(r.body)["message"], "ChannelBufferSize must be between 1 and 100");
  // The other three members are within their ranges, so the message has to be about history.
  r = Req("PUT", "/api/v1/config/hub-channels/" + hc,
          R"({"motionDetection":{"history":-5,"maxProcessingTimeMs":100,"frameSkipCount":0,"varThreshold":16}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["message"], "History must be between 50 and 1000");
  EXPECT_EQ(json::parse(r.body)["values"], json({{"min", "50"}, {"max", "1000"}}));
  // The grid has 16 columns. Zone 0 spans 12 + 4 = 16 and just fits; zone 1 spans 13 + 4 = 17 and
  // does not. Zones are counted from 0, so the message names zone 1.
  r = Req("POST", "/api/v1/config/hub-channels/" + hc + "/mask",
          R"({"zones":[{"x":12,"y":0,"width":4,"height":4},{"x":13,"y":0,"width":4,"height":4}]})");
  EXPECT_EQ(json::parse(r.body)["message"], "Zone 1 exceeds 16x16 grid bounds");
  // A body of null is no settings record.
  for (const std::string& path :
       std::vector<std::string>{"/api/v1/config/frame-capture", "/api/v1/config/frame-processing",
                                "/api/v1/config/event-recording", "/api/v1/config/hub-channels/" + hc}) {
    r = Req("PUT", path, "null");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(json::parse(r.body)["error"], "INVALID_REQUEST") << path;
  }
  EXPECT_EQ(Req("POST", "/api/v1/config/hub-channels/" + hc + "/mask", "null").status, 400);
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(restarts_, 0);

  // An event recording save that changes nothing restarts nothing.
  auto current = Req("GET", "/api/v1/config/event-recording");
  ASSERT_EQ(current.status, 200);
  // The body is what the GET just returned, so the save is accepted but has nothing to apply, and
  // recording is not interrupted.
  EXPECT_EQ(Req("PUT", "/api/v1/config/event-recording", current.body).status, 200);
  EXPECT_EQ(restarts_, 0);
  auto changed = json::parse(current.body);
  // A single changed value is enough for one restart, and the value must then also show in the
  // combined settings.
  changed["preBufferDurationSeconds"] = 7;
  EXPECT_EQ(Req("PUT", "/api/v1/config/event-recording", changed.dump()).status, 200);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(json::parse(Req("GET", "/api/v1/config/all").body)["eventRecording"]["preBufferDurationSeconds"], 7);

  r = Req("POST", "/api/v1/config/hub-channels/" + hc + "/mask", R"({"zones":[{"x":12,"y":0,"width":4,"height":4}]})");
  EXPECT_EQ(json::parse(r.body)["zonesCount"], 1);
  auto mask = json::parse(Req("GET", "/api/v1/config/hub-channels/" + hc + "/mask").body);
  EXPECT_EQ(mask["frameWidth"], 1920);
  EXPECT_EQ(mask["zones"].size(), 1u);
  EXPECT_EQ(mask["snapshotUrl"], "");

  // The reset names the channel's real stream paths.
  r = Req("POST", "/api/v1/config/hub-channels/" + hc + "/reset-motion-detection");
  EXPECT_EQ(r.status, 200);
  // Two streams were tried and the fake refused the sub stream, so one was reset and the route
  // still answers 200.
  EXPECT_EQ(json::parse(r.body)["streamsReset"], 1);
  std::lock_guard lock(mu_);
  ASSERT_EQ(resets_.size(), 2u);
  // Stream paths begin with the hub channel's id and a slash. A reset that used another form of
  // the name would reach no processor.
  for (const auto& s : resets_) EXPECT_TRUE(s.starts_with(hc + "/")) << s;
}

// Every route that writes from a JSON body, given bodies that carry
// nothing, lack what the write cannot do without, or hold numbers the hub
// cannot keep: each is refused with 400 and a message that names the member
// and the rule it broke, nothing is stored and no cloud is asked.
TEST_F(EndpointsTest, WriteRoutesRefuseEmptyIncompleteAndOverflowingBodies) {
  // The records are made first so that each path below names something real, and the refusal can
  // be put down to the body alone. One table then runs through all the routes and compares the
  // exact messages.
  const std::string hc = MakeChannel();
  StartAll();
  auto device = json::parse(Req("GET", "/api/v1/hubs/current/devices").body).at(0);
  const std::string dev = device["id"];
  const std::string channel = device["channels"][0]["id"];
  const std::string profile = device["channels"][0]["profiles"][0]["id"];
  const std::string hub_profile = json::parse(Req("GET", "/api/v1/hub-profiles").body).at(0)["id"];
  // These two ids belong to nothing. That does no harm, because the body is checked first: the
  // answer is 400 and not 404.
  const std::string group = NewUUID();
  const std::string wf = NewUUID();
  // A mask and a profile to lose.
  ASSERT_EQ(
      Req("POST", "/api/v1/config/hub-channels/" + hc + "/mask", R"({"zones":[{"x":1,"y":1,"width":2,"height":2}]})")
          .status,
      200);
  models::User user;
  user.Email = "a@b.example";
  user.Name = "Ann";
  user.City = "Bristol";
  ASSERT_TRUE(store_.repos.Users->Create(Ctx::Background(), user));

  // Numbers picked to slip through careless conversions. Cut to 32 bits, 4294967850 becomes 554,
  // which is a fine port, and 4294969216 becomes 1920, which is a fine width. The last one does
  // not fit a signed 64-bit integer at all. A range check made after such a cut would let them in.
  const std::string max = "9223372036854775807";          // 2^63 - 1
  const std::string wraps_to_554 = "4294967850";          // 2^32 + 554
  const std::string wraps_to_1920 = "4294969216";         // 2^32 + 1920
  const std::string past_int64 = "18446744073709551615";  // 2^64 - 1
  json stream_device = {{"deviceType", "stream"}, {"name", "Gate"}, {"url", "rtsp://10.0.0.5/live"}};
  json device_wrapping = device;
  // Parsing the text puts a number into the body; assigning the string itself would send a string
  // and test a different rule.
  device_wrapping["port"] = json::parse(wraps_to_554);
  json device_profile_wrapping = device;
  device_profile_wrapping["channels"][0]["profiles"][0]["width"] = json::parse(wraps_to_1920);
  auto profile_body = json::parse(Req("GET", "/api/v1/profiles/" + profile).body);
  profile_body["height"] = json::parse(wraps_to_1920);
  auto channel_body = json::parse(Req("GET", "/api/v1/channels/" + channel).body);
  channel_body["profiles"][0]["width"] = -1;
  // Valid throughout, as is capture below, so in the cases built on them the one member that is
  // added or replaced is what breaks a rule.
  const json motion = {{"maxProcessingTimeMs", 100}, {"frameSkipCount", 0}, {"history", 500}, {"varThreshold", 16}};
  const json capture = {{"maxConcurrentStreams", 4},
                        {"circularBufferSize", 10},
                        {"channelBufferSize", 10},
                        {"defaultFrameRate", 5},
                        {"defaultTargetWidth", 640}};
  // Takes the object by value, so the shared base body stays as it was for the other cases.
  auto with = [](json j, const std::string& key, const json& value) {
    j[key] = value;
    return j.dump();
  };
  // The numbers are passed as text so that even ones too big for any integer type reach the body
  // unchanged. With x = 15 and the largest width, x + width would wrap round to a negative number
  // and seem to fit the grid, so the check must not rely on that sum.
  auto zone = [](const std::string& x, const std::string& y, const std::string& w, const std::string& h) {
    return fmt::format(R"({{"zones":[{{"x":{},"y":{},"width":{},"height":{}}}]}})", x, y, w, h);
  };
  const std::string mask = "/api/v1/config/hub-channels/" + hc + "/mask";

  struct Case {
    std::string method, path, body, message;
  } cases[] = {
      // Sign-in and tokens.
      {"POST", "/api/v1/auth/login", "{}", "Invalid request body: email is required"},
      {"POST", "/api/v1/auth/login", R"({"email":"a@b.example"})", "Invalid request body: password is required"},
      {"POST", "/api/v1/auth/password/change", "{}", "Invalid request body: currentPassword is required"},
      {"POST", "/api/v1/auth/password/change", R"({"currentPassword":"x"})",
       "Invalid request body: newPassword is required"},
      {"POST", "/api/v1/auth/forgot-password", "{}", "a valid email is required"},
      {"POST", "/api/v1/auth/cli-token", "{}", "invalid request body: email is required"},
      {"POST", "/api/v1/auth/cli-token", R"({"email":"a@b.example","password":5})",
       "invalid request body: password must be a string"},
      // Inventory.
      {"POST", "/api/v1/devices", "{}", "unsupported deviceType: deviceType must be one of onvif, stream"},
      {"POST", "/api/v1/devices", with(stream_device, "port", json::parse(wraps_to_554)),
       "Invalid add request: port must be at most 65535"},
      {"PUT", "/api/v1/devices/" + dev, "{}", "Invalid update request: id is required"},
      {"PUT", "/api/v1/devices/" + dev, R"({"id":")" + dev + R"("})", "Invalid update request: name is required"},
      {"PUT", "/api/v1/devices/" + dev, device_wrapping.dump(), "Invalid update request: port must be at most 65535"},
      {"PUT", "/api/v1/devices/" + dev, device_profile_wrapping.dump(),
       "Invalid update request: channels[0].profiles[0].width must be at most 2147483647"},
      {"POST", "/api/v1/devices/onvif/add", "{}",
       "Invalid add new ONVIF device request: hostname is required: give the camera's IP address or host name"},
      {"POST", "/api/v1/devices/onvif/add", R"({"hostname":"10.0.0.7","port":554})",
       "Invalid add new ONVIF device request: port must be a string"},
      {"PUT", "/api/v1/channels/" + channel, "{}", "Invalid update request: id is required"},
      {"PUT", "/api/v1/channels/" + channel, channel_body.dump(),
       "Invalid update request: profiles[0].width must be at least 0"},
      {"PUT", "/api/v1/profiles/" + profile, "{}", "Invalid update request: id is required"},
      {"PUT", "/api/v1/profiles/" + profile, profile_body.dump(),
       "Invalid update request: height must be at most 2147483647"},
      {"PUT", "/api/v1/hub-channels/" + hc, "{}", "Invalid update request: id is required"},
      {"PUT", "/api/v1/hub-profiles/" + hub_profile, "{}", "Invalid update request: id is required"},
      {"PUT", "/api/v1/hubs/current", "{}", "Hub name is required"},
      {"POST", "/api/v1/hubs", "{}", "Hub name is required"},
      {"POST", "/api/v1/groups", "{}", "Invalid request body: name is required"},
      {"PUT", "/api/v1/groups/" + group, "{}", "Invalid request body: name is required"},
      {"PUT", "/api/v1/groups/" + group, R"({"name":"G","icon":"i","color":"red","channelIds":[]})",
       "Invalid request body: color must be one of iconBlueLight, iconCyanLight, iconIndigoLight, iconPurpleLight, "
       "iconPinkLight, iconBrownDark, iconRedDark, iconOrangeDark, iconYellowDark, iconGreenLight, iconMintLight, "
       "iconTealLight"},
      {"POST", "/api/v1/groups", R"({"name":"G","icon":"i","color":"iconRedDark","channelIds":["x"]})",
       "Invalid request body: channelIds[0] must be a UUID"},
      // Pipeline settings.
      {"PUT", "/api/v1/config/frame-capture", "{}", "MaxConcurrentStreams must be between 1 and 50"},
      {"PUT", "/api/v1/config/frame-capture", with(capture, "defaultTargetWidth", json::parse(max)),
       "DefaultTargetWidth must be between 1 and 4096"},
      {"PUT", "/api/v1/config/frame-processing", "{}", "enablePerformanceMonitoring is required"},
      {"PUT", "/api/v1/config/event-recording", "{}", "enabled is required"},
      {"PUT", "/api/v1/config/hub-channels/" + hc, "{}", "motionDetection is required"},
      {"PUT", "/api/v1/config/hub-channels/" + hc, R"({"motionDetection":{"enabled":true}})",
       "motionDetection.maxProcessingTimeMs is required"},
      {"PUT", "/api/v1/config/hub-channels/" + hc,
       json({{"motionDetection", motion}, {"frameCapture", {{"frameRate", json::parse(max)}}}}).dump(),
       "FrameRate must be between 1 and 60"},
      {"POST", mask, "{}", "zones is required"},
      {"POST", mask, R"({"zones":null})", "zones is required"},
      {"POST", mask, zone("15", "0", max, "1"), "Zone 0 exceeds 16x16 grid bounds"},
      {"POST", mask, zone("0", "15", "1", max), "Zone 0 exceeds 16x16 grid bounds"},
      {"POST", mask, zone(max, "0", "1", "1"), "Zone 0 exceeds 16x16 grid bounds"},
      {"POST", mask, zone("0", "0", past_int64, "1"), "zones[0].width must be an integer"},
      {"POST", mask, zone("0", "0", "0", "1"), "zones[0].width must be at least 1"},
      // Administration.
      {"POST", "/api/v1/analytics/events", "{}", "invalid event: event is required"},
      {"PUT", "/api/v1/config/", "{}", "Invalid update request: isOnboardingCompleted is required"},
      {"PUT", "/api/v1/users/profile", "{}",
       "Invalid update request: give at least one of name, country, city, address, phoneNumber"},
      {"PUT", "/api/v1/users/profile", "null", "Invalid update request: the body must be a JSON object"},
      {"POST", "/api/v1/support/logs", R"({"note":5})", "invalid request body (note must be a string)"},
      {"POST", "/api/v1/support/logs", R"({"note":")" + std::string(4001, 'n') + R"("})",
       "invalid request body (note must be at most 4000 characters)"},
      // AI workflows.
      {"POST", "/api/v1/tools/generate-prompt-and-schema", "{}", "Invalid request body: description is required"},
      {"POST", "/api/v1/tools/generate-schema", "{}", "Invalid request body: description is required"},
      {"POST", "/api/v1/tools/generate-user-prompt", "{}", "Invalid request body: description is required"},
      {"POST", "/api/v1/configurations", "{}", "Invalid request body: name is required"},
      {"POST", "/api/v1/configurations", R"({"name":"n","maxTokens":)" + max + "}",
       "Invalid request body: maxTokens must be at most 2147483647"},
      {"PATCH", "/api/v1/configurations", "{}", "Invalid request body: id is required"},
      {"PATCH", "/api/v1/configurations", R"({"id":"c","name":"n","topK":)" + wraps_to_554 + "}",
       "Invalid request body: topK must be at most 2147483647"},
      {"POST", "/api/v1/workflows", "{}", "Invalid request body: description is required"},
      {"PUT", "/api/v1/workflows/" + wf, "{}", "Invalid request body: give at least one of name, ingest, hubChannelId"},
      {"PATCH", "/api/v1/workflows/" + wf + "/generate", "{}", "Invalid request body: userPrompt is required"},
  };
  // Taken after the mask and the user were added, so a write that wiped either of them would show
  // in the comparison.
  const std::string before = Dump();
  for (const auto& c : cases) {
    auto r = Req(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    // Parsing without exceptions: an answer that is not JSON gives a value that is no object,
    // which then reads as an empty message. The case fails with its method and path printed, and
    // the loop goes on.
    const json answer = json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer.is_object() ? answer.value("message", "") : "", c.message)
        << c.method << " " << c.path << " " << c.body;
  }
  EXPECT_EQ(Dump(), before) << "refused writes change nothing";
  // One sum over the fakes' counters: a refused body must not have got as far as any call they
  // count.
  EXPECT_EQ(tools_.calls + configurations_.calls + ai_workflows_.calls + workflows_.calls + log_reports_.calls, 0);
  // A log upload's body is optional: {} is an empty note.
  EXPECT_EQ(Req("POST", "/api/v1/support/logs", "{}").status, 200);
  EXPECT_EQ(log_reports_.calls, 1);
  EXPECT_EQ(restarts_, 0);
}

// The mask route keeps its meaning for the bodies the web interface and the
// command line send: an explicitly empty list clears the zones.
TEST_F(EndpointsTest, AnExplicitlyEmptyZoneListClearsTheMask) {
  const std::string hc = MakeChannel();
  StartAll();
  const std::string mask = "/api/v1/config/hub-channels/" + hc + "/mask";
  // The last cells of the grid fit exactly.
  auto r = Req("POST", mask, R"({"zones":[{"x":15,"y":15,"width":1,"height":1},{"y":2,"width":16,"height":14}]})");
  // Sums of exactly 16 are allowed: 15 + 1 in both directions for the first zone, and 2 + 14
  // downwards for the second. The second zone gives no x and is accepted with a width of 16, so a
  // missing x counts as 0.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(Req("GET", mask).body)["zones"].size(), 2u);
  r = Req("POST", mask, R"({"zones":[]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["zonesCount"], 0);
  // An empty list and not null, so a client can loop over the zones without a special case.
  EXPECT_EQ(json::parse(Req("GET", mask).body)["zones"], json::array());
  // The cleared mask is stored as an empty JSON list, which keeps it apart from a column that was
  // never written.
  EXPECT_EQ(store_.Sql("SELECT motion_detection_mask FROM hub_channel_configs"), "[]");
}

// What the web interface and the command line send to the settings routes
// (each setting read back whole and written again) is still accepted.
TEST_F(EndpointsTest, SettingsReadBackWholeAreAccepted) {
  const std::string hc = MakeChannel();
  StartAll();
  for (const std::string& path :
       {std::string("/api/v1/config/"), std::string("/api/v1/config/frame-capture"),
        std::string("/api/v1/config/frame-processing"), std::string("/api/v1/config/event-recording"),
        "/api/v1/config/hub-channels/" + hc, std::string("/api/v1/users/profile")}) {
    // The profile needs a stored user to be read. That user is made when the loop reaches this
    // path, after the settings have been handled.
    if (path == "/api/v1/users/profile") {
      models::User user;
      user.Email = "a@b.example";
      user.Name = "Ann";
      ASSERT_TRUE(store_.repos.Users->Create(Ctx::Background(), user));
    }
    auto got = Req("GET", path);
    ASSERT_EQ(got.status, 200) << path << " " << got.body;
    // The body goes back exactly as it was read, with members that a client may not set, so a
    // stricter check of the bodies must still let those through.
    auto put = Req("PUT", path, got.body);
    EXPECT_EQ(put.status, 200) << path << " " << got.body << " -> " << put.body;
  }
  EXPECT_EQ(store_.Sql("SELECT name FROM users"), "Ann");
}

// Every route that updates a stored record from a body keeps the record's
// creation time and stamps the change with its own time, whatever times
// the body carries (the web interface sends none, or the ones it read): the
// store, the sync and the answer never see the year 1.
TEST_F(EndpointsTest, UpdatesKeepTheCreationTimeAndStampTheChange) {
  // All bodies are collected first; then each row is given old times directly in the store and
  // updated through its route. A time taken from the body instead of the row would therefore be
  // visible.
  const std::string hc = MakeChannel();
  StartAll();
  models::User user;
  user.Email = "a@b.example";
  user.Name = "Ann";
  ASSERT_TRUE(store_.repos.Users->Create(Ctx::Background(), user));
  auto device = json::parse(Req("GET", "/api/v1/hubs/current/devices").body).at(0);
  const std::string dev = device["id"];
  const std::string channel_id = device["channels"][0]["id"];
  const json channel = json::parse(Req("GET", "/api/v1/channels/" + channel_id).body);
  const json profile = device["channels"][0]["profiles"][0];
  const std::string profile_id = profile["id"];
  const json hub_channel = json::parse(Req("GET", "/api/v1/hub-channels/" + hc).body);
  const json hub_profile = json::parse(Req("GET", "/api/v1/hub-profiles").body).at(0);
  const std::string hub_profile_id = hub_profile["id"];
  const std::string group_body =
      fmt::format(R"({{"name":"Yard","icon":"tree","color":"iconGreenLight","channelIds":["{}"]}})", channel_id);
  auto group = Req("POST", "/api/v1/groups", group_body);
  ASSERT_EQ(group.status, 201) << group.body;
  const std::string group_id = json::parse(group.body)["id"];
  // The Streams tab's body: the profile without its times.
  json streams_tab = json::object();
  for (const char* key : {"id", "name", "url", "token", "snapshotUrl", "width", "height", "channelId", "transport"}) {
    // Null members are left out as well as missing ones, so each member that is sent carries a
    // value.
    if (profile.contains(key) && !profile[key].is_null()) streams_tab[key] = profile[key];
  }
  streams_tab["url"] = "rtsp://192.0.2.30:554/main";
  const std::string hub_id = json::parse(Req("GET", "/api/v1/hubs/current").body)["id"];
  // The settings as read (which also makes each settings row).
  auto read_back = [&](const std::string& path) {
    // Called while the table below is being filled, so each settings row exists before the loop
    // rewrites its times.
    auto r = Req("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    return r.body;
  };

  // An empty id means that the statements carry no WHERE clause and act on the whole table, as for
  // the settings. The last member says whether the route answers with the updated record, whose
  // times are then checked too.
  struct Case {
    std::string path, table, id, body;
    bool answers_the_record;
  } cases[] = {
      {"/api/v1/devices/" + dev, "devices", dev, device.dump(), false},
      {"/api/v1/channels/" + channel_id, "channels", channel_id, channel.dump(), true},
      {"/api/v1/profiles/" + profile_id, "profiles", profile_id, streams_tab.dump(), true},
      {"/api/v1/hub-channels/" + hc, "hub_channels", hc, hub_channel.dump(), true},
      {"/api/v1/hub-profiles/" + hub_profile_id, "hub_profiles", hub_profile_id, hub_profile.dump(), true},
      {"/api/v1/hubs/current", "hubs", hub_id, R"({"name":"Cabin"})", false},
      {"/api/v1/groups/" + group_id, "layouts", group_id, group_body, false},
      {"/api/v1/users/profile", "users", user.ID, R"({"name":"Ann B"})", false},
      {"/api/v1/config/", "configs", "", read_back("/api/v1/config/"), false},
      {"/api/v1/config/frame-capture", "frame_capture_configs", "", read_back("/api/v1/config/frame-capture"), false},
      {"/api/v1/config/frame-processing", "frame_processing_configs", "", read_back("/api/v1/config/frame-processing"),
       false},
      {"/api/v1/config/event-recording", "event_recording_config", "", read_back("/api/v1/config/event-recording"),
       false},
      {"/api/v1/config/hub-channels/" + hc, "hub_channel_configs", "", read_back("/api/v1/config/hub-channels/" + hc),
       false},
  };
  // Two moments in the past, in September 2020 and April 2022. They differ from each other and
  // from now, so a kept, a swapped and a fresh time can be told apart.
  const models::Timestamp created = models::Timestamp::FromUnix(1'600'000'000, 0);
  const models::Timestamp changed = models::Timestamp::FromUnix(1'650'000'000, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string where = c.id.empty() ? "" : fmt::format(" WHERE id = '{}'", c.id);
    // Written after the body was read, so the times inside the body no longer agree with the row.
    // An update that copied createdAt from the body would fail the comparison below.
    store_.Sql(fmt::format("UPDATE {} SET created_at = '{}', modified_at = '{}'{}", c.table, created.Value(),
                           changed.Value(), where));
    // The clock is read just before and just after the request, and the stored change time has to
    // lie between the two. That allows for a slow machine without accepting an old time.
    const models::Timestamp before = models::Timestamp::Now();
    auto r = Req("PUT", c.path, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const models::Timestamp after = models::Timestamp::Now();
    const std::string times = store_.Sql(fmt::format("SELECT created_at, modified_at FROM {}{}", c.table, where));
    // The query returns its two columns joined by a bar: the part before it is the creation time
    // and the part after it the change time.
    EXPECT_EQ(times.substr(0, times.find('|')), created.Value()) << times;
    auto modified = models::Timestamp::Parse(times.substr(times.find('|') + 1));
    ASSERT_TRUE(modified) << times;
    EXPECT_GE(modified->UnixNano(), before.UnixNano()) << times;
    EXPECT_LE(modified->UnixNano(), after.UnixNano()) << times;
    if (c.answers_the_record) {
      auto answer = json::parse(r.body);
      // The answers give times in milliseconds, while the store is compared at full precision,
      // hence the conversion on both lines.
      EXPECT_EQ(answer["createdAt"], created.UnixMilli()) << r.body;
      EXPECT_EQ(answer["modifiedAt"], modified->UnixMilli()) << r.body;
    }
  }
}

TEST_F(EndpointsTest, AdministrationAnswers) {
  StartAll();
  // One accepted event and then one for each rule on names, values and sizes. The value of 257
  // characters is one over the limit of 256.
  const std::tuple<std::string, int, std::string> events[] = {
      {R"({"event":"page_viewed","properties":{"page_name":"x"}})", 202, ""},
      {R"({"event":"page_viewed","properties":{"Page":"x"}})", 400, "invalid property name \"Page\""},
      {R"({"event":"page_viewed","properties":{"hub_id":"x"}})", 400, "property \"hub_id\" is set by the hub"},
      {R"({"event":"nope"})", 400, "unknown event \"nope\""},
      {R"({"event":""})", 400, "invalid event: event is required"},
      {R"({"event":"page_viewed","properties":{"a":")" + std::string(257, 'x') + R"("}})", 400,
       "property \"a\" too long (max 256 bytes)"},
      {R"({"event":"page_viewed","properties":{"a":[1]}})", 400, "property \"a\" must be a string, number or boolean"},
  };
  for (const auto& [body, status, message] : events) {
    auto r = Req("POST", "/api/v1/analytics/events", body);
    EXPECT_EQ(r.status, status) << body;
    if (status != 202) {
      EXPECT_EQ(json::parse(r.body)["message"], message) << body;
    }
  }
  json many = json::object();
  // Names p0 to p20, which makes 21 properties, one more than the 20 allowed. Each of them is
  // valid by itself, so the count is what gets refused.
  for (int i = 0; i < 21; ++i) many["p" + std::to_string(i)] = i;
  auto too_many =
      Req("POST", "/api/v1/analytics/events", json({{"event", "page_viewed"}, {"properties", many}}).dump());
  EXPECT_EQ(json::parse(too_many.body)["message"], "too many properties (max 20)");
  // Of all the events sent so far one was accepted, so the refused ones were not recorded in part
  // either.
  EXPECT_EQ(analytics_.Events("page_viewed").size(), 1u);
  auto r = Req("POST", "/api/v1/config/reset-hub");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(json::parse(r.body)["code"], "not_supported");
  r = Req("GET", "/api/v1/config/update-status");
  EXPECT_EQ(json::parse(r.body), json({{"status", "idle"}, {"currentVersion", ""}}));
  // The update channel is nothing but spaces and the save is still accepted.
  r = Req("PUT", "/api/v1/config/",
          R"({"isOnboardingCompleted":true,"autoUpdateEnabled":false,"autoUpdateTime":"04:30","updateChannel":"  ",)"
          R"("timeFormat":"12h"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(Req("GET", "/api/v1/config/").body)["timeFormat"], "12h");
  // Settings the hub cannot use are refused, and nothing is stored.
  const std::string stored = store_.Sql("SELECT auto_update_time, time_format FROM configs");
  EXPECT_EQ(stored, "04:30|12h");
  // In turn: a time of day that does not exist, an hour without its leading zero, no time at all,
  // an unknown time format and no format at all. The rest of the body is valid in each case.
  for (const char* times :
       {R"("autoUpdateTime":"25:99","timeFormat":"24h")", R"("autoUpdateTime":"4:30","timeFormat":"24h")",
        R"("timeFormat":"24h")", R"("autoUpdateTime":"04:30","timeFormat":"bogus")", R"("autoUpdateTime":"04:30")"}) {
    const std::string body = fmt::format(R"({{"isOnboardingCompleted":true,"autoUpdateEnabled":true,{}}})", times);
    r = Req("PUT", "/api/v1/config/", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(json::parse(r.body).value("code", ""), "VALIDATION_ERROR") << body;
  }
  for (const char* body : {"{}", "null"}) EXPECT_EQ(Req("PUT", "/api/v1/config/", body).status, 400) << body;
  EXPECT_EQ(store_.Sql("SELECT auto_update_time, time_format FROM configs"), stored);

  // A profile change with only "city" clears the other address fields and
  // keeps the e-mail address and the password hash.
  models::User user;
  user.Email = "a@b.example";
  // Shaped like a stored hash and put straight into the store, so any change that the profile
  // update made to it would show.
  user.Password = "$2b$10$hash";
  user.Name = "Ann";
  user.Country = "UK";
  user.PhoneNumber = "123";
  ASSERT_TRUE(store_.repos.Users->Create(Ctx::Background(), user));
  r = Req("PUT", "/api/v1/users/profile", R"({"city":"Bristol"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // ifnull turns a NULL into a dash, so a cleared column can be seen in the joined text. The name
  // was not sent either and is cleared like the country and the phone number.
  EXPECT_EQ(store_.Sql("SELECT email, password, ifnull(name,'-'), ifnull(country,'-'), city, ifnull(phone_number,'-') "
                       "FROM users"),
            "a@b.example|$2b$10$hash|-|-|Bristol|-");
}

// Needs no server, since the answer depends on the client address in the context alone. The whole
// IPv4 loopback range counts, as does an IPv4 loopback address written in its IPv6-mapped form; an
// empty or unreadable address counts as not local.
TEST(LoopbackPeer, OnlyThisComputer) {
  for (const auto& [ip, want] : std::vector<std::pair<std::string, bool>>{{"127.0.0.1", true},
                                                                          {"127.8.9.1", true},
                                                                          {"::1", true},
                                                                          {"::ffff:127.0.0.1", true},
                                                                          {"10.0.0.2", false},
                                                                          {"::ffff:10.0.0.2", false},
                                                                          {"", false},
                                                                          {"host", false}}) {
    api::Context c;
    c.Reset({.Method = "GET", .RawTarget = "/", .ClientIP = ip});
    EXPECT_EQ(controllers::IsLoopbackPeer(c), want) << ip;
  }
}

// Follows the link between a hub channel and a workflow of the platform from its making to its
// removal, the failure of the platform's half included.
TEST_F(EndpointsTest, WorkflowLinksAndDeletion) {
  const std::string hc = MakeChannel();
  StartAll();
  const std::string wf = NewUUID();
  EXPECT_EQ(Req("GET", "/api/v1/workflows/abc").status, 400);
  EXPECT_EQ(Req("PUT", "/api/v1/workflows/abc", "{}").status, 400);
  // A malformed id is refused before the platform is asked, so the fake has counted nothing.
  EXPECT_EQ(workflows_.calls, 0);

  // Made before the update, since it counts the changes announced from here on.
  services::ChangeCounter user_changes(*store_.notifier, "user");
  // The body carries nothing but the channel, so this is a pure link. The link also switches on
  // recording and motion detection for the channel, as the stored record shows below.
  auto r = Req("PUT", "/api/v1/workflows/" + wf, json({{"hubChannelId", hc}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = store_.repos.HubChannels->GetByID(Ctx::Background(), hc);
  EXPECT_EQ(stored->ExternalWorkflowId, wf);
  EXPECT_TRUE(stored->IsDeviceRecordingEnabled);
  EXPECT_TRUE(stored->IsMotionDetectionEnabled);
  EXPECT_GE(user_changes.Count(), 1u);

  workflows_.fail_delete = true;
  r = Req("DELETE", "/api/v1/workflows/" + wf);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(json::parse(r.body)["message"], "Workflow unlinked locally; deleting it on the platform failed");
  // The local link is gone although the request ended in 502: the unlinking comes first and is not
  // undone when the platform fails, which is what the message tells the user.
  EXPECT_EQ(store_.repos.HubChannels->GetByID(Ctx::Background(), hc)->ExternalWorkflowId, "");
}

TEST_F(EndpointsTest, AnalyzeSpoolsTheUploadAndTakesTheTypeFromTheName) {
  // Spool folders of this test's own: other tests on the machine spool
  // uploads into the shared temporary folder at the same time.
  brisol::testing::TempDir spool_root;
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied because the pointer from getenv may no longer be good once setenv has changed the
  // variable.
  const std::string saved_tmp = old_tmp != nullptr ? old_tmp : "";
  ::setenv("TMPDIR", spool_root.Path().c_str(), 1);
  // Puts the variable back on every way out of the test, a failed ASSERT included. It remembers
  // separately whether the variable was set, since unset and empty are different states. Being
  // declared after spool_root, it is destroyed before the folder is.
  struct RestoreTmp {
    std::string saved;
    bool had;
    ~RestoreTmp() { had ? (void)::setenv("TMPDIR", saved.c_str(), 1) : (void)::unsetenv("TMPDIR"); }
  } restore{saved_tmp, old_tmp != nullptr};
  StartAll();
  const std::string wf = NewUUID();
  // Places an ordinary text field ahead of the file, so the handler has to pass over a part that
  // it does not want before it gets to the upload.
  auto multipart = [](const std::string& name, const std::string& type, const std::string& data) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--XyZ\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"" +
           name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n--XyZ--\r\n";
  };
  const ::apitest::Headers form = {{"Content-Type", "multipart/form-data; boundary=XyZ"}};
  std::string picture(3 << 20, '\0');
  // Since 7 and 256 share no factor, the pattern runs through all 256 byte values, zeros and line
  // ends among them, so a transfer that treated the data as text would damage it.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i * 7);
  // The part claims to be plain binary data while the name ends in .jpg, so image/jpeg can have
  // come from the name alone.
  auto r = Req("POST", "/api/v1/workflows/" + wf + "/analyze",
               multipart("photo.jpg", "application/octet-stream", picture), form);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(assets_.content_type, "image/jpeg");
  EXPECT_EQ(assets_.file_name, "photo.jpg");
  EXPECT_EQ(assets_.bytes, picture.size());
  // The declared size and the number of bytes read are both compared with the original, since the
  // service is given the size separately from the stream.
  EXPECT_EQ(assets_.declared, static_cast<int64_t>(picture.size()));
  EXPECT_EQ(assets_.first, picture.substr(0, 16));
  EXPECT_EQ(assets_.metadata, R"({"source":"cli-analyze","workflowId":")" + wf + "\"}");

  r = Req("POST", "/api/v1/workflows/" + wf + "/analyze", multipart("clip", "application/octet-stream", "abc"), form);
  // A name without an extension says nothing about the type, so the general binary type remains.
  EXPECT_EQ(assets_.content_type, "application/octet-stream");
  r = Req("POST", "/api/v1/workflows/" + wf + "/analyze", multipart("empty.jpg", "image/jpeg", ""), form);
  EXPECT_EQ(json::parse(r.body)["message"], "Uploaded file must not be empty");
  // Nothing but the closing boundary: a form without parts. The end of the message depends on the
  // parser, so just its beginning is compared.
  r = Req("POST", "/api/v1/workflows/" + wf + "/analyze", "--XyZ--\r\n", form);
  EXPECT_TRUE(json::parse(r.body)["message"].get<std::string>().starts_with("Missing multipart file field 'file': "));
  EXPECT_EQ(Req("POST", "/api/v1/workflows/abc/analyze", "x", form).status, 400);
  // No spool folder outlives its request.
  for (const auto& e : std::filesystem::directory_iterator(spool_root.Path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("brisol-upload-")) << e.path() << " left behind";
  }
}

TEST(ResultDates, TwentyFourAndTwelveHourForms) {
  // The expected values are milliseconds from this midnight in UTC. The last millisecond of a day
  // is 24 x 3,600,000 - 1 = 86,399,999 after it.
  const int64_t may1 = 1714521600000;  // 2024-05-01T00:00:00Z
  struct Case {
    std::string text;
    bool twelve;
    bool end;
    std::optional<int64_t> want;
  };
  // A date without a time means the start of the day, or its last millisecond when it closes a
  // range. In the 12-hour form 9:05 PM is hour 21, 12 AM is hour 0 and 12 PM is hour 12. AM or PM
  // in the 24-hour form gives no value, and neither does a day that the month lacks.
  const Case cases[] = {
      {"2024-05-01", false, false, may1},
      {"2024-05-01", false, true, may1 + 86'399'999},
      {"2024-05-01 9:05:00", false, false, may1 + (9 * 3600 + 5 * 60) * 1000},
      {"2024-05-01 9:05:00 PM", false, false, std::nullopt},
      {"2024-05-01 9:05:00 PM", true, false, may1 + (21 * 3600 + 5 * 60) * 1000},
      {"2024-05-01 12:00:00 AM", true, false, may1},
      {"2024-05-01 12:00:00 PM", true, false, may1 + 12 * 3600 * 1000},
      {"2024-02-30", false, false, std::nullopt},
      {"yesterday", false, false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(models::ParseDateBound(c.text, c.twelve, c.end), c.want) << c.text;
  // An id may be 32 bare hex digits, or the dashed form in braces or behind a urn prefix, in
  // either case of letters. The last entry has the right length and shape but ends in a letter
  // that is no hex digit.
  for (const auto& [id, ok] :
       std::vector<std::pair<std::string, bool>>{{"0123456789abcdef0123456789ABCDEF", true},
                                                 {"{01234567-89ab-cdef-0123-456789abcdef}", true},
                                                 {"URN:UUID:01234567-89ab-cdef-0123-456789abcdef", true},
                                                 {"abc", false},
                                                 {"01234567-89ab-cdef-0123-456789abcdeg", false}}) {
    EXPECT_EQ(controllers::IsUUIDText(id), ok) << id;
  }
}

TEST_F(EndpointsTest, ResultsAndAssets) {
  StartAll();
  // The fakes know every asset id except those that begin with "0".
  const std::string id = "1" + NewUUID().substr(1);
  const std::string other = "0" + id.substr(1);
  // One and the same day for both bounds has to cover that whole day. The camera id is in the form
  // without dashes.
  auto r = Req("GET", "/api/v1/results/paged?pageNumber=1&pageSize=10&dateFrom=2024-05-01&dateTo=2024-05-01&cameraId=" +
                          std::string(32, 'a'));
  ASSERT_EQ(r.status, 200);
  // Compared as raw text, with the odd space of the fake's reply in it, so the controller must
  // hand the body on without rebuilding it.
  EXPECT_EQ(r.body, R"({"items":[],"pageNumber":1 , "totalItems":0})");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(results_.date_from, 1714521600000);
  EXPECT_EQ(results_.date_to, 1714521600000 + 86'399'999);
  // The first camera id is good and the second is not, so each repeated value has to be checked
  // and not just the first.
  r = Req("GET", "/api/v1/results/paged?pageNumber=1&pageSize=10&cameraId=" + id + "&cameraId=abc");
  EXPECT_EQ(json::parse(r.body)["message"], "Invalid cameraId format");
  // The channel acts as a camera filter here, and together with a workflow that is an error the
  // client is told about with a code of its own.
  r = Req("GET", "/api/v1/results/paged?pageNumber=1&pageSize=10&workflowId=" + id + "&hubChannelId=" + id);
  EXPECT_EQ(json::parse(r.body)["code"], "invalid_filter");
  EXPECT_EQ(json::parse(Req("GET", "/api/v1/results/paged?pageNumber=0&pageSize=1").body)["message"],
            "Invalid pageNumber parameter");

  // Too short for an id, so it is refused as malformed with 400. The next request has a
  // well-formed id that is unknown and gets 404.
  EXPECT_EQ(Req("GET", "/api/v1/assets/download-url?assetId=123").status, 400);
  EXPECT_EQ(Req("GET", "/api/v1/assets/download-url?assetId=" + other).status, 404);
  r = Req("GET", "/api/v1/assets/download-url?assetId=" + id);
  // The address comes back as bare text and not as a quoted JSON string.
  EXPECT_EQ(r.body, "https://objects.example/a?sig=1");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(Req("DELETE", "/api/v1/assets/" + other).status, 404);
  EXPECT_EQ(json::parse(Req("DELETE", "/api/v1/assets/" + id).body)["message"], "Asset deleted successfully");
}

}  // namespace
}  // namespace brisol::apitest
