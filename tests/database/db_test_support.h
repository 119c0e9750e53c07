// A fresh database file in a temporary folder, with its own credential key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/init_db.h"
#include "support/test_support.h"

namespace brisol::database {

struct TempDatabase {
  testing::TempDir dir;
  std::string path = dir.Join("default.db");
  OpenOptions options{.key_dir = dir.Join("keys")};
  std::shared_ptr<Database> db;

  TempDatabase() {
    auto opened = InitDBAt(path, options);
    if (!opened) ADD_FAILURE() << opened.error().Message();
    db = opened ? *opened : nullptr;
  }

  // Runs a statement in the sqlite3 shell and returns its output.
  std::string Shell(const std::string& sql) const {
    std::string out;
    testing::RunCommand("sqlite3 '" + path + "' \"" + sql + "\" 2>&1", &out);
    return out;
  }
};

}  // namespace brisol::database
