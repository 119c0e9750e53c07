/*
 * Answers the administration requests: a handler decodes and checks the body where there is one,
 * calls its service and writes one JSON or status answer, leaving early on the first refusal.
 * Conversions from the services' records to the answer types are kept in small local functions, so
 * related routes describe the same state alike. The update routes share one test for a known
 * release, and the events folder routes share one test of who is calling. That test builds on the
 * loopback check and then on the owner of the peer's socket. Shutdown and restart go the other way
 * round: they answer first and act afterwards.
 */
#include "api/controllers/admin.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.h"
#include "api/dtos/dtos.h"
#include "api/mappers/mappers.h"
#include "api/respond.h"
#include "api/socket_owner.h"
#include "base/gotext.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "clients/errors.h"
#include "config/config.h"
#include "logger/logger.h"
#include "models/account.h"
#include "models/field_checks.h"
#include "services/account/user_service.h"
#include "services/support/app_config_service.h"
#include "services/support/log_report_service.h"
#include "services/sync/sync_service.h"
#include "services/updater/updater.h"
#include "services/uploads/event_storage_service.h"

namespace brisol::controllers {

namespace {

// An event with 20 properties passes and one with 21 is refused whole; nothing is cut down to fit.
constexpr size_t kMaxProps = 20;

// Counted in bytes of the UTF-8 text, not in characters: 128 letters of two bytes each fill it.
constexpr size_t kMaxPropBytes = 256;

// The static is compiled on the first call and shared afterwards; C++ makes that first
// initialisation safe between request threads. The pattern takes 1 to 64 characters starting with
// a lowercase letter, so "page_2" matches while "2page" and "Page" do not.
const std::regex& PropertyName() {
  static const std::regex re("^[a-z][a-z0-9_]{0,63}$");
  return re;
}

// Copies member by member, so a member added to the updater's record reaches the clients only once
// it is added here too. An empty Status is copied as it is; callers that may meet one choose
// Idle() instead.
dtos::UpdateInfoDTO ToUpdateInfoDTO(const updater::UpdateInfo& i) {
  dtos::UpdateInfoDTO d;
  d.Status = i.Status;
  d.CurrentVersion = i.CurrentVersion;
  d.NewVersion = i.NewVersion;
  d.Channel = i.Channel;
  d.ReleasedAt = i.ReleasedAt;
  d.Error = i.Error;
  d.Progress = i.Progress;
  d.ManagedBy = i.ManagedBy;
  return d;
}

// Stands in where there is no update record to show: a check that returned none, or a status that
// is still empty. Clients then get a status word rather than an empty text.
dtos::UpdateInfoDTO Idle() {
  dtos::UpdateInfoDTO d;
  d.Status = "idle";
  return d;
}

dtos::ConfigDTO ToConfigDTO(const models::Config& row) {
  dtos::ConfigDTO d;
  d.IsOnboardingCompleted = row.IsOnboardingCompleted;
  d.AutoUpdateEnabled = row.AutoUpdateEnabled;
  d.AutoUpdateTime = row.AutoUpdateTime;
  d.TimeFormat = row.TimeFormat;
  // The row stores the refusal and the answer carries the consent, so the value flips: a stored
  // opt-out of true is sent as AnalyticsEnabled false. UpdateConfig flips it back the same way.
  d.AnalyticsEnabled = !row.AnalyticsOptOut;
  // Taken from the build and not from the row, so what a client sent as its channel never shows up
  // here.
  d.UpdateChannel = updater::BuildChannel(buildinfo::UpdateChannel());
  return d;
}

}  // namespace

// Reports only the first problem met. Null, an empty object and also a value that is no object
// count as no problem, so a caller that must refuse a list or a plain text has to do so itself, as
// TrackEvent does.
std::optional<std::string> ValidateClientProps(const nlohmann::json& props) {
  if (props.is_null() || !props.is_object() || props.empty()) return std::nullopt;
  // The count is tested before the loop, which bounds the pattern matching below to 20 names.
  if (props.size() > kMaxProps) return fmt::format("too many properties (max {})", kMaxProps);
  for (const auto& [name, value] : props.items()) {
    if (!std::regex_match(name, PropertyName())) return fmt::format("invalid property name {}", GoQuote(name));
    if (analytics::IsHubOwnedProperty(name)) return fmt::format("property {} is set by the hub", GoQuote(name));
    // get_ref reads the text in place without copying it. It throws on another type, so the
    // is_string test has to stay in front of it.
    if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxPropBytes) {
      return fmt::format("property {} too long (max {} bytes)", GoQuote(name), kMaxPropBytes);
    }
    // Numbers, booleans and null fall through all the tests and are accepted; only nested values
    // are refused for their type.
    if (value.is_object() || value.is_array()) {
      return fmt::format("property {} must be a string, number or boolean", GoQuote(name));
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- analytics

void AnalyticsController::TrackEvent(api::Context& c) {
  auto body = dtos::Decode<dtos::AnalyticsEventDTO>(c.Body());
  if (!body) return api::RespondErrorDTO(c, 400, "Bad Request", "invalid event: " + body.error().Message());
  if (body->Event.empty()) return api::RespondErrorDTO(c, 400, "Bad Request", "invalid event: event is required");
  // ValidateClientProps finds no problem in a value that is not an object, so without this test a
  // list sent as properties would be accepted and silently dropped.
  if (!body->Properties.is_null() && !body->Properties.is_object()) {
    return api::RespondErrorDTO(c, 400, "Bad Request", "invalid event: properties must be an object");
  }
  if (!analytics::IsAllowedClientEvent(body->Event)) {
    return api::RespondErrorDTO(c, 400, "Bad Request", fmt::format("unknown event {}", GoQuote(body->Event)));
  }
  // All properties are checked before the first one is copied: one bad property refuses the event,
  // and no part of it is tracked.
  if (auto problem = ValidateClientProps(body->Properties))
    return api::RespondErrorDTO(c, 400, "Bad Request", *problem);
  analytics::Properties props;
  if (body->Properties.is_object()) {
    for (const auto& [name, v] : body->Properties.items()) {
      if (v.is_string()) {
        props[name] = v.get<std::string>();
      } else if (v.is_boolean()) {
        // The order of the number tests matters: is_number is also true for integers, so testing
        // it first would turn 3 into 3.0. Integers are therefore taken out one branch earlier than
        // the other numbers.
        props[name] = v.get<bool>();
      } else if (v.is_number_integer()) {
        props[name] = v.get<int64_t>();
      } else if (v.is_number()) {
        props[name] = v.get<double>();
      }
      // null carries nothing the sender can send.
    }
  }
  // Without an analytics service the event is dropped and the client still gets its 202, so
  // clients need not know whether tracking is present.
  if (analytics_) analytics_->Track(c.RequestCtx(), body->Event, props);
  c.Status(202);
}

// ---------------------------------------------------------------- settings

void AppConfigController::GetConfig(api::Context& c) {
  auto row = app_config_service_->GetConfig(c.RequestCtx());
  if (!row) return api::RespondError(c, 500, "Failed to get config");
  c.RawJSON(200, dtos::Encode(ToConfigDTO(*row)));
}

// Every check on the body runs before the stored row is read, so a refused request changes
// nothing. After that the row is loaded, altered and written back, and the answer is built from
// the altered row.
void AppConfigController::UpdateConfig(api::Context& c) {
  auto body = dtos::Decode<dtos::ConfigDTO>(c.Body());
  if (!body) return api::RespondError(c, 400, "Invalid update request: " + body.error().Message());
  // A blank channel is accepted as no wish. A named one is only compared with what this build can
  // follow and is not copied into the row, so this route cannot move a hub to another channel.
  if (auto ch = std::string(TrimSpace(body->UpdateChannel)); !ch.empty()) {
    if (!updater::NormalizeAvailableChannel(ch, buildinfo::UpdateChannel())) {
      return api::RespondError(
          c, 400,
          fmt::format("Invalid update channel {}: this build follows {}", GoQuote(body->UpdateChannel),
                      updater::BuildChannel(buildinfo::UpdateChannel())));
    }
  }
  // The update writes every setting: an unreadable time would let updates
  // (and their restarts) happen at any hour.
  if (!models::ParseAutoUpdateTime(body->AutoUpdateTime)) {
    return api::RespondError(c, 400,
                             fmt::format("Invalid autoUpdateTime {}: want a time of day as HH:MM, 00:00 to 23:59",
                                         GoQuote(body->AutoUpdateTime)),
                             "VALIDATION_ERROR");
  }
  if (!models::IsTimeFormat(body->TimeFormat)) {
    return api::RespondError(c, 400, fmt::format("Invalid timeFormat {}: want 24h or 12h", GoQuote(body->TimeFormat)),
                             "VALIDATION_ERROR");
  }
  // Loading the row first keeps the members this request does not carry; writing a fresh one would
  // reset them.
  auto row = app_config_service_->GetConfig(c.RequestCtx());
  if (!row) return api::RespondError(c, 500, "Failed to get config");
  row->IsOnboardingCompleted = body->IsOnboardingCompleted;
  row->AutoUpdateEnabled = body->AutoUpdateEnabled;
  row->AutoUpdateTime = body->AutoUpdateTime;
  row->TimeFormat = body->TimeFormat;
  if (!app_config_service_->UpdateConfig(c.RequestCtx(), *row))
    return api::RespondError(c, 500, "Failed to update config");
  // An absent member leaves the user's choice as it was, which is why it is optional and not read
  // as false. The choice has its own service call, separate from the row update above.
  if (body->AnalyticsEnabled) {
    if (!app_config_service_->SetAnalyticsEnabled(c.RequestCtx(), *body->AnalyticsEnabled)) {
      return api::RespondError(c, 500, "Failed to update analytics setting");
    }
    // Brings the local copy in line with what was just stored, so the answer shows the new choice
    // without a second read: enabled true gives an opt-out of false, which ToConfigDTO turns into
    // true again.
    row->AnalyticsOptOut = !*body->AnalyticsEnabled;
  }
  c.RawJSON(200, dtos::Encode(ToConfigDTO(*row)));
}

void AppConfigController::GetUpdateChannels(api::Context& c) {
  auto channels = app_config_service_->GetUpdateChannels(c.RequestCtx());
  if (!channels) return api::RespondError(c, 500, "Failed to get update channels");
  c.JSON(200, nlohmann::json(*channels));
}

void AppConfigController::ResetHub(api::Context& c) {
  // The hub has no reset of its own: say so rather than claim one happened.
  auto s = app_config_service_->ResetHub(c.RequestCtx());
  // The "not supported" error is the expected one and goes on to the 501 below, as a success
  // would; other errors become a 500.
  if (!s && !Is(s.error(), services::kErrResetNotSupported)) return api::RespondError(c, 500, "Failed to reset hub");
  api::RespondError(c, 501, "Resetting the hub is not supported; the brisol reset command removes the hub's data",
                    "not_supported");
}

void AppConfigController::CheckForUpdate(api::Context& c) {
  auto info = app_config_service_->CheckForUpdates(c.RequestCtx(), c.Query("channel"));
  if (!info) {
    // An unknown channel is the caller's mistake and gives 400; whatever else stops a check is a
    // failure on the hub's side and gives 500.
    const int status = Is(info.error(), updater::ErrUnknownUpdateChannel) ? 400 : 500;
    return api::RespondError(c, status, "Update check failed: " + info.error().Message());
  }
  // Two layers are unwrapped: the first star takes the value out of the successful result, the
  // second reaches the update record inside it. That record may be absent, and then the answer is
  // idle.
  c.RawJSON(200, dtos::Encode(*info ? ToUpdateInfoDTO(**info) : Idle()));
}

namespace {

// Whether the last update status names a release to fetch or install (one
// a check found, or one whose download or install failed); when not, the
// refusal saying why.
std::optional<std::string> NothingToFetch(const updater::UpdateInfo& status, std::string_view step) {
  // The known version decides, not the status word. A failed download that still names its version
  // therefore passes and can be tried again.
  if (!status.NewVersion.empty()) return std::nullopt;
  // The step is put into the sentence: "download" gives "No update to download: the hub is up to
  // date". Only this case says so; otherwise the user is sent to check first.
  if (status.Status == updater::kStatusUpToDate) return fmt::format("No update to {}: the hub is up to date", step);
  return fmt::format("No update to {}: no check has found one yet (check for updates first)", step);
}

}  // namespace

void AppConfigController::DownloadUpdate(api::Context& c) {
  // The request is well formed but the hub's state does not allow it, hence 409. The "no_update"
  // code lets a client tell this from a download that was tried and failed, which is the 500
  // below.
  if (auto nothing = NothingToFetch(app_config_service_->GetUpdateStatus(c.RequestCtx()), "download")) {
    return api::RespondError(c, 409, *nothing, "no_update");
  }
  if (auto s = app_config_service_->DownloadUpdate(c.RequestCtx()); !s) {
    return api::RespondError(c, 500, "Download failed: " + s.error().Message());
  }
  c.JSON(200, nlohmann::json{{"message", "Update downloaded and ready to install"}});
}

void AppConfigController::InstallUpdate(api::Context& c) {
  // Only a known version is required here. Whether it has been downloaded is not looked at, so
  // that case is the service's to judge, and its refusal comes back as the 500.
  if (auto nothing = NothingToFetch(app_config_service_->GetUpdateStatus(c.RequestCtx()), "install")) {
    return api::RespondError(c, 409, *nothing, "no_update");
  }
  if (auto s = app_config_service_->InstallUpdate(c.RequestCtx()); !s) {
    return api::RespondError(c, 500, "Install failed: " + s.error().Message());
  }
  c.JSON(200, nlohmann::json{{"message", "Update installation started"}});
}

void AppConfigController::GetUpdateStatus(api::Context& c) {
  auto info = app_config_service_->GetUpdateStatus(c.RequestCtx());
  // Before there is any status to show, the record's Status is empty and idle is sent in its
  // place.
  c.RawJSON(200, dtos::Encode(info.Status.empty() ? Idle() : ToUpdateInfoDTO(info)));
}

void AppConfigController::GetBuildInfo(api::Context& c) {
  dtos::BuildInfoDTO d;
  d.Version = std::string(buildinfo::Version());
  // The environment the hub runs (--env), not only the build's default.
  const config::Config* running = config::Get();
  // Both tests are needed: there may be no loaded configuration at all, or one that leaves the
  // environment empty. Either way the build's default is shown.
  d.Environment = running != nullptr && !running->Environment.empty() ? running->Environment
                                                                      : std::string(buildinfo::DefaultEnvironment());
  d.BuildMode = std::string(buildinfo::BuildMode());
  d.BuildDate = std::string(buildinfo::BuildDate());
  d.CommitSHA = std::string(buildinfo::Commit());
  d.UpdateChannel = updater::BuildChannel(buildinfo::UpdateChannel());
  c.RawJSON(200, dtos::Encode(d));
}

// ---------------------------------------------------------------- user

namespace {

// The members of the user's profile a save sets, trimmed here: a name that
// holds a character (a save without one clears it), bounded as every name
// is, the place and the phone number at lengths no real one reaches.
Status CheckProfileFields(dtos::UserDTO& d) {
  // The loop goes over pointers so that the trimming changes the caller's body and not copies; the
  // handler later stores these same values. An absent member is skipped and stays absent.
  for (std::optional<std::string>* text : {&d.Name, &d.Address, &d.City, &d.Country, &d.PhoneNumber}) {
    if (*text) **text = models::Trimmed(**text);
  }
  if (d.Name) {
    if (auto s = models::CheckName("name", *d.Name, true); !s) return s;
  }
  constexpr size_t kMaxPlace = 100;
  constexpr size_t kMaxAddress = 200;
  constexpr size_t kMaxPhone = 32;
  // The table holds references to the members, not copies, and is built after the trimming, so the
  // lengths are measured on the text that will be stored. "name" appears here as well, in addition
  // to its own check above.
  const struct {
    std::string_view field;
    const std::optional<std::string>& value;
    size_t max;
  } members[] = {{"name", d.Name, models::kMaxNameLength},
                 {"address", d.Address, kMaxAddress},
                 {"city", d.City, kMaxPlace},
                 {"country", d.Country, kMaxPlace},
                 {"phoneNumber", d.PhoneNumber, kMaxPhone}};
  for (const auto& m : members) {
    // An absent member has no text to measure. The first member that fails, in the order of the
    // table, is the one the client is told about.
    if (!m.value) continue;
    if (auto s = models::CheckText(m.field, *m.value, m.max); !s) return s;
  }
  return Ok();
}

}  // namespace

void UserController::HandleUserProfile(api::Context& c) {
  auto user = user_service_->GetUserProfile(c.RequestCtx());
  if (!user) {
    // The service's own error text goes to the log only; the client gets a general sentence.
    logger::Error("user_controller", "Failed to get user profile: {}", user.error().Message());
    return api::RespondError(c, 500, "Failed to get user profile");
  }
  c.RawJSON(200, dtos::Encode(mappers::ToUserDTO(*user)));
}

void UserController::HandleUpdateUserProfile(api::Context& c) {
  auto body = dtos::Decode<dtos::UserDTO>(c.Body());
  // One Status carries either the decoding error or the first bad field, so both are logged and
  // refused in one place. The body may be read only once this check has passed.
  Status checked = body ? CheckProfileFields(*body) : Unexpected(body.error());
  if (!checked) {
    logger::Error("user_controller", "Invalid update request: {}", checked.error().Message());
    return api::RespondRefused(c, checked.error(), "Invalid update request: ");
  }
  // The five members replace the stored ones, an absent one clearing its
  // field; a body with none of them would clear them all and say nothing.
  if (!body->Name && !body->Country && !body->City && !body->Address && !body->PhoneNumber) {
    return api::RespondError(c, 400,
                             "Invalid update request: give at least one of name, country, city, address, phoneNumber");
  }
  // The stored record is read first because the service takes a whole user: everything outside the
  // five members must go back unchanged.
  auto user = user_service_->GetUserProfile(c.RequestCtx());
  if (!user) {
    logger::Error("user_controller", "Failed to get current user: {}", user.error().Message());
    return api::RespondError(c, 500, "Failed to get current user");
  }
  user->Name = body->Name;
  user->Country = body->Country;
  user->City = body->City;
  user->Address = body->Address;
  user->PhoneNumber = body->PhoneNumber;
  // The record is moved into the call and must not be read afterwards. The answer is built from
  // what the service returns, so the client sees the profile as stored.
  auto stored = user_service_->UpdateUserProfile(c.RequestCtx(), std::move(*user));
  if (!stored) {
    logger::Error("user_controller", "Failed to update user profile: {}", stored.error().Message());
    return api::RespondError(c, 500, "Failed to update user profile");
  }
  c.RawJSON(200, dtos::Encode(mappers::ToUserDTO(*stored)));
}

// ---------------------------------------------------------------- sync, system

void SyncController::HandleSyncNow(api::Context& c) {
  if (auto s = sync_service_->Sync(c.RequestCtx(), false); !s) {
    logger::Error("sync_controller", "Failed to start synchronization: {}", s.error().Message());
    return api::RespondError(c, 500, "Failed to start synchronization");
  }
  api::RespondSuccess(c, 200, "Synchronization started successfully");
}

// This route and the restart differ only in the words they send. What really happens is the action
// given to the constructor, so each route needs an instance built with the matching action.
void SystemController::HandleShutdown(api::Context& c) { AnswerThenAct(c, "shutting down"); }

void SystemController::HandleRestart(api::Context& c) { AnswerThenAct(c, "restarting"); }

void SystemController::AnswerThenAct(api::Context& c, const char* message) {
  api::RespondSuccess(c, 200, message);
  // Calling an empty std::function throws, so an instance without an action stops here, after its
  // answer.
  if (!act_) return;
  // The answer is written before the quit begins.
  run_([fn = act_, delay = delay_] {
    // The wait, 200 ms by default, gives the answer time to leave before the process goes down.
    // The task holds its own copies of the action and the delay, so it does not reach back into
    // the controller.
    std::this_thread::sleep_for(delay);
    fn();
  });
}

bool IsLoopbackPeer(const api::Context& c) {
  std::string host = c.ClientIP();
  // inet_pton does not accept the brackets of a URL-style IPv6 address, so "[::1]" becomes "::1".
  // The size test leaves a bare "[]" alone, and it then fails to parse.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 peer on a dual-stack socket.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  // Text that is neither kind of address, an empty one included, counts as not local.
  return false;
}

bool IsOwnUserPeer(const api::Context& c) {
  // Only loopback: the tables are not read for the network's requests.
  if (!IsLoopbackPeer(c)) return false;
  // The peer's socket has the peer's end as its local one.
  const auto owner =
      api::SocketOwner({.IP = c.ClientIP(), .Port = c.ClientPort()}, {.IP = c.LocalIP(), .Port = c.LocalPort()});
  // An owner that could not be found counts as a stranger. The comparison uses the effective user,
  // the one whose rights the hub acts with.
  return owner && *owner == ::geteuid();
}

void StorageController::HandleGetEventStorage(api::Context& c) {
  auto stats = storage_->Stats(c.RequestCtx());
  if (!stats) {
    logger::Warning("storage_controller", "Failed to read event storage: {}", stats.error().Message());
    return api::RespondErrorDTO(c, 500, "Internal Server Error", "Could not read the events folder");
  }
  dtos::EventStorageDTO d;
  d.Count = stats->Count;
  d.TotalBytes = stats->TotalBytes;
  d.Path = stats->Path;
  // The statistics go to every caller of this route; only the opening is restricted. The two
  // reasons are tested in the same order as in HandleOpenEventStorage, so the answer foretells
  // what that route would say.
  if (!IsOwnUserPeer(c)) {
    d.CannotOpen = "local_only";
  } else if (!has_display_ || !has_display_()) {
    d.CannotOpen = "no_desktop";
  }
  // Derived from the reason, so the flag and the reason cannot contradict each other.
  d.CanOpen = d.CannotOpen.empty();
  c.RawJSON(200, dtos::Encode(d));
}

void StorageController::HandleOpenEventStorage(api::Context& c) {
  // The folder opens on the desktop session of the hub's own account: a
  // process of another account on this computer (another person's session,
  // or a proxy relaying another computer's request) is not at that desktop,
  // whatever token it shows.
  if (!IsOwnUserPeer(c)) {
    return api::RespondError(
        c, 403, "The folder can only be opened by the hub's own account on the computer running the hub", "local_only");
  }
  // A missing display check counts as no desktop. This comes after the caller test, so a stranger
  // gets "local_only" whether or not a desktop exists.
  if (!has_display_ || !has_display_()) {
    return api::RespondErrorDTO(c, 409, "Conflict", "The hub has no desktop session to open the folder in");
  }
  if (auto s = storage_->OpenFolder(c.RequestCtx()); !s) {
    logger::Warning("storage_controller", "Failed to open events folder: {}", s.error().Message());
    return api::RespondErrorDTO(c, 500, "Internal Server Error", "Could not open the events folder");
  }
  api::RespondSuccess(c, 200, "events folder opened");
}

void RendersController::HandleGetRenders(api::Context& c) {
  // Without a source for the backlog, a default record is reported instead of an error.
  const eventmanager::RenderBacklog b = backlog_ ? backlog_() : eventmanager::RenderBacklog{};
  dtos::ClipRendersDTO d;
  d.Waiting = static_cast<int64_t>(b.Waiting);
  d.Rendering = static_cast<int64_t>(b.Rendering);
  if (b.OldestClipEnd) {
    // The age of the oldest clip's end, in whole seconds: an end 90.7 s ago gives 90. An end still
    // 5 s ahead would give -5 and is raised to 0. With no oldest clip the member keeps its
    // default.
    d.OldestLateSeconds = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(clock_->Now() - *b.OldestClipEnd).count());
  }
  d.WaitingBytes = b.WaitingBytes;
  d.BudgetBytes = b.BudgetBytes;
  d.GivenUp = static_cast<int64_t>(b.GivenUp);
  c.RawJSON(200, dtos::Encode(d));
}

// ---------------------------------------------------------------- support

void SupportController::HandleReportLogs(api::Context& c) {
  std::string note;
  // The note is optional, so an empty body is a valid request; handing it to the decoder could
  // refuse it as broken JSON.
  if (!c.Body().empty()) {
    auto body = dtos::Decode<dtos::ReportLogsRequestDTO>(c.Body());
    if (!body) {
      // "note must be at most 4000 characters", or what else was wrong.
      return api::RespondErrorDTO(c, 400, "Bad Request",
                                  fmt::format("invalid request body ({})", body.error().Message()));
    }
    note = std::move(body->Note);
  }
  // The header chooses two things: the trigger recorded with the report and, below, how long the
  // work may live.
  const bool cli = c.Header("X-Brisol-Client") == "cli";
  Ctx ctx = c.RequestCtx();
  // Does nothing by default, so the call after the report is valid on both paths.
  CancelFunc cancel = [] {};
  // For other clients the report is cut loose from the request's cancellation, so closing a page
  // does not stop an upload, and 30 minutes bound it instead. The command line keeps the request's
  // own context and ends with it.
  if (!cli) std::tie(ctx, cancel) = WithTimeout(WithoutCancel(c.RequestCtx()), std::chrono::minutes(30));
  auto report =
      log_report_service_->Report(ctx, cli ? services::kLogReportTriggerCLI : services::kLogReportTriggerUser, note);
  // Releases the timeout as soon as the work is over, on success and failure alike, before any of
  // the returns below.
  cancel();
  if (!report) {
    const Error& err = report.error();
    if (Is(err, services::ErrLogReportInProgress)) return api::RespondErrorDTO(c, 409, "Conflict", err.Message());
    // This is about the hub's own cloud account, not the caller's sign-in to the hub, so it is a
    // 502 like the other cloud failures and not a 401.
    if (Is(err, clients::ErrNotSignedIn)) {
      return api::RespondErrorDTO(c, 502, "Bad Gateway", "Sign in to BriSol cloud to send logs");
    }
    if (Is(err, clients::ErrInstallationNotRegistered)) {
      return api::RespondErrorDTO(c, 502, "Bad Gateway",
                                  "BriSol cloud does not recognise this hub for the signed-in account. Sign out and "
                                  "back in to BriSol cloud, then try again");
    }
    return api::RespondErrorDTO(c, 502, "Bad Gateway", err.Message());
  }
  dtos::ReportLogsResponseDTO d;
  d.Reference = report->Reference;
  d.SizeBytes = report->SizeBytes;
  c.RawJSON(200, dtos::Encode(d));
}

}  // namespace brisol::controllers
