/*
 * Stores settings in two shapes: three global configs with one row each, which forward to a shared
 * SingleRow helper, and a per-hub-channel config found by its hub channel id. Rows come into being
 * lazily, when GetOrCreate or a global Update finds none and inserts the defaults; the plain reads
 * insert nothing. Nothing here publishes change events, so a caller that must tell others of a new
 * setting has to do so itself.
 */
#include "repositories/settings_repositories.h"

#include "database/tables.h"
#include "repositories/repository_support.h"

namespace brisol::repositories {
namespace {

using database::Text;

// The single row of a global settings table. Reads, the lazy insert of the
// row and the saves all go through the context's connection: inside a unit
// of work that already holds the write lock, a write on another connection
// would only wait for that very lock until the busy timeout.
template <typename T>
class SingleRow {
 public:
  SingleRow(std::shared_ptr<database::Database> db, const database::Table<T>& table)
      : db_(std::move(db)), table_(table) {}

  // Two levels of answer: the outer Result fails when the store does, the inner optional is empty
  // when the table has no row. The empty condition matches any row, and the one with the smallest
  // id wins.
  Result<std::optional<T>> First(const Ctx& ctx) { return database::FirstOrNone(session::DB(ctx, *db_), table_, ""); }

  // The row, where a missing one is the store's not-found error; every
  // error is wrapped with "failed to get <what>".
  Result<T> Existing(const Ctx& ctx, std::string_view what) {
    // Built before the read because both failures below share it, for example "failed to get frame
    // capture config".
    const std::string context = fmt::format("failed to get {}", what);
    auto row = First(ctx);
    if (!row) return Unexpected(Wrap(row.error(), context));
    if (!*row) return Unexpected(Wrap(Error(kRecordNotFound), context));
    return std::move(**row);
  }

  // The template is the record's declared defaults, which are the columns'.
  Result<T> GetOrCreate(const Ctx& ctx) {
    // When the row exists this is a single read with no write transaction; only a miss goes on to
    // the locked second look and the insert.
    return support::FirstOrCreate(session::DB(ctx, *db_), table_, "", {}, [] { return T{}; });
  }

  Status Update(const Ctx& ctx, T& record) {
    // Finding the id and saving under it share one transaction, so no other writer can slip
    // between the two steps, and a failed save also undoes a row inserted just for its id.
    return database::RunAtomically(session::DB(ctx, *db_), [&](const database::Conn& conn) -> Status {
      // A record without an id adopts that of the stored row. With row "r1" in the table, a record
      // with id "" becomes "r1" and overwrites it instead of adding a second row. On an empty
      // table a row of defaults is inserted first, and its id is used the same way. A record that
      // has an id skips this lookup.
      if (record.ID.empty()) {
        // Uses `conn`, the transaction's own connection; asking the context again could reach for
        // another one and wait on the lock held here.
        auto row = support::FirstOrCreate(conn, table_, "", {}, [] { return T{}; });
        if (!row) return Unexpected(row.error());
        // Written into the caller's record, which keeps the id after the call.
        record.ID = row->ID;
      }
      return database::Save(conn, table_, record);
    });
  }

 private:
  std::shared_ptr<database::Database> db_;
  // Held by reference, so the table description must outlive this object.
  const database::Table<T>& table_;
};

class eventRecordingConfigRepository : public EventRecordingConfigRepository {  // the store's own name
 public:
  explicit eventRecordingConfigRepository(std::shared_ptr<database::Database> db)
      : row_(std::move(db), database::EventRecordingConfigTable()) {}
  // A missing row is an empty optional here, not an error as in the two frame configs, so callers
  // must check both levels.
  Result<std::optional<models::EventRecordingConfig>> Get(const Ctx& ctx) override { return row_.First(ctx); }
  Result<models::EventRecordingConfig> GetOrCreate(const Ctx& ctx) override { return row_.GetOrCreate(ctx); }
  Status Update(const Ctx& ctx, models::EventRecordingConfig& config) override { return row_.Update(ctx, config); }

