// Stand-in entry of the developer harness until its own main lands: only
// the "pull" sub-command.
#include <cstdio>
#include <cstring>

#include "cmd_pull.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "pull") == 0) return brisol::hubdev::RunPull(argc - 2, argv + 2);
  std::fputs("usage: hubdev pull URL\n", stderr);
  return 2;
}
