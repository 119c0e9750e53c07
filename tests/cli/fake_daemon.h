// A stand-in daemon for the tests of the executable: a loopback HTTP server
// whose port sits in a lock file the test holds, in a data folder of its own,
// and a runner of `brisol` with that folder as its environment.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/child_process.h"
#include "cli/run_support.h"
#include "lockfile/lockfile.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

namespace brisol::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline const std::string kBrisol = std::string(BRISOL_BINARY_DIR) + "/src/cmd/brisol/brisol";

inline CannedReply JSONReply(int status, const json& body) {
  return CannedReply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
}

// The environment of a `brisol` run whose folders all lie below `dir`, with
// the machine's own daemon, token and service settings cleared.
inline std::vector<std::string> HomeEnv(const TempDir& dir) {
  return {"BRISOL_DATA_DIR=" + dir.Join("data"),
          "XDG_STATE_HOME=" + dir.Join("state"),
          "XDG_CACHE_HOME=" + dir.Join("cache"),
          "XDG_CONFIG_HOME=" + dir.Join("config"),
          "HOME=" + dir.Join("home"),
          "BRISOL_DAEMON_DIR=",
          "BRISOL_TOKEN=",
          "BRISOL_HUB_TOKEN=",
          "BRISOL_SERVICE_UNIT=",
          "INVOCATION_ID="};
}

// `env` with each of `extra` replacing an entry of the same name.
inline std::vector<std::string> WithEnv(std::vector<std::string> env, const std::vector<std::string>& extra) {
  for (const auto& e : extra) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(name); });
    env.push_back(e);
  }
  return env;
}

// One run of `brisol` (or of `program`, which runs it) to its end: `input`
// on standard input, both outputs read whole.
inline Ran RunBrisol(std::vector<std::string> args, const std::vector<std::string>& env, const std::string& input = "",
                     const std::string& cwd = "", const std::string& program = kBrisol) {
  auto child = ChildProcess::Start(Ctx::Background(), ChildOptions{.path = program,
                                                                   .args = std::move(args),
                                                                   .stdin_mode = Stdio::kPipe,
                                                                   .stdout_mode = Stdio::kPipe,
                                                                   .stderr_mode = Stdio::kPipe,
                                                                   .env = env,
                                                                   .dir = cwd});
  EXPECT_TRUE(child) << child.error().Message();
  Ran r;
  if (!child) return r;
  if (!input.empty()) (void)!::write((*child)->StdinFd(), input.data(), input.size());
  (*child)->CloseStdin();
  std::thread err_reader([&] { r.err = Drain((*child)->StderrFd()); });
  r.out = Drain((*child)->StdoutFd());
  err_reader.join();
  r.code = (*child)->Wait().code;
  return r;
}

// `brisol ARGS` run by this process's own command tree in a forked child,
// with `env` ("NAME=value") set and standard input empty: no new executable,
// whose start costs a sanitizer build most of a second of CPU. For the runs
// that test the command tree (its help, its completions) by the hundred;
// the rest run the executable as a user does (RunBrisol).
Ran RunForked(const std::vector<std::string>& args, const std::vector<std::string>& env);
// Each of `runs` in turn, in one forked child: a fork of a sanitizer-built
// test process (its page tables, then every page the child writes) costs
// several times what a run of the tree does.
std::vector<Ran> RunForkedEach(const std::vector<std::vector<std::string>>& runs, const std::vector<std::string>& env);

// The port the lock record in the data folder `data` names (0 without
// one), read in this process. A wait for a daemon asks `brisol status` only
// once the record names a port: each run of it is a sanitizer-built start,
// most of a CPU second, and a wait that ran them back to back took that from
// the start it waits for.
inline int LockedPort(const std::string& data) {
  const auto read = lockfile::Read(data);
  return read.error ? 0 : read.info.Port;
}

// A data folder whose lock names `server` as the running daemon.
struct FakeDaemon {
  TempDir dir;
  HttpTestServer server;
  std::unique_ptr<lockfile::Lock> lock;
  std::string cwd;  // the runs' working directory; empty: the test's

  explicit FakeDaemon(HttpTestServer::Handler h) : server(std::move(h)) {
    fs::create_directories(dir.Join("data"));
    fs::permissions(dir.Join("data"), fs::perms::owner_all);
    auto l = lockfile::Acquire(dir.Join("data"), "0.1.0");
    EXPECT_TRUE(l);
    lock = std::move(*l);
    EXPECT_TRUE(lock->SetPort(server.Port()));
  }
  std::vector<std::string> Env() const { return HomeEnv(dir); }
  Ran Run(std::vector<std::string> args, const std::string& input = "",
          const std::vector<std::string>& extra_env = {}) const {
    return RunBrisol(std::move(args), WithEnv(Env(), extra_env), input, cwd);
  }
  std::vector<RecordedRequest> Without(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.Requests()) {
      if (r.path != path) out.push_back(r);
    }
    return out;
  }
};

}  // namespace brisol::testing
