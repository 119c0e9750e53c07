// LayoutRepository: named groups of channels. A layout's Channels are its
// links in "channels_layouts"; every read lists the linked channels,
// soft-deleted ones included. Writes publish "layout" changes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "database/database.h"
#include "models/records.h"
#include "notifications/change_notifier.h"
#include "session/session.h"

namespace brisol::repositories {

// Thread-safe: no state of its own; calls run in the context's transaction or on a pooled connection.
class LayoutRepository {
 public:
  virtual ~LayoutRepository() = default;
  // Inserts the layout, then links it to the live channels among its
  // Channels (when it carries a list).
  virtual Status Create(const Ctx& ctx, models::Layout& layout) = 0;
  virtual Status CreateOrUpdate(const Ctx& ctx, models::Layout& layout) = 0;
  virtual Status Delete(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<std::vector<models::Layout>> GetAll(const Ctx& ctx) = 0;
  virtual Result<std::vector<models::Layout>> GetAllIncludeDeleted(const Ctx& ctx) = 0;
  virtual Result<models::Layout> GetByID(const Ctx& ctx, const std::string& id) = 0;
  virtual Result<models::Layout> GetByIDIncludeDeleted(const Ctx& ctx, const std::string& id) = 0;
  virtual Status SoftDelete(const Ctx& ctx, const std::string& id) = 0;
  // Writes the layout's columns, its deleted flag included, then replaces
  // its links with the live channels of its Channels: an empty list removes
  // them all, an absent list leaves them.
  virtual Status Update(const Ctx& ctx, models::Layout& layout) = 0;
};

std::unique_ptr<LayoutRepository> NewLayoutRepository(std::shared_ptr<database::Database> db, session::Session& session,
                                                      std::shared_ptr<notifications::ChangeNotifier> notifier);

}  // namespace brisol::repositories
