// InstallationService: this installation's one record in the store (its id
// is also the current hub's id), kept up to date with the system
// information, the running version and the signed-in user, created with a
// new device identifier at the first launch and reported to the cloud.
//
//   services::InstallationService installations(session, installation_repo, &installation_client, user_repo);
//   auto saved = installations.EnsureInstallationUpToDate(ctx);   // the cloud report follows on its own task
//
// Log tag "installation_service".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/task_group.h"
#include "models/account.h"
#include "services/support/app_start_service.h"
#include "services/sysinfo/sysinfo.h"

namespace brisol::session {
class Session;
}
namespace brisol::repositories {
class InstallationRepository;
class UserRepository;
}  // namespace brisol::repositories
namespace brisol::clients {
class InstallationClient;
}

namespace brisol::services {

// 16 bytes of the system's secure random source as 32 lower-case hex
// digits; "hub-<pid>" when the source fails.
std::string NewDeviceIdentifier();

using SystemInfoFunc = std::function<sysinfo::SystemInfo()>;

// Thread-safe: set once but for the reports, a task group that guards itself.
class InstallationService : public InstallationUpdater {
 public:
  // Every pointer must outlive the service; `client` may be null (no cloud
  // report). `collect` defaults to sysinfo::Collect.
  InstallationService(session::Session* session, repositories::InstallationRepository* installation_repo,
                      const clients::InstallationClient* client, repositories::UserRepository* user_repo,
                      SystemInfoFunc collect = {});
  // Stop.
  ~InstallationService() override;
  InstallationService(const InstallationService&) = delete;
  InstallationService& operator=(const InstallationService&) = delete;

  Result<std::optional<models::Installation>> GetInstallation(const Ctx& ctx);
  // Saves the record (platform "linux", system information, version, user)
  // and returns it; the cloud report runs afterwards on a task of its own
  // (a failure is logged "Failed to sync installation to backend: %v").
  Result<models::Installation> EnsureInstallationUpToDate(const Ctx& ctx) override;
  // Saves the record, then reports it with the caller's context: "register
  // installation %s with backend: %w" when the cloud refuses.
  Result<models::Installation> RegisterInstallation(const Ctx& ctx);
  // Cancels a cloud report still running and waits for it; a later one
  // starts cancelled.
  void Stop();

 private:
  Result<models::Installation> Save(const Ctx& ctx);

  session::Session* session_;
  repositories::InstallationRepository* installation_repo_;
  const clients::InstallationClient* client_;
  repositories::UserRepository* user_repo_;
  SystemInfoFunc collect_;
  Ctx ctx_;
  CancelFunc cancel_;
  TaskGroup reports_;
};

}  // namespace brisol::services
