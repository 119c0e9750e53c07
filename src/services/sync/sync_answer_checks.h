// What of a sync answer the hub stores: the records that pass the same field
// checks as a save through the local API. Each record stands alone: one that
// could not be read, one without an id, a device without a name or a kind,
// one that fails the checks (a stream address that is no address, a name
// past its bound) or a second record with an id already taken is not
// stored; the hub's own copy, if any, stays as it was, and the rest of the
// answer is stored.
#pragma once

#include "clients/sync_client.h"

namespace brisol::services {

// The answer without the records it refuses; each one left out (and each
// one the answer could not be read as) is logged once: its kind, id, the
// field and why, passwords hidden.
clients::SyncResponse WithoutRefusedRecords(const clients::SyncResponse& answer);

}  // namespace brisol::services
