/*
 * Joins the local hub channel records to the cloud's asset and workflow clients. For event clips
 * the channel is the key: it must exist before an upload address is handed out, it says whether
 * the device records, and it names the workflow to run; the upload itself happens outside this
 * class, between those calls. AnalyzeUpload takes the workflow id from its caller instead and does
 * address, upload and execution in one go. Operations that change results in the cloud report
 * through ResultsChanged, plain lookups do not.
 */
#include "services/uploads/workflow_asset_service.h"

#include "logger/logger.h"
#include "repositories/hub_channels_repository.h"
#include "services/uploads/presigned_upload.h"

namespace brisol::services {
namespace {

constexpr std::string_view kTag = "workflow_asset_service";
// Bounds how much longer a failed AnalyzeUpload can keep its caller waiting for the cleanup.
constexpr auto kDiscardTimeout = std::chrono::seconds(10);

// The cloud's "asset not found" becomes this service's own value.
Error MapNotFound(Error err) {
  // Other errors pass through untouched, so a network failure is not mistaken for a missing asset.
  if (Is(err, clients::ErrAssetNotFound)) return Error(ErrWorkflowAssetNotFound);
  return err;
}

}  // namespace

WorkflowAssetService::WorkflowAssetService(repositories::HubChannelsRepository* hub_channel_repo,
                                           const clients::WorkflowAssetClientInterface* asset_client,
                                           const clients::WorkflowClientInterface* workflow_client,
                                           middleware::HTTPClientOptions transfer,
                                           std::function<void()> results_changed)
    : hub_channel_repo_(hub_channel_repo),
      asset_client_(asset_client),
      workflow_client_(workflow_client),
      transfer_(std::move(transfer)),
      results_changed_(std::move(results_changed)) {}

void WorkflowAssetService::ResultsChanged() const {
  // The constructor's default is an empty function, and calling an empty std::function throws.
  if (results_changed_) results_changed_();
}

Result<clients::AssetUploadInfo> WorkflowAssetService::GetUploadURL(const Ctx& ctx, const std::string& hub_channel_id,
                                                                    const std::string& file_name,
                                                                    const std::string& metadata, int64_t size) {
  // The channel is looked up only to prove that it exists; neither its record nor its id goes into
  // the platform request.
  if (auto hc = hub_channel_repo_->GetByID(ctx, hub_channel_id); !hc) {
    return Unexpected(Wrapf(hc.error(), "getting hub channel {}", hub_channel_id));
  }
  return asset_client_->GetUploadURL(ctx, file_name, metadata, size);
}

Result<std::string> WorkflowAssetService::GetDownloadURL(const Ctx& ctx, const std::string& asset_id) {
  auto url = asset_client_->GetDownloadURL(ctx, asset_id);
  if (!url) return Unexpected(MapNotFound(url.error()));
  return url;
}

Status WorkflowAssetService::DeleteAsset(const Ctx& ctx, const std::string& asset_id) {
  auto st = asset_client_->DeleteAsset(ctx, asset_id);
  // A failed delete, a missing asset included, returns before the notification.
  if (!st) return Unexpected(MapNotFound(st.error()));
  ResultsChanged();
  return Ok();
}

Result<bool> WorkflowAssetService::RecordsEvents(const Ctx& ctx, const std::string& hub_channel_id) {
  auto hc = hub_channel_repo_->GetByID(ctx, hub_channel_id);
  if (!hc) {
    // Only a missing record counts as "does not record". A failed lookup stays an error, so a
    // database fault is not read as recording switched off.
    if (Is(hc.error(), kRecordNotFound)) return false;
    return Unexpected(Wrapf(hc.error(), "getting hub channel {}", hub_channel_id));
  }
  return hc->IsDeviceRecordingEnabled;
}

Result<std::optional<clients::ExecuteWorkflowResult>> WorkflowAssetService::ExecuteEventClipWorkflow(
    const Ctx& ctx, const std::string& hub_channel_id, const std::vector<std::string>& asset_ids) {
  // The clip is stored by now, which gave it its result; whatever the
  // workflow step does, the results changed.
  auto run = [&]() -> Result<std::optional<clients::ExecuteWorkflowResult>> {
    auto hc = hub_channel_repo_->GetByID(ctx, hub_channel_id);
    if (!hc) return Unexpected(Wrapf(hc.error(), "getting hub channel {}", hub_channel_id));
    const std::string& workflow_id = hc->ExternalWorkflowId;
    if (workflow_id.empty()) return std::nullopt;
    // Three answers lead on to the execution: a read error (logged), an empty optional, and a
    // workflow that ingests video. Only a workflow that was read and has Ingest.Video false ends
    // the step with no result.
    auto workflow = workflow_client_->GetWorkflow(ctx, workflow_id);
    if (!workflow) {
      logger::Warning(kTag, "Could not read workflow {} for channel {}, analysing the clip anyway: {}", workflow_id,
                      hub_channel_id, workflow.error());
    } else if (workflow->has_value() && !(*workflow)->Ingest.Video) {
      logger::Info(kTag, "Event clip for channel {} not analysed: workflow {} does not ingest video", hub_channel_id,
                   workflow_id);
      return std::nullopt;
    }
    auto result = workflow_client_->ExecuteWorkflow(ctx, workflow_id, asset_ids);
    if (!result) return Unexpected(result.error());
    return std::optional<clients::ExecuteWorkflowResult>(std::move(*result));
  };
  // The steps sit in a lambda so that each early return, be it a skip, an error or a result, still
  // passes the one notification below.
  auto out = run();
  ResultsChanged();
  return out;
}

Result<AnalyzeResult> WorkflowAssetService::AnalyzeUpload(const Ctx& ctx, const std::string& workflow_id,
                                                          const std::string& file_name, const std::string& content_type,
                                                          const std::string& metadata, std::istream& content,
                                                          int64_t size) {
  // The prefix test is case-sensitive: "image/png" gives an image asset, "Image/png" a video one.
  const auto type = content_type.starts_with("image/") ? clients::AssetTypeImage : clients::AssetTypeVideo;
  // A failure here needs no cleanup, as there is no asset id yet. From the next step on, each
  // failure has to discard the asset before it returns.
  auto info = asset_client_->GetUploadURLForType(ctx, file_name, metadata, type, size);
  if (!info) return Unexpected(Wrap(info.error(), "getting upload URL"));
  if (auto st = UploadReaderToURL(ctx, info->UploadURL, content_type, metadata, content, size, transfer_); !st) {
    // The outcome of the discard is not looked at, so the caller gets the upload's error and not
    // one from the cleanup.
    DiscardAsset(ctx, info->AssetID);
    return Unexpected(Wrap(st.error(), "uploading asset"));
  }
  auto executed = workflow_client_->ExecuteWorkflow(ctx, workflow_id, {info->AssetID});
  if (!executed) {
    DiscardAsset(ctx, info->AssetID);
    return Unexpected(Wrap(executed.error(), "executing workflow"));
  }
  ResultsChanged();
  return AnalyzeResult{.AssetID = info->AssetID, .SessionID = executed->SessionID, .Status = executed->Status};
}

// Best effort: a failed delete is logged and goes no further. Were it run under the caller's own
// context, an upload that failed because that context ended would leave its asset behind, since
// the delete would start already cancelled.
void WorkflowAssetService::DiscardAsset(const Ctx& ctx, const std::string& asset_id) {
  // The caller may have given up already: keep its values, not its end.
  auto [cleanup, cancel] = WithTimeout(WithoutCancel(ctx), kDiscardTimeout);
  auto st = asset_client_->DeleteAsset(cleanup, asset_id);
  cancel();
  if (!st) logger::Warning(kTag, "Could not delete asset {} after its analysis failed: {}", asset_id, st.error());
}

}  // namespace brisol::services
