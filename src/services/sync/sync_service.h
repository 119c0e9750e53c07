// SyncService: keeps the account's devices, channels, profiles, layouts,
// hubs, hub channels and hub profiles in step between the store and the
// cloud.
//
//   services::SyncService sync({.Session = session, .Auth = auth_repo, ..., .Client = exchange.get(),
//                               .Changes = subscription, .Analytics = analytics});
//   sync.StartListeners(app_ctx);          // user changes -> one round a debounce after the last
//                                          // (10 s after the first at the latest)
//   auto status = sync.Sync(ctx, false);   // one round now
//   sync.Stop();                           // before the repositories go
//
// A round sends every record changed locally since the last completed round
// in one exchange, stores what the cloud answers (this hub's own hub records
// only; the streams of the account's other hubs go to a cache), removes what
// the cloud no longer lists unless it has changes the round did not send,
// retires this hub's hub channels whose camera channel is gone, and
// advances the stored sync state. The round's own writes carry the origin
// "sync", so they are never recorded as local changes and leave the
// records' revisions alone.
//
// Which of the round and a local writer came last is told by revisions
// (models::SyncedBase), never by clocks: the round notes the store's latest
// revision before it reads its batch, and the revision each record went
// out at. A record whose revision has moved past that was saved here while
// the exchange ran: the answer is not stored over it (checked and written
// in one transaction), it is not deleted, and the next round sends it. A
// record changed only in the cloud takes the answer's version.
//
// One round runs at a time. A call made while a round runs waits for one
// follow-up round, shared by every caller that arrived meanwhile, and gets
// its result: an older answer can never hard-delete what a newer round just
// stored, and the stored cloud timestamp never moves backwards.
//
// An id list that the answer leaves out is not taken as empty: that kind's
// deletions (and the cache pruning that reads the list) are skipped with a
// warning. A present empty list deletes every local record of the kind not
// protected by unsent changes.
//
// Log lines carry the tag "sync_service".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/repeat_limiter.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "clients/sync_client.h"
#include "notifications/change_notifier.h"
#include "services/sockets/hub_commands.h"
#include "services/support/app_start_service.h"

namespace brisol::analytics {
class AnalyticsServiceInterface;
}
namespace brisol::repositories {
class AuthRepository;
class ChannelsRepository;
class DeviceRepository;
class HubChannelsRepository;
class HubProfilesRepository;
class HubRepository;
class InstallationRepository;
class LayoutRepository;
class ProfilesRepository;
class RemoteHubProfileRepository;
struct Repositories;
class SyncItemRepository;
class SyncStateRepository;
}  // namespace brisol::repositories
namespace brisol::session {
class Session;
}

namespace brisol::services {

// The exchange with the cloud (clients::SyncClient in the hub).
// Thread-safe: implementations are called by one sync round at a time, on its caller's thread.
class SyncExchange {
 public:
  virtual ~SyncExchange() = default;
  virtual Result<clients::SyncResponse> Sync(const Ctx& ctx, const clients::SyncRequest& request) = 0;
};

// `client` must outlive the result.
std::unique_ptr<SyncExchange> NewSyncExchange(const clients::SyncClient& client);

// What the local API, the command socket and the periodic job call.
// Thread-safe: implementations serve any request thread.
class SyncServiceInterface {
 public:
  virtual ~SyncServiceInterface() = default;
  // One round (see SyncService). Every caller passes force false.
  virtual Status Sync(const Ctx& ctx, bool force) = 0;
};

// The figures of one round.
struct SyncReport {
  // No cloud access token was stored: nothing happened.
  bool Skipped = false;
  int Sent = 0;      // records pushed
  int Received = 0;  // records in the answer
  int Deleted = 0;   // local records removed because the cloud no longer lists them
  int Rejected = 0;  // pushed records the cloud refused
  int Retired = 0;   // hub channels of this hub retired because their channel is gone
};

struct SyncServiceDeps {
  session::Session* Session = nullptr;
  repositories::AuthRepository* Auth = nullptr;
  repositories::SyncStateRepository* SyncStates = nullptr;
  repositories::SyncItemRepository* SyncItems = nullptr;
  repositories::DeviceRepository* Devices = nullptr;
  repositories::LayoutRepository* Layouts = nullptr;
  repositories::ChannelsRepository* Channels = nullptr;
  repositories::ProfilesRepository* Profiles = nullptr;
  repositories::HubRepository* Hubs = nullptr;
  repositories::HubChannelsRepository* HubChannels = nullptr;
  repositories::HubProfilesRepository* HubProfiles = nullptr;
  repositories::InstallationRepository* Installations = nullptr;
  repositories::RemoteHubProfileRepository* RemoteHubProfiles = nullptr;
  SyncExchange* Client = nullptr;
  // The user changes it records, and the quiet period (QuietPeriod) after
  // which they start a round (changes that keep coming still start one
  // kLongestWait after the first); without a notifier StartListeners
  // starts nothing.
  notifications::ChangeSubscription Changes;
  // May be null: no usage events.
  analytics::AnalyticsServiceInterface* Analytics = nullptr;
  // The clock of the debounce timer and of the pauses before a record the
  // cloud did not take is sent again.
  Clock* TimerClock = nullptr;  // null: the real clock
};

// The deps with every repository taken from `repos`; the caller adds the
// notifier, analytics and the timer's clock.
SyncServiceDeps SyncServiceDepsFrom(session::Session* session, repositories::Repositories& repos, SyncExchange* client);

// Thread-safe: one round at a time (`flight_mu_`); hooks and listening under their own locks.
class SyncService : public SyncServiceInterface, public HubSyncer, public SyncExecutor {
 public:
  // The longest a change waits for its round while further changes keep
  // restarting the debounce.
  static constexpr std::chrono::seconds kLongestWait{10};

