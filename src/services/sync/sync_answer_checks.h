// What of a sync answer the hub stores: the records that pass the same field
// checks as a save through the local API. A record that fails them (a stream
// address that is no address, a name past its bound) is not stored: the hub's
// own copy, if any, stays as it was, and the rest of the answer is stored.
#pragma once

#include "clients/sync_client.h"

namespace brisol::services {

// The answer without the records the field checks refuse; each one left out
// is logged once (its kind, id, the field and why, passwords hidden).
clients::SyncResponse WithoutRefusedRecords(const clients::SyncResponse& answer);

}  // namespace brisol::services
