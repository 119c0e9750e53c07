// Support and self-update sub-commands.
//
//   hubdev log-bundle --out FILE [--logs DIR] [--store DIR] [--key-dir DIR] [--trigger cli] [--note TEXT]
//   hubdev update check|download|install [--base URL] [--ca FILE] [--env dev] [--channel C]
//                 [--version V] [--commit C] [--build-channel C] [--exe PATH] [--download-dir DIR]
//
// log-bundle builds the support bundle the hub uploads (report.json, the
// newest logs up to 50 MiB, the store copy with its secrets cleared) from
// the log directory (default: the hub's) and DIR/default.db (default: the
// hub's store), and writes it to FILE instead of uploading it.
//
// update runs the self-updater against an update server (--base replaces
// the environment's, as BRISOL_UPDATE_BASE_URL does; --ca trusts a test
// server's authority). check prints the status; download checks and
// downloads into --download-dir (default: "update" in the cache directory);
// install checks, downloads (a verified file is reused) and installs into
// the install root of --exe (default: this executable, which is never in
// one). Every status change is printed as one JSON line.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "database/database.h"
#include "database/init_db.h"
#include "hubdev.h"
#include "repositories/account_repositories.h"
#include "services/support/log_report_service.h"
#include "services/updater/linux_installer.h"
#include "services/updater/updater.h"
#include "utils/file_manager.h"
#include "utils/platform.h"

namespace hubdev {
namespace {

using namespace brisol;

int Fail(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}

int RunLogBundle(int argc, char** argv) {
  CLI::App app{"Build a support log bundle into a file"};
  std::string out, logs, store, key_dir, trigger = "cli", note;
  app.add_option("--out", out, "where the zip archive goes")->required();
  app.add_option("--logs", logs, "log directory (default: the hub's)");
  app.add_option("--store", store, "folder of default.db (default: the hub's data directory)");
  app.add_option("--key-dir", key_dir, "folder of the credential key (default: the hub's)");
  app.add_option("--trigger", trigger, "crash, cli or user");
  app.add_option("--note", note, "the user's note");
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging("warning");

  const utils::FileManager& files = utils::GetFileManager();
  if (logs.empty()) {
    auto path = files.GetLogPath();
    if (!path) return Fail(path.error());
    logs = *path;
  }
  std::string db_path;
  if (store.empty()) {
    auto path = files.GetDatabasePath();
    if (!path) return Fail(path.error());
    db_path = *path;
  } else {
    db_path = store + "/" + std::string(database::kDatabaseFileName);
  }
  // A missing store is reported in the bundle, not created.
  std::shared_ptr<database::Database> db;
  std::string installation_id;
  if (std::filesystem::exists(db_path)) {
    auto opened = database::Database::Open(db_path, {.key_dir = key_dir});
    if (!opened) return Fail(opened.error());
    db = *opened;
    auto installation = repositories::NewInstallationRepository(db)->Get(Ctx::Background());
    if (installation && installation->has_value()) installation_id = (*installation)->ID;
  }

  const SysTime now = std::chrono::system_clock::now();
  services::LogBundleOptions options{
      .LogDir = logs,
      .Metadata = {.ReportedAt = now,
                   .Trigger = trigger,
                   .Note = services::TrimReportNote(note),
                   .Version = std::string(buildinfo::Version()),
                   .CommitSHA = std::string(buildinfo::Commit()),
                   .Environment = std::string(buildinfo::DefaultEnvironment()),
                   .OS = std::string(utils::kOperatingSystem),
                   .Arch = utils::Architecture(),
                   .InstallationID = installation_id},
      .SnapshotDB = [db](const Ctx& ctx,
                         const std::string& dest) { return services::SnapshotDatabase(ctx, db.get(), dest); },
      .Now = now,
  };
  auto zip = services::BuildLogBundle(Ctx::Background(), options);
  if (!zip) return Fail(zip.error());
  const auto dir = std::filesystem::path(*zip).parent_path();
  std::error_code ec;
  std::filesystem::copy_file(*zip, out, std::filesystem::copy_options::overwrite_existing, ec);
  const auto size = ec ? 0 : std::filesystem::file_size(out, ec);
  std::error_code removed;
  std::filesystem::remove_all(dir, removed);
  if (ec) return Fail(Errorf("write {}: {}", out, ec.message()));
  std::printf("wrote %s (%ju bytes)\n", out.c_str(), static_cast<uintmax_t>(size));
  return 0;
}

int RunUpdate(int argc, char** argv) {
  CLI::App app{"Run the self-updater against an update server"};
  app.require_subcommand(1);
  std::string base, ca, env = "dev", channel, version, commit, build_channel, exe, download_dir, level = "info";
  auto* check = app.add_subcommand("check", "check for an update and print the status");
  auto* download = app.add_subcommand("download", "check, then download and verify the artifact");
  auto* install = app.add_subcommand("install", "check, download and install into the install root of --exe");
  for (CLI::App* sub : {check, download, install}) {
    sub->add_option("--base", base, "update server base address (replaces the environment's)");
    sub->add_option("--ca", ca, "PEM file of the update server's certificate authority");
    sub->add_option("--env", env, "environment: prod, dev or local");
    sub->add_option("--channel", channel, "channel to check (default: the build's)");
    sub->add_option("--version", version, "running version (default: the build's)");
    sub->add_option("--commit", commit, "running commit (default: the build's)");
    sub->add_option("--build-channel", build_channel, "the build's update channel (default: the build's)");
    sub->add_option("--exe", exe, "the installed executable ROOT/versions/VERSION/bin/brisol");
    sub->add_option("--download-dir", download_dir, "download folder (default: \"update\" in the cache directory)");
    sub->add_option("--log-level", level, "debug, info, warning or error");
  }
  CLI11_PARSE(app, argc, argv);
  SetupConsoleLogging(level);

  auto cfg = config::Build(env, false, level, "", buildinfo::DefaultEnvironment());
  if (!cfg) return Fail(cfg.error());
  if (!base.empty()) cfg->UpdateBaseURL = base;
  updater::UpdaterOptions options{.DownloadDir = download_dir, .CAFile = ca, .Executable = exe};
  if (!version.empty()) options.Version = version;
  if (!commit.empty()) options.Commit = commit;
  if (!build_channel.empty()) options.Channel = build_channel;
  auto installer = std::make_shared<updater::LinuxInstaller>(updater::LinuxInstallerOptions{.Executable = exe});
  auto service = updater::NewUpdaterService(
      *cfg, installer,
      [](const updater::UpdateInfo& info) {
        std::printf("%s\n", nlohmann::json(info).dump().c_str());
        std::fflush(stdout);
      },
      options);

  const Ctx ctx = Ctx::Background();
  auto checked = service->CheckForUpdate(ctx, channel);
  if (checked.Err) return Fail(*checked.Err);
  if (check->parsed()) return 0;
  if (checked.Info->Status != updater::kStatusAvailable) {
    std::fprintf(stderr, "no update to %s (status %s)\n", download->parsed() ? "download" : "install",
                 checked.Info->Status.c_str());
    return 1;
  }
  if (auto downloaded = service->Download(ctx); !downloaded) return Fail(downloaded.error());
  if (download->parsed()) return 0;
  if (auto installed = service->Install(ctx); !installed) return Fail(installed.error());
  return 0;
}

Command log_bundle_cmd("log-bundle", "build the support log bundle into a file (--out FILE)", RunLogBundle);
Command update_cmd("update", "self-update against an update server: check, download, install", RunUpdate);

}  // namespace
}  // namespace hubdev
