#include "services/sync/sync_service.h"

#include <algorithm>
#include <exception>
#include <map>
#include <utility>

#include "analytics/analytics.h"
#include "base/thread_annotations.h"
#include "logger/logger.h"
#include "notifications/change_notifier.h"
#include "repositories/account_repositories.h"
#include "repositories/channels_repository.h"
#include "repositories/device_repository.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/hub_repository.h"
#include "repositories/layout_repository.h"
#include "repositories/profiles_repository.h"
#include "repositories/repositories.h"
#include "repositories/sync_repositories.h"
#include "services/sync/sync_answer_checks.h"
#include "services/sync/sync_internal.h"
#include "services/sync/sync_logins.h"
#include "session/session.h"

namespace brisol::services {

namespace {

using sync_internal::kTag;

// The names the listener's log lines give the kinds it records (which kinds
// those are is its subscription's).
constexpr std::pair<std::string_view, std::string_view> kListenerNames[] = {
    {models::kObjectTypeDevice, "Device"},
    {models::kObjectTypeChannel, "Channel"},
    {models::kObjectTypeProfile, "Profile"},
    {models::kObjectTypeLayout, "Layout"},
    {models::kObjectTypeUser, "User"},
    {models::kObjectTypeHub, "Hub"},
    {models::kObjectTypeHubChannel, "HubChannel"},
    {models::kObjectTypeHubProfile, "HubProfile"},
};

std::string_view ListenerName(std::string_view object_type) {
  for (const auto& [type, name] : kListenerNames) {
    if (type == object_type) return name;
  }
  return object_type;
}

class ClientExchange : public SyncExchange {
 public:
  explicit ClientExchange(const clients::SyncClient& client) : client_(client) {}
  Result<clients::SyncResponse> Sync(const Ctx& ctx, const clients::SyncRequest& request) override {
    return client_.Sync(ctx, request);
  }

