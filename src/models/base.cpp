#include "models/base.h"

#include "base/uuid.h"

namespace brisol::models {

void Base::BeforeCreate() {
  if (ID.empty()) ID = NewUUID();
}

void Base::BeforeSave() { UpdatedAt = Timestamp::Now(); }

}  // namespace brisol::models