 private:
  SingleRow<models::EventRecordingConfig> row_;
};

class frameCaptureConfigRepository : public FrameCaptureConfigRepository {  // the store's own name
 public:
  explicit frameCaptureConfigRepository(std::shared_ptr<database::Database> db)
      : row_(std::move(db), database::FrameCaptureConfigTable()) {}
  // Never inserts: before the first GetOrCreate or Update this answers with the wrapped not-found
  // error.
  Result<models::FrameCaptureConfig> Get(const Ctx& ctx) override { return row_.Existing(ctx, "frame capture config"); }
  Result<models::FrameCaptureConfig> GetOrCreate(const Ctx& ctx) override { return row_.GetOrCreate(ctx); }
  Status Update(const Ctx& ctx, models::FrameCaptureConfig& config) override { return row_.Update(ctx, config); }

 private:
  SingleRow<models::FrameCaptureConfig> row_;
};

class frameProcessingConfigRepository : public FrameProcessingConfigRepository {  // the store's own name
 public:
  explicit frameProcessingConfigRepository(std::shared_ptr<database::Database> db)
      : row_(std::move(db), database::FrameProcessingConfigTable()) {}
  Result<models::FrameProcessingConfig> Get(const Ctx& ctx) override {
    return row_.Existing(ctx, "frame processing config");
  }
  Result<models::FrameProcessingConfig> GetOrCreate(const Ctx& ctx) override { return row_.GetOrCreate(ctx); }
  Status Update(const Ctx& ctx, models::FrameProcessingConfig& config) override { return row_.Update(ctx, config); }

 private:
  SingleRow<models::FrameProcessingConfig> row_;
};

class hubChannelConfigRepository : public HubChannelConfigRepository {  // the store's own name
 public:
  explicit hubChannelConfigRepository(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}

  Status Delete(const Ctx& ctx, const std::string& hub_channel_id) override {
    auto removed = database::DeleteWhere(session::DB(ctx, *db_), models::HubChannelConfig::TableName(),
                                         "\"hub_channel_id\" = ?", {Text(hub_channel_id)});
    if (!removed) return Unexpected(removed.error());
    // Removing no row counts as success. A later GetOrCreate for the same hub channel starts again
    // from the defaults.
    return Ok();
  }

  Result<models::HubChannelConfig> GetByHubChannelID(const Ctx& ctx, const std::string& hub_channel_id) override {
    return database::First(session::DB(ctx, *db_), database::HubChannelConfigTable(), "\"hub_channel_id\" = ?",
                           {Text(hub_channel_id)});
  }

  Result<models::HubChannelConfig> GetOrCreate(const Ctx& ctx, const std::string& hub_channel_id) override {
    // The lambda may capture the id by reference because it runs, if at all, before FirstOrCreate
    // returns.
    return support::FirstOrCreate(session::DB(ctx, *db_), database::HubChannelConfigTable(), "\"hub_channel_id\" = ?",
                                  {Text(hub_channel_id)}, [&] {
                                    models::HubChannelConfig config;
                                    // The new row must carry the key of the lookup; without it the
                                    // next call for this hub channel would not find the row.
                                    config.HubChannelID = hub_channel_id;
                                    return config;
                                  });
  }

  Status Update(const Ctx& ctx, models::HubChannelConfig& config) override {
    // Unlike the global configs, no id is looked up: the record is saved as it stands. To change
    // an existing row, pass a config obtained from GetByHubChannelID or GetOrCreate, which carries
    // the row's id.
    return database::Save(session::DB(ctx, *db_), database::HubChannelConfigTable(), config);
  }

 private:
  std::shared_ptr<database::Database> db_;
};

}  // namespace

// Building a settings repository only stores the database handle and touches no table, so a fresh
// store has no config rows until they are first needed.
std::unique_ptr<EventRecordingConfigRepository> NewEventRecordingConfigRepository(
    std::shared_ptr<database::Database> db) {
  return std::make_unique<eventRecordingConfigRepository>(std::move(db));
}
std::unique_ptr<FrameCaptureConfigRepository> NewFrameCaptureConfigRepository(std::shared_ptr<database::Database> db) {
  return std::make_unique<frameCaptureConfigRepository>(std::move(db));
}
std::unique_ptr<FrameProcessingConfigRepository> NewFrameProcessingConfigRepository(
    std::shared_ptr<database::Database> db) {
  return std::make_unique<frameProcessingConfigRepository>(std::move(db));
}
std::unique_ptr<HubChannelConfigRepository> NewHubChannelConfigRepository(std::shared_ptr<database::Database> db) {
  return std::make_unique<hubChannelConfigRepository>(std::move(db));
}

}  // namespace brisol::repositories
