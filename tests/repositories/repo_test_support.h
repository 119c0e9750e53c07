// A fresh store for repository tests: a real database file, the session,
// and a recording subscriber that sees every family's changes of every
// origin.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "database/init_db.h"
#include "database/store.h"
#include "notifications/change_notifier.h"
#include "session/session.h"
#include "support/test_support.h"

namespace brisol::repositories {

// "family OPERATION origin id" of one change.
inline std::string Describe(const notifications::ChangeEvent& e) {
  return e.ObjectType + " " + e.Operation + " " + e.Origin + " " + e.ObjectID;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::InitDBAt(dir_.Join("default.db"), {.key_dir = dir_.Join("keys")});
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    session_ = session::NewDbSession(db_);
    notifier_ = notifications::NewChangeNotifier();
    for (const char* family : {"user", "device", "channel", "profile", "layout", "hub", "hubChannel", "hubProfile"}) {
      notifier_->Subscribe(family, "*", recorded_);
    }
  }

  // The changes published since the last call.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    while (auto got = recorded_->TryRecv()) out.push_back(Describe(got->Change));
    return out;
  }

  // A context of the given origin.
  static Ctx As(const char* origin) { return session::WithOrigin(Ctx::Background(), origin); }

  database::Conn Raw() { return database::Conn(*db_, Ctx::Background()); }

  // The sqlite3 shell's output for one statement on the test file.
  std::string Shell(const std::string& sql) {
    std::string out;
    testing::RunCommand("sqlite3 '" + dir_.Join("default.db") + "' \"" + sql + "\" 2>&1", &out);
    return out;
  }

  testing::TempDir dir_;
  std::shared_ptr<database::Database> db_;
  std::unique_ptr<session::Session> session_;
  std::shared_ptr<notifications::ChangeNotifier> notifier_;
  notifications::ChangeQueue recorded_ = std::make_shared<notifications::ChangeFeed>(1000);
};

}  // namespace brisol::repositories
