// The record an event clip keeps beside its file until the clip is in the
// cloud, so that no stop, crash or failed upload loses it.
//
// It is written before the render starts ("rendering": the window and the
// segment files it is cut from, so a render that a stop or a crash cut
// short is done again at the next start from those files, which stay until
// then) and replaced once the clip is rendered ("rendered": waiting for its
// upload). The uploader removes it once the clip is stored in the cloud, or
// when the cloud will never take it; a clip without a record was sent.
//
//   WriteClipJournal({.Stage = ClipStage::kRendering, .StreamID = path, .ClipPath = clip, .Plan = plan});
//   auto clip = RenderJournaledClip(renderer, ctx, journal);   // now "rendered"
//   RemoveClipJournal(clip->FilePath);                          // sent
//
// The file is ".<clip file name>.json" in the clip's folder, 0600. The clip
// file is flushed to disk before its record says "rendered", and every
// record is replaced whole (a synced temporary file renamed over it, then
// its folder synced), so after a crash a record never vouches for a clip
// that is not there. A record that cannot be understood is moved aside to
// the same name with ".corrupt" added.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "recording/events/renderer.h"

namespace brisol::events {

class SegmentPin;

enum class ClipStage { kRendering, kRendered };

// A record that cannot be understood (not JSON, a member missing or of the
// wrong type, an unknown stage); a record that cannot be read is not this.
inline constexpr ErrorKind kErrClipRecordCorrupt{"corrupt clip record"};

struct ClipJournal {
  ClipStage Stage = ClipStage::kRendering;
  // The clip's identity (a UUID), the same in every stage of its record;
  // a clip file name may be used again once its clip is sent and deleted.
  // Empty in records written before there were identities.
  std::string ID;
  std::string StreamID;  // the stream path
  std::string ClipPath;
  ClipPlan Plan;
};

// Where the record of the clip at `clip_path` lies.
std::string ClipJournalPath(const std::string& clip_path);
// Whether the clip at `clip_path` has a record.
bool HasClipJournal(const std::string& clip_path);

// Replaces the record whole (a temporary file, synced, then renamed).
Status WriteClipJournal(const ClipJournal& journal);
// Errors: kErrClipRecordCorrupt for a record that cannot be understood.
Result<ClipJournal> ReadClipJournal(const std::string& journal_path);
// ReadClipJournal, moving a corrupt record aside (".corrupt" added to its
// name, replacing an older one there) with a warning that names it.
Result<ClipJournal> ReadClipJournalOrSetAside(const std::string& journal_path);
// Whether the clip name at `clip_path` is in use: its file or its record
// exists (a corrupt record is moved aside and does not count). A check that
// cannot tell (the folder unreadable, a failing disk) is an error naming
// the path and the cause, never a "taken" that would send a caller on to
// the next name for ever.
Result<bool> ClipNameTaken(const std::string& clip_path);
// Removes the record of the clip at `clip_path`; a missing one is no error.
Status RemoveClipJournal(const std::string& clip_path);

// The records in the clip folders below `events_dir`, in name order; a
// folder that does not exist holds none.
std::vector<std::string> FindClipJournals(const std::string& events_dir);

// Calls `fn` with the path and the contents of each record below
// `events_dir` that can be read, in name order, until it returns false. A
// corrupt record is moved aside (ReadClipJournalOrSetAside); one that cannot
// be read at all is left where it is, the first named in a warning under
// `tag` and the others counted in one more line, so that a folder of them
// costs two lines, not one each.
void ForEachClipJournal(const std::string& events_dir, std::string_view tag,
                        const std::function<bool(const std::string& path, ClipJournal journal)>& fn);

// Removes the temporary files of records in the clip folders below
// `events_dir` that were last written before this process started: what a
// stop between writing a record and renaming it into place left behind (a
// record being written now is left alone). Returns how many went.
size_t RemoveLeftoverClipRecords(const std::string& events_dir);

// Renders the clip of a "rendering" record. On success the clip is flushed
// to disk, then the record says "rendered", and the clip (with the record's
// identity) is returned; a clip that could not be flushed is returned with
// its record left at "rendering", so that a crash renders it again. A
// failed render keeps the record as it is: one cut short by `ctx` is done
// at the next start, any other is the caller's to try again or give up
// (RemoveClipJournal).
Result<CompletedClip> RenderJournaledClip(Renderer& renderer, const Ctx& ctx, const ClipJournal& journal);

// A clip whose render did not finish before the process ended, its segment
// files pinned until the pin goes.
struct PendingRender {
  ClipJournal Journal;
  std::shared_ptr<SegmentPin> Pin;
};
// The "rendering" records below `events_dir` whose segment files are still
// there (a record whose files are all gone is removed, with a warning; a
// corrupt one is moved aside; one whose files cannot be checked is kept for
// a later start, with a warning). A record without an identity is given one.
std::vector<PendingRender> FindPendingRenders(const std::string& events_dir);

}  // namespace brisol::events
