// What `hubdev seed` adds for live view: the profiles another hub serves
// (--remote-hub DIR of that hub's store) and phones used as cameras
// (--phone PEER_ID).
#pragma once

#include <string>

#include "base/error.h"
#include "hub_store.h"

namespace hubdev {

// Copies the cameras of the hub whose store is in `other_dir` (device,
// channel, profiles) into `store` and records that hub's hub profiles as
// remote hub profiles; prints one line per profile.
brisol::Status SeedRemoteHub(HubStore& store, const std::string& other_dir, const std::string& key_dir);
// A phone used as a camera: a device of type "mobileCamera" whose id is the
// phone's peer id, with one channel; prints the channel id.
brisol::Status SeedPhone(HubStore& store, const std::string& peer_id);

}  // namespace hubdev