  explicit SyncService(SyncServiceDeps deps);
  // Stop().
  ~SyncService() override;
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  Status Sync(const Ctx& ctx, bool force) override;
  // The same, with the round's figures.
  Result<SyncReport> SyncWithReport(const Ctx& ctx, bool force);

  // Whether this hub's hub record exists and its latest local change has
  // been covered by a completed round.
  Result<bool> CurrentHubSynced(const Ctx& ctx) override;

  // Records every change it is subscribed to and runs a round the
  // debounce after the last one (kLongestWait after the first one of a
  // burst at the latest), until `ctx` ends or Stop (changes already
  // queued then are still recorded, without a round). Told that changes
  // were lost, it records every record of its families instead, so that the
  // next round sends them all. A second call is ignored while the listener
  // runs.
  void StartListeners(const Ctx& ctx);
  // Ends the listener and a pending debounce, and waits for the rounds the
  // debounce started. Must not be called from a round.
  void Stop();

  // Run after every completed round (with the round's context).
  void SetOnSyncCompleted(std::function<void(const Ctx&)> fn) override;
  // Run at the very end of every completed round; a failure is a warning.
  void SetStorageRefresher(std::function<Status(const Ctx&)> fn);
  // Run with the figures of every completed round (the developer harness
  // prints them).
  void SetRoundReporter(std::function<void(const SyncReport&)> fn);

  // Change events recorded and scheduled so far (for tests and diagnostics).
  uint64_t RecordedChanges() const { return recorded_.load(); }
  // No debounced round is pending and no round runs. A change still queued
  // for the listener is not counted: compare RecordedChanges with the
  // changes published first.
  bool Idle();

 private:
  // What one round knows after the exchange.
  struct Round;
  // What a round knows of local changes it must not override: the local
  // writes since it read its batch, and the changes it did not send.
  // Thread: the round that fills it, one round at a time.
  struct UnsentLocalChanges {
    // The store's latest revision before the round read its batch.
    int64_t Mark = 0;
    // The revision each record went out at (lower-cased id).
    std::unordered_map<std::string, int64_t> SentRevisions;
    // The records whose change records were touched after the batch
    // (lower-cased).
    std::unordered_set<std::string> ObjectIDs;
    // Records this round sent or the cloud rejected (lower-cased): what the
    // cloud did not take stays, whatever its lists say.
    std::unordered_set<std::string> InRound;
    // Records an earlier round could not bring to the cloud, waiting to be
    // sent again (lower-cased).
    std::unordered_set<std::string> AwaitingRetry;
    // Deletions this round sent and the cloud did not reject (lower-cased):
    // unlisted, they were taken, and their records go here too.
    std::unordered_set<std::string> TakenDeletions;
    // Whether the stored record with this id and revision was written here
    // after the round read it: its revision is past the one it went out at,
    // or, for a record not sent, past the mark.
    bool WrittenSince(const std::string& id, int64_t revision) const;
    // Whether a record with this id and revision goes, given the cloud's
    // (lower-cased) list of its kind.
    bool ShouldDelete(const std::unordered_set<std::string>& cloud_ids, const std::string& id, int64_t revision) const;
  };
  struct Flight;
  struct TimerState;

