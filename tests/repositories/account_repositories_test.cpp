/*
 * Checks the user, token, settings and sync repositories against a real store. Each test drives
 * the repositories that SetUp builds over one shared db_ and then looks at the result from up to
 * three sides: the returned value or error, the raw rows through Shell, and the published changes
 * through Events. Events hands back what has gathered since the last call and empties it, so a
 * bare call discards what the set-up steps published. Tests count on empty tables at the start,
 * and the steps within a test build on each other, so their order matters.
 */
#include <crypt.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/clock.h"
#include "database/errors.h"
#include "database/tables.h"
#include "repo_test_support.h"
#include "repositories/account_repositories.h"
#include "repositories/settings_repositories.h"
#include "repositories/sync_repositories.h"
#include "repositories/user_repository.h"

namespace brisol::repositories {
namespace {

using models::User;

// Makes a bcrypt hash at cost 4, the lowest the algorithm takes, which keeps each call quick.
std::string BcryptHash(const std::string& password) {
  char setting[64];
  // With no random bytes passed in, the library draws the salt itself, so hashing one password
  // twice gives two different strings. The buffer needs 30 bytes: 29 characters of setting and the
  // terminator.
  EXPECT_NE(::crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  // The returned pointer leads into data, so the text has to be copied into the string before data
  // goes out of scope.
  return ::crypt_r(password.c_str(), setting, &data);
}

class AccountRepositories : public StoreTest {
 protected:
  // The base has to run first, because db_, session_ and notifier_ are used right after it. Of the
  // repositories built here only users_ is given the notifier, which is why the event checks in
  // these tests are about users.
  void SetUp() override {
    StoreTest::SetUp();
    users_ = NewUserRepository(db_, *session_, notifier_);
    auth_ = NewAuthRepository(db_);
    tokens_ = NewCliTokenRepository(db_);
    config_ = NewConfigRepository(db_);
    installations_ = NewInstallationRepository(db_);
    items_ = NewSyncItemRepository(db_);
    state_ = NewSyncStateRepository(db_);
    events_ = NewEventRecordingConfigRepository(db_);
    capture_ = NewFrameCaptureConfigRepository(db_);
    processing_ = NewFrameProcessingConfigRepository(db_);
    channel_settings_ = NewHubChannelConfigRepository(db_);
  }

  std::unique_ptr<UserRepository> users_;
  std::unique_ptr<AuthRepository> auth_;
  std::unique_ptr<CliTokenRepository> tokens_;
  std::unique_ptr<ConfigRepository> config_;
  std::unique_ptr<InstallationRepository> installations_;
  std::unique_ptr<SyncItemRepository> items_;
  std::unique_ptr<SyncStateRepository> state_;
  std::unique_ptr<EventRecordingConfigRepository> events_;
  std::unique_ptr<FrameCaptureConfigRepository> capture_;
  std::unique_ptr<FrameProcessingConfigRepository> processing_;
  std::unique_ptr<HubChannelConfigRepository> channel_settings_;
};

// The limit goes by id. With u1 stored, a create for u2 is refused, while a create without an id
// takes over u1 and rewrites that row.
TEST_F(AccountRepositories, TheTableHoldsOneUser) {
  User first;
  first.ID = "u1";
  first.Email = "a@example.com";
  // As names the source of a change. It comes back as the third word of the event text: record
  // kind, operation, source, id.
  ASSERT_TRUE(users_->Create(As("user"), first));
  User other;
  other.ID = "u2";
  EXPECT_TRUE(Is(users_->Create(As("user"), other).error(), kOnlyOneUser));
  EXPECT_EQ(users_->Create(As("user"), other).error().Message(),
            "cannot create new user: only one user is allowed in the database");
  User anonymous;
  anonymous.Email = "b@example.com";
  ASSERT_TRUE(users_->Create(As("sync"), anonymous));  // overwrites the stored user under its id
  // Create takes the record by reference and fills in the id it settled on, here the stored one.
  EXPECT_EQ(anonymous.ID, "u1");
  // Four creates were tried and two events came out: the refused ones publish nothing, and the
  // overwrite counts as a CREATE, not an UPDATE.
  EXPECT_EQ(Events(), (std::vector<std::string>{"user CREATE user u1", "user CREATE sync u1"}));
  EXPECT_EQ(Shell("SELECT id, email FROM users"), "u1|b@example.com\n");
  EXPECT_EQ(users_->GetCurrentUser(Ctx::Background())->Email, "b@example.com");
}

// CreateOrUpdate fills a missing password but leaves a present one alone, while other fields such
// as the name are still written.
TEST_F(AccountRepositories, CreateOrUpdateNeverChangesAStoredPassword) {
  User user;
  user.ID = "u1";
  user.Email = "a@example.com";
  ASSERT_TRUE(users_->CreateOrUpdate(Ctx::Background(), user));  // inserted; no password yet
  user.Password = BcryptHash("first");
  ASSERT_TRUE(users_->CreateOrUpdate(Ctx::Background(), user));  // stored: none, so the new one is kept
  // Read back from the store, so the later comparison is with what was really kept. Comparing hash
  // text works because a second hash, even of the same password, would have another salt.
  std::string stored = *users_->FindByEmail(Ctx::Background(), "a@example.com")->Password;
  user.Password = BcryptHash("second");
  user.Name = "Ada";
  ASSERT_TRUE(users_->CreateOrUpdate(Ctx::Background(), user));
  auto read = users_->FindByEmail(Ctx::Background(), "a@example.com");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Password, stored);
  EXPECT_EQ(read->Name, "Ada");
  // Neither the insert nor the two updates published anything, unlike Create and Update.
  EXPECT_TRUE(Events().empty());
  User no_id;
  EXPECT_EQ(users_->CreateOrUpdate(Ctx::Background(), no_id).error().Message(),
            "user ID is required for create or update operation");
}

TEST_F(AccountRepositories, UpdateDeleteAndPasswords) {
  User user;
  user.ID = "u1";
  user.Email = "a@example.com";
  user.Password = BcryptHash("right");
  ASSERT_TRUE(users_->Create(Ctx::Background(), user));
  // Drops the CREATE event, so that the checks below see only their own.
  Events();

  // An empty error means that the call succeeds and match holds its answer. With an error set,
  // match is not looked at.
  struct Case {
    const char* email;
    const char* password;
    bool match;
    const char* error;
  };
  // A wrong password is a successful call that answers false; only an unknown email is an error.
  const Case cases[] = {
      {"a@example.com", "right", true, ""},
      {"a@example.com", "wrong", false, ""},
      {"nobody@example.com", "right", false, "user not found"},
  };
  for (const Case& c : cases) {
    auto verified = users_->VerifyPassword(Ctx::Background(), c.email, c.password);
    // Compares the first character with the terminator, which tells an empty message from a set
    // one.
    if (*c.error != 0) {
      ASSERT_FALSE(verified) << c.email;
      EXPECT_EQ(verified.error().Message(), c.error);
    } else {
      ASSERT_TRUE(verified) << verified.error().Message();
      EXPECT_EQ(*verified, c.match) << c.password;
    }
  }

  // An update without password clears the stored one.
  user.Password.reset();
  ASSERT_TRUE(users_->Update(As("user"), user));
  EXPECT_EQ(Events(), std::vector<std::string>{"user UPDATE user u1"});
  // A user without a password gives an error of its own and not a plain false, so callers can tell
  // the two apart.
  EXPECT_TRUE(Is(users_->VerifyPassword(Ctx::Background(), "a@example.com", "right").error(), kUserHasNoPassword));
  // Written past the repository to get a value that is no hash. Even the identical text must not
  // match it.
  ASSERT_TRUE(Raw().Exec("UPDATE users SET password = 'not a hash'"));
  // value_or(true) turns an error into true, so the check passes only when the call succeeds and
  // answers false.
  EXPECT_EQ(users_->VerifyPassword(Ctx::Background(), "a@example.com", "not a hash").value_or(true), false);

  // The available amount is left unset and must be stored as NULL, not as 0. UpdateStorage takes
  // no user id, since there is at most one row to write.
  models::Storage storage{.UsedMB = 12.5, .LimitMB = 1024};
  ASSERT_TRUE(users_->UpdateStorage(Ctx::Background(), storage));
  EXPECT_EQ(Shell("SELECT storage_used_mb, storage_limit_mb, storage_available_mb IS NULL FROM users"),
            "12.5|1024.0|1\n");
  EXPECT_TRUE(Events().empty());

  // Missing rows are reported in two ways: Delete gives kUserNotFound, while GetCurrentUser,
  // UpdateStorage and Update give kRecordNotFound. A caller has to test for the one that fits its
  // call.
  EXPECT_TRUE(Is(users_->Delete(Ctx::Background(), "ghost").error(), kUserNotFound));
  ASSERT_TRUE(users_->Delete(As("user"), "u1"));
  EXPECT_EQ(Events(), std::vector<std::string>{"user DELETE user u1"});
  EXPECT_TRUE(Is(users_->GetCurrentUser(Ctx::Background()).error(), kRecordNotFound));
  EXPECT_TRUE(Is(users_->UpdateStorage(Ctx::Background(), storage).error(), kRecordNotFound));
  User ghost;
  ghost.ID = "ghost";
  EXPECT_TRUE(Is(users_->Update(Ctx::Background(), ghost).error(), kRecordNotFound));
}

// Saving with an id stores the record under that id; saving without one leaves the new record as
// the only row.
TEST_F(AccountRepositories, AuthSaveWithoutIdReplacesTheTokens) {
  EXPECT_EQ(auth_->Delete(Ctx::Background()).error().Message(), "auth record not found");
  // Get has two layers: the outer result says whether the read worked, the inner optional whether
  // there is a row. An empty table is a successful read with no value, though Delete treats it as
  // an error.
  EXPECT_FALSE(auth_->Get(Ctx::Background())->has_value());
  for (const char* id : {"a1", "a2"}) {
    models::Auth a;
    a.ID = id;
    a.AccessToken = std::string("token-") + id;
    ASSERT_TRUE(auth_->Save(Ctx::Background(), a));
  }
  EXPECT_EQ((*auth_->Get(Ctx::Background()))->ID, "a2");  // the greatest id

  models::Auth fresh;
  fresh.AccessToken = "new-access";
  fresh.RefreshToken = "new-refresh";
  auto saved = auth_->Save(Ctx::Background(), fresh);
  ASSERT_TRUE(saved) << saved.error().Message();
  // Save writes the id into the caller's record too, so both copies name the same row.
  EXPECT_EQ(saved->ID, fresh.ID);
  EXPECT_EQ(saved->RefreshToken, "new-refresh");
  EXPECT_FALSE(saved->UpdatedAt.IsZero());
  EXPECT_EQ(Shell("SELECT count(*) FROM auths"), "1\n");
  // The column holds the access token in its enc:v1: form, while the record that Save returned
  // still has its refresh token in plain text.
  EXPECT_EQ(Shell("SELECT count(*) FROM auths WHERE access_token LIKE 'enc:v1:%'"), "1\n");
  ASSERT_TRUE(auth_->Delete(Ctx::Background()));
  EXPECT_FALSE(auth_->Get(Ctx::Background())->has_value());
}

TEST_F(AccountRepositories, InstallationsAndCliTokens) {
  models::Installation first;
  first.Platform = "linux";
  auto saved = installations_->Save(Ctx::Background(), first);
  ASSERT_TRUE(saved);
  EXPECT_EQ(first.ID.size(), 36u);  // written back into the caller's record
  models::Installation second;
  // A string of 36 f's sorts after the generated ids, so second is the greatest id as well as the
  // last one saved.
  second.ID = std::string(36, 'f');
  ASSERT_TRUE(installations_->Save(Ctx::Background(), second));
  EXPECT_EQ(Shell("SELECT count(*) FROM installations"), "2\n");
  EXPECT_EQ((*installations_->Get(Ctx::Background()))->ID, second.ID);
  ASSERT_TRUE(installations_->Delete(Ctx::Background()));
  // The first Delete took both rows, so the second finds nothing and fails.
  EXPECT_EQ(installations_->Delete(Ctx::Background()).error().Message(), "installation record not found");
  EXPECT_FALSE(installations_->Get(Ctx::Background())->has_value());

  models::CliToken token;
  token.TokenHash = std::string(64, 'a');
  token.Name = "laptop";
  ASSERT_TRUE(tokens_->Create(Ctx::Background(), token));
  models::CliToken same = token;
  // Without the id the copy cannot collide on the primary key. The duplicate has to come from
  // another value, and the hash is the same in both.
  same.ID.clear();
  EXPECT_TRUE(Is(tokens_->Create(Ctx::Background(), same).error(), database::kDuplicatedKey));
  EXPECT_EQ((*tokens_->FindByHash(Ctx::Background(), token.TokenHash))->Name, "laptop");
  // An unknown hash is a successful lookup with no value, not an error.
  EXPECT_FALSE(tokens_->FindByHash(Ctx::Background(), std::string(64, 'b'))->has_value());
  // Deleting a token that is not there succeeds, and so does DeleteAll on the table emptied just
  // before. This differs from installations, where a second Delete fails.
  EXPECT_TRUE(tokens_->DeleteByHash(Ctx::Background(), std::string(64, 'b')));
  EXPECT_TRUE(tokens_->DeleteByHash(Ctx::Background(), token.TokenHash));
  EXPECT_TRUE(tokens_->DeleteAll(Ctx::Background()));
}

// GetConfig inserts a row with defaults when the table is empty and afterwards returns that same
// row.
TEST_F(AccountRepositories, SettingsRowIsMadeOnFirstUse) {
  auto config = config_->GetConfig(Ctx::Background());
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_TRUE(config->AutoUpdateEnabled);
  EXPECT_EQ(config->AutoUpdateTime, "03:00");
  EXPECT_EQ(config->UpdateChannel, "stable");
  EXPECT_EQ(config->TimeFormat, "24h");
  EXPECT_FALSE(config->IsOnboardingCompleted);
  EXPECT_FALSE(config->AnalyticsOptOut);
  EXPECT_EQ(config_->GetConfig(Ctx::Background())->ID, config->ID);

  // False has to be stored as it stands. If it were taken for an unset field, the default of true
  // would come back on the next read.
  config->AutoUpdateEnabled = false;
  config->LastRunVersion = "";
  ASSERT_TRUE(config_->UpdateConfig(Ctx::Background(), *config));
  EXPECT_FALSE(config_->GetConfig(Ctx::Background())->AutoUpdateEnabled);

  models::Config ghost;
  ghost.ID = "ghost";
  auto missing = config_->UpdateConfig(Ctx::Background(), ghost);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "config not found");
  // This error carries its own message and does not match kRecordNotFound, so a test for that
  // sentinel misses it.
  EXPECT_FALSE(Is(missing.error(), kRecordNotFound));
  models::Config no_id;
  EXPECT_EQ(config_->UpdateConfig(Ctx::Background(), no_id).error().Message(), "config ID is required for updates");
  // Updates never insert: both refused calls left the one row that GetConfig made.
  EXPECT_EQ(Shell("SELECT count(*) FROM configs"), "1\n");
}

// SetAnalyticsOptOut loads the settings first, which makes the row on an empty table, and then
// writes the flag to it. No earlier GetConfig is needed.
TEST_F(AccountRepositories, AnalyticsOptOutOnAFreshDatabase) {
  ASSERT_TRUE(config_->SetAnalyticsOptOut(Ctx::Background(), true));
  EXPECT_TRUE(config_->GetConfig(Ctx::Background())->AnalyticsOptOut);
  ASSERT_TRUE(config_->SetAnalyticsOptOut(Ctx::Background(), false));
  // The second call wrote to the row made by the first, hence a count of 1.
  EXPECT_EQ(Shell("SELECT count(*), analytics_opt_out FROM configs"), "1|0\n");

  // Cancelled before the call, so the loading step is the one that fails. The message gains a
  // prefix, but the cause stays in the chain and Is still finds it.
  auto [done, cancel] = WithCancel(Ctx::Background());
  cancel();
  auto failed = config_->SetAnalyticsOptOut(done, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "loading config to set analytics opt-out: context canceled");
  EXPECT_TRUE(Is(failed.error(), kCanceled));
}

// A second call for the same object touches the existing item: its times move on, while the id and
// the first object type stay, even though another type is passed.
TEST_F(AccountRepositories, SyncItemsAndState) {
  auto first = items_->CreateOrUpdateByObjectId(Ctx::Background(), "obj-1", "device");
  ASSERT_TRUE(first) << first.error().Message();
  // This moment lies between the two writes. The pause of 2 ms puts the second write past it even
  // if times are kept only to the millisecond.
  auto before = models::Timestamp::Now();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second = items_->CreateOrUpdateByObjectId(Ctx::Background(), "obj-1", "channel");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->ObjectType, "device");
  EXPECT_GT(second->ModifiedAt, first->ModifiedAt);
  EXPECT_GT(second->UpdatedAt, first->UpdatedAt);
  EXPECT_EQ(Shell("SELECT count(*) FROM sync_items"), "1\n");

