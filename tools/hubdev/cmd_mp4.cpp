// MP4 sub-commands: the box tree of a file (segments, clips).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "hubdev.h"
#include "lib/mp4/box_reader.h"

namespace hubdev {
namespace {

int RunMP4Dump(int argc, char** argv) {
  CLI::App app{"Print the box tree of an MP4 file with the main fields of each box"};
  std::string path;
  app.add_option("file", path, "the MP4 file")->required();
  CLI11_PARSE(app, argc, argv);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string dump = brisol::mp4::DumpBoxes(data);
  std::fwrite(dump.data(), 1, dump.size(), stdout);
  return dump.find("error: ") == std::string::npos ? 0 : 1;
}

Command mp4dump_cmd("mp4dump", "print the box tree of an MP4 file", RunMP4Dump);

}  // namespace
}  // namespace hubdev
