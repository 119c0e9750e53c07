/*
 * Maintains the single record that describes this installation and passes it on to the cloud. Both
 * public save methods go through Save, which merges fresh system information into the stored
 * record inside a transaction. They differ in the report: EnsureInstallationUpToDate hands it to a
 * background task under the service's own context, whereas RegisterInstallation sends it on the
 * calling thread and returns its failure. Stop ends the background side and is also what the
 * destructor runs.
 */
#include "services/support/installation_service.h"

#include <unistd.h>

#include <openssl/rand.h>

#include "base/encoding.h"
#include "buildinfo/buildinfo.h"
#include "clients/core_clients.h"
#include "clients/middleware/standard_headers.h"
#include "logger/logger.h"
#include "repositories/account_repositories.h"
#include "repositories/user_repository.h"
#include "session/session.h"

namespace brisol::services {
namespace {

constexpr std::string_view kTag = "installation_service";

// A build without a version reports "0.0.1", so the record's version field is not left empty.
std::string AppVersion() {
  const std::string_view v = buildinfo::Version();
  return v.empty() ? std::string("0.0.1") : std::string(v);
}

}  // namespace

std::string NewDeviceIdentifier() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fmt::format("hub-{}", ::getpid());
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

InstallationService::InstallationService(session::Session* session,
                                         repositories::InstallationRepository* installation_repo,
                                         const clients::InstallationClient* client,
                                         repositories::UserRepository* user_repo, SystemInfoFunc collect)
    : session_(session),
      installation_repo_(installation_repo),
      client_(client),
      user_repo_(user_repo),
      collect_(collect ? std::move(collect) : SystemInfoFunc([] { return sysinfo::Collect(); })) {
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

InstallationService::~InstallationService() { Stop(); }

// Cancelling comes before waiting, so a report in flight is told to end instead of being waited
// for at full length. The wait is needed because the tasks use `this`.
void InstallationService::Stop() {
  cancel_();
  // A report that never ran is sent with the next refresh.
  (void)reports_.Wait();
}

Result<std::optional<models::Installation>> InstallationService::GetInstallation(const Ctx& ctx) {
  return installation_repo_->Get(ctx);
}

// A failed read stops the save; taking it for a first launch would give the installation a second
// device identifier. Nobody signed in and a failed user lookup are treated alike: the record is
// saved without a user id.
Result<models::Installation> InstallationService::Save(const Ctx& ctx) {
  auto existing = installation_repo_->Get(ctx);
  if (!existing) {
    logger::Error(kTag, "Failed to check existing installation: {}", existing.error());
    return Unexpected(existing.error());
  }
  const sysinfo::SystemInfo info = collect_();
  std::optional<std::string> user_id;
  if (auto user = user_repo_->GetCurrentUser(ctx); user && !user->ID.empty()) user_id = user->ID;

  models::Installation record;
  if (existing->has_value()) {
    logger::Info(kTag, "Updating installation with current system information");
    // Starting from the stored record keeps its id and device identifier; just the fields assigned
    // below are refreshed.
    record = **existing;
  } else {
    logger::Info(kTag, "First launch detected, creating installation");
    record.UDID = NewDeviceIdentifier();
  }
  record.Platform = std::string(middleware::kPlatformName);
  record.Language = info.Language;
  record.Locale = info.Locale;
  record.OSVersion = info.OSVersion;
  record.DeviceModel = info.DeviceModel;
  record.AppVersion = AppVersion();
  record.UserID = user_id;

  models::Installation saved;
  auto st = session_->Transaction(ctx, [&](const Ctx& tx) -> Status {
    auto stored = installation_repo_->Save(tx, record);
    if (!stored) return Unexpected(stored.error());
    // The repository's returned row is what callers get, since it can carry an id that `record`
    // did not have.
    saved = std::move(*stored);
    return Ok();
  });
  if (!st) {
    logger::Error(kTag, "Failed to save installation: {}", st.error());
    return Unexpected(st.error());
  }
  logger::Info(kTag, "Installation updated successfully");
  return saved;
}

Result<models::Installation> InstallationService::EnsureInstallationUpToDate(const Ctx& ctx) {
  auto saved = Save(ctx);
  if (!saved) return saved;
  if (client_ != nullptr) {
    // The task holds its own copy of the record and uses `ctx_`, not the caller's context, so it
    // can go on after this call has returned and its request has ended.
    reports_.Go(
        [this, record = *saved] {
          if (auto sent = client_->UpdateInstallation(ctx_, record); !sent) {
            logger::Warning(kTag, "Failed to sync installation to backend: {}", sent.error());
          }
        },
        "installation_report");
  }
  return saved;
}

Result<models::Installation> InstallationService::RegisterInstallation(const Ctx& ctx) {
  auto saved = Save(ctx);
  if (!saved) return saved;
  // The record is already saved at this point, so an error from here on means the cloud does not
  // know it, not that the local save failed.
  if (client_ == nullptr)
    return Unexpected(Errorf("register installation {} with backend: no cloud client", saved->ID));
  if (auto sent = client_->UpdateInstallation(ctx, *saved); !sent) {
    return Unexpected(Wrapf(sent.error(), "register installation {} with backend", saved->ID));
  }
  return saved;
}

}  // namespace brisol::services
