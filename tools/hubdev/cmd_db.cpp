// hubdev db-init DIR [--key-dir KEYDIR]
//
// Creates (or migrates) DIR/default.db exactly as the hub opens its
// database, so that reviewers and integration tests can look at the schema
// with the sqlite3 shell. The credential key is read from (or created in)
// KEYDIR, by default the hub's own key folder.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "database/init_db.h"

// argv[0] is the sub-command's name ("db-init").
int RunDbInit(int argc, char** argv) {
  using namespace brisol;  // NOLINT
  std::string dir;
  database::OpenOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--key-dir" && i + 1 < argc) {
      options.key_dir = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::fprintf(stdout, "usage: hubdev db-init DIR [--key-dir KEYDIR]\n");
      return 0;
    } else if (dir.empty() && !arg.starts_with("-")) {
      dir = std::string(arg);
    } else {
      std::fprintf(stderr, "db-init: unexpected argument %s\nusage: hubdev db-init DIR [--key-dir KEYDIR]\n",
                   argv[i]);
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: hubdev db-init DIR [--key-dir KEYDIR]\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "db-init: could not create directory '%s': %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::string path = dir + "/" + std::string(database::kDatabaseFileName);
  auto db = database::InitDBAt(path, options);
  if (!db) {
    std::fprintf(stderr, "db-init: %s\n", db.error().Message().c_str());
    return 1;
  }
  std::fprintf(stdout, "%s\n", path.c_str());
  return 0;
}
