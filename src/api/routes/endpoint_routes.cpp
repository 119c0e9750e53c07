// Registration of the camera view, pipeline settings, administration,
// AI workflow, results and assets groups, each route with its
// documentation.
#include <memory>

#include "api/controllers/admin.h"
#include "api/controllers/camera_view.h"
#include "api/controllers/pipeline_config.h"
#include "api/controllers/workflows.h"
#include "api/endpoints.h"
#include "api/middlewares/auth.h"
#include "api/routes/routes.h"
#include "clients/platform_clients.h"
#include "services/uploads/event_storage_service.h"
#include "services/uploads/workflow_asset_service.h"

namespace brisol::api {

namespace {

using routes::GuardedGroup;

// Leaves ParamDoc's defaults in place: a required string in the path. The name has to be the one
// after the colon in the route, such as "id" for "/:id".
ParamDoc Path(std::string name, std::string what) { return {.Name = std::move(name), .Description = std::move(what)}; }
// Optional unless told otherwise, the reverse of ParamDoc's own default, which is why Required is
// set here in every case.
ParamDoc Query(std::string name, std::string what, bool required = false) {
  return {.Name = std::move(name), .In = "query", .Required = required, .Description = std::move(what)};
}
// With list set, the answer is documented as a list of the record: Ok("AIModelDTO", true) stands
// for many models, Ok("UserDTO") for one user.
AnswerDoc Ok(std::string record, bool list = false) {
  return {.Status = 200, .Record = std::move(record), .List = list};
}
// Msg and Err name two different records, ResponseDTO and ErrorDTO. Which one fits depends on what
// the controller's method writes; a wrong choice changes nothing at run time and only makes the
// API document untrue. Msg also serves for plain 200 answers.
AnswerDoc Msg(int status) { return {.Status = status, .Record = "ResponseDTO"}; }
AnswerDoc Err(int status) { return {.Status = status, .Record = "ErrorDTO"}; }
// For free-form maps without a record of their own; the description is the only place where the
// members get named.
AnswerDoc Obj(int status, std::string what) {
  return {.Status = status, .Record = "object", .Description = std::move(what)};
}
// Copied into the answers of the guarded routes below. It describes what the middleware sends
// before a handler is reached, so it belongs in a route's list even though the controller never
// answers 401 itself.
const AnswerDoc kUnauthorized{.Status = 401, .Record = "object", .Description = "the bearer check's refusal"};

// Turns a controller method into a Handler. The shared_ptr is captured by copy, so the controller
// outlives the Register function that made it and goes away with the last handler bound to it.
template <typename C, typename M>
Handler On(const std::shared_ptr<C>& ctl, M method) {
  // The inner parentheses are needed: a call binds tighter than .*, so the member pointer has to
  // be applied to the object first.
  return [ctl, method](Context& c) { ((*ctl).*method)(c); };
}

// Each block depends on its own service. When that is not set, neither the group nor its routes
// are registered, and they are missing from the API document as well.
void RegisterCameraView(Group& v1, const Deps& core, const EndpointDeps& d) {
  using namespace controllers;
  // Only AccountCameras is tested. The file, thumbnail address, fetch and clock members are passed
  // on as they are, set or not.
  if (d.AccountCameras) {
    auto ctl = std::make_shared<AccountCamerasController>(d.AccountCameras, d.Files, d.ThumbnailURL, d.ThumbnailFetch,
                                                          d.ThumbnailClock);
    auto g = GuardedGroup(v1, "/cameras", core);
    g.GET("/account", On(ctl, &AccountCamerasController::HandleGetAccountCameras),
          {.Tag = "cameras",
           .Summary = "The account's cameras",
           .Description = "Every camera of the account, this hub's first, each with its thumbnail address.",
           .Answers = {Ok("AccountCameraDTO", true), kUnauthorized, Msg(500)}});
    g.GET("/:channelId/thumbnail", On(ctl, &AccountCamerasController::HandleGetCameraThumbnail),
          {.Tag = "cameras",
           .Summary = "A camera's latest thumbnail",
           .Description = "This hub's cameras from the snapshot folder; other cameras from the cloud (hits kept "
                          "300 s, misses 60 s; pictures over 5 MiB are misses).",
           .Params = {Path("channelId", "camera channel id")},
           .Answers =
               {{.Status = 200, .Record = "", .Description = "the JPEG picture"}, kUnauthorized, Msg(404), Msg(500)},
           .Produces = {"image/jpeg"}},
          // Another hub's picture comes from the cloud.
          {.Long = true});
  }
  // Account cameras alone are enough for this route. The controller is then built with an empty
  // Discovery, so it cannot take for granted that there is one.
  if (d.Discovery || d.AccountCameras) {
    auto ctl = std::make_shared<OnvifController>(d.Discovery, d.Analytics);
    auto g = GuardedGroup(v1, "/onvif", core);
    g.GET("/discover", On(ctl, &OnvifController::HandleDiscoverDevices),
          {.Tag = "onvif",
           .Summary = "Discover ONVIF cameras",
           .Description = "Streams each camera found within 3 s once, as one JSON object and a line feed; 503 when the "
                          "network could not be scanned (no thread for the probes).",
           .Answers = {{.Status = 200, .Record = "object", .List = true, .Description = "discovered cameras"},
                       kUnauthorized,
                       Msg(503)},
           .Produces = {"application/json-seq"}},
          {.Long = true});
  }
  if (d.Live) {
    auto ctl = std::make_shared<LiveController>(d.Live);
    auto g = GuardedGroup(v1, "/live", core);
    // MaxBody replaces the 1 MiB default. With the 64 KiB limit given in the description, a body
    // of 65,537 bytes still gets to the handler, while one of 65,538 is refused with 413.
    g.POST("/:channelId/whep", On(ctl, &LiveController::HandleWHEPOffer),
           {.Tag = "live",
            .Summary = "Start live view (WHEP)",
            .Description = "Body: the SDP offer as application/sdp (at most 64 KiB). Answers 201 with the SDP answer "
                           "and the session's Location.",
            .Params = {Path("channelId", "camera channel id"), Query("quality", "\"hd\" (default) or \"sd\"")},
            .Answers = {{.Status = 201, .Record = "", .Description = "the SDP answer"},
                        Msg(400),
                        kUnauthorized,
                        Msg(404),
                        Msg(409),
                        Msg(502),
                        Msg(503)},
            .Produces = {"application/sdp"}},
           // One byte over the offer limit is read (and answered 400 by the
           // handler); a larger declared length is refused unread.
           {.MaxBody = kMaxOfferBytes + 1, .Long = true});
    // Not Long, unlike the offer above, so the server's time limits hold for this handler. The 204
    // is documented without a record because it has no body.
    g.DELETE("/sessions/:id", On(ctl, &LiveController::HandleStopSession),
             {.Tag = "live",
              .Summary = "Stop a live view session",
              .Params = {Path("id", "live session id")},
              .Answers = {{.Status = 204}, kUnauthorized}});
  }
}

// Each hub channel's capture and motion settings, in the "/config" group.
void RegisterChannelConfig(Group& g, const EndpointDeps& d, const std::string& tag) {
  using namespace controllers;
  // One controller serves all the channel routes below. RegisterConfig has made sure of
  // HubChannelRepo and HubChannelConfigRepo only; the other services and callbacks come as d holds
  // them and may be empty. Run is the exception, since RegisterEndpointRoutes fills it in when it
  // is not given.
  auto channels =
      std::make_shared<HubChannelConfigController>(HubChannelConfigDeps{.HubChannelRepo = d.HubChannelRepo,
                                                                        .HubChannelConfigRepo = d.HubChannelConfigRepo,
                                                                        .HubProfileRepo = d.HubProfileRepo,
                                                                        .StreamDimensions = d.StreamDimensions,
                                                                        .ResetMotion = d.ResetMotionDetection,
                                                                        .Apply = d.ApplyHubChannelConfig,
                                                                        .HubChannelService = d.HubChannelService,
                                                                        .Files = d.Files,
                                                                        .Run = d.Run});
  // Shared by the routes that name one channel. Renaming the path segment means renaming it here,
  // in each of those paths and wherever the controller reads the parameter.
  const auto id = Path("hubChannelId", "hub channel id");
  // The group already carries the prefix and the bearer check, so the full path is
  // /config/hub-channels below v1.
  g.GET("/hub-channels", On(channels, &HubChannelConfigController::GetAllConfigs),
        {.Tag = tag,
         .Summary = "Every hub channel's capture and motion settings",
         .Answers = {Ok("HubChannelConfigDTO", true), kUnauthorized, Err(500)}});
  g.GET("/hub-channels/:hubChannelId", On(channels, &HubChannelConfigController::GetConfig),
        {.Tag = tag,
         .Summary = "A hub channel's capture and motion settings",
         .Params = {id},
         .Answers = {Ok("HubChannelConfigDTO"), Err(400), kUnauthorized, Err(404), Err(500)}});
  // The ranges in the description are text for the API document and nothing here enforces them.
  // When a limit changes in the controller, this text has to change with it.
  g.PUT("/hub-channels/:hubChannelId", On(channels, &HubChannelConfigController::UpdateConfig),
        {.Tag = tag,
         .Summary = "Save a hub channel's capture and motion settings",
         .Description = "frameRate 1-60 and targetWidth 1-4096, absent for the hub-wide value; "
                        "maxProcessingTimeMs 1-5000, frameSkipCount 0-10, history 50-1000, varThreshold 1-100. "
                        "A value out of range is refused with the member it is about in \"field\".",
         .Params = {id},
         .Body = "HubChannelConfigDTO",
         .Answers = {Obj(200, "{\"message\", \"hubChannelId\"}"), Err(400), kUnauthorized, Err(404), Err(500)}});
  // Its own POST and not a member of the settings, because it is an action: the saved
  // configuration is not part of the request, and no Body is documented.
  g.POST("/hub-channels/:hubChannelId/reset-motion-detection",
         On(channels, &HubChannelConfigController::ResetMotionDetection),
         {.Tag = tag,
          .Summary = "Reset the channel's motion background model",
          .Params = {id},
          .Answers = {Obj(200, "{\"message\", \"hubChannelId\", \"streamsReset\"}"), Err(400), kUnauthorized, Err(404),
                      Err(500)}});
  g.GET("/hub-channels/:hubChannelId/mask", On(channels, &HubChannelConfigController::GetMaskConfig),
        {.Tag = tag,
         .Summary = "The channel's motion mask on the 16 x 16 grid",
         .Params = {id},
         .Answers = {Ok("MaskConfigDTO"), Err(400), kUnauthorized, Err(404), Err(500)}});
  // Reading and saving the mask share one path and differ by method. The records differ too: GET
  // answers a MaskConfigDTO, while this takes a SetMaskRequestDTO and answers a small map.
  g.POST("/hub-channels/:hubChannelId/mask", On(channels, &HubChannelConfigController::SetMaskConfig),
         {.Tag = tag,
          .Summary = "Save the channel's motion mask",
          .Params = {id},
          .Body = "SetMaskRequestDTO",
          .Answers = {Obj(200, "{\"message\", \"hubChannelId\", \"zonesCount\"}"), Err(400), kUnauthorized, Err(404),
                      Err(500)}});
}

// Registers the hub-wide pipeline settings and, through RegisterChannelConfig, those of each
// channel, all on one guarded group.
void RegisterConfig(Group& v1, const Deps& core, const EndpointDeps& d) {
  using namespace controllers;
  // All or nothing: one missing service drops every route of this function. Without
  // HubChannelConfigRepo, for example, /frame-capture is not registered either. In return, the
  // code below can use all five without testing them again.
  if (!d.FrameCaptureConfig || !d.FrameProcessingConfig || !d.EventRecordingConfig || !d.HubChannelRepo ||
      !d.HubChannelConfigRepo) {
    return;
  }
  // Refers into the caller's d, which lives until registration is over and by now holds a runner
  // even if none was passed in.
  const TaskRunner& run = d.Run;
  // Each of the three controllers gets the settings service and the restart callback of the same
  // kind. Keep the pairs together, or a save would set off the restart meant for other settings.
  auto capture = std::make_shared<FrameCaptureConfigController>(d.FrameCaptureConfig, d.RestartForFrameCapture, run);
  auto processing =
      std::make_shared<FrameProcessingConfigController>(d.FrameProcessingConfig, d.RestartForFrameProcessing, run);
  auto events =
      std::make_shared<EventRecordingConfigController>(d.EventRecordingConfig, d.RestartForEventRecording, run);
  // RegisterUserRoutes makes another group on /config for the user settings. They are separate
  // handles, each with its own bearer check, but they share one path space, so a new route must
  // not reuse a path of the other.
  auto g = GuardedGroup(v1, "/config", core);
  const std::string tag = "pipeline-settings";
  // The one documented success answer of the three PUT routes below.
  const auto saved = Obj(200, "{\"message\"}");
  g.GET("/frame-capture", On(capture, &FrameCaptureConfigController::GetConfig),
        {.Tag = tag,
         .Summary = "Frame capture settings",
         .Answers = {Ok("FrameCaptureConfigDTO"), kUnauthorized, Err(500)}});
  // Has the same path as the GET before it and takes the record that GET answers, so a client can
  // read the settings, change a member and send the record back.
  g.PUT("/frame-capture", On(capture, &FrameCaptureConfigController::UpdateConfig),
        {.Tag = tag,
         .Summary = "Save frame capture settings",
         .Description = "Ranges: maxConcurrentStreams 1-50, circularBufferSize 1-100, channelBufferSize 1-1000, "
                        "defaultFrameRate 1-60, defaultTargetWidth 1-4096. The pipelines restart afterwards.",
         .Body = "FrameCaptureConfigDTO",
         .Answers = {saved, Err(400), kUnauthorized, Err(500)}});
  g.GET("/frame-processing", On(processing, &FrameProcessingConfigController::GetConfig),
        {.Tag = tag,
         .Summary = "Frame processing settings",
         .Answers = {Ok("FrameProcessingConfigDTO"), kUnauthorized, Err(500)}});
  g.PUT("/frame-processing", On(processing, &FrameProcessingConfigController::UpdateConfig),
        {.Tag = tag,
         .Summary = "Save frame processing settings",
         .Description = "Ranges: channelBufferSize 1-100, maxProcessorsPerStream 1-10.",
         .Body = "FrameProcessingConfigDTO",
         .Answers = {saved, Err(400), kUnauthorized, Err(500)}});
  g.GET("/event-recording", On(events, &EventRecordingConfigController::GetConfig),
        {.Tag = tag,
         .Summary = "Event recording settings",
         .Answers = {Ok("EventRecordingConfigDTO"), kUnauthorized, Err(500)}});
  g.PUT("/event-recording", On(events, &EventRecordingConfigController::UpdateConfig),
        {.Tag = tag,
         .Summary = "Save event recording settings",
         .Description = "Ranges in seconds: pre- and post-buffer 0-60, debounce 1-300, shortest clip 1-60, longest "
                        "clip 60-3600, segment 1-30; maxSegments 1-20. outputPath is not stored. A save that "
                        "changes nothing restarts nothing.",
         .Body = "EventRecordingConfigDTO",
         .Answers = {saved, Err(400), kUnauthorized, Err(500)}});
  // Passing g on gives the channel routes its prefix and bearer check. The tag goes along so that
  // both sets appear under one heading in the API document.
  RegisterChannelConfig(g, d, tag);
  // A plain function does the work, so there is no controller to bind with On. The three services
  // are captured by copy because d is gone by the time a request arrives; a captured reference
  // would dangle. The context is called ctx since c already names a capture.
  g.GET("/all",
        [c = d.FrameCaptureConfig, p = d.FrameProcessingConfig, e = d.EventRecordingConfig](Context& ctx) {
          HandleGetAllConfigs(ctx, c, p, e);
        },
        {.Tag = tag,
         .Summary = "The three hub-wide settings in use",
         .Answers = {Obj(200, "{\"eventRecording\", \"frameCapture\", \"frameProcessing\"}"), kUnauthorized}});
}

// Usage events, user settings and users.
void RegisterUserRoutes(Group& v1, const Deps& core, const EndpointDeps& d) {
  using namespace controllers;
  // The same tag as in RegisterHubRoutes, which puts both sets of routes in one section of the API
  // document.
  const std::string tag = "hub";
  {
    // Without a sender the events are checked and dropped.
    auto ctl = std::make_shared<AnalyticsController>(d.Analytics);
    // This group does not depend on a service: it is registered even when d.Analytics is empty, so
    // clients can post events to any hub.
    auto g = GuardedGroup(v1, "/analytics", core);
    // 202 without a record: the event is taken in, and the answer has no body to tell what became
    // of it.
    g.POST("/events", On(ctl, &AnalyticsController::TrackEvent),
           {.Tag = tag,
            .Summary = "A usage event of a client",
            .Body = "AnalyticsEventDTO",
            .Answers = {{.Status = 202}, Err(400), kUnauthorized}});
  }
  // Independent of the pipeline settings, although both live under /config: either set can be
  // registered without the other.
  if (d.AppConfig) {
    auto ctl = std::make_shared<AppConfigController>(d.AppConfig);
    auto g = GuardedGroup(v1, "/config", core);
    // The path is "/" here and not "" as for /sync or /models. The two spell different paths, with
    // and without the closing slash, so do not swap them for the sake of uniformity.
    g.GET("/", On(ctl, &AppConfigController::GetConfig),
          {.Tag = tag, .Summary = "User settings", .Answers = {Ok("ConfigDTO"), kUnauthorized, Msg(500)}});
    g.PUT("/", On(ctl, &AppConfigController::UpdateConfig),
          {.Tag = tag,
           .Summary = "Save user settings",
           .Body = "ConfigDTO",
           .Answers = {Ok("ConfigDTO"), Msg(400), kUnauthorized, Msg(500)}});
    // "string" is not a record of the dtos package but AnswerDoc's name for a bare JSON string.
    // With list set, the answer is documented as a list of such strings.
    g.GET("/update-channels", On(ctl, &AppConfigController::GetUpdateChannels),
          {.Tag = tag,
           .Summary = "Update channels this build may follow",
           .Answers = {Ok("string", true), kUnauthorized, Msg(500)}});
    // Registered although it is documented to answer 501, so a client gets a code it can recognise
    // instead of the router's no-route answer.
    g.POST("/reset-hub", On(ctl, &AppConfigController::ResetHub),
           {.Tag = tag,
            .Summary = "Reset the hub (not supported)",
            .Description = "The hub has no reset of its own; answers 501 with code \"not_supported\".",
            .Answers = {Msg(501), kUnauthorized, Msg(500)}});
    // Checking, downloading and installing are three separate calls, each marked Long so that the
    // server's time limits do not cut them off. The channel comes as a query parameter, and no
    // request body is documented.
    g.POST("/check-update", On(ctl, &AppConfigController::CheckForUpdate),
           {.Tag = tag,
            .Summary = "Check for an update",
            .Params = {Query("channel", "the build's channel if empty")},
            .Answers = {Ok("UpdateInfoDTO"), Msg(400), kUnauthorized, Msg(500)}},
           {.Long = true});
    g.POST("/download-update", On(ctl, &AppConfigController::DownloadUpdate),
           {.Tag = tag,
            .Summary = "Download the update found",
            .Answers = {Obj(200, "{\"message\"}"), kUnauthorized, Msg(500)}},
           {.Long = true});
    g.POST(
        "/install-update", On(ctl, &AppConfigController::InstallUpdate),
        {.Tag = tag, .Summary = "Install the update", .Answers = {Obj(200, "{\"message\"}"), kUnauthorized, Msg(500)}},
        {.Long = true});
    // Not Long, unlike the three calls before it: the server's ordinary time limits hold for
    // asking how the updater is doing.
    g.GET("/update-status", On(ctl, &AppConfigController::GetUpdateStatus),
          {.Tag = tag, .Summary = "The updater's status", .Answers = {Ok("UpdateInfoDTO"), kUnauthorized}});
    g.GET("/build-info", On(ctl, &AppConfigController::GetBuildInfo),
          {.Tag = tag, .Summary = "Build information", .Answers = {Ok("BuildInfoDTO"), kUnauthorized}});
  }
  if (d.Users) {
    auto ctl = std::make_shared<UserController>(d.Users);
    auto g = GuardedGroup(v1, "/users", core);
    g.GET("/profile", On(ctl, &UserController::HandleUserProfile),
          {.Tag = tag, .Summary = "The signed-in user", .Answers = {Ok("UserDTO"), kUnauthorized, Msg(500)}},
          // Read from the cloud until it is stored.
          {.Long = true});
    // Without Long, so this handler is held to the server's time limits while the GET on the same
    // path is not. If saving ever has to wait on a peer, the option must be added.
    g.PUT("/profile", On(ctl, &UserController::HandleUpdateUserProfile),
          {.Tag = tag,
           .Summary = "Change the user's name and address",
           .Description = "name, country, city, address and phoneNumber replace the stored ones (absent clears).",
           .Body = "UserDTO",
           .Answers = {Ok("UserDTO"), Msg(400), kUnauthorized, Msg(500)}});
  }
}

// The hub itself: sync, stop and restart, stored events, renders and log reports.
void RegisterHubRoutes(Group& v1, const Deps& core, const EndpointDeps& d) {
  using namespace controllers;
  const std::string tag = "hub";
  if (d.Sync) {
    auto ctl = std::make_shared<SyncController>(d.Sync);
    auto g = GuardedGroup(v1, "/sync", core);
    // An empty path registers the group's own prefix, so the request goes to /sync itself.
    g.POST("", On(ctl, &SyncController::HandleSyncNow),
           {.Tag = tag, .Summary = "Synchronise with the cloud now", .Answers = {Msg(200), kUnauthorized, Msg(500)}},
           {.Long = true});
  }
  // Any one of the three is enough to make the group. The inner tests then decide which routes go
  // on it, so a hub without Restart, for example, can still offer /shutdown.
  if (d.Quit || d.Restart || d.EventStorage) {
    auto g = GuardedGroup(v1, "/system", core);
    if (d.Quit) {
      // Built with Quit as its action. The restart route has another instance of the same class,
      // so HandleShutdown has to be bound to this one.
      auto ctl = std::make_shared<SystemController>(d.Quit, d.Run);
      g.POST("/shutdown", On(ctl, &SystemController::HandleShutdown),
             {.Tag = tag, .Summary = "Stop the hub", .Answers = {Msg(200), kUnauthorized}});
    }
    if (d.Restart) {
      // The counterpart built with Restart. Binding HandleRestart to the instance above would hand
      // it the Quit action instead.
      auto ctl = std::make_shared<SystemController>(d.Restart, d.Run);
      g.POST("/restart", On(ctl, &SystemController::HandleRestart),
             {.Tag = tag,
              .Summary = "Stop the hub and start it again",
              .Description = "The hub stops as for a shutdown, then its process starts it again as it was started "
                             "(same folder, environment and output); its lock record then names a new start time.",
              .Answers = {Msg(200), kUnauthorized}});
    }
    if (d.EventStorage) {
      // HasDisplay is passed for the route that opens the folder on the desktop; the figures and
      // the opening share this one controller.
      auto ctl = std::make_shared<StorageController>(d.EventStorage, d.HasDisplay);
      g.GET("/storage/events", On(ctl, &StorageController::HandleGetEventStorage),
            {.Tag = tag,
             .Summary = "Event clip folder figures",
             .Answers = {Ok("EventStorageDTO"), kUnauthorized, Err(500)}});
      // The refusals use both records: 403 is documented as a ResponseDTO, 409 and 500 as an
      // ErrorDTO. A client has to tell them apart by the status.
      g.POST("/storage/events/open", On(ctl, &StorageController::HandleOpenEventStorage),
             {.Tag = tag,
              .Summary = "Open the event clip folder on the hub's desktop",
              .Description = "Only from a process of the hub's own account on the hub's computer (403 "
                             "\"local_only\" otherwise).",
              .Answers = {Msg(200), Msg(403), kUnauthorized, Err(409), Err(500)}});
    }
  }
  if (d.RenderBacklog) {
    // `brisol status` says these figures signed out too: a process of the
    // hub's own account on this computer is let through without a token.
    // Another account's process on the same computer, any other peer, and
    // one that shows a token pass the bearer check.
    api::Group local = v1.Sub("/system");
    // GuardedGroup cannot be used here because its check runs on every request. This one is built
    // from the same repositories and store version, so keep the two calls in step. It is created
    // once and kept in the closure, not made anew for each request.
    local.Use([auth = api::middlewares::AuthMiddleware(core.CliTokenRepo, core.AuthRepo,
                                                       {.StoreVersion = core.StoreVersion})](api::Context& c) {
      // A request with an Authorization header goes to the check even from the hub's own account,
      // and the peer is then not looked up. Without the header, an own-account process skips the
      // check: nothing calls Abort, so the chain runs on to the handler. Any other peer without
      // the header gets the check's answer.
      if (c.HasHeader("Authorization") || !IsOwnUserPeer(c)) auth(c);
    });
    // Has to be set by hand, as GuardedGroup is not involved. The API document thus shows the
    // route as needing a token, which holds for every caller but the hub's own account.
    local.SetSecured(true);
    auto ctl = std::make_shared<RendersController>(d.RenderBacklog);
    local.GET("/renders", On(ctl, &RendersController::HandleGetRenders),
              {.Tag = tag,
               .Summary = "Event clips waiting for their render",
               .Description = "How many clips are not rendered yet, how long ago the oldest ended, what their "
                              "segments take against the events folder's budget, and how many were given up since "
                              "the hub started. A process of the hub's own account on the hub's computer is answered "
                              "without a token.",
               .Answers = {Ok("ClipRendersDTO"), kUnauthorized}});
  }
  if (d.LogReports) {
    auto ctl = std::make_shared<SupportController>(d.LogReports);
    auto g = GuardedGroup(v1, "/support", core);
    // The header parameter is written out in full because the helpers above cover only path and
    // query parameters. Long lifts the time limit from the handler and its answer, not from the
    // arrival of the request body.
    g.POST("/logs", On(ctl, &SupportController::HandleReportLogs),
           {.Tag = tag,
            .Summary = "Upload a support log bundle",
            .Params = {{.Name = "X-Brisol-Client",
                        .In = "header",
                        .Required = false,
                        .Description = "\"cli\": the upload ends when the client goes away"}},
            .Body = "ReportLogsRequestDTO",
            .Answers = {Ok("ReportLogsResponseDTO"), Err(400), kUnauthorized, Err(409), Err(502)}},
           {.Long = true});
  }
}

// AI models, prompt tools and workflow configurations.
void RegisterAIRoutes(Group& v1, const Deps& core, const EndpointDeps& d) {
  using namespace controllers;
  // RegisterWorkflows uses the same tag, so models, tools, configurations and workflows form one
  // section of the API document.
  const std::string tag = "workflows";
  if (d.Models) {
    auto ctl = std::make_shared<ModelsController>(d.Models);
    auto g = GuardedGroup(v1, "/models", core);
    // Long even though it is a simple read. The same goes for every route of this function; a new
    // one that waits on a peer needs the option too, as it is off by default.
    g.GET("", On(ctl, &ModelsController::HandleGetModels),
          {.Tag = tag, .Summary = "AI models", .Answers = {Ok("AIModelDTO", true), kUnauthorized, Msg(500)}},
          {.Long = true});
  }
  if (d.Tools) {
    auto ctl = std::make_shared<ToolsController>(d.Tools);
    auto g = GuardedGroup(v1, "/tools", core);
    // The three tool routes take the same request record and differ in what they answer: this one
    // a prompt and a schema together, the next two a schema or a user prompt alone.
    g.POST("/generate-prompt-and-schema", On(ctl, &ToolsController::HandleGeneratePromptAndSchema),
           {.Tag = tag,
            .Summary = "Generate a prompt and an output schema",
            .Body = "GenerateRequestDTO",
            .Answers = {Ok("GeneratePromptAndSchemaResponseDTO"), Msg(400), kUnauthorized, Msg(500)}},
           {.Long = true});
    g.POST("/generate-schema", On(ctl, &ToolsController::HandleGenerateSchema),
           {.Tag = tag,
            .Summary = "Generate an output schema",
            .Body = "GenerateRequestDTO",
            .Answers = {Ok("GenerateSchemaResponseDTO"), Msg(400), kUnauthorized, Msg(500)}},
           {.Long = true});
    g.POST("/generate-user-prompt", On(ctl, &ToolsController::HandleGenerateUserPrompt),
           {.Tag = tag,
            .Summary = "Generate a user prompt",
            .Body = "GenerateRequestDTO",
            .Answers = {Ok("GenerateUserPromptResponseDTO"), Msg(400), kUnauthorized, Msg(500)}},
           {.Long = true});
  }
  // The same client is handed to the workflow controller in RegisterWorkflows, but there its
  // absence does not keep the routes from being registered.
  if (d.WorkflowConfigs) {
    auto ctl = std::make_shared<WorkflowConfigurationController>(d.WorkflowConfigs);
    auto g = GuardedGroup(v1, "/configurations", core);
    // Used by the two routes with ":id" in their path; the update below has no such segment.
    const auto cid = Path("id", "configuration id");
    g.POST("", On(ctl, &WorkflowConfigurationController::HandleCreateConfiguration),
           {.Tag = tag,
            .Summary = "Create a workflow configuration",
            .Body = "CreateConfigurationRequestDTO",
            .Answers = {{.Status = 201, .Record = "ConfigurationResponseDTO"}, Msg(400), kUnauthorized, Msg(500)}},
           {.Long = true});
    g.GET("", On(ctl, &WorkflowConfigurationController::HandleGetConfigurations),
          {.Tag = tag,
           .Summary = "Workflow configurations",
           .Answers = {Ok("ConfigurationResponseDTO", true), kUnauthorized, Msg(500)}},
          {.Long = true});
    g.GET("/:id", On(ctl, &WorkflowConfigurationController::HandleGetConfiguration),
          {.Tag = tag,
           .Summary = "One workflow configuration",
           .Params = {cid},
           .Answers = {Ok("ConfigurationResponseDTO"), kUnauthorized, Msg(404), Msg(500)}},
          {.Long = true});
    // No id in the path, unlike the GET and DELETE of one configuration, so the path does not tell
    // the handler which one is meant. Clients that send PATCH to /configurations/:id do not reach
    // this route.
    g.PATCH("", On(ctl, &WorkflowConfigurationController::HandleUpdateConfiguration),
            {.Tag = tag,
             .Summary = "Replace a workflow configuration",
             .Body = "UpdateConfigurationRequestDTO",
             .Answers = {Msg(200), Msg(400), kUnauthorized, Msg(500)}},
            {.Long = true});
    g.DELETE("/:id", On(ctl, &WorkflowConfigurationController::HandleDeleteConfiguration),
             {.Tag = tag,
              .Summary = "Delete a workflow configuration",
              .Params = {cid},
              .Answers = {Msg(200), kUnauthorized, Msg(500)}},
             {.Long = true});
  }
}

// Workflows themselves, plus the analysis of an uploaded file, which needs the asset service as
// well.
void RegisterWorkflows(Group& v1, const Deps& core, const EndpointDeps& d) {
  using namespace controllers;
  const std::string tag = "workflows";
  const auto wid = Path("id", "workflow id (UUID)");
  // Only these two are required. AIWorkflows, WorkflowConfigs and Session go to the controller
  // unchecked, so it may be built without them.
  if (d.Workflows && d.HubChannelRepo) {
    auto ctl = std::make_shared<WorkflowController>(WorkflowControllerDeps{.AIService = d.AIWorkflows,
                                                                           .WorkflowClient = d.Workflows,
                                                                           .ConfigClient = d.WorkflowConfigs,
                                                                           .HubChannelRepo = d.HubChannelRepo,
                                                                           .Session = d.Session});
    auto g = GuardedGroup(v1, "/workflows", core);
    // Creation answers 201 with a record of its own, AICreateWorkflowResponseDTO, while reading
    // and editing answer a WorkflowResponseDTO.
    g.POST(
        "", On(ctl, &WorkflowController::HandleCreateWorkflow),
        {.Tag = tag,
         .Summary = "Create a workflow from a description",
         .Body = "AICreateWorkflowRequestDTO",
         .Answers =
             {{.Status = 201, .Record = "AICreateWorkflowResponseDTO"}, Msg(400), kUnauthorized, Msg(404), Msg(500)}},
        {.Long = true});
    g.GET("", On(ctl, &WorkflowController::HandleGetWorkflows),
          {.Tag = tag, .Summary = "Workflows", .Answers = {Ok("WorkflowResponseDTO", true), kUnauthorized, Msg(500)}},
          {.Long = true});
    g.GET("/:id", On(ctl, &WorkflowController::HandleGetWorkflow),
          {.Tag = tag,
           .Summary = "One workflow",
           .Params = {wid},
           .Answers = {Ok("WorkflowResponseDTO"), Msg(400), kUnauthorized, Msg(404), Msg(500)}},
          {.Long = true});
    g.PUT("/:id", On(ctl, &WorkflowController::HandleUpdateWorkflow),
          {.Tag = tag,
           .Summary = "Edit a workflow, optionally linking a hub channel",
           .Description = "Linking a channel to a workflow that takes video turns its recording and motion on.",
           .Params = {wid},
           .Body = "UpdateWorkflowRequestDTO",
           .Answers = {Ok("WorkflowResponseDTO"), Msg(400), kUnauthorized, Msg(404), Msg(500)}},
          {.Long = true});
    // A path of its own below the workflow keeps regeneration apart from the PUT that edits it, as
    // each takes a different request record.
    g.PATCH("/:id/generate", On(ctl, &WorkflowController::HandleRegenerateWorkflow),
            {.Tag = tag,
             .Summary = "Regenerate a workflow from a new description",
             .Params = {wid},
             .Body = "RegenerateWorkflowRequestDTO",
             .Answers = {Ok("WorkflowResponseDTO"), Msg(400), kUnauthorized, Msg(500)}},
            {.Long = true});
    // Because the links go first, a 502 means a partial result: the workflow is still on the
    // platform but its hub channels are no longer linked to it.
    g.DELETE("/:id", On(ctl, &WorkflowController::HandleDeleteWorkflow),
             {.Tag = tag,
              .Summary = "Delete a workflow and its hub channel links",
              .Description = "The links are cleared first; 502 when the platform then fails to delete it.",
              .Params = {wid},
              .Answers = {Msg(200), Msg(400), kUnauthorized, Msg(500), Msg(502)}},
             {.Long = true});
    // Nested on purpose: the route hangs on the /workflows group, so it needs the outer services
    // as well as Assets. Assets alone still gives the /assets routes in RegisterResultRoutes.
    if (d.Assets) {
      auto analyze = std::make_shared<WorkflowAnalyzeController>(d.Assets);
      // Needs both body options. Under the default limit of 1 << 20 bytes, a 20 MiB video would be
      // refused with 413, and without SpoolBody the whole upload would be held in memory. The
      // handler therefore finds the upload through Context::BodyFile, and the file is removed when
      // its last holder lets go.
      g.POST("/:id/analyze", On(analyze, &WorkflowAnalyzeController::HandleAnalyze),
             {.Tag = tag,
              .Summary = "Analyse an uploaded file with a workflow",
              .Description = "multipart/form-data with the file in the part \"file\"; at most 512 MiB.",
              .Params = {wid},
              .Answers = {{.Status = 201, .Record = "AnalyzeWorkflowResponseDTO"}, Msg(400), kUnauthorized, Msg(500)}},
             {.MaxBody = kMaxAnalyzeBody, .Long = true, .SpoolBody = true});
    }
  }
}

// Workflow results and their assets.
void RegisterResultRoutes(Group& v1, const Deps& core, const EndpointDeps& d) {
  using namespace controllers;
  // AppConfig is not tested, so the controller may get an empty one even though the date filters
  // are described in terms of the user's time format.
  if (d.Results) {
    auto ctl = std::make_shared<ResultController>(d.Results, d.AppConfig);
    auto g = GuardedGroup(v1, "/results", core);
    // Only pageNumber and pageSize are marked as required, so pageNumber=1&pageSize=20 is a
    // complete query. The answer is documented as a free-form object, with the record's name only
    // in the description, because the platform's page is passed through as it came.
    g.GET("/paged", On(ctl, &ResultController::HandleGetRecordingsPaged),
          {.Tag = "results",
           .Summary = "One page of analysis results",
           .Description = "The platform's page, byte for byte.",
           .Params = {Query("pageNumber", "from 1", true), Query("pageSize", "at least 1", true),
                      Query("dateFrom", "date, or date and time in the user's time format"),
                      Query("dateTo", "date (its end), or date and time"), Query("cameraId", "repeatable"),
                      Query("hubChannelId", ""), Query("workflowId", "not with camera filters"), Query("assetId", ""),
                      Query("status", "")},
           .Answers = {Obj(200, "AssetEventPagedResponseDTO"), Msg(400), kUnauthorized, Msg(500)}},
          {.Long = true});
  }
  if (d.Assets) {
    auto ctl = std::make_shared<AssetController>(d.Assets);
    auto g = GuardedGroup(v1, "/assets", core);
    // The asset is named in the query here but in the path for the DELETE below. The empty record
    // together with text/plain documents a bare address as the body, not a JSON string.
    g.GET(
        "/download-url", On(ctl, &AssetController::HandleGetDownloadURL),
        {.Tag = "results",
         .Summary = "An asset's download address",
         .Params = {Query("assetId", "", true)},
         .Answers =
             {{.Status = 200, .Record = "", .Description = "the address"}, Msg(400), kUnauthorized, Msg(404), Msg(500)},
         .Produces = {"text/plain"}},
        {.Long = true});
    g.DELETE("/:assetId", On(ctl, &AssetController::HandleDeleteAsset),
             {.Tag = "results",
              .Summary = "Delete an asset",
              .Params = {Path("assetId", "asset id")},
              .Answers = {Msg(200), Msg(400), kUnauthorized, Msg(404), Msg(500)}},
             {.Long = true});
  }
}

}  // namespace

// The entry point for all the groups above. v1 must have its own middleware by now, since Use does
// not reach routes and sub-groups made before it.
void RegisterEndpointRoutes(Group& v1, const Deps& core, const EndpointDeps& deps) {
  // A copy, because deps is const and Run may have to be filled in. It lasts only for this call,
  // so handlers must capture what they need from it by value.
  EndpointDeps d = deps;
  // Must come before the Register calls: they hand d.Run to controllers as they build them, so a
  // runner set later would not reach those.
  if (!d.Run) d.Run = controllers::OwnedRunner();
  RegisterCameraView(v1, core, d);
  RegisterUserRoutes(v1, core, d);
  RegisterHubRoutes(v1, core, d);
  RegisterConfig(v1, core, d);
  RegisterAIRoutes(v1, core, d);
  RegisterWorkflows(v1, core, d);
  RegisterResultRoutes(v1, core, d);
}

}  // namespace brisol::api
