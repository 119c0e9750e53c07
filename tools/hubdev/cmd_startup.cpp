// `hubdev startup DIR [--env local] [--ca-file CA] [--seconds N] [--log-level debug]`:
// the whole hub as the daemon builds it (NewApp over the store in DIR, the
// data folder), without the status item and the local API, until SIGINT or
// SIGTERM (or N seconds); then Close. Prints "started in N ms", the five
// periodic jobs, and "closed in N ms". The cloud's CA file may also come
// from BRISOL_CLOUD_CA_FILE.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/core.h>

#include "app/app.h"
#include "config/config.h"
#include "hubdev.h"
#include "schedulers/scheduler.h"

namespace hubdev {
namespace {

using namespace brisol;

int RunStartup(int argc, char** argv) {
  CLI::App cli{"Build the hub with NewApp over the store in DIR and run it until SIGINT or SIGTERM"};
  std::string dir, env = "local", ca_file, level = "info";
  double seconds = 0;
  cli.add_option("dir", dir, "the data folder (default.db, segments, events)")->required();
  cli.add_option("--env", env, "cloud environment: prod, dev or local (the fake cloud)");
  cli.add_option("--ca-file", ca_file, "PEM file of the cloud's certificate authority");
  cli.add_option("--seconds", seconds, "stop after this many seconds (0: at SIGINT or SIGTERM)");
  cli.add_option("--log-level", level, "debug, info, warning or error");
  CLI11_PARSE(cli, argc, argv);
  ::setenv("BRISOL_DATA_DIR", std::filesystem::absolute(dir).c_str(), 1);
  if (auto st = config::Initialize(env, false, level, "text"); !st) {
    fmt::print(stderr, "startup: {}\n", st.error().Message());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto app = app::NewApp({.CloudCAFile = ca_file});
  if (!app) {
    fmt::print(stderr, "startup: {}\n", app.error().Message());
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  Print(fmt::format("started in {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(started - t0).count()));
  for (const auto& job : (*app)->ListSchedulers()) {
    Print(fmt::format("job {} {}", job.ID, job.Status));
  }
  WaitForSignal(seconds);
  const auto t1 = std::chrono::steady_clock::now();
  (*app)->Close();
  Print(fmt::format(
      "closed in {} ms",
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1).count()));
  std::fflush(stdout);
  // The hub's threads may still be running: no static destructors.
  std::_Exit(0);
}

Command startup_cmd("startup", "build the whole hub with NewApp over the store in DIR until SIGINT", RunStartup);

}  // namespace
}  // namespace hubdev
