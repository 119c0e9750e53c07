/*
 * Fills in ids and times: an ID already set is kept, and StampUpdateOf leaves UpdatedAt to
 * BeforeSave.
 */
#include "models/base.h"

#include "base/uuid.h"

namespace brisol::models {

void Base::BeforeCreate() {
  if (ID.empty()) ID = NewUUID();
}

void Base::BeforeSave() { UpdatedAt = Timestamp::Now(); }

void Base::StampUpdateOf(const Base& stored) {
  CreatedAt = stored.CreatedAt;
  ModifiedAt = Timestamp::Now();
}

}  // namespace brisol::models