 private:
  const clients::SyncClient& client_;
};

// Loads one changed record, soft-deleted ones included, into `out`; a
// record that cannot be loaded is left out.
template <typename Repo, typename T>
void LoadInto(Repo* repo, const Ctx& ctx, const std::string& id, std::vector<T>& out) {
  if (auto record = repo->GetByIDIncludeDeleted(ctx, id)) out.push_back(std::move(*record));
}

// Whether the stored record `id` was written here after the round read it
// (see UnsentLocalChanges::WrittenSince); a record not stored was not.
template <typename Repo, typename Guard>
bool WrittenHere(Repo* repo, const Ctx& ctx, const std::string& id, const Guard& guard) {
  auto stored = repo->GetByIDIncludeDeleted(ctx, id);
  return stored && guard.WrittenSince(id, stored->Revision);
}

// Calls `visit` with each list of records the request carries.
template <typename Visit>
void ForEachRecordList(const clients::SyncRequest& request, const Visit& visit) {
  visit(request.Devices);
  visit(request.Channels);
  visit(request.Profiles);
  visit(request.Layouts);
  visit(request.Hubs);
  visit(request.HubChannels);
  visit(request.HubProfiles);
}

// The revision each record of the request went out at, by lower-cased id.
std::unordered_map<std::string, int64_t> SentRevisions(const clients::SyncRequest& request) {
  std::unordered_map<std::string, int64_t> sent;
  auto add = [&](const auto& records) {
    for (const auto& r : records) sent[sync_internal::IDKey(r.ID)] = r.Revision;
  };
  ForEachRecordList(request, add);
  return sent;
}

// The ids of every record the request carried and of every record the
// answer names as rejected, lower-cased.
sync_internal::IDSet RoundRecordIDs(const clients::SyncRequest& request, const clients::SyncResponse& answer) {
  sync_internal::IDSet ids = sync_internal::RejectedIDs(answer);
  auto add = [&](const auto& records) {
    for (const auto& r : records) ids.insert(sync_internal::IDKey(r.ID));
  };
  ForEachRecordList(request, add);
  return ids;
}

// The ids of the deletions the request carried that the answer does not
// name as rejected, lower-cased.
sync_internal::IDSet SentDeletionIDs(const clients::SyncRequest& request, const clients::SyncResponse& answer) {
  const sync_internal::IDSet rejected = sync_internal::RejectedIDs(answer);
  sync_internal::IDSet ids;
  auto add = [&](const auto& records) {
    for (const auto& r : records) {
      std::string key = sync_internal::IDKey(r.ID);
      if (r.Deleted && !rejected.contains(key)) ids.insert(std::move(key));
    }
  };
  ForEachRecordList(request, add);
  return ids;
}

// The records of a request or an answer, of every kind.
template <typename Batch>
int RecordCount(const Batch& b) {
  return static_cast<int>(b.Devices.size() + b.Channels.size() + b.Profiles.size() + b.Layouts.size() + b.Hubs.size() +
                          b.HubChannels.size() + b.HubProfiles.size());
}

}  // namespace

// Under the service's flight_mu_.
struct SyncService::Flight {
  bool force = false;
  bool done = false;
  int waiters = 0;
  std::optional<Result<SyncReport>> result;
};

struct SyncService::TimerState {
  Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
  // A round is due: the timer runs.
  bool pending GUARDED_BY(mu) = false;
  // When the first change of the pending burst was scheduled.
  Clock::MonoTime burst_start GUARDED_BY(mu);
  std::shared_ptr<Timer> timer GUARDED_BY(mu);
  SyncService* service = nullptr;  // set before the state is shared
};

std::unique_ptr<SyncExchange> NewSyncExchange(const clients::SyncClient& client) {
  return std::make_unique<ClientExchange>(client);
}

SyncServiceDeps SyncServiceDepsFrom(session::Session* session, repositories::Repositories& repos,
                                    SyncExchange* client) {
  return {.Session = session,
          .Auth = repos.Auth.get(),
          .SyncStates = repos.SyncStates.get(),
          .SyncItems = repos.SyncItems.get(),
          .Devices = repos.Devices.get(),
          .Layouts = repos.Layouts.get(),
          .Channels = repos.Channels.get(),
          .Profiles = repos.Profiles.get(),
          .Hubs = repos.Hubs.get(),
          .HubChannels = repos.HubChannels.get(),
          .HubProfiles = repos.HubProfiles.get(),
          .Installations = repos.Installations.get(),
          .RemoteHubProfiles = repos.RemoteHubProfiles.get(),
          .Client = client};
}

SyncService::SyncService(SyncServiceDeps deps)
    : deps_(std::move(deps)), clock_(deps_.TimerClock != nullptr ? deps_.TimerClock : &RealClock()) {}

SyncService::~SyncService() { Stop(); }

void SyncService::SetOnSyncCompleted(std::function<void(const Ctx&)> fn) {
  MutexLock lock(hooks_mu_);
  on_sync_completed_ = std::move(fn);
}

void SyncService::SetStorageRefresher(std::function<Status(const Ctx&)> fn) {
  MutexLock lock(hooks_mu_);
  refresh_storage_ = std::move(fn);
}

void SyncService::SetRoundReporter(std::function<void(const SyncReport&)> fn) {
  MutexLock lock(hooks_mu_);
  report_round_ = std::move(fn);
}

Status SyncService::Sync(const Ctx& ctx, bool force) {
  auto report = SyncWithReport(ctx, force);
  if (!report) return Unexpected(report.error());
  return Ok();
}

Result<SyncReport> SyncService::SyncWithReport(const Ctx& ctx, bool force) {
  // Registered before the lock is taken: for a context that has already
  // ended the function runs at once, on this thread.
  auto wake = ctx.OnDone([this] {
    MutexLock lock(flight_mu_);
    flight_done_.notify_all();
  });
  MutexLock lock(flight_mu_);
  std::shared_ptr<Flight> mine;
  if (running_) {
    if (!pending_) pending_ = std::make_shared<Flight>();
    mine = pending_;
    mine->force = mine->force || force;
    ++mine->waiters;
    flight_done_.wait(lock.Native(), [&]() REQUIRES(flight_mu_) {
      return mine->done || (!running_ && pending_ == mine) || ctx.Done();
    });
    --mine->waiters;
    if (mine->done) return *mine->result;
    if (ctx.Done()) {
      // Another caller that shares the follow-up takes it over.
      if (mine->waiters == 0 && pending_ == mine) pending_.reset();
      flight_done_.notify_all();
      return Unexpected(ctx.Err());
    }
    pending_.reset();
  } else {
    mine = std::make_shared<Flight>();
    mine->force = force;
  }
  running_ = true;
  const bool run_force = mine->force;
  lock.Unlock();

  std::optional<Result<SyncReport>> result;
  try {
    result = RunRound(ctx, run_force);
  } catch (const std::exception& e) {
    result = Unexpected(Errorf("sync round failed: {}", e.what()));
  } catch (...) {
    result = Unexpected(Error("sync round failed: unknown exception"));
  }

  lock.Lock();
  mine->result = *result;
  mine->done = true;
  running_ = false;
  flight_done_.notify_all();
  return *result;
}

void SyncService::Failed(const Ctx& ctx, const Error& err) {
  if (deps_.Analytics != nullptr) deps_.Analytics->Track(ctx, "sync_failed", {{"error_message", err.Message()}});
}

Result<bool> SyncService::HasAccessToken(const Ctx& ctx) {
  auto auth = deps_.Auth->Get(ctx);
  if (!auth) {
    // A store that cannot be read is a failure, not a signed-out hub.
    logger::Error(kTag, "Failed to read the stored login: {}", auth.error());
    Error err = Wrap(auth.error(), "reading the stored login");
    Failed(ctx, err);
    return Unexpected(err);
  }
  return *auth && !(*auth)->AccessToken.value_or("").empty();
}

Result<models::SyncState> SyncService::LoadSyncState(const Ctx& ctx, const Ctx& sync_ctx, bool force) {
  if (force) {
    if (auto s = deps_.SyncStates->ResetSyncState(sync_ctx); !s) {
      logger::Error(kTag, "Failed to reset sync state: {}", s.error());
      return Unexpected(s.error());
    }
    logger::Info(kTag, "Sync state reset for forced sync");
  }
  auto state = deps_.SyncStates->GetSyncState(sync_ctx);
  if (!state) {
    logger::Error(kTag, "Failed to get sync state: {}", state.error());
    Failed(ctx, state.error());
  }
  return state;
}

Result<std::string> SyncService::InstallationID(const Ctx& ctx, const Ctx& sync_ctx) {
  auto installation = deps_.Installations->Get(sync_ctx);
  if (!installation || !*installation) {
    // Without the installation record the round cannot tell this hub's own
    // records from the other hubs', so it stops before the exchange.
    Error err = installation ? Error("no installation record: this hub has no id to synchronise with yet")
                             : installation.error();
    logger::Error(kTag, "Failed to get installation: {}", err);
    Failed(ctx, err);
    return Unexpected(err);
  }
  return (*installation)->ID;
}

int SyncService::NoteRejected(const Ctx& ctx, const clients::SyncResponse& answer) {
  if (answer.Errors.empty()) return 0;
  std::string texts;
  for (const clients::SyncError& rejected : answer.Errors) {
    const std::string text = rejected.String();
    logger::Warning(kTag, "Backend rejected a record: {}", text);
    texts += (texts.empty() ? "" : " ") + text;
  }
  const size_t n = answer.Errors.size();
  logger::Warning(kTag, "Sync completed with {} rejected record(s); the rest of the batch was applied", n);
  Failed(ctx, Errorf("{} record(s) rejected: [{}]", n, texts));
  return static_cast<int>(n);
}

void SyncService::RoundDone(const Ctx& sync_ctx, const SyncReport& report) {
  std::function<void(const Ctx&)> completed;
  std::function<Status(const Ctx&)> refresh;
  std::function<void(const SyncReport&)> reporter;
  {
    MutexLock lock(hooks_mu_);
    completed = on_sync_completed_;
    refresh = refresh_storage_;
    reporter = report_round_;
  }
  if (completed) completed(sync_ctx);
  if (refresh) {
    if (auto s = refresh(sync_ctx); !s) logger::Warning(kTag, "Failed to refresh cloud storage usage: {}", s.error());
  }
  if (reporter) reporter(report);
}

Result<SyncReport> SyncService::RunRound(const Ctx& ctx, bool force) {
  SyncReport report;
  auto signed_in = HasAccessToken(ctx);
  if (!signed_in) return Unexpected(signed_in.error());
  if (!*signed_in) {
    logger::Info(kTag, "Skipping sync - no valid backend access token");
    report.Skipped = true;
    return report;
  }

  const Ctx sync_ctx = deps_.Session->WithOrigin(ctx, std::string(session::kOriginSync));
  auto state = LoadSyncState(ctx, sync_ctx, force);
  if (!state) return Unexpected(state.error());
  auto installation_id = InstallationID(ctx, sync_ctx);
  if (!installation_id) return Unexpected(installation_id.error());
  const std::string& hub_id = *installation_id;
  logger::Debug(kTag, "Sync state lastUpdateTime: {}, lastLocalSyncedTime: {}", state->LastUpdateTime,
                state->LastLocalSyncedTime);
  // Records the cloud did not take whose pause is over become changes to
  // send, like new ones.
  if (auto s = deps_.SyncItems->ReleaseDueRetries(sync_ctx, models::Timestamp::FromTime(clock_->Now())); !s) {
    logger::Error(kTag, "Failed to release the records due to be sent again: {}", s.error());
  }

  auto batch = ReadLocalBatch(ctx, sync_ctx, *state);
  if (!batch) return Unexpected(batch.error());
  const clients::SyncRequest& request = batch->Request;
  const int64_t watermark = batch->Watermark;
  UnsentLocalChanges guard;
  guard.Mark = batch->Mark;
  guard.SentRevisions = SentRevisions(request);
  report.Sent = RecordCount(request);

  auto answer = deps_.Client->Sync(sync_ctx, request);
  if (!answer) {
    Failed(ctx, answer.error());
    return Unexpected(answer.error());
  }
  report.Received = RecordCount(*answer);
  report.Rejected = NoteRejected(ctx, *answer);

  // The answer's timestamp marks what the next round need not ask for
  // again: only past records stored or refused for good. While a record of
  // it failed to write, the mark stays, and the next round asks again.
  int64_t next_mark = answer->Timestamp;
  if (const int failed = SaveResponse(sync_ctx, WithoutRefusedRecords(*answer), hub_id, guard); failed > 0) {
    logger::Warning(kTag, "{} record(s) of the answer could not be stored; the next round asks for them again", failed);
    next_mark = state->LastUpdateTime;
  }
  guard.ObjectIDs = UnsentChanges(sync_ctx, watermark);
  guard.InRound = RoundRecordIDs(request, *answer);
  guard.AwaitingRetry = AwaitingRetry(sync_ctx);
  guard.TakenDeletions = SentDeletionIDs(request, *answer);
  report.Deleted = HandleDeletions(sync_ctx, *answer, guard, hub_id);
  report.Retired = RetireOrphanedHubChannels(sync_ctx, *answer, hub_id);
  RemarkUntakenRecords(sync_ctx, request, *answer, guard.AwaitingRetry);

  if (auto s = deps_.SyncStates->UpdateSyncState(sync_ctx, next_mark, watermark); !s) {
    logger::Error(kTag, "Failed to update sync state: {}", s.error());
  }
  RoundDone(sync_ctx, report);
  return report;
}

Result<SyncService::LocalBatch> SyncService::ReadLocalBatch(const Ctx& ctx, const Ctx& sync_ctx,
                                                            const models::SyncState& state) {
  // Read before the batch: a record written here later has a revision past
  // it, whatever the clocks say.
  auto mark = deps_.SyncItems->LatestRevision(sync_ctx);
  if (!mark) {
    logger::Error(kTag, "Failed to read the store's latest revision: {}", mark.error());
    Failed(ctx, mark.error());
    return Unexpected(mark.error());
  }
  auto items =
      deps_.SyncItems->GetAllModifiedAfter(sync_ctx, models::Timestamp::FromUnixNano(state.LastLocalSyncedTime));
  if (!items) {
    logger::Error(kTag, "Failed to get all sync items modified after the last sync: {}", items.error());
    Failed(ctx, items.error());
    return Unexpected(items.error());
  }
  int64_t watermark = state.LastLocalSyncedTime;
  std::vector<std::string> ids, types;
  for (const models::SyncItem& item : *items) {
    watermark = std::max(watermark, item.UpdatedAt.UnixNano());
    ids.push_back(item.ObjectId);
    types.push_back(item.ObjectType);
  }
  auto request = BuildRequest(sync_ctx, state.LastUpdateTime, ids, types);
  if (!request) return Unexpected(request.error());
  return LocalBatch{.Mark = *mark, .Watermark = watermark, .Request = std::move(*request)};
}

Result<clients::SyncRequest> SyncService::BuildRequest(const Ctx& ctx, int64_t timestamp,
                                                       const std::vector<std::string>& object_ids,
                                                       const std::vector<std::string>& object_types) {
  clients::SyncRequest request;
  request.Timestamp = timestamp;
  for (size_t i = 0; i < object_ids.size(); ++i) {
    const std::string& id = object_ids[i];
    const std::string& type = object_types[i];
    if (type == models::kObjectTypeHub) {
      LoadInto(deps_.Hubs, ctx, id, request.Hubs);
    } else if (type == models::kObjectTypeDevice) {
      LoadInto(deps_.Devices, ctx, id, request.Devices);
    } else if (type == models::kObjectTypeLayout) {
      auto layout = deps_.Layouts->GetByIDIncludeDeleted(ctx, id);
      if (!layout) continue;
      if (auto channels = LayoutPushChannels(ctx, *layout)) {
        layout->Channels = std::move(*channels);
      } else {
        logger::Error(kTag, "failed to resolve push channels for layout {}: {}", id, channels.error());
      }
      request.Layouts.push_back(std::move(*layout));
    } else if (type == models::kObjectTypeChannel) {
      LoadInto(deps_.Channels, ctx, id, request.Channels);
    } else if (type == models::kObjectTypeProfile) {
      LoadInto(deps_.Profiles, ctx, id, request.Profiles);
    } else if (type == models::kObjectTypeHubChannel) {
      LoadInto(deps_.HubChannels, ctx, id, request.HubChannels);
    } else if (type == models::kObjectTypeHubProfile) {
      LoadInto(deps_.HubProfiles, ctx, id, request.HubProfiles);
    }
    // User changes are recorded but never sent; other kinds are unknown here.
  }
  return request;
}

Result<std::vector<models::Channel>> SyncService::LayoutPushChannels(const Ctx& ctx, const models::Layout& layout) {
  const std::vector<std::string> order = layout.ChannelOrderIDs();
  if (order.empty()) return layout.Channels.value_or(std::vector<models::Channel>{});
  std::vector<models::Channel> taken;
  for (const std::string& id : order) {
    auto channel = deps_.Channels->GetByIDIncludeDeleted(ctx, id);
    if (!channel && !Is(channel.error(), kRecordNotFound)) return Unexpected(channel.error());
    if (channel && channel->Deleted) continue;
    models::Channel ref;
    ref.ID = id;
    taken.push_back(std::move(ref));
  }
  return taken;
}

int SyncService::SaveResponse(const Ctx& ctx, const clients::SyncResponse& answer, const std::string& hub_id,
                              const UnsentLocalChanges& guard) {
  // One transaction: a commit instead of one per record. Should it fail as
  // a whole, nothing of it stays and the answer is stored record by record,
  // each in a transaction of its own, so that one bad record never costs
  // the others.
  int failed = 0;
  auto s = deps_.Session->Transaction(ctx, [&](const Ctx& tx) -> Status {
    failed = SaveRecords(tx, answer, hub_id, guard, /*each_on_its_own=*/false);
    return Ok();
  });
  if (!s) {
    logger::Warning(kTag, "Storing the answer in one transaction failed, storing it record by record: {}", s.error());
    failed = SaveRecords(ctx, answer, hub_id, guard, /*each_on_its_own=*/true);
  }
  return failed;
}

int SyncService::SaveRecords(const Ctx& ctx, const clients::SyncResponse& given, const std::string& hub_id,
                             const UnsentLocalChanges& guard, bool each_on_its_own) {
  int failed = 0;
  clients::SyncResponse answer = given;
  const LoginsLeftBehind left = KeepLoginsWhereSaved(
      ctx, {.Devices = deps_.Devices, .Channels = deps_.Channels, .Profiles = deps_.Profiles}, answer);
  // A password the hub left behind is the hub's own change: recorded as a
  // local one, the next round sends it.
  auto written_as = [&](const Ctx& tx, const std::string& id) {
    return left.Changed.contains(sync_internal::IDKey(id)) ? deps_.Session->WithUserOrigin(tx) : tx;
  };
  // The answer says what the cloud knew when this round's batch left: a
  // record saved here since the round read it keeps the save, and the next
  // round sends it; overwriting it would revert a save the user was told
  // had succeeded. Each record is checked and written in one transaction
  // (the answer's, or its own), which holds the store's write lock from its
  // start: no local save slips in between.
  auto store = [&](auto* repo, auto& record, std::string_view kind) {
    auto check_and_write = [&](const Ctx& tx) -> Status {
      if (WrittenHere(repo, tx, record.ID, guard)) {
        logger::Info(kTag, "Keeping {}: it was edited here while the sync ran; the next round sends it", record.ID);
        return Ok();
      }
      return repo->CreateOrUpdate(written_as(tx, record.ID), record);
    };
    Status s = each_on_its_own ? deps_.Session->Transaction(ctx, check_and_write) : check_and_write(ctx);
    if (!s) {
      logger::Error(kTag, "failed to save {} {}: {}", kind, record.ID, s.error());
      ++failed;
    }
  };
  for (models::Device device : answer.Devices) store(deps_.Devices, device, "device");
  for (const std::string& id : left.Forget) {
    auto forget = [&](const Ctx& tx) -> Status {
      auto device = deps_.Devices->GetByIDIncludeDeleted(tx, id);
      if (!device) return Unexpected(device.error());
      device->Password.reset();
      device->ModifiedAt = models::Timestamp::Now();
      return deps_.Devices->Update(deps_.Session->WithUserOrigin(tx), *device);
    };
    if (Status s = each_on_its_own ? deps_.Session->Transaction(ctx, forget) : forget(ctx); !s) {
      logger::Error(kTag, "failed to forget the stored password of device {}: {}", id, s.error());
      ++failed;
    }
  }
  for (models::Channel channel : answer.Channels) store(deps_.Channels, channel, "channel");
  for (models::Profile profile : answer.Profiles) store(deps_.Profiles, profile, "profile");
  for (models::Layout layout : answer.Layouts) store(deps_.Layouts, layout, "layout");
  for (models::Hub hub : answer.Hubs) {
    if (hub.ID == hub_id) store(deps_.Hubs, hub, "hub");
  }
  for (models::HubChannel hub_channel : answer.HubChannels) {
    if (hub_channel.HubID != hub_id) continue;
    // The snapshot settings are local: an update leaves the stored ones, a
    // new hub channel starts from the store's defaults.
    const models::HubChannel defaults;
    hub_channel.SnapshotAnalysisEnabled = defaults.SnapshotAnalysisEnabled;
    hub_channel.SnapshotIntervalSeconds = defaults.SnapshotIntervalSeconds;
    store(deps_.HubChannels, hub_channel, "hub channel");
  }
  std::map<std::string, bool> ours;  // hub channel id -> stored and on this hub
  // The answer's hub channels of other hubs are never stored here: their
  // hub profiles need no look-up.
  for (const models::HubChannel& hc : answer.HubChannels) {
    if (hc.HubID != hub_id) ours.emplace(hc.ID, false);
  }
  for (models::HubProfile hub_profile : answer.HubProfiles) {
    auto known = ours.find(hub_profile.HubChannelID);
    if (known == ours.end()) {
      auto hub_channel = deps_.HubChannels->GetByID(ctx, hub_profile.HubChannelID);
      known = ours.emplace(hub_profile.HubChannelID, hub_channel && hub_channel->HubID == hub_id).first;
    }
    if (known->second) store(deps_.HubProfiles, hub_profile, "hub profile");
  }
  SaveRemoteHubProfiles(ctx, answer, hub_id);
  return failed;
}

Result<bool> SyncService::CurrentHubSynced(const Ctx& ctx) {
  auto installation = deps_.Installations->Get(ctx);
  if (!installation) return Unexpected(Wrap(installation.error(), "loading installation"));
  if (!*installation) return false;
  const std::string hub_id = (*installation)->ID;
  auto hub = deps_.Hubs->GetByID(ctx, hub_id);
  if (!hub) {
    if (Is(hub.error(), kRecordNotFound)) return false;
    return Unexpected(Wrapf(hub.error(), "loading hub {}", hub_id));
  }
  auto item = deps_.SyncItems->GetByObjectId(ctx, hub_id);
  if (!item) {
    if (Is(item.error(), kRecordNotFound)) return true;
    return Unexpected(Wrapf(item.error(), "loading sync item for hub {}", hub_id));
  }
  auto state = deps_.SyncStates->GetSyncState(ctx);
  if (!state) return Unexpected(Wrap(state.error(), "loading sync state"));
  return state->LastLocalSyncedTime >= item->UpdatedAt.UnixNano();
}

void SyncService::StartListeners(const Ctx& ctx) {
  if (deps_.Changes.Notifier == nullptr) {
    logger::Error(kTag, "Notifier is nil, cannot start listeners.");
    return;
  }
  MutexLock lock(listen_mu_);
  if (listening_) return;
  logger::Info(kTag, "Starting database change listeners...");
  auto [listening_ctx, cancel] = WithCancel(ctx);
  stop_listening_ = cancel;
  timer_ = std::make_shared<TimerState>();
  timer_->service = this;
  listening_ = true;
  // One queue for every family, read by one task: a burst of changes is
  // recorded in arrival order.
  auto feed = deps_.Changes.Open();
  listener_.Go(
      [this, listen_ctx = listening_ctx, feed] {
        const auto& families = deps_.Changes.Families;
        for (const auto& type : families) {
          logger::Info(kTag, "Listener started for {} changes (Origin: {})", ListenerName(type), deps_.Changes.Origin);
        }
        auto take = [&](const notifications::Delivery& got, bool schedule) {
          if (got.Missed) {
            RecordEveryRecord(listen_ctx, schedule);
          } else {
            RecordChange(listen_ctx, got.Change, schedule);
          }
        };
        while (auto got = feed->Recv(listen_ctx)) take(*got, /*schedule=*/true);
        // Changes committed before the end are still recorded (the next
        // round after a restart sends them); no round is started for them.
        while (auto got = feed->TryRecv()) take(*got, /*schedule=*/false);
        for (const auto& type : families) {
          if (listen_ctx.Done()) {
            logger::Info(kTag, "Application context cancelled. Stopping listener for {}.", ListenerName(type));
          } else {
            logger::Info(kTag, "Change channel closed for {}. Listener stopping.", ListenerName(type));
          }
        }
        feed->Close();
        MutexLock listen_lock(listen_mu_);
        listening_ = false;
      },
      "sync-listener");
  logger::Info(kTag, "SyncService listeners started.");
}

void SyncService::RecordChange(const Ctx& ctx, const notifications::ChangeEvent& event, bool schedule) {
  // The first change of a family is written, the others of the minute
  // counted in the next line written (each is a debug line).
  const auto v = received_.Note(event.ObjectType);
  logger::Log(v.emit ? logger::Level::kInfo : logger::Level::kDebug, kTag,
              "Listener ({}): Received event: ObjectID={}, Type={}, Operation={}, Origin={}{}",
              ListenerName(event.ObjectType), event.ObjectID, event.ObjectType, event.Operation, event.Origin,
              RepeatLimiter::Suffix(v.held_back, received_.Period()));
  // The record is written whatever happens to the listener's context: a
  // change that was committed must not go unrecorded because of a shutdown.
  auto item = deps_.SyncItems->CreateOrUpdateByObjectId(Ctx::Background(), event.ObjectID, event.ObjectType);
  if (!item) {
    logger::Error(kTag, "Failed to create/update SyncItem: {}", item.error());
    return;
  }
  if (schedule) ScheduleSync(ctx);
  ++recorded_;
}

void SyncService::RecordEveryRecord(const Ctx& ctx, bool schedule) {
  // Which records the lost changes named is not known: the next round
  // sends every record, and the cloud's answer brings back its own.
  const Ctx store = Ctx::Background();
  std::vector<std::pair<std::string, std::string>> records;  // id, type
  auto collect = [&](const std::string& type, auto* repo) {
    if (repo == nullptr) return;
    auto all = repo->GetAllIncludeDeleted(store);
    if (!all) {
      logger::Error(kTag, "Failed to read every {} after lost changes: {}", type, all.error());
      return;
    }
    for (const auto& record : *all) records.emplace_back(record.ID, type);
  };
  for (const auto& type : deps_.Changes.Families) {
    if (type == models::kObjectTypeDevice) collect(type, deps_.Devices);
    if (type == models::kObjectTypeChannel) collect(type, deps_.Channels);
    if (type == models::kObjectTypeProfile) collect(type, deps_.Profiles);
    if (type == models::kObjectTypeLayout) collect(type, deps_.Layouts);
    if (type == models::kObjectTypeHub) collect(type, deps_.Hubs);
    if (type == models::kObjectTypeHubChannel) collect(type, deps_.HubChannels);
    if (type == models::kObjectTypeHubProfile) collect(type, deps_.HubProfiles);
    // A user change is never sent: nothing to record for it.
  }
  if (auto v = lost_repeats_.Note("lost"); v.emit) {
    logger::Warning(kTag, "Change events were lost; recording all {} records as changed for the next round{}",
                    records.size(), RepeatLimiter::Suffix(v.held_back, lost_repeats_.Period()));
  }
  auto record_all = [&](const Ctx& tx) -> Status {
    for (const auto& [id, type] : records) {
      if (auto item = deps_.SyncItems->CreateOrUpdateByObjectId(tx, id, type); !item) {
        logger::Error(kTag, "Failed to create/update SyncItem: {}", item.error());
      }
    }
    return Ok();
  };
  // One commit for them all; when that fails, one per record.
  if (auto s = deps_.Session->Transaction(store, record_all); !s) {
    logger::Warning(kTag, "Recording every record in one transaction failed, recording them one by one: {}", s.error());
    (void)record_all(store);
  }
  if (schedule) ScheduleSync(ctx);
}

void SyncService::ScheduleSync(const Ctx& ctx) {
  std::shared_ptr<TimerState> state;
  {
    MutexLock lock(listen_mu_);
    state = timer_;
  }
  if (!state) return;
  MutexLock lock(state->mu);
  if (state->stopped) return;
  if (state->timer) state->timer->Stop();
  // Each change restarts the quiet period, but no change waits for its round
  // longer than kLongestWait after the first one of its burst: changes that
  // never pause still reach the cloud.
  const Clock::MonoTime now = clock_->Monotonic();
  if (!state->pending) state->burst_start = now;
  state->pending = true;
  const Clock::Duration left = std::max(Clock::Duration::zero(), state->burst_start + kLongestWait - now);
  const Clock::Duration delay = std::min<Clock::Duration>(deps_.Changes.QuietPeriod, left);
  // The timer's function may run on a thread of the clock's after the
  // service has gone; it reaches the service only through `state`, whose
  // flag Stop sets first. It holds `state` weakly: the state holds the
  // timer, and a strong hold back would keep both alive for good.
  std::weak_ptr<TimerState> weak_state = state;
  state->timer = clock_->AfterFunc(delay, [weak_state, ctx] {
    auto held = weak_state.lock();
    if (!held) return;
    MutexLock timer_lock(held->mu);
    if (held->stopped) return;
    held->pending = false;
    SyncService* service = held->service;
    service->rounds_.Go(
        [service, ctx] {
          if (auto s = service->Sync(ctx, false); !s) {
            logger::Error(kTag, "Failed to sync after throttling: {}", s.error());
          }
        },
        "sync-round");
  });
}

bool SyncService::Idle() {
  std::shared_ptr<TimerState> state;
  {
    MutexLock lock(listen_mu_);
    state = timer_;
  }
  if (state) {
    MutexLock lock(state->mu);
    if (state->pending && !state->stopped) return false;
  }
  if (rounds_.Running() > 0) return false;
  MutexLock lock(flight_mu_);
  return !running_;
}

void SyncService::Stop() {
  std::shared_ptr<TimerState> state;
  {
    MutexLock lock(listen_mu_);
    state = timer_;
    if (stop_listening_) stop_listening_();
  }
  if (state) {
    MutexLock lock(state->mu);
    state->stopped = true;
    if (state->timer) state->timer->Stop();
  }
  // A round that never ran at a stop is the next start's first.
  (void)listener_.Wait();
  (void)rounds_.Wait();
}

}  // namespace brisol::services