  auto changed = items_->GetAllModifiedAfter(Ctx::Background(), before);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->size(), 1u);
  EXPECT_TRUE(items_->GetAllModifiedAfter(Ctx::Background(), models::Timestamp::Now())->empty());
  EXPECT_EQ(items_->GetByObjectId(Ctx::Background(), "obj-1")->ID, first->ID);
  EXPECT_TRUE(Is(items_->GetByObjectId(Ctx::Background(), "ghost").error(), kRecordNotFound));

  auto state = state_->GetSyncState(Ctx::Background());
  ASSERT_TRUE(state);
  // The state row is made on first read, with both times at 0.
  EXPECT_EQ(state->LastUpdateTime, 0);
  EXPECT_EQ(state->LastLocalSyncedTime, 0);
  // The second value is above 2^53, about 9.0e15, so it comes back exact only if it stays a 64-bit
  // integer all the way and never passes through a double.
  ASSERT_TRUE(state_->UpdateSyncState(Ctx::Background(), 1700000000123, 1700000000123456789));
  // Moves only the first time, from ...123 to ...999; the second has to keep its value.
  ASSERT_TRUE(state_->UpdateLastSyncTime(Ctx::Background(), 1700000000999));
  auto read = state_->GetSyncState(Ctx::Background());
  EXPECT_EQ(read->ID, state->ID);
  EXPECT_EQ(read->LastUpdateTime, 1700000000999);
  EXPECT_EQ(read->LastLocalSyncedTime, 1700000000123456789);
  ASSERT_TRUE(state_->ResetSyncState(Ctx::Background()));
  // Reset zeroes the row and keeps it, so the count stays at 1.
  EXPECT_EQ(Shell("SELECT count(*), last_update_time, last_local_synced_time FROM sync_states"), "1|0|0\n");
}

