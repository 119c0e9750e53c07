// Store sub-commands.
//
//   hubdev db-init DIR [--key-dir KEYDIR]
//
// Creates (or migrates) DIR/default.db exactly as the hub opens its
// database, so that the schema can be looked at with the sqlite3 shell (the
// integration tests do). The credential key is read from (or created in)
// KEYDIR, by default the hub's own key folder.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <string>

#include "database/init_db.h"
#include "hubdev.h"

int RunDbInit(int argc, char** argv) {
  CLI::App app{"Create or migrate DIR/default.db as the hub opens its database"};
  std::string dir;
  brisol::database::OpenOptions options;
  app.add_option("dir", dir, "folder of default.db (created when missing)")->required();
  app.add_option("--key-dir", options.key_dir, "folder of the credential key (default: the hub's)");
  CLI11_PARSE(app, argc, argv);
  hubdev::SetupConsoleLogging("warning");

  // A data folder: made for its owner alone, like the hub's own.
  std::error_code ec;
  const std::filesystem::path folder(dir);
  if (!std::filesystem::is_directory(folder, ec)) {
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (!ec && std::filesystem::create_directory(folder, ec)) {
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    }
  }
  if (ec) {
    std::fprintf(stderr, "could not create directory '%s': %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::string path = dir + "/" + std::string(brisol::database::kDatabaseFileName);
  auto db = brisol::database::InitDBAt(path, options);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", path.c_str());
  return 0;
}

namespace hubdev {
namespace {
Command db_init_cmd("db-init", "create or migrate DIR/default.db as the hub opens it", RunDbInit);
}  // namespace
}  // namespace hubdev