  Result<SyncReport> RunRound(const Ctx& ctx, bool force);
  // Whether a cloud access token is stored; the error when the store cannot
  // be read.
  Result<bool> HasAccessToken(const Ctx& ctx);
  // The sync state, reset first when `force`.
  Result<models::SyncState> LoadSyncState(const Ctx& ctx, const Ctx& sync_ctx, bool force);
  // This hub's id, from its installation record.
  Result<std::string> InstallationID(const Ctx& ctx, const Ctx& sync_ctx);
  // Logs the records the cloud refused and reports them; their count.
  int NoteRejected(const Ctx& ctx, const clients::SyncResponse& answer);
  // Tells the round's listeners (completion, storage refresh, report).
  void RoundDone(const Ctx& sync_ctx, const SyncReport& report);
  // The local changes since the last round, as the request that sends them.
  struct LocalBatch {
    // The store's latest revision, read before the changes.
    int64_t Mark = 0;
    // The latest change time of the batch (or the state's, with none).
    int64_t Watermark = 0;
    clients::SyncRequest Request;
  };
  Result<LocalBatch> ReadLocalBatch(const Ctx& ctx, const Ctx& sync_ctx, const models::SyncState& state);
  Result<clients::SyncRequest> BuildRequest(const Ctx& ctx, int64_t timestamp,
                                            const std::vector<std::string>& object_ids,
                                            const std::vector<std::string>& object_types);
  Result<std::vector<models::Channel>> LayoutPushChannels(const Ctx& ctx, const models::Layout& layout);
  // Stores the answer but for the records written here since the round
  // read them (`guard`); the number of records whose write failed.
  int SaveResponse(const Ctx& ctx, const clients::SyncResponse& answer, const std::string& hub_id,
                   const UnsentLocalChanges& guard);
  // With `each_on_its_own`, every record is checked and written in a
  // transaction of its own; else in the one `ctx` carries. The number of
  // records whose write failed.
  int SaveRecords(const Ctx& ctx, const clients::SyncResponse& answer, const std::string& hub_id,
                  const UnsentLocalChanges& guard, bool each_on_its_own);
  void SaveRemoteHubProfiles(const Ctx& ctx, const clients::SyncResponse& answer, const std::string& hub_id);
  // The ids of the records whose change records were touched after
  // `watermark` (lower-cased).
  std::unordered_set<std::string> UnsentChanges(const Ctx& ctx, int64_t watermark);
  int HandleDeletions(const Ctx& ctx, const clients::SyncResponse& answer, const UnsentLocalChanges& guard,
                      const std::string& hub_id);
  void PruneRemoteHubProfiles(const Ctx& ctx, const clients::SyncResponse& answer, const std::string& hub_id);
  // Gives the cached profiles of other hubs the names of their hubs and
  // hub channels in the answer (`hub_names` and `hub_channels` by id).
  void RenameRemoteHubProfiles(const Ctx& ctx, const std::map<std::string, std::string>& hub_names,
                               const std::map<std::string, const models::HubChannel*>& hub_channels);
  void PruneDeletedChannelsFromLayoutOrders(const Ctx& ctx, const std::set<std::string>& deleted);
  int RetireOrphanedHubChannels(const Ctx& ctx, const clients::SyncResponse& answer, const std::string& hub_id);
  // Marks the records the round sent that the cloud did not take (a live
  // record it does not list, a deletion while it still lists the record,
  // or a record it rejected) to be sent again: with the next round after
  // the first refusal, then after a pause that doubles from a minute up to
  // an hour. A record it took is sent only when it changes again.
  void RemarkUntakenRecords(const Ctx& ctx, const clients::SyncRequest& request, const clients::SyncResponse& answer,
                            const std::unordered_set<std::string>& awaiting_retry);
  // The ids of the records that wait to be sent again (lower-cased).
  std::unordered_set<std::string> AwaitingRetry(const Ctx& ctx);
  void Failed(const Ctx& ctx, const Error& err);

  void RecordChange(const Ctx& ctx, const notifications::ChangeEvent& event, bool schedule);
  // After lost changes: every record of the listened families, deleted ones
  // included, is recorded as changed.
  void RecordEveryRecord(const Ctx& ctx, bool schedule);
  void ScheduleSync(const Ctx& ctx);

  SyncServiceDeps deps_;
  Clock* clock_;

  // The round in flight and the follow-up that callers arriving meanwhile
  // share.
  Mutex flight_mu_;
  std::condition_variable flight_done_;
  bool running_ GUARDED_BY(flight_mu_) = false;
  std::shared_ptr<Flight> pending_ GUARDED_BY(flight_mu_);

  Mutex hooks_mu_;
  std::function<void(const Ctx&)> on_sync_completed_ GUARDED_BY(hooks_mu_);
  std::function<Status(const Ctx&)> refresh_storage_ GUARDED_BY(hooks_mu_);
  std::function<void(const SyncReport&)> report_round_ GUARDED_BY(hooks_mu_);

  // The listener and the debounce.
  Mutex listen_mu_;
  bool listening_ GUARDED_BY(listen_mu_) = false;
  CancelFunc stop_listening_ GUARDED_BY(listen_mu_);
  std::shared_ptr<TimerState> timer_ GUARDED_BY(listen_mu_);
  std::atomic<uint64_t> recorded_{0};
  // A storm that goes on overflows the listener's queue again and again:
  // each reload is logged the first time, then counted.
  RepeatLimiter lost_repeats_;
  // Changes received, by family: an edit storm brings one per row written.
  RepeatLimiter received_;
  TaskGroup listener_;
  TaskGroup rounds_;
};

}  // namespace brisol::services