// Readers ask for items changed after the last time they covered. A clock that steps back must
// therefore not give a new write an older time, or that write would never be picked up.
TEST_F(AccountRepositories, ItemsWrittenAfterTheWallClockSteppedBackStillComeAfterTheNewest) {
  const Ctx ctx = Ctx::Background();
  FakeClock before(FakeClock::WallTime(std::chrono::seconds(1'700'000'030)));
  FakeClock stepped_back(FakeClock::WallTime(std::chrono::seconds(1'700'000'000)));
  // SetWallClock keeps a pointer to a local clock. The destructor runs even when an ASSERT leaves
  // the test early, and as this object is declared after before and stepped_back, it lets go of
  // the pointer before those two are gone.
  struct SystemClockAtTheEnd {
    ~SystemClockAtTheEnd() { models::SetWallClock(nullptr); }
  } system_clock_at_the_end;
  models::SetWallClock(&before);
  ASSERT_TRUE(items_->CreateOrUpdateByObjectId(ctx, "obj-1", "device"));
  // The callback ignores the count and sets the retry for second 1, so obj-3 is long due when it
  // is released below.
  ASSERT_TRUE(items_->DeferRetry(ctx, "obj-3", "device", [](int) { return models::Timestamp::FromUnix(1, 0); }));
  // What a round read and covered.
  const models::Timestamp covered = items_->GetByObjectId(ctx, "obj-1")->UpdatedAt;
  ASSERT_EQ(covered, models::Timestamp::FromUnix(1'700'000'030, 0));

  // Thirty seconds back, a new item, a released one and a touched one all
  // come after it, in the order they were written.
  models::SetWallClock(&stepped_back);
  // The clock now reads 1,700,000,000, which is 30 seconds below covered. Stamped with that
  // reading, obj-2 would be missing from the query that follows.
  auto fresh = items_->CreateOrUpdateByObjectId(ctx, "obj-2", "channel");
  ASSERT_TRUE(fresh) << fresh.error().Message();
  ASSERT_TRUE(items_->ReleaseDueRetries(ctx, models::Timestamp::Now()));
  auto touched = items_->CreateOrUpdateByObjectId(ctx, "obj-1", "device");
  ASSERT_TRUE(touched);
  auto after = items_->GetAllModifiedAfter(ctx, covered);
  ASSERT_TRUE(after);
  // The map sorts by time, and items with equal times would fall into one entry. A list of three
  // therefore shows that the times are distinct as well as in order.
  std::map<models::Timestamp, std::string> by_time;
  for (const models::SyncItem& item : *after) by_time[item.UpdatedAt] = item.ObjectId;
  std::vector<std::string> order;
  for (const auto& [time, id] : by_time) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"obj-2", "obj-3", "obj-1"}));
  // The returned record must carry the time that was stored, not the raw clock reading.
  EXPECT_EQ(fresh->UpdatedAt, items_->GetByObjectId(ctx, "obj-2")->UpdatedAt);
  EXPECT_EQ(touched->UpdatedAt, items_->GetByObjectId(ctx, "obj-1")->UpdatedAt);
  // Once the clock is past them again, items take its time.
  FakeClock later(FakeClock::WallTime(std::chrono::seconds(1'700'000'100)));
  models::SetWallClock(&later);
  // At 1,700,000,100 the clock is ahead of the stored times again, so its reading is used
  // unchanged.
  EXPECT_EQ(items_->CreateOrUpdateByObjectId(ctx, "obj-4", "device")->UpdatedAt,
            models::Timestamp::FromUnix(1'700'000'100, 0));
}

// A deferred item keeps a count and a due time. Deferring it hides nothing and sends nothing;
// releasing it gives it a new UpdatedAt, which makes it show up as a change again.
TEST_F(AccountRepositories, ARecordWaitingToBeSentAgainKeepsItsPlace) {
  const Ctx ctx = Ctx::Background();
  const models::Timestamp t0 = models::Timestamp::FromUnix(1'700'000'000, 0);
  // Gives times as an offset from t0. With 60 * count in the callbacks below, the first refusal
  // waits until at(60) and the second until at(120).
  auto at = [&](int seconds) { return models::Timestamp::FromUnix(1'700'000'000 + seconds, 0); };
  ASSERT_TRUE(items_->CreateOrUpdateByObjectId(ctx, "obj-1", "device"));
  const models::Timestamp recorded = items_->GetByObjectId(ctx, "obj-1")->UpdatedAt;

  // Waiting does not make it a change to send.
  auto waiting = items_->DeferRetry(ctx, "obj-1", "device", [&](int count) { return at(60 * count); });
  ASSERT_TRUE(waiting) << waiting.error().Message();
  // The callback receives the count after it was raised: 1 for the first refusal.
  EXPECT_EQ(waiting->RetryCount, 1);
  EXPECT_EQ(waiting->RetryAt, at(60));
  // The item would be listed here if deferring it had moved its UpdatedAt.
  EXPECT_TRUE(items_->GetAllModifiedAfter(ctx, recorded)->empty());
  // A change recorded meanwhile keeps the wait.
  ASSERT_TRUE(items_->CreateOrUpdateByObjectId(ctx, "obj-1", "device"));
  // Read again after the touch, since the checks below need the newer UpdatedAt as their starting
  // point.
  auto changed = items_->GetByObjectId(ctx, "obj-1");
  EXPECT_EQ(changed->RetryCount, 1);
  EXPECT_EQ(changed->RetryAt, at(60));

  // Released once its time has come, and only then.
  ASSERT_TRUE(items_->ReleaseDueRetries(ctx, at(59)));
  EXPECT_TRUE(items_->GetAllModifiedAfter(ctx, changed->UpdatedAt)->empty());
  // The bound is inclusive: a retry set for 60 stays at 59 and goes out at 60.
  ASSERT_TRUE(items_->ReleaseDueRetries(ctx, at(60)));
  auto released = items_->GetAllModifiedAfter(ctx, changed->UpdatedAt);
  ASSERT_EQ(released->size(), 1u);
  EXPECT_EQ(released->at(0).RetryAt, std::nullopt);
  // Release clears the time but keeps the count, so that the next refusal becomes number 2 and not
  // number 1 again.
  EXPECT_EQ(released->at(0).RetryCount, 1);

  // Refused again: the count goes on; an object without an item gets one.
  EXPECT_EQ(items_->DeferRetry(ctx, "obj-1", "device", [&](int count) { return at(60 * count); })->RetryAt, at(120));
  // With no item stored for obj-2, deferring creates one with the given type and a count of 1.
  auto fresh = items_->DeferRetry(ctx, "obj-2", "channel", [&](int) { return t0; });
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->ObjectType, "channel");
  EXPECT_EQ(fresh->RetryCount, 1);
  EXPECT_EQ(items_->GetRetrying(ctx)->size(), 2u);
  // Ends the wait altogether: count back to 0 and no time, with the item itself kept.
  ASSERT_TRUE(items_->ClearRetry(ctx, "obj-1"));
  auto retrying = items_->GetRetrying(ctx);
  ASSERT_EQ(retrying->size(), 1u);
  EXPECT_EQ(retrying->at(0).ObjectId, "obj-2");
  EXPECT_EQ(Shell("SELECT object_id, retry_count, retry_at IS NULL FROM sync_items ORDER BY object_id"),
            "obj-1|0|1\nobj-2|1|0\n");
}

// The three settings differ when no row exists: the event recording read succeeds with no value,
// the other two fail with a wrapped kRecordNotFound.
TEST_F(AccountRepositories, GlobalMediaSettings) {
  EXPECT_FALSE(events_->Get(Ctx::Background())->has_value());
  auto capture = capture_->Get(Ctx::Background());
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().Message(), "failed to get frame capture config: record not found");
  EXPECT_TRUE(Is(capture.error(), kRecordNotFound));
  EXPECT_EQ(processing_->Get(Ctx::Background()).error().Message(),
            "failed to get frame processing config: record not found");

  auto events = events_->GetOrCreate(Ctx::Background());
  ASSERT_TRUE(events);
  // Reads the raw row, because a repository read could put defaults in place of zeros and hide
  // what was really inserted.
  EXPECT_EQ(Shell("SELECT enabled, pre_buffer_duration_seconds, post_buffer_duration_seconds, "
                  "debounce_timeout_seconds, min_clip_duration_seconds, max_clip_duration_seconds, output_path, "
                  "upload_path, segment_duration_seconds, max_segments, delete_after_upload FROM "
                  "event_recording_config"),
            "1|5|5|5|3|300|./event_clips|./upload_clips|5|5|1\n");
  EXPECT_EQ(events_->GetOrCreate(Ctx::Background())->ID, events->ID);

  // A stored zero reads as its read default; switches as stored.
  ASSERT_TRUE(Raw().Exec("UPDATE event_recording_config SET max_segments = 0, enabled = 0"));
  auto read = events_->Get(Ctx::Background());
  ASSERT_TRUE(read && *read);
  // The two defaults differ: a new row is made with 5 segments, but a stored 0 reads as 10.
  EXPECT_EQ((*read)->MaxSegments, 10);
  EXPECT_FALSE((*read)->Enabled);

  // Saving a record without id writes the existing row.
  models::FrameCaptureConfig fc;
  fc.DefaultFrameRate = 5;
  ASSERT_TRUE(capture_->Update(Ctx::Background(), fc));
  // A new record with no id and no frame rate of its own. Update writes the whole record to the
  // existing row, so the rate of 5 saved before gives way to 2, and the id is filled in.
  models::FrameCaptureConfig again;
  again.DefaultTargetWidth = 640;
  ASSERT_TRUE(capture_->Update(Ctx::Background(), again));
  EXPECT_EQ(again.ID, fc.ID);
  EXPECT_EQ(Shell("SELECT count(*), default_frame_rate, default_target_width FROM frame_capture_configs"), "1|2|640\n");
  EXPECT_EQ(processing_->GetOrCreate(Ctx::Background())->MaxProcessorsPerStream, 3);

  // Inside a unit of work the lazily made row joins the unit rather than
  // waiting for the unit's own lock.
  auto s = session_->Transaction(Ctx::Background(), [&](const Ctx& tx) -> Status {
    models::FrameProcessingConfig fp;
    fp.UseGPU = false;
    return processing_->Update(tx, fp);
  });
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(Shell("SELECT count(*), use_gpu FROM frame_processing_configs"), "1|0\n");
}

// There is one settings row for each hub channel id. GetOrCreate makes it; GetByHubChannelID only
// looks and reports kRecordNotFound.
TEST_F(AccountRepositories, HubChannelSettings) {
  auto made = channel_settings_->GetOrCreate(Ctx::Background(), "hc-1");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(Shell("SELECT motion_detection_enabled, max_processing_time_ms, frame_skip_count, history, "
                  "var_threshold, frame_rate IS NULL, target_width IS NULL, motion_detection_mask FROM "
                  "hub_channel_configs"),
            "1|200|0|500|16.0|1|1|\n");
  EXPECT_EQ(channel_settings_->GetOrCreate(Ctx::Background(), "hc-1")->ID, made->ID);
  EXPECT_TRUE(Is(channel_settings_->GetByHubChannelID(Ctx::Background(), "hc-2").error(), kRecordNotFound));

  made->MotionDetectionMask = R"([{"x":1,"y":1,"width":2,"height":2}])";
  made->FrameRate = 4;
  // The zero is stored, but the read below replaces it with the default.
  made->VarThreshold = 0;
  ASSERT_TRUE(channel_settings_->Update(Ctx::Background(), *made));
  auto read = channel_settings_->GetByHubChannelID(Ctx::Background(), "hc-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->MotionDetectionMask, made->MotionDetectionMask);
  EXPECT_EQ(read->FrameRate, 4);
  EXPECT_EQ(read->VarThreshold, 16.0);  // a stored 0 reads as 16

  // Inserted straight into the table, past the lookup in GetOrCreate, so the refusal comes from
  // the table itself.
  models::HubChannelConfig second;
  second.HubChannelID = "hc-1";
  auto refused = database::Insert(Raw(), database::HubChannelConfigTable(), second);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), database::kDuplicatedKey));

  ASSERT_TRUE(channel_settings_->Delete(Ctx::Background(), "hc-1"));
  // Deleting settings that are already gone succeeds.
  ASSERT_TRUE(channel_settings_->Delete(Ctx::Background(), "hc-1"));
  EXPECT_EQ(Shell("SELECT count(*) FROM hub_channel_configs"), "0\n");
}

// Eight threads ask for the same missing rows at once. Whoever comes second has to end up with the
// first one's row, not with an error or a row of its own.
TEST_F(AccountRepositories, LazyRowsAreMadeOnceWhenAskedAtOnce) {
  constexpr int kTasks = 8;
  for (int round = 0; round < 3; ++round) {
    // Cleared each round, so that the rows have to be made anew and the threads compete three
    // times.
    for (const char* table : {"configs", "sync_states", "hub_channel_configs"}) {
      ASSERT_TRUE(database::DeleteWhere(Raw(), table, ""));
    }
    // Sized beforehand so that each thread writes only to its own element, which needs no lock and
    // never reallocates.
    std::vector<std::string> config_ids(kTasks), state_ids(kTasks), channel_ids(kTasks);
    std::vector<std::thread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      // i is captured by value; by reference, a thread could read it after the loop had moved on.
      tasks.emplace_back([&, i] {
        auto config = config_->GetConfig(Ctx::Background());
        auto state = state_->GetSyncState(Ctx::Background());
        auto channel = channel_settings_->GetOrCreate(Ctx::Background(), "hc-1");
        // A failed call leaves its slot empty, and the check for empty config ids after the join
        // reports it.
        if (config) config_ids[i] = config->ID;
        if (state) state_ids[i] = state->ID;
        if (channel) channel_ids[i] = channel->ID;
      });
    }
    for (auto& t : tasks) t.join();
    // Joins the three counts as text: 111 means one row in each table, while a second config row
    // would give 211.
    EXPECT_EQ(Shell("SELECT (SELECT count(*) FROM configs) || (SELECT count(*) FROM sync_states) || "
                    "(SELECT count(*) FROM hub_channel_configs)"),
              "111\n");
    for (int i = 0; i < kTasks; ++i) {
      EXPECT_FALSE(config_ids[i].empty());
      EXPECT_EQ(config_ids[i], config_ids[0]);
      EXPECT_EQ(state_ids[i], state_ids[0]);
      EXPECT_EQ(channel_ids[i], channel_ids[0]);
    }
  }
}

}  // namespace
}  // namespace brisol::repositories
