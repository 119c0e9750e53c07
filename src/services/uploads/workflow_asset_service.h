// WorkflowAssetService: the hub's one road for putting media into the
// cloud's AI workflows. It asks the platform for presigned upload and
// download addresses of assets, deletes assets, runs a hub channel's
// analysis workflow on uploaded event clips, and uploads-and-analyses a
// file in one call, deleting the asset again when a later step fails.
//
//   services::WorkflowAssetService assets(hub_channel_repo, &asset_client, &workflow_client, transfer);
//   auto result = assets.AnalyzeUpload(ctx, workflow_id, "snap.jpg", "image/jpeg", metadata, in, size);
//
// It keeps no state: any task may call any operation at any time. Log tag
// "workflow_asset_service".
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "clients/middleware/http_client.h"
#include "clients/platform_clients.h"

namespace brisol::repositories {
class HubChannelsRepository;
}

namespace brisol::services {

// This service's own "asset not found", so that the local API answers 404
// by an identity test against this value alone.
inline constexpr ErrorKind ErrWorkflowAssetNotFound{"asset not found"};

struct AnalyzeResult {
  std::string AssetID;
  // From the workflow execution; empty when it reported none.
  std::string SessionID;
  std::string Status;
};

// Upload a file and run a workflow on it (the local API's analysis
// endpoint, snapshot analysis).
// Thread-safe: implementations serve any request thread.
class WorkflowAnalyzeServiceInterface {
 public:
  virtual ~WorkflowAnalyzeServiceInterface() = default;
  virtual Result<AnalyzeResult> AnalyzeUpload(const Ctx& ctx, const std::string& workflow_id,
                                              const std::string& file_name, const std::string& content_type,
                                              const std::string& metadata, std::istream& content, int64_t size) = 0;
};

// The clip uploader and the local API.
// Thread-safe: implementations serve any request thread and the uploader's workers.
class WorkflowAssetServiceInterface : public WorkflowAnalyzeServiceInterface {
 public:
  virtual Status DeleteAsset(const Ctx& ctx, const std::string& asset_id) = 0;
  virtual Result<std::optional<clients::ExecuteWorkflowResult>> ExecuteEventClipWorkflow(
      const Ctx& ctx, const std::string& hub_channel_id, const std::vector<std::string>& asset_ids) = 0;
  virtual Result<std::string> GetDownloadURL(const Ctx& ctx, const std::string& asset_id) = 0;
  virtual Result<clients::AssetUploadInfo> GetUploadURL(const Ctx& ctx, const std::string& hub_channel_id,
                                                        const std::string& file_name, const std::string& metadata,
                                                        int64_t size) = 0;
  virtual Result<bool> RecordsEvents(const Ctx& ctx, const std::string& hub_channel_id) = 0;
};

// Thread-safe: const after construction; its clients serve every task.
class WorkflowAssetService final : public WorkflowAssetServiceInterface {
 public:
  // Every pointer must outlive the service. `transfer` configures the
  // presigned uploads of AnalyzeUpload (CA file, connect and low-speed
  // limits). `results_changed`, when given, is told after each call that
  // adds, fills or removes an analysis result in the cloud: a clip's
  // workflow step (the clip uploader calls it once the clip is stored,
  // which made its result), an analysed upload, a deleted asset. It must
  // not wait.
  WorkflowAssetService(repositories::HubChannelsRepository* hub_channel_repo,
                       const clients::WorkflowAssetClientInterface* asset_client,
                       const clients::WorkflowClientInterface* workflow_client,
                       middleware::HTTPClientOptions transfer = {}, std::function<void()> results_changed = {});

  // The asset type is "Image" for a content type starting with "image/"
  // (exactly), else "Video". A failed upload or execution deletes the asset
  // (with 10 s of its own, also when `ctx` has ended) and returns
  // "uploading asset: %w" or "executing workflow: %w".
  Result<AnalyzeResult> AnalyzeUpload(const Ctx& ctx, const std::string& workflow_id, const std::string& file_name,
                                      const std::string& content_type, const std::string& metadata,
                                      std::istream& content, int64_t size) override;
  // ErrWorkflowAssetNotFound itself when the cloud has no such asset.
  Status DeleteAsset(const Ctx& ctx, const std::string& asset_id) override;
  // None without a workflow, or when the workflow does not take video; a
  // workflow that cannot be read is run anyway.
  Result<std::optional<clients::ExecuteWorkflowResult>> ExecuteEventClipWorkflow(
      const Ctx& ctx, const std::string& hub_channel_id, const std::vector<std::string>& asset_ids) override;
  Result<std::string> GetDownloadURL(const Ctx& ctx, const std::string& asset_id) override;
  // A video asset; "getting hub channel %s: %w" for an unknown channel.
  Result<clients::AssetUploadInfo> GetUploadURL(const Ctx& ctx, const std::string& hub_channel_id,
                                                const std::string& file_name, const std::string& metadata,
                                                int64_t size) override;
  // The channel's recording switch; false (no error) for an unknown channel.
  Result<bool> RecordsEvents(const Ctx& ctx, const std::string& hub_channel_id) override;

 private:
  void DiscardAsset(const Ctx& ctx, const std::string& asset_id);
  void ResultsChanged() const;

  repositories::HubChannelsRepository* hub_channel_repo_;
  const clients::WorkflowAssetClientInterface* asset_client_;
  const clients::WorkflowClientInterface* workflow_client_;
  middleware::HTTPClientOptions transfer_;
  std::function<void()> results_changed_;
};

}  // namespace brisol::services
