#include "support/testcam.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/url.h"
#include "support/test_support.h"

namespace brisol::testing {

Result<std::unique_ptr<TestCam>> TestCam::Start(const TestCamOptions& o, std::chrono::milliseconds ready_timeout) {
  ChildOptions opts;
  opts.path = "/usr/bin/python3";
  opts.args = {std::string(BRISOL_SOURCE_DIR) + "/tools/testcam/testcam.py",
               "--codec",
               o.codec,
               "--audio",
               o.audio,
               "--width",
               std::to_string(o.width),
               "--height",
               std::to_string(o.height),
               "--fps",
               std::to_string(o.fps),
               "--gop",
               std::to_string(o.gop),
               "--bframes",
               std::to_string(o.bframes),
               "--port",
               std::to_string(o.port),
               "--path",
               o.path,
               "--auth",
               o.auth,
               "--bitrate",
               std::to_string(o.bitrate)};
  for (const auto& p : o.extra_paths) opts.args.insert(opts.args.end(), {"--path", p});
  if (o.still) opts.args.push_back("--still");
  if (o.stalled_track) opts.args.push_back("--stalled-track");
  if (!o.user.empty()) {
    opts.args.insert(opts.args.end(), {"--user", o.user, "--password", o.password});
  }
  if (!o.onvif.empty()) {
    opts.args.insert(opts.args.end(), {"--onvif", o.onvif});
    opts.args.insert(opts.args.end(), o.onvif_args.begin(), o.onvif_args.end());
  }
  opts.stdout_mode = Stdio::kPipe;
  opts.stderr_mode = Stdio::kInherit;
  auto child = ChildProcess::Start(Ctx::Background(), std::move(opts));
  if (!child) return Unexpected(Wrap(child.error(), "start testcam"));
  std::unique_ptr<TestCam> cam(new TestCam());
  cam->child_ = std::move(*child);
  cam->options_ = o;
  // The ONVIF camera's lines come before READY.
  std::vector<std::string> preceding;
  auto ready = ReadReadyLine(*cam->child_, ready_timeout, "testcam", &preceding);
  if (!ready) return Unexpected(ready.error());
  cam->url_ = *ready;
  for (const std::string& line : preceding) {
    if (line.rfind("ONVIF http://", 0) == 0) {
      if (auto u = Url::Parse(line.substr(6))) cam->onvif_host_port_ = u->Host();
    } else if (line.rfind("DISCOVERY ", 0) == 0) {
      cam->discovery_port_ = std::stoi(line.substr(line.rfind(':') + 1));
    }
  }
  auto u = Url::Parse(cam->url_);
  if (!u) return Unexpected(u.error());
  cam->port_ = std::stoi(u->Port());
  return cam;
}

TestCam::~TestCam() { Stop(); }

std::string TestCam::URLWithCredentials() const {
  auto u = Url::Parse(url_);
  if (!u || options_.user.empty()) return url_;
  u->SetUserPassword(options_.user, options_.password);
  return u->String();
}

std::string TestCam::URLFor(const std::string& path) const {
  auto u = Url::Parse(url_);
  if (!u) return url_;
  u->SetPath(path);
  return u->String();
}

std::string TestCam::URLWithCredentialsFor(const std::string& path) const {
  auto u = Url::Parse(URLWithCredentials());
  if (!u) return url_;
  u->SetPath(path);
  return u->String();
}

void TestCam::DropClients() {
  if (child_) child_->Signal(SIGUSR1);
}

void TestCam::Stop() {
  if (!child_) return;
  child_->Kill();
  child_->Wait();
  child_.reset();
}

FakeOnvifCamera::FakeOnvifCamera(std::vector<std::string> flags) {
  flags.insert(flags.end(), {"--discovery-port", "0", "--journal", dir.Join("journal")});
  auto started = TestCam::Start({.onvif = "127.0.0.1:0", .onvif_args = flags});
  if (!started) ADD_FAILURE() << started.error().Message();
  if (started) cam = std::move(*started);
}

std::string FakeOnvifCamera::Port() const {
  const std::string& host_port = cam->OnvifHostPort();
  return host_port.substr(host_port.rfind(':') + 1);
}

std::multiset<std::string> FakeOnvifCamera::Journal(const std::string& key) const {
  std::multiset<std::string> out;
  std::istringstream in(ReadFile(dir.Join("journal")));
  for (std::string line; std::getline(in, line);) {
    auto v = nlohmann::json::parse(line)[key];
    out.insert(v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out;
}

}  // namespace brisol::testing
