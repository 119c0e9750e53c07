// ResultService: one page of the platform's analysis results, passed
// through as the platform sent it (the local API answers with it as is).
//
//   services::ResultService results(&result_client);
//   auto page = results.GetResultsPaged(ctx, 1, 20, std::nullopt, std::nullopt, {}, "", "", std::nullopt);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace brisol::clients {
class ResultClient;
}

namespace brisol::services {

inline constexpr ErrorKind kWorkflowWithCameraFilter{"workflowId cannot be combined with cameraId filters"};

// Thread-safe: implementations serve any request thread.
class ResultServiceInterface {
 public:
  virtual ~ResultServiceInterface() = default;
  // Dates are Unix milliseconds. A workflow id with camera ids is refused
  // (kWorkflowWithCameraFilter) before any request; a workflow id lists that
  // workflow's results, else all results filtered by cameras.
  virtual Result<std::string> GetResultsPaged(const Ctx& ctx, int page_number, int page_size,
                                              std::optional<int64_t> date_from, std::optional<int64_t> date_to,
                                              const std::vector<std::string>& camera_ids,
                                              const std::string& workflow_id, const std::string& asset_id,
                                              const std::optional<std::string>& status) = 0;
};

// Thread-safe: no state but the client, which serves every task.
class ResultService : public ResultServiceInterface {
 public:
  explicit ResultService(const clients::ResultClient* client) : client_(client) {}
  Result<std::string> GetResultsPaged(const Ctx& ctx, int page_number, int page_size, std::optional<int64_t> date_from,
                                      std::optional<int64_t> date_to, const std::vector<std::string>& camera_ids,
                                      const std::string& workflow_id, const std::string& asset_id,
                                      const std::optional<std::string>& status) override;

 private:
  const clients::ResultClient* client_;
};

}  // namespace brisol::services
