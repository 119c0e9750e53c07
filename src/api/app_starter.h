// The daemon start's hook for the local API: builds the server's
// dependencies from the application record and starts it.
#pragma once

#include "app/local_api.h"

namespace brisol::api {

// The starter the `brisol` executable hands the daemon start.
app::LocalAPIStarter NewLocalAPIStarter();

}  // namespace brisol::api
