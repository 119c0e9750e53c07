// The `brisol` executable: the command tree, whose root starts the daemon
// with the local API.
#include "api/app_starter.h"
#include "base/memory.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
  // The daemon runs the pipelines and serves the API the harness measures:
  // the same memory settings, before any thread starts.
  brisol::ReturnLargeBuffersToTheSystem();
  brisol::LimitMallocArenas();
  return brisol::cli::Execute(argc, argv, {.StartLocalAPI = brisol::api::NewLocalAPIStarter()});
}
