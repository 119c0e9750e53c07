// The `brisol` executable: the command tree, whose root starts the daemon.
#include "cli/cli.h"

int main(int argc, char** argv) { return brisol::cli::Execute(argc, argv, {}); }
