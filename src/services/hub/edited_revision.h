// The revision a save names: the "revision" of the record as its sender
// read it (models::SyncedBase::Revision, drawn by the store inside every
// local write). A save that names one is checked against the stored record
// inside the save's own transaction: when the record has been written here
// since, the save writes nothing and fails with ErrRecordChanged, so that a
// page or a command that read the record before someone else changed it
// never writes the old values back. A save that names none writes what it
// brings.
//
//   auto s = session.Transaction(ctx, [&](const Ctx& tx) -> Status {
//     auto stored = repo.GetByID(tx, id);
//     if (auto s = CheckEditedRevision("hub channel", *stored, edited); !s) return s;
//     return repo.Update(tx, record);
//   });
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/ctx.h"
#include "base/error.h"
#include "models/base.h"

namespace brisol::services {

inline constexpr ErrorKind ErrRecordChanged{"record changed since it was read"};

inline Status CheckEditedRevision(std::string_view what, const models::SyncedBase& stored,
                                  std::optional<int64_t> edited) {
  if (!edited || *edited == stored.Revision) return Ok();
  return Unexpected(Error(ErrRecordChanged, fmt::format("{} {} has changed since it was read (revision {}, now {}): "
                                                        "read it again and save your change on top of it",
                                                        what, stored.ID, *edited, stored.Revision)));
}

// Inside a save's transaction: the stored record it updates (none for a
// record not stored yet, when the save names no revision), checked against
// the revision the save names, and `record` stamped as an update of it.
template <typename T, typename Repo>
Result<std::optional<T>> StoredForSave(Repo& repo, const Ctx& tx, std::string_view what, T& record,
                                       std::optional<int64_t> edited) {
  std::optional<T> stored;
  if (!record.ID.empty()) {
    if (auto read = repo.GetByID(tx, record.ID)) {
      stored = std::move(*read);
    } else if (edited) {
      return Unexpected(read.error());
    }
  }
  if (!stored) {
    record.ModifiedAt = models::Timestamp::Now();
    return stored;
  }
  if (auto s = CheckEditedRevision(what, *stored, edited); !s) return Unexpected(s.error());
  record.StampUpdateOf(*stored);
  return stored;
}

}  // namespace brisol::services
