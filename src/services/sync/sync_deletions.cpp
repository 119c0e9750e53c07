// The steps of a sync round that follow the exchange: the cache of the other
// hubs' streams, the guard of unsent local changes, the deletion pass and
// the retirement of this hub's orphaned hub channels. None of them fails
// the round: each logs its failures and goes on.
#include <algorithm>
#include <chrono>
#include <map>

#include "base/gotext.h"
#include "logger/logger.h"
#include "repositories/channels_repository.h"
#include "repositories/device_repository.h"
#include "repositories/hub_channels_repository.h"
#include "repositories/hub_profiles_repository.h"
#include "repositories/hub_repository.h"
#include "repositories/layout_repository.h"
#include "repositories/profiles_repository.h"
#include "repositories/remote_hub_profile_repository.h"
#include "repositories/sync_repositories.h"
#include "services/sync/sync_internal.h"
#include "services/sync/sync_service.h"
#include "session/session.h"

namespace brisol::services {

using sync_internal::IDKey;
using sync_internal::IDSet;
using sync_internal::IDSetOf;
using sync_internal::kTag;

// A record sent in this round is measured against the revision it was sent with, any other against
// `Mark`. With `Mark` at 40 and a record sent at 50, revision 50 is not newer and 51 is; a record
// that was not sent counts as written from 41 on. The lookup is by lower-cased id, so the keys of
// SentRevisions must be lower-cased too.
bool SyncService::UnsentLocalChanges::WrittenSince(const std::string& id, int64_t revision) const {
  auto sent = SentRevisions.find(IDKey(id));
  return revision > (sent != SentRevisions.end() ? sent->second : Mark);
}

// Works through the cases in order and the first that fits decides: listed by the cloud, deletion
// taken, sent in this round, waiting for a retry, and last simply not listed. An id in both
// TakenDeletions and InRound is therefore settled as a taken deletion; with those two swapped it
// would be kept as one the cloud did not take.
bool SyncService::UnsentLocalChanges::ShouldDelete(const IDSet& cloud_ids, const std::string& id,
                                                   int64_t revision) const {
  const std::string key = IDKey(id);
  if (cloud_ids.contains(key)) return false;
  // Changed here since the round read it: written since (the round's own
  // writes leave revisions alone, so an answer that carried it back does not
  // count), or recorded as changed after the batch.
  const bool changed = ObjectIDs.contains(key) || WrittenSince(key, revision);
  // A taken deletion whose record changed again matches this branch without returning, so it skips
  // the other cases and reaches the last log line, which keeps the record.
  if (TakenDeletions.contains(key)) {
    // A deletion that reached the cloud in this round: not listed because it
    // was taken, so its record goes here too, unless it changed again since.
    if (!changed) return true;
  } else if (InRound.contains(key)) {
    // Sent in this round (or rejected) and not listed: the cloud did not
    // take it, which says nothing about the record being gone.
    logger::Info(kTag, "Keeping {}: the cloud did not take it in this round", id);
    return false;
  } else if (AwaitingRetry.contains(key)) {
    logger::Info(kTag, "Keeping {}: the cloud has not taken it yet; it is sent again later", id);
    return false;
  } else if (!changed) {
    return true;
  }
  logger::Info(kTag, "Keeping {}: it has local changes the sync did not send", id);
  return false;
}

// Collects the lower-cased ids of the objects whose sync items were modified after `watermark`, a
// Unix time in nanoseconds. Several items for one object fold into a single id.
IDSet SyncService::UnsentChanges(const Ctx& ctx, int64_t watermark) {
  IDSet ids;
  auto items = deps_.SyncItems->GetAllModifiedAfter(ctx, models::Timestamp::FromUnixNano(watermark));
  if (!items) {
    logger::Error(kTag, "Failed to load sync items recorded after the batch: {}", items.error());
    return ids;
  }
  for (const models::SyncItem& item : *items) ids.insert(IDKey(item.ObjectId));
  return ids;
}

// Flattens each hub profile of the answer into one cached row: the hub channel gives the channel,
// camera name and hub, the profile gives the picture size. An answer may carry a hub profile
// without its hub channel or profile, so the gaps are filled from rows cached earlier and from the
// local profiles. A row whose hub channel cannot be resolved is skipped and the others are still
// saved.
void SyncService::SaveRemoteHubProfiles(const Ctx& ctx, const clients::SyncResponse& answer,
                                        const std::string& hub_id) {
  std::map<std::string, std::string> hub_names;
  for (const models::Hub& hub : answer.Hubs) {
    if (hub.ID != hub_id) hub_names[hub.ID] = hub.Name;
  }
  std::map<std::string, const models::HubChannel*> hub_channels;
  for (const models::HubChannel& hc : answer.HubChannels) {
    // Leaving out this hub's own hub channels keeps its own streams from being resolved here:
    // their hub profiles are skipped below unless a sibling is already cached. The map points into
    // `answer`, so it must not outlive it.
    if (hc.HubID != hub_id) hub_channels[hc.ID] = &hc;
  }
  std::map<std::string, const models::Profile*> profiles;
  for (const models::Profile& p : answer.Profiles) profiles[p.ID] = &p;

  for (const models::HubProfile& hp : answer.HubProfiles) {
    models::RemoteHubProfile cached;
    cached.ID = hp.ID;
    cached.HubChannelID = hp.HubChannelID;
    if (auto it = hub_channels.find(hp.HubChannelID); it != hub_channels.end()) {
      cached.ChannelID = it->second->ChannelID;
      cached.CameraName = it->second->Name;
      cached.HubID = it->second->HubID;
      if (auto name = hub_names.find(cached.HubID); name != hub_names.end()) cached.HubName = name->second;
    } else {
      // Rows of one hub channel share its channel, camera name and hub, so any cached one can
      // supply them for a new stream.
      auto siblings = deps_.RemoteHubProfiles->ListByHubChannelID(ctx, hp.HubChannelID);
      if (!siblings) {
        logger::Error(kTag, "failed to look up cached remote hub profiles for hub channel {}: {}", hp.HubChannelID,
                      siblings.error());
        continue;
      }
      if (siblings->empty()) {
        logger::Debug(kTag,
                      "cannot resolve hub channel {} for hub profile {}: no hub channel in this batch and no cached "
                      "sibling",
                      hp.HubChannelID, hp.ID);
        continue;
      }
      const models::RemoteHubProfile& sibling = siblings->front();
      cached.ChannelID = sibling.ChannelID;
      cached.CameraName = sibling.CameraName;
      cached.HubID = sibling.HubID;
      auto name = hub_names.find(cached.HubID);
      // The sibling's hub name may date from an earlier round, so a name in this answer goes
      // before it.
      cached.HubName = name != hub_names.end() ? name->second : sibling.HubName;
    }
    // The size comes from the first source that has one: the answer's profile, the local profile
    // if both sides are above zero, then the row already cached for this stream. A profile in the
    // answer settles it even when it gives no size, which is stored as 0.
    if (auto it = profiles.find(hp.ProfileID); it != profiles.end()) {
      cached.Width = it->second->Width.value_or(0);
      cached.Height = it->second->Height.value_or(0);
    } else if (auto stored = deps_.Profiles->GetByID(ctx, hp.ProfileID);
               stored && stored->Width.value_or(0) > 0 && stored->Height.value_or(0) > 0) {
      cached.Width = *stored->Width;
      cached.Height = *stored->Height;
    } else if (auto known = deps_.RemoteHubProfiles->GetByID(ctx, hp.ID)) {
      cached.Width = known->Width;
      cached.Height = known->Height;
    }
    if (auto s = deps_.RemoteHubProfiles->Upsert(ctx, cached); !s) {
      logger::Error(kTag, "failed to save remote hub profile: {}", s.error());
    }
  }

  // Follows the upserts so that it also reaches cached rows that had no hub profile in this
  // answer, as when only a hub was renamed.
  RenameRemoteHubProfiles(ctx, hub_names, hub_channels);
}

// Copies a hub's name, and a hub channel's name and channel id, onto the cached rows that belong
// to them. Rows that already agree are not written, so an answer that changes no names costs reads
// only. A failed load or write skips that parent or row and the loop goes on.
void SyncService::RenameRemoteHubProfiles(const Ctx& ctx, const std::map<std::string, std::string>& hub_names,
                                          const std::map<std::string, const models::HubChannel*>& hub_channels) {
  for (const auto& [id, name] : hub_names) {
    auto streams = deps_.RemoteHubProfiles->ListByHubID(ctx, id);
    if (!streams) {
      logger::Error(kTag, "failed to load cached remote hub profiles for hub {}: {}", id, streams.error());
      continue;
    }
    for (models::RemoteHubProfile& stream : *streams) {
      if (stream.HubName == name) continue;
      stream.HubName = name;
      if (auto s = deps_.RemoteHubProfiles->Upsert(ctx, stream); !s) {
        logger::Error(kTag, "failed to rename cached remote hub profile {}: {}", stream.ID, s.error());
      }
    }
  }
  // The rows are loaded again here, not reused from the loop above, so they carry the hub names it
  // has just saved when they are written back.
  for (const auto& [id, hc] : hub_channels) {
    auto streams = deps_.RemoteHubProfiles->ListByHubChannelID(ctx, id);
    if (!streams) {
      logger::Error(kTag, "failed to load cached remote hub profiles for hub channel {}: {}", id, streams.error());
      continue;
    }
    for (models::RemoteHubProfile& stream : *streams) {
      if (stream.CameraName == hc->Name && stream.ChannelID == hc->ChannelID) continue;
      stream.CameraName = hc->Name;
      stream.ChannelID = hc->ChannelID;
      if (auto s = deps_.RemoteHubProfiles->Upsert(ctx, stream); !s) {
        logger::Error(kTag, "failed to update cached remote hub profile {}: {}", stream.ID, s.error());
      }
    }
  }
}

// Runs the same pass over the seven kinds of records, then prunes the cache of the other hubs'
// streams. The result counts the records removed for good; rewritten layouts and pruned cache rows
// are not part of it. A kind whose pass fails adds nothing and does not stop the next.
int SyncService::HandleDeletions(const Ctx& ctx, const clients::SyncResponse& answer, const UnsentLocalChanges& guard,
                                 const std::string& hub_id) {
  int deleted = 0;
  // One kind: every local record (soft-deleted ones included) that the
  // cloud no longer lists and that has no unsent change goes for good. The
  // ids removed without error are collected in `removed` when given.
  auto pass = [&](auto* repo, const std::optional<std::vector<std::string>>& listed, std::string_view list_name,
                  std::string_view singular, std::string_view plural, std::set<std::string>* removed) {
    std::optional<IDSet> cloud_ids = IDSetOf(listed);
    // A missing list and an empty one mean different things. Missing says nothing about the kind,
    // so it is skipped; empty says the cloud has no such records, so every local one the guard
    // does not hold back is removed.
    if (!cloud_ids) {
      logger::Warning(kTag, "Sync answer left out \"{}\"; skipping {} deletions", list_name, singular);
      return;
    }
    // One transaction per kind: a commit instead of one per row, and the
    // rows read and removed under one write lock, so that no local save
    // slips in between. A row that fails is logged and the others still go;
    // what a failed commit kept is removed by the next round, whose lists
    // are complete again.
    std::vector<std::string> gone;
    auto s = deps_.Session->Transaction(ctx, [&](const Ctx& tx) -> Status {
      auto records = repo->GetAllIncludeDeleted(tx);
      if (!records) {
        logger::Error(kTag, "Failed to get all existing {}: {}", plural, records.error());
        return Ok();
      }
      for (const auto& record : *records) {
        // The guard gets the revision read inside this transaction, so a local save made just
        // before it is seen and keeps the record.
        if (!guard.ShouldDelete(*cloud_ids, record.ID, record.Revision)) continue;
        if (auto d = repo->Delete(tx, record.ID); !d) {
          logger::Error(kTag, "Failed to delete {} {}: {}", singular, record.ID, d.error());
          continue;
        }
        // Only ids whose delete succeeded are noted, so a record that failed is neither counted
        // nor cut from the layouts.
        gone.push_back(record.ID);
      }
      return Ok();
    });
    // `gone` was filled before the commit. Returning here keeps the ids of a failed transaction
    // out of the count and out of `removed`, where they would lead to layouts losing channels that
    // still exist.
    if (!s) {
      logger::Error(kTag, "Failed to delete {}: {}", plural, s.error());
      return;
    }
    deleted += static_cast<int>(gone.size());
    if (removed != nullptr) removed->insert(gone.begin(), gone.end());
  };

  pass(deps_.Devices, answer.DeviceIds, "deviceIds", "device", "devices", nullptr);
  std::set<std::string> removed_channels;
  pass(deps_.Channels, answer.ChannelIds, "channelIds", "channel", "channels", &removed_channels);
  // Needs the ids gathered by the channels pass. If that pass was skipped, failed or removed
  // nothing, the set is empty and the layouts are not even loaded.
  if (!removed_channels.empty()) PruneDeletedChannelsFromLayoutOrders(ctx, removed_channels);
  pass(deps_.Profiles, answer.ProfileIds, "profileIds", "profile", "profiles", nullptr);
  pass(deps_.Layouts, answer.LayoutIds, "layoutIds", "layout", "layouts", nullptr);
  pass(deps_.Hubs, answer.HubIds, "hubIds", "hub", "hubs", nullptr);
  pass(deps_.HubChannels, answer.HubChannelIds, "hubChannelIds", "hub channel", "hub channels", nullptr);
  pass(deps_.HubProfiles, answer.HubProfileIds, "hubProfileIds", "hub profile", "hub profiles", nullptr);
  PruneRemoteHubProfiles(ctx, answer, hub_id);
  return deleted;
}

// Works from the widest parent down: an unlisted hub loses all its cached rows, then an unlisted
// hub channel loses its own, and only then is a single stream judged. A missing list stops the
// descent at its level: without "hubIds" nothing is removed, without "hubChannelIds" only the rows
// of unlisted hubs are.
void SyncService::PruneRemoteHubProfiles(const Ctx& ctx, const clients::SyncResponse& answer,
                                         const std::string& hub_id) {
  std::optional<IDSet> hubs = IDSetOf(answer.HubIds);
  if (!hubs) {
    logger::Warning(kTag, "Sync answer left out \"hubIds\"; keeping the cached streams of other hubs");
    return;
  }
  std::optional<IDSet> hub_channels = IDSetOf(answer.HubChannelIds);
  if (!hub_channels) {
    logger::Warning(kTag, "Sync answer left out \"hubChannelIds\"; keeping the cached streams of listed hubs");
  }
  std::optional<IDSet> hub_profiles = IDSetOf(answer.HubProfileIds);
  // Silent when "hubChannelIds" is missing too, since the warning above already covers those
  // streams and the stream level is not reached.
  if (!hub_profiles && hub_channels) {
    logger::Warning(kTag, "Sync answer left out \"hubProfileIds\"; keeping the cached streams of listed hub channels");
  }
  auto cached = deps_.RemoteHubProfiles->ListAll(ctx);
  if (!cached) {
    logger::Error(kTag, "Failed to get all remote hub profiles: {}", cached.error());
    return;
  }
  std::set<std::string> gone_hubs, gone_hub_channels;
  for (const models::RemoteHubProfile& stream : *cached) {
    // One delete takes all rows of a parent, so its other rows in this list need no further work.
    // A parent is noted even if its delete failed, so it is tried and logged once per call, not
    // once per stream.
    if (gone_hubs.contains(stream.HubID) || gone_hub_channels.contains(stream.HubChannelID)) continue;
    if (!hubs->contains(IDKey(stream.HubID))) {
      if (auto s = deps_.RemoteHubProfiles->DeleteByHubID(ctx, stream.HubID); !s) {
        logger::Error(kTag, "Failed to delete remote hub profiles for hub {}: {}", stream.HubID, s.error());
      }
      gone_hubs.insert(stream.HubID);
      continue;
    }
    if (!hub_channels) continue;
    if (!hub_channels->contains(IDKey(stream.HubChannelID))) {
      if (auto s = deps_.RemoteHubProfiles->DeleteByHubChannelID(ctx, stream.HubChannelID); !s) {
        logger::Error(kTag, "Failed to delete remote hub profiles for hub channel {}: {}", stream.HubChannelID,
                      s.error());
      }
      gone_hub_channels.insert(stream.HubChannelID);
      continue;
    }
    // An empty "hubProfileIds" removes nothing here, unlike an empty "hubIds" or "hubChannelIds"
    // above. Rows under this hub's own id are also left alone at this level.
    if (hub_profiles && !hub_profiles->empty() && stream.HubID != hub_id && !hub_profiles->contains(IDKey(stream.ID))) {
      if (auto s = deps_.RemoteHubProfiles->DeleteByID(ctx, stream.ID); !s) {
        logger::Error(kTag, "Failed to delete remote hub profile {}: {}", stream.ID, s.error());
      }
    }
  }
}

// Rewrites the comma-separated ChannelOrder of each layout that names a removed channel and keeps
// the order of the rest: with `b` removed, "a,b,c" becomes "a,c". Soft-deleted layouts are
// rewritten too. One that fails to save is logged and the others follow.
void SyncService::PruneDeletedChannelsFromLayoutOrders(const Ctx& ctx, const std::set<std::string>& deleted) {
  auto layouts = deps_.Layouts->GetAllIncludeDeleted(ctx);
  if (!layouts) {
    logger::Error(kTag, "failed to load layouts to prune deleted channels from ChannelOrder: {}", layouts.error());
    return;
  }
  for (models::Layout& layout : *layouts) {
    const std::vector<std::string> ids = layout.ChannelOrderIDs();
    std::string remaining;
    bool pruned = false;
    for (const std::string& id : ids) {
      if (deleted.contains(id)) {
        pruned = true;
        continue;
      }
      remaining += (remaining.empty() ? "" : ",") + id;
    }
    // Layouts that name none of the removed channels are not written at all.
    if (!pruned) continue;
    // When the last channel goes, the order becomes unset, not an empty string.
    layout.ChannelOrder = remaining.empty() ? std::nullopt : std::optional<std::string>(remaining);
    layout.Channels.reset();  // the links stay as they are
    if (auto s = deps_.Layouts->Update(ctx, layout); !s) {
      logger::Error(kTag, "failed to prune deleted channels from layout {}'s ChannelOrder: {}", layout.ID, s.error());
    }
  }
}

// Soft-deletes this hub's hub channels, with their hub profiles, once their channel is gone both
// here and in the cloud. Returns how many were retired. Without the cloud's channel list there is
// no telling an orphan from a channel the hub has not stored, so nothing is retired then.
int SyncService::RetireOrphanedHubChannels(const Ctx& ctx, const clients::SyncResponse& answer,
                                           const std::string& hub_id) {
  std::optional<IDSet> channel_ids = IDSetOf(answer.ChannelIds);
  if (!channel_ids) {
    logger::Warning(kTag, "Sync answer left out \"channelIds\"; not retiring hub channels");
    return 0;
  }
  auto hub_channels = deps_.HubChannels->GetAll(ctx);
  if (!hub_channels) {
    logger::Error(kTag, "Failed to load hub channels to find orphans: {}", hub_channels.error());
    return 0;
  }
  // Recorded as local changes, so the next round sends the retirements.
  const Ctx user_ctx = deps_.Session->WithUserOrigin(ctx);
  int retired = 0;
  for (const models::HubChannel& hc : *hub_channels) {
    // All three must hold: the hub channel is this hub's, it was loaded without a channel, and the
    // cloud does not list that channel. A channel that is listed but has no record here, as when
    // its record in the answer was refused, keeps its hub channel.
    if (hc.HubID != hub_id || hc.Channel || channel_ids->contains(IDKey(hc.ChannelID))) continue;
    logger::Info(kTag, "Retiring hub channel {}: its channel {} no longer exists", hc.ID, hc.ChannelID);
    // One transaction for each hub channel, so that it and its hub profiles are retired together.
    // An error, unlike in the deletion pass, is returned from the transaction; this hub channel
    // then stays out of the count and the loop goes on to the next.
    auto s = deps_.Session->Transaction(user_ctx, [&](const Ctx& tx) -> Status {
      for (const models::HubProfile& hp : hc.HubProfiles) {
        if (auto d = deps_.HubProfiles->SoftDelete(tx, hp.ID); !d) {
          return Unexpected(Wrapf(d.error(), "deleting hub profile {}", hp.ID));
        }
      }
      if (auto d = deps_.HubChannels->SoftDelete(tx, hc.ID); !d) {
        return Unexpected(Wrapf(d.error(), "deleting hub channel {}", hc.ID));
      }
      return Ok();
    });
    if (!s) {
      logger::Error(kTag, "Failed to retire hub channel {}: {}", hc.ID, s.error());
      continue;
    }
    ++retired;
  }
  return retired;
}

namespace {

// The pause before a record the cloud did not take goes out again, after
// `count` refusals in a row: none after the first (the next round sends
// it), then a minute, doubling up to an hour.
std::chrono::nanoseconds RetryPause(int count) {
  constexpr std::chrono::nanoseconds kFirst = std::chrono::minutes(1);
  constexpr std::chrono::nanoseconds kMost = std::chrono::hours(1);
  if (count <= 1) return std::chrono::nanoseconds::zero();
  std::chrono::nanoseconds pause = kFirst;
  // Counts of 2, 3 and 4 give 1, 2 and 4 minutes; 7 gives 32; 8 reaches 64, which the last line
  // cuts to 60. Stopping at `kMost` also keeps the doubling from overflowing, however high the
  // count climbs.
  for (int i = 2; i < count && pause < kMost; ++i) pause *= 2;
  return std::min(pause, kMost);
}

}  // namespace

// The ids are lower-cased because RemarkUntakenRecords looks its records up by lower-cased id in
// the set it is given.
std::unordered_set<std::string> SyncService::AwaitingRetry(const Ctx& ctx) {
  std::unordered_set<std::string> ids;
  auto items = deps_.SyncItems->GetRetrying(ctx);
  if (!items) {
    logger::Error(kTag, "Failed to load the records waiting to be sent again: {}", items.error());
    return ids;
  }
  for (const models::SyncItem& item : *items) ids.insert(IDKey(item.ObjectId));
  return ids;
}

// Settles each record of the request against the answer to that same request: a taken one has its
// waiting retry cleared, any other is deferred, for longer with each refusal in a row. A failure
// for one record is logged and does not affect the others.
void SyncService::RemarkUntakenRecords(const Ctx& ctx, const clients::SyncRequest& request,
                                       const clients::SyncResponse& answer,
                                       const std::unordered_set<std::string>& awaiting_retry) {
  const IDSet rejected = sync_internal::RejectedIDs(answer);
  // Read once, so that all records deferred in this pass count their pause from the same moment.
  const Clock::WallTime now = clock_->Now();
  // Whether the cloud took the record as sent: not when it rejected it; a
  // live record is taken when the cloud lists it, a deletion when the cloud
  // no longer does (its lists leave deleted records out). Without the list
  // only a rejection tells.
  auto remark = [&](const auto& records, const std::optional<std::vector<std::string>>& listed, std::string_view type) {
    std::optional<IDSet> cloud_ids = IDSetOf(listed);
    for (const auto& record : records) {
      const std::string key = IDKey(record.ID);
      bool taken = !rejected.contains(key);
      // Listed and live (true against false) is taken, as is unlisted and deleted (false against
      // true). Listed but deleted, or live but unlisted, compares equal and is not taken. A
      // rejected record never gets here, so its place in the list cannot turn it into a taken one.
      if (taken && cloud_ids) taken = cloud_ids->contains(key) != record.Deleted;
      if (taken) {
        // Most rounds find nothing to clear: the set spares a repository call for each record that
        // was not waiting.
        if (!awaiting_retry.contains(key)) continue;
        if (auto s = deps_.SyncItems->ClearRetry(ctx, record.ID); !s) {
          logger::Error(kTag, "Failed to clear the retry of {} {}: {}", type, record.ID, s.error());
        }
        continue;
      }
      std::chrono::nanoseconds pause{0};
      // The callback turns the refusal count into the time of the next try and leaves the pause in
      // `pause`, which the log lines below read. It therefore has to run before DeferRetry
      // returns.
      auto item = deps_.SyncItems->DeferRetry(ctx, record.ID, std::string(type), [&](int count) {
        pause = RetryPause(count);
        // Adding the pause gives a time in nanoseconds or finer; the cast brings it to the system
        // clock's own unit, which may be coarser and would not convert by itself.
        return models::Timestamp::FromTime(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(now + pause));
      });
      if (!item) {
        logger::Error(kTag, "Failed to mark {} {} for the next sync: {}", type, record.ID, item.error());
        continue;
      }
      // A zero pause is what RetryPause gives for the first refusal, so the count and the wait are
      // logged from the second on.
      if (pause == std::chrono::nanoseconds::zero()) {
        logger::Info(kTag, "The cloud did not take {} {}; it is sent again in the next sync", type, record.ID);
      } else {
        logger::Info(kTag, "The cloud did not take {} {} ({} times in a row); it is sent again in {}", type, record.ID,
                     item->RetryCount, GoDuration(pause));
      }
    }
  };
  remark(request.Devices, answer.DeviceIds, models::kObjectTypeDevice);
  remark(request.Channels, answer.ChannelIds, models::kObjectTypeChannel);
  remark(request.Profiles, answer.ProfileIds, models::kObjectTypeProfile);
  remark(request.Layouts, answer.LayoutIds, models::kObjectTypeLayout);
  remark(request.Hubs, answer.HubIds, models::kObjectTypeHub);
  remark(request.HubChannels, answer.HubChannelIds, models::kObjectTypeHubChannel);
  remark(request.HubProfiles, answer.HubProfileIds, models::kObjectTypeHubProfile);
}

}  // namespace brisol::services
