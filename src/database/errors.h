// The store's fixed errors, compared by identity with Is(). The not-found
// error of single-record reads is brisol::kRecordNotFound (base/error.h).
#pragma once

#include "base/error.h"

namespace brisol::database {

// The database stayed locked longer than the busy timeout.
inline constexpr ErrorKind kDatabaseBusy{"database is locked"};
// An insert or update hit an existing primary key or unique value.
inline constexpr ErrorKind kDuplicatedKey{"duplicated key not allowed"};
// Any other constraint (not null, check, reference) refused a write.
inline constexpr ErrorKind kConstraintViolation{"constraint failed"};
// A transaction was begun on a context that already carries one.
inline constexpr ErrorKind kInvalidTransaction{"invalid transaction"};
// A statement or commit on a transaction that has already ended.
inline constexpr ErrorKind kTransactionDone{"transaction has already been committed or rolled back"};

}  // namespace brisol::database
