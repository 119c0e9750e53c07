/*
 * Tests the SQLite store through real files: schema creation and migration, the rules for ids,
 * times, defaults and revisions, credential sealing, and how statements and transactions behave.
 * Most tests open a TempDatabase, write through a Conn with Insert, Save or UpdateColumns, and
 * check the result by reading back or by asking the sqlite3 shell. The shell is a separate
 * process, so it sees what the file holds and not what the store has in memory. The key tests
 * close the database before they touch its key file, because the key is checked when the database
 * is opened.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/uuid.h"
#include "database/errors.h"
#include "database/migrate.h"
#include "database/store.h"
#include "database/tables.h"
#include "db_test_support.h"
#include "logger/logger.h"

namespace brisol::database {
namespace {

using models::Device;
using models::HubChannel;
using models::Layout;

// Sorted words make the comparison independent of the column layout and order in which the shell
// prints its table names.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::sort(words.begin(), words.end());
  return words;
}

// Keeps the permission bits and drops the file type. A path that cannot be read gives -1, which
// equals no expected mode, so a missing file fails the check.
int Mode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// The arguments go through a shell, so callers quote their paths. Error output is merged into out,
// which lets a failed assertion print the tool's own message.
int RunHubdev(const std::string& args, std::string* out = nullptr) {
  return testing::RunCommand(std::string(BRISOL_BINARY_DIR) + "/tools/hubdev/hubdev " + args + " 2>&1", out);
}

TEST(Open, HubdevDbInitMakesTheWholeSchema) {
  testing::TempDir dir;
  std::string data = dir.Join("data");
  std::string keys = dir.Join("keys");
  std::string out;
  ASSERT_EQ(RunHubdev("db-init '" + data + "' --key-dir '" + keys + "'", &out), 0) << out;

  std::string db = data + "/default.db";
  // Write-ahead logging is recorded in the database file itself, so a shell started afterwards
  // reports it without setting anything.
  testing::RunCommand("sqlite3 '" + db + "' 'PRAGMA journal_mode'", &out);
  EXPECT_EQ(out, "wal\n");
  testing::RunCommand("sqlite3 '" + db + "' .tables", &out);
  EXPECT_EQ(Words(out), Words("auths channels channels_layouts cli_tokens configs credential_key_check devices "
                              "event_recording_config "
                              "frame_capture_configs frame_processing_configs hub_channel_configs hub_channels "
                              "hub_devices hub_profiles hubs installations layouts profiles remote_hub_profiles "
                              "revision_counter sync_items sync_states users"));
  // The columns are looked up one by one as text with their quotes, type and default, so their
  // order in the statement does not matter but their exact spelling does.
  testing::RunCommand("sqlite3 '" + db + "' '.schema devices'", &out);
  for (const char* column : {"\"id\" uuid",
                             "\"created_at\" datetime",
                             "\"modified_at\" datetime",
                             "\"updated_at\" datetime",
                             "\"deleted\" numeric DEFAULT false",
                             "\"revision\" integer DEFAULT 0",
                             "\"name\" text",
                             "\"url\" text",
                             "\"scheme\" text",
                             "\"host\" text",
                             "\"port\" integer",
                             "\"path\" text",
                             "\"model\" text",
                             "\"manufacturer\" text",
                             "\"firmware\" text",
                             "\"hardware_id\" text",
                             "\"urn\" text",
                             "\"mac\" text",
                             "\"serial_number\" text",
                             "\"username\" text",
                             "\"password\" text",
                             "\"device_type\" text",
                             "\"is_demo\" numeric DEFAULT false",
                             "\"color\" text",
                             "\"icon\" text",
                             "PRIMARY KEY (\"id\")"}) {
    EXPECT_NE(out.find(column), std::string::npos) << column << " in " << out;
  }
  // The join table is keyed by the pair of ids, which lets one device appear under several hubs
  // but not twice under the same one.
  testing::RunCommand("sqlite3 '" + db + "' '.schema hub_devices'", &out);
  EXPECT_NE(out.find("PRIMARY KEY (\"device_id\", \"hub_id\")"), std::string::npos) << out;
  testing::RunCommand("sqlite3 '" + db + "' '.schema channels'", &out);
  EXPECT_NE(out.find("REFERENCES \"devices\"(\"id\")"), std::string::npos) << out;
  EXPECT_NE(out.find("\"idx_channels_device_id\""), std::string::npos) << out;
  testing::RunCommand("sqlite3 '" + db + "' '.schema sync_items'", &out);
  EXPECT_NE(out.find("\"idx_sync_items_updated_at\""), std::string::npos) << out;

  // The folders must be closed to other users as well as the files, since SQLite puts its log
  // files beside the database.
  EXPECT_EQ(Mode(db), 0600);
  EXPECT_EQ(Mode(data), 0700);
  EXPECT_EQ(Mode(keys + "/database.key"), 0600);
  EXPECT_EQ(Mode(keys), 0700);

  // A second run over the same file changes nothing and succeeds.
  EXPECT_EQ(RunHubdev("db-init '" + data + "' --key-dir '" + keys + "'", &out), 0) << out;
  // Without a data folder the tool has to report failure by its exit code.
  EXPECT_NE(RunHubdev("db-init", &out), 0);
}

TEST(Open, RefusesAFileThatIsNoDatabase) {
  testing::TempDir dir;
  // The file is a full 4096 bytes long but does not begin with SQLite's header, so it is refused
  // for its content and not for being empty. An empty file would count as a new database.
  testing::WriteFile(dir.Join("default.db"), std::string(4096, 'x'));
  auto db = InitDBAt(dir.Join("default.db"), {.key_dir = dir.Join("keys")});
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().Message().starts_with("failed to open database at " + dir.Join("default.db") + ": "))
      << db.error().Message();
}

TEST(Migration, OlderLayoutGainsColumnsAndKeepsRows) {
  testing::TempDir dir;
  std::string path = dir.Join("default.db");
  std::string out;
  // The shell builds the file from the fixture before the store first sees it, so InitDBAt meets
  // existing tables with rows and has to migrate them.
  ASSERT_EQ(testing::RunCommand("sqlite3 '" + path + "' < '" + std::string(BRISOL_SOURCE_DIR) +
                                    "/tests/fixtures/database/older_layout.sql' 2>&1",
                                &out),
            0)
      << out;

  auto db = InitDBAt(path, {.key_dir = dir.Join("keys")});
  ASSERT_TRUE(db) << db.error().Message();
  Conn conn(**db, Ctx::Background());

  auto devices = Find(conn, DeviceTable(), "ORDER BY \"id\"");
  ASSERT_TRUE(devices) << devices.error().Message();
  ASSERT_EQ(devices->size(), 2u);
  const Device& old = (*devices)[0];
  EXPECT_EQ(old.Name, "Old camera");
  EXPECT_EQ(old.Password, "legacy-plain");  // stored before encryption: read as it stands
  EXPECT_FALSE(old.Host.has_value());
  // All nine fractional digits have to survive the read; a parser that stops at microseconds would
  // fail here.
  EXPECT_EQ(old.CreatedAt, models::Timestamp::FromUnix(1704161045, 123456789));
  // The second row is marked deleted and still comes back: Find with a bare ORDER BY does not
  // filter out deleted rows.
  EXPECT_TRUE((*devices)[1].Deleted);
  // Rows stored before revisions existed were written here by nobody yet.
  EXPECT_EQ(old.Revision, 0);
  // The counter starts at 0 in a migrated file, in step with the rows, which carry 0 too.
  EXPECT_EQ(LatestRevision(conn), 0);

  auto layouts = Find(conn, LayoutTable(), "");
  ASSERT_TRUE(layouts) << layouts.error().Message();
  ASSERT_EQ(layouts->size(), 1u);
  // The older row holds nothing for this column, and the read has to keep that apart from an empty
  // list.
  EXPECT_TRUE((*layouts)[0].ResourceUsers.IsNull());
  EXPECT_EQ((*layouts)[0].ChannelOrder, "c2,c1");

  // Added switches take their declared defaults in the existing rows.
  auto hub_channels = Find(conn, HubChannelTable(), "");
  ASSERT_TRUE(hub_channels) << hub_channels.error().Message();
  ASSERT_EQ(hub_channels->size(), 1u);
  EXPECT_TRUE((*hub_channels)[0].IsDeviceRecordingEnabled);
  EXPECT_TRUE((*hub_channels)[0].AllowRemoteAccess);
  EXPECT_EQ((*hub_channels)[0].SnapshotIntervalSeconds, 60);

  out.clear();
  // The single quotes are taken by the shell command, so the type is written in double quotes.
  // SQLite reads a double-quoted name that matches no column as a string.
  testing::RunCommand("sqlite3 '" + path + "' 'SELECT count(*) FROM sqlite_schema WHERE type = \"table\"'", &out);
  EXPECT_EQ(out, "23\n");  // the 21 tables, the revision counter and the credential key check
  testing::RunCommand("sqlite3 '" + path + "' 'PRAGMA table_info(devices)' | wc -l", &out);
  // stoi skips leading blanks, which some versions of wc print. The migrated table must have
  // exactly as many columns as the declared one, so leftover or missing columns both show.
  EXPECT_EQ(std::stoi(out), static_cast<int>(DeviceTable().ColumnCount()));
}

TEST(Migration, AFailingStepLeavesNothingHalfDone) {
  TempDatabase t;
  ASSERT_TRUE(t.db);
  // A unique index that the rows already break cannot be made; nothing of
  // the failed run may stay behind.
  TableSchema schema;
  // The first run makes a valid table. The second asks for a new column and a unique index
  // together, and the index cannot be built because rows a and b both hold the code x.
  schema.name = "extras";
  schema.columns = {{"id", "uuid"}, {"code", "text"}};
  schema.primary_key = {"id"};
  ASSERT_TRUE(MigrateSchemas(*t.db, {schema}));
  // Shell wraps the statement in double quotes, so SQL text passed to it uses single quotes for
  // its strings.
  t.Shell("INSERT INTO extras VALUES ('a', 'x'), ('b', 'x')");
  schema.columns.push_back({"added", "integer", "7"});
  schema.indexes.push_back({"idx_extras_code", "code", true});
  auto s = MigrateSchemas(*t.db, {schema});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kDuplicatedKey)) << s.error().Message();
  // The column itself would have been a valid addition, so finding none shows that the whole run
  // was rolled back and not just the index.
  EXPECT_EQ(t.Shell("SELECT count(*) FROM pragma_table_info('extras') WHERE name = 'added'"), "0\n");
}

TEST(WritingRules, IdsTimesAndDefaults) {
  TempDatabase t;
  ASSERT_TRUE(t.db);
  Conn conn(*t.db, Ctx::Background());

  Device fresh;
  // Insert fills the missing id and creation time in the caller's struct too, which is why they
  // can be checked without reading the row back.
  ASSERT_TRUE(Insert(conn, DeviceTable(), fresh));
  EXPECT_EQ(fresh.ID.size(), 36u);
  EXPECT_TRUE(IsUUID(fresh.ID));
  // The id has to be lower case already: it is compared with a lowered copy of itself. SQLite
  // compares text by case, so mixed spellings would be different keys.
  EXPECT_EQ(fresh.ID, [&] {
    std::string lower = fresh.ID;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return lower;
  }());
  EXPECT_FALSE(fresh.CreatedAt.IsZero());
  EXPECT_EQ(fresh.IsDemo, false);  // absent takes the column default
  EXPECT_TRUE(fresh.ModifiedAt.IsZero());

  Device named;
  // An id and a creation time that the caller sets are kept as given; they are filled in only when
  // absent.
  named.ID = "11111111-2222-4333-8444-555555555555";
  named.CreatedAt = models::Timestamp::FromUnixMilli(1000);
  ASSERT_TRUE(Insert(conn, DeviceTable(), named));
  auto back = First(conn, DeviceTable(), "\"id\" = ?", {Text(named.ID)});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CreatedAt, models::Timestamp::FromUnixMilli(1000));
  EXPECT_EQ(back->IsDemo, false);
  EXPECT_TRUE(back->ModifiedAt.IsZero());

  // A switch set off by the caller stays off; one not set keeps its default.
  HubChannel refused;
  // The fields tell "set to false or 0" from "not set". If Insert treated zero values as absent,
  // this channel would be stored with remote access on and an interval of 60.
  refused.AllowRemoteAccess = false;
  refused.SnapshotIntervalSeconds = 0;
  HubChannel plain;
  ASSERT_TRUE(Insert(conn, HubChannelTable(), refused));
  ASSERT_TRUE(Insert(conn, HubChannelTable(), plain));
  auto r = First(conn, HubChannelTable(), "\"id\" = ?", {Text(refused.ID)});
  auto p = First(conn, HubChannelTable(), "\"id\" = ?", {Text(plain.ID)});
  ASSERT_TRUE(r && p);
  EXPECT_FALSE(r->AllowRemoteAccess);
  EXPECT_EQ(r->SnapshotIntervalSeconds, 0);
  EXPECT_TRUE(p->AllowRemoteAccess);
  EXPECT_EQ(p->SnapshotIntervalSeconds, 60);

  // Times are stored in UTC with nine fractional digits.
  EXPECT_EQ(t.Shell("SELECT created_at FROM devices WHERE id = '11111111-2222-4333-8444-555555555555'"),
            "1970-01-01 00:00:01.000000000+00:00\n");

  // A lookup without a match is an error of its own kind, so callers can tell it from a failing
  // statement.
  auto missing = First(conn, DeviceTable(), "\"id\" = ?", {Text("nope")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kRecordNotFound));

  Device duplicate;
  duplicate.ID = named.ID;
  auto dup = Insert(conn, DeviceTable(), duplicate);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), kDuplicatedKey)) << dup.error().Message();
}

TEST(WritingRules, LocalWritesNumberTheirRowsInTheirTransactionAndTheCloudsLeaveTheNumbers) {
  TempDatabase t;
  ASSERT_TRUE(t.db);
  Conn local(*t.db, Ctx::Background());
  // Both connections share one database; the context decides whose writes they are. Under this one
  // the store leaves revision numbers alone.
  Conn cloud(*t.db, WithRevisionsKept(Ctx::Background(), true));
  // Gives one row as "revision name deleted", for example "3 renamed 0", read by the shell and so
  // from what was committed.
  auto stored = [&](const std::string& id) {
    return t.Shell("SELECT revision || ' ' || name || ' ' || deleted FROM devices WHERE id = '" + id + "'");
  };
  EXPECT_EQ(LatestRevision(local), 0);

  Device a, b;
  a.Name = b.Name = "here";
  ASSERT_TRUE(Insert(local, DeviceTable(), a));
  ASSERT_TRUE(Insert(local, DeviceTable(), b));
  EXPECT_EQ(a.Revision, 1);
  EXPECT_EQ(b.Revision, 2);
  a.Name = "renamed";
  a.Revision = 100;  // revisions are the store's, whatever a caller lists
  // The two inserts drew 1 and 2, so this update draws 3. The 100 in the struct is not stored
  // although the column is listed.
  ASSERT_EQ(UpdateColumns(local, DeviceTable(), a, {"name", "revision"}), 1);
  EXPECT_EQ(stored(a.ID), "3 renamed 0\n");
  // Marking a row deleted is a write like the others: it draws 4, and the row stays in the table
  // with its flag set.
  ASSERT_EQ(MarkDeleted(local, DeviceTable(), b.ID), 1);
  EXPECT_EQ(stored(b.ID), "4 here 1\n");
  EXPECT_EQ(LatestRevision(local), 4);

  // What the cloud's version writes leaves every number; a new row is at 0.
  a.Name = "cloud";
  // The update, the full save and the deletion below leave the row at 3, its last local number,
  // and the counter at 4.
  ASSERT_EQ(UpdateColumns(cloud, DeviceTable(), a, {"name"}), 1);
  ASSERT_TRUE(Save(cloud, DeviceTable(), a));
  ASSERT_EQ(MarkDeleted(cloud, DeviceTable(), a.ID), 1);
  EXPECT_EQ(stored(a.ID), "3 cloud 1\n");
  Device c;
  c.Name = "cloud";
  ASSERT_TRUE(Insert(cloud, DeviceTable(), c));
  EXPECT_EQ(stored(c.ID), "0 cloud 0\n");
  EXPECT_EQ(LatestRevision(local), 4);

  // The number is drawn in the write's transaction: a write rolled back
  // takes its number back, and the counter moves only inside one.
  auto failed = RunAtomically(local, [&](const Conn& tx) -> Status {
    Device d;
    // The insert draws 5 inside the transaction, and the error returned afterwards makes
    // RunAtomically undo both the row and the number.
    if (auto s = Insert(tx, DeviceTable(), d); !s) return s;
    EXPECT_EQ(d.Revision, 5);
    return Unexpected(Error("rolled back"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(LatestRevision(local), 4);
  // Outside a transaction the call is refused, as the number could not be rolled back together
  // with the write it belongs to.
  EXPECT_FALSE(NextRevision(local));
  // A record kind without revisions does not move the counter.
  models::SyncItem item;
  ASSERT_TRUE(Insert(local, SyncItemTable(), item));
  a.Name = "again";
  // Draws 5, the number the failed transaction gave back. Save writes the whole row, and since
  // MarkDeleted was given just the id, the struct still says not deleted; the stored flag
  // therefore goes back to 0.
  ASSERT_TRUE(Save(local, DeviceTable(), a));
  EXPECT_EQ(stored(a.ID), "5 again 0\n");
}

TEST(WritingRules, StoredValuesOfTheWrongKindFailTheRead) {
  TempDatabase t;
  ASSERT_TRUE(t.db);
  Conn conn(*t.db, Ctx::Background());
  // SQLite does not enforce the declared type of a column, so an integer can sit where a time
  // belongs. The read has to report it instead of turning it into some time.
  t.Shell("INSERT INTO layouts (id, created_at, resource_users) VALUES ('a', 12345, NULL)");
  auto rows = Find(conn, LayoutTable(), "");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), "cannot scan int64 into Timestamp");
  // The time is cleared in the same statement, so that the error can only come from the list
  // column.
  t.Shell("UPDATE layouts SET created_at = NULL, resource_users = 7");
  rows = Find(conn, LayoutTable(), "");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().Message(), "cannot scan int64 into ArrayString");
  t.Shell("UPDATE layouts SET resource_users = NULL");
  rows = Find(conn, LayoutTable(), "");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_TRUE((*rows)[0].CreatedAt.IsZero());  // NULL leaves the never-set time
  EXPECT_TRUE((*rows)[0].ResourceUsers.IsNull());
}

TEST(Credentials, NeverStoredInTheClear) {
  TempDatabase t;
  ASSERT_TRUE(t.db);
  Conn conn(*t.db, Ctx::Background());
  Device device;
  device.Name = "Cam";
  device.Password = "cam-secret-123";
  models::Auth auth;
  auth.AccessToken = "access-token-abc";
  auth.RefreshToken = "refresh-token-def";
  auth.LocalAccessToken = "local-token-ghi";
  ASSERT_TRUE(Insert(conn, DeviceTable(), device));
  ASSERT_TRUE(Insert(conn, AuthTable(), auth));

  // The pattern after the path takes in the write-ahead log and its index, where fresh rows may
  // still be before a checkpoint. grep prints 0 when nothing matches, so the output is checked and
  // not the exit code.
  for (const char* secret : {"cam-secret-123", "access-token-abc", "refresh-token-def", "local-token-ghi"}) {
    std::string out;
    testing::RunCommand("cat '" + t.path + "'* | grep -c " + secret, &out);
    EXPECT_EQ(out, "0\n") << secret;
  }
  // The prefix marks a sealed value. Text without it is taken as stored before sealing, as the
  // Open check in the next test shows.
  EXPECT_TRUE(t.Shell("SELECT password FROM devices").starts_with("enc:v1:"));

  auto back = First(conn, DeviceTable(), "\"id\" = ?", {Text(device.ID)});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Password, "cam-secret-123");
  auto auth_back = First(conn, AuthTable(), "", {});
  ASSERT_TRUE(auth_back);
  EXPECT_EQ(auth_back->RefreshToken, "refresh-token-def");

  // A value sealed for one column does not open in another.
  t.Shell("UPDATE auths SET access_token = (SELECT password FROM devices)");
  // Each value is sealed together with its table and column name, so the password cannot be opened
  // as an access token. The error names the column but must not carry the secret.
  auto moved = First(conn, AuthTable(), "", {});
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().Message().find("cannot decrypt auths.access_token"), std::string::npos);
  EXPECT_EQ(moved.error().Message().find("cam-secret"), std::string::npos);
}

TEST(Credentials, KeyIsKeptAndAnotherKeyCannotRead) {
  testing::TempDir dir;
  // Two loads from one folder must give the same key, the first call making the file and the
  // second reading it. Another folder gets another key.
  auto a = CredentialCipher::LoadOrCreate(dir.Join("k"));
  auto again = CredentialCipher::LoadOrCreate(dir.Join("k"));
  auto other = CredentialCipher::LoadOrCreate(dir.Join("other"));
  ASSERT_TRUE(a && again && other);
  auto sealed = a->Seal("pw", "devices.password");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(again->Open(*sealed, "devices.password").value_or(""), "pw");
  EXPECT_FALSE(other->Open(*sealed, "devices.password"));
  EXPECT_EQ(a->Open("plain old value", "devices.password").value_or(""), "plain old value");
  EXPECT_NE(*sealed, *a->Seal("pw", "devices.password"));  // a fresh nonce each time

  std::filesystem::create_directories(dir.Join("short"));
  // Nine bytes are no usable key. Loading has to fail here, because making a new key in its place
  // would leave sealed values unreadable.
  testing::WriteFile(dir.Join("short/database.key"), "too short");
  EXPECT_FALSE(CredentialCipher::LoadOrCreate(dir.Join("short")));
}

// A lost or replaced key file never becomes a silently new key: the open
// fails naming the key file, and with the key back the camera reads back.
TEST(Credentials, LostKeyFailsTheOpenUntilItIsRestored) {
  testing::TempDir dir;
  const std::string path = dir.Join("default.db");
  const std::string keys = dir.Join("keys");
  const std::string key_file = keys + "/database.key";
  Device device;
  device.Name = "Cam";
  device.Password = "cam-secret-123";
  {
    // The block ends the database's life before the key file is touched, so the calls below really
    // open the file again.
    auto db = InitDBAt(path, {.key_dir = keys});
    ASSERT_TRUE(db) << db.error().Message();
    Conn conn(**db, Ctx::Background());
    ASSERT_TRUE(Insert(conn, DeviceTable(), device));
  }
  // Kept in memory to be written back at the end, which is what restoring a backup of the key
  // amounts to.
  const std::string saved_key = testing::ReadFile(key_file);
  std::filesystem::remove(key_file);
  auto missing = InitDBAt(path, {.key_dir = keys});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("credential key file " + key_file + " is missing"), std::string::npos)
      << missing.error().Message();
  EXPECT_FALSE(std::filesystem::exists(key_file)) << "no new key was made";

  // Another key (a copy from elsewhere, a new one made by hand).
  auto other = CredentialCipher::LoadOrCreate(dir.Join("other"));
  ASSERT_TRUE(other);
  // copy_file refuses to overwrite, so this also relies on the failed open having left no file
  // behind. The copied key is well formed but belongs to other data, and the open itself must
  // notice that.
  std::filesystem::copy_file(dir.Join("other/database.key"), key_file);
  auto wrong = InitDBAt(path, {.key_dir = keys});
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("credential key file " + key_file + " does not open the credentials"),
            std::string::npos)
      << wrong.error().Message();

  std::filesystem::remove(key_file);
  testing::WriteFile(key_file, saved_key);
  auto restored = InitDBAt(path, {.key_dir = keys});
  ASSERT_TRUE(restored) << restored.error().Message();
  Conn conn(**restored, Ctx::Background());
  auto back = First(conn, DeviceTable(), "\"id\" = ?", {Text(device.ID)});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Password, "cam-secret-123");
}

// A file from before the check value: its sealed credentials tell that a
// key was used.
TEST(Credentials, SealedValuesWithoutCheckValueAlsoNeedTheirKey) {
  TempDatabase t;
  ASSERT_TRUE(t.db);
  Device device;
  device.Password = "cam-secret-123";
  {
    Conn conn(*t.db, Ctx::Background());
    ASSERT_TRUE(Insert(conn, DeviceTable(), device));
  }
  // Let go of the database first; the table is then dropped by the shell and the key removed while
  // nothing here uses them.
  t.db.reset();
  // With the check value gone, the sealed password in devices is the remaining sign that a key
  // existed.
  t.Shell("DROP TABLE credential_key_check");
  std::filesystem::remove(t.options.key_dir + "/database.key");
  auto missing = InitDBAt(t.path, t.options);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("is missing"), std::string::npos) << missing.error().Message();
  EXPECT_FALSE(std::filesystem::exists(t.options.key_dir + "/database.key"));
}

TEST(Statements, ACancelledContextInterruptsTheRunningStatement) {
  TempDatabase t;
  ASSERT_TRUE(t.db);
  auto [ctx, cancel] = WithTimeout(Ctx::Background(), std::chrono::milliseconds(100));
  // Counts far beyond what finishes in the time given.
  auto rows = t.db->Query(ctx,
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000000) "
                          "SELECT count(*) FROM n",
                          {}, [](const Row&) { return Ok(); });
  // The error is the context's deadline and not SQLite's own interrupt code, so callers can test
  // for one kind whatever was running.
  ASSERT_FALSE(rows);
  EXPECT_TRUE(Is(rows.error(), kDeadlineExceeded)) << rows.error().Message();

  // The connection goes on serving other statements.
  Conn conn(*t.db, Ctx::Background());
  EXPECT_TRUE(Count(conn, "devices", ""));

  auto [done, stop] = WithCancel(Ctx::Background());
  stop();
  // The context is cancelled before the call, so even a trivial statement is refused.
  auto refused = t.db->Exec(done, "SELECT 1", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kCanceled));
}

TEST(Statements, FailuresAreLoggedWithoutTheirValues) {
  TempDatabase t;
  ASSERT_TRUE(t.db);
  testing::TempDir logs;
  // A lookup that finds nothing is a debug line.
  ASSERT_TRUE(
      logger::Initialize({.console = false, .file = true, .directory = logs.Path(), .level = logger::Level::kDebug}));
  Conn conn(*t.db, Ctx::Background());
  models::Device device;
  device.ID = "11111111-2222-4333-8444-555555555555";
  // The name, the password and the id are values bound to the statement; the checks below look for
  // them in the log by text.
  device.Username = "admin";
  device.Password = "cam-secret-123";
  ASSERT_TRUE(Insert(conn, DeviceTable(), device));
  EXPECT_FALSE(Insert(conn, DeviceTable(), device));                                                   // duplicate key
  EXPECT_FALSE(First(conn, DeviceTable(), "\"url\" = ?", {Text("rtsp://admin:pw@cam/secret-path")}));  // none
  (void)logger::Initialize({.console = true, .file = false});

  std::string log = testing::ReadFile(logs.Join("app.log"));
  EXPECT_NE(log.find("UNIQUE constraint failed: devices.id"), std::string::npos) << log;
  EXPECT_NE(log.find("[DEBUG][database]: Not found: record not found"), std::string::npos) << log;
  // The statement is logged with its placeholder, which tells which lookup failed without showing
  // the address that was searched for.
  EXPECT_NE(log.find("WHERE \"url\" = ?"), std::string::npos) << log;
  for (const char* value : {"cam-secret-123", "admin", "secret-path", "11111111-2222"}) {
    EXPECT_EQ(log.find(value), std::string::npos) << value;
  }
}

TEST(Statements, TransactionsCommitOrRollBackAsAWhole) {
  TempDatabase t;
  ASSERT_TRUE(t.db);
  Ctx ctx = Ctx::Background();
  Conn conn(*t.db, ctx);
  // An error returned from the function is handed back to the caller after the rollback, so the
  // insert that had succeeded leaves no row.
  auto s = RunAtomically(conn, [](const Conn& tx) -> Status {
    Device d;
    if (auto r = Insert(tx, DeviceTable(), d); !r) return r;
    return Unexpected(Error("second step failed"));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(*Count(conn, "devices", ""), 0);

  auto tx = t.db->Begin(ctx);
  ASSERT_TRUE(tx);
  // A Conn on the transaction sees its own uncommitted row, while the one on the database does
  // not.
  Conn in_tx(**tx, ctx);
  Device d;
  ASSERT_TRUE(Insert(in_tx, DeviceTable(), d));
  EXPECT_EQ(*Count(in_tx, "devices", ""), 1);
  EXPECT_EQ(*Count(conn, "devices", ""), 0);  // not visible outside before commit
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_EQ(*Count(conn, "devices", ""), 1);
  // Once committed, the transaction accepts no more statements and no second commit; a Conn kept
  // too long gets an error instead of writing on its own.
  auto late = in_tx.Exec("SELECT 1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), kTransactionDone));
  EXPECT_FALSE((*tx)->Commit());
}

// What is derived from the store may be kept while its version stays: the
// version moves once a write can be seen (a statement that writes, the end
// of a transaction), and a read leaves it.
TEST(Statements, TheVersionMovesWhenAWriteCanBeSeen) {
  TempDatabase t;
  ASSERT_TRUE(t.db);
  Ctx ctx = Ctx::Background();
  Conn conn(*t.db, ctx);
  uint64_t last = t.db->Version();
  // Tells whether the version changed since the previous call and takes the present value as the
  // new base, so each call covers just the steps between the two.
  auto moved = [&] {
    const uint64_t now = t.db->Version();
    const bool changed = now != last;
    last = now;
    return changed;
  };
  ASSERT_TRUE(Count(conn, "devices", ""));
  EXPECT_FALSE(moved()) << "a read";
  Device d;
  ASSERT_TRUE(Insert(conn, DeviceTable(), d));
  EXPECT_TRUE(moved()) << "a write on its own";

  auto tx = t.db->Begin(ctx);
  ASSERT_TRUE(tx);
  Conn in_tx(**tx, ctx);
  // The call to moved after this statement discards whatever the update itself did to the version,
  // so the next check covers the commit alone.
  ASSERT_TRUE(in_tx.Exec("UPDATE devices SET name = 'a'"));
  (void)moved();
  ASSERT_TRUE((*tx)->Commit());
  EXPECT_TRUE(moved()) << "the commit that makes the update seen";

  auto undone = t.db->Begin(ctx);
  ASSERT_TRUE(undone);
  Conn in_undone(**undone, ctx);
  ASSERT_TRUE(in_undone.Exec("UPDATE devices SET name = 'b'"));
  (void)moved();
  ASSERT_TRUE((*undone)->Rollback());
  EXPECT_TRUE(moved()) << "a rollback (what was read inside the transaction is gone)";
  // The row still has the name from the committed update, and neither this read nor the count
  // moves the version.
  EXPECT_EQ(*Count(conn, "devices", "\"name\" = 'a'"), 1);
  EXPECT_FALSE(moved());
}

TEST(Statements, KeptStatementsHoldNoSnapshotAndFollowSchemaChanges) {
  TempDatabase t;
  ASSERT_TRUE(t.db);
  const Ctx& ctx = Ctx::Background();
  ASSERT_TRUE(t.db->Exec(ctx, "CREATE TABLE kept (n INTEGER)", {}));
  ASSERT_TRUE(t.db->Exec(ctx, "INSERT INTO kept VALUES (1), (2)", {}));
  // Runs the same text each time, so later calls can use a kept statement. If no row arrives, the
  // -1 matches none of the expected counts.
  auto count = [&] {
    int64_t n = -1;
    EXPECT_TRUE(t.db->Query(ctx, "SELECT count(*) FROM kept", {}, [&](const Row& row) -> Status {
      n = row.Int(0);
      return Ok();
    }));
    return n;
  };
  // A query its caller stops after the first row ...
  const std::string all = "SELECT * FROM kept";
  // An error from the row callback ends the query early and is returned unchanged, which is how a
  // caller stops after the first row.
  auto stopped = t.db->Query(ctx, all, {}, [](const Row&) -> Status { return Unexpected(Error("enough")); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "enough");
  // ... leaves no reader behind: the sqlite3 shell writes and checkpoints
  // the whole log away, and the next reads see its row.
  EXPECT_EQ(t.Shell("INSERT INTO kept VALUES (3); PRAGMA wal_checkpoint(TRUNCATE);"), "0|0|0\n");
  // In the checkpoint's "0|0|0" the first 0 means it was not blocked. A reader left on the old
  // snapshot would have held it up.
  EXPECT_EQ(count(), 3);
  // The same text after the table changed reads the new layout.
  ASSERT_TRUE(t.db->Exec(ctx, "ALTER TABLE kept ADD COLUMN label TEXT DEFAULT 'x'", {}));
  int columns = 0;
  ASSERT_TRUE(t.db->Query(ctx, all, {}, [&](const Row& row) -> Status {
    columns = row.ColumnCount();
    return Ok();
  }));
  EXPECT_EQ(columns, 2);
  // Bound values do not stick to a kept statement.
  int64_t matched = 0;
  // The value 2 matches one row and 5 matches none, so the total is 1. If the first value stayed
  // bound, the second round would match again and give 2.
  for (int64_t n : {int64_t{2}, int64_t{5}}) {
    ASSERT_TRUE(t.db->Query(ctx, "SELECT n FROM kept WHERE n = ?", Args{Value{n}}, [&](const Row&) -> Status {
      ++matched;
      return Ok();
    }));
  }
  EXPECT_EQ(matched, 1);
}

}  // namespace
}  // namespace brisol::database
