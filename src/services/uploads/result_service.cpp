/*
 * Packs a flat list of paging and filter arguments into one request for the platform client and
 * returns the client's answer, error or body, unchanged.
 */
#include "services/uploads/result_service.h"

#include "clients/platform_clients.h"

namespace brisol::services {

Result<std::string> ResultService::GetResultsPaged(const Ctx& ctx, int page_number, int page_size,
                                                   std::optional<int64_t> date_from, std::optional<int64_t> date_to,
                                                   const std::vector<std::string>& camera_ids,
                                                   const std::string& workflow_id, const std::string& asset_id,
                                                   const std::optional<std::string>& status) {
  // Both calls below receive the same params, camera ids included, so the pair is turned away
  // before they are filled: workflow "w1" with cameras {"c1"} reaches no client call.
  if (!workflow_id.empty() && !camera_ids.empty()) return Unexpected(kWorkflowWithCameraFilter);
  clients::ResultPagedParams params;
  params.PageNumber = page_number;
  params.PageSize = page_size;
  // Fixed here: callers have no argument for the order.
  params.OrderAsc = false;
  params.AssetID = asset_id;
  params.CameraIDs = camera_ids;
  params.DateFrom = date_from;
  params.DateTo = date_to;
  params.Status = status;
  if (!workflow_id.empty()) return client_->GetResultsByWorkflowPaged(ctx, workflow_id, params);
  return client_->GetResultsPaged(ctx, params);
}

}  // namespace brisol::services
