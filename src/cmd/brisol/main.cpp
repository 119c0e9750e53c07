// The `brisol` executable: the command tree, whose root starts the daemon
// with the local API.
#include <sys/stat.h>

#include "api/app_starter.h"
#include "base/memory.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  // Whatever the hub, its command line or their children (ffmpeg writing a
  // clip) create is for this account alone: camera pictures, recordings,
  // logs and the store.
  ::umask(077);
  // The daemon runs the pipelines and serves the API the harness measures:
  // the same memory settings, before any thread starts.
  brisol::ReturnLargeBuffersToTheSystem();
  brisol::LimitMallocArenas();
  return brisol::cli::Execute(argc, argv, {.StartLocalAPI = brisol::api::NewLocalAPIStarter()});
}
