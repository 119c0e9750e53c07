// The online status of GET /api/v1/devices, the part of the answer worked
// out again for every request: N stream cameras, each a channel of this hub
// whose main stream the media service is asked about, through a reader
// shaped like the media service's (the stream path made from the ids, the
// stream table read under a shared lock). Time per request and per device
// tell whether the cost grows with the square of the devices.
//
//   build/release/bench/api/bench_api --benchmark_filter=Online
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/controllers/devices_controller.h"
#include "base/uuid.h"
#include "services/account/account_camera_service.h"

namespace {

using namespace brisol;

// The media service's answer: a path per stream, looked up under the
// supervisor's shared lock; every second camera is pulled.
class MediaShapedIngest : public services::IngestReader {
 public:
  bool IsIngesting(const std::string& hub_channel_id, const std::string& profile_id) override {
    const std::string path = hub_channel_id + "/" + profile_id;
    std::shared_lock lock(mu_);
    auto it = streams_.find(path);
    return it != streams_.end() && it->second != nullptr;
  }
  void Add(const std::string& path, bool up) { streams_[path] = up ? std::make_shared<int>(1) : nullptr; }

 private:
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<int>> streams_;
};

struct Inventory {
  std::vector<models::Device> devices;
  models::Hub hub;
  MediaShapedIngest ingest;
};

std::unique_ptr<Inventory> MakeInventory(int n) {
  auto inv = std::make_unique<Inventory>();
  inv->hub.ID = NewUUID();
  for (int i = 0; i < n; ++i) {
    models::Device d;
    d.ID = NewUUID();
    d.Name = "Camera " + std::to_string(i + 1);
    d.DeviceType = std::string(models::kDeviceTypeStream);
    models::Channel ch;
    ch.ID = NewUUID();
    models::Profile p;
    p.ID = NewUUID();
    p.URL = "rtsp://192.0.2." + std::to_string(10 + i % 200) + ":554/main";
    ch.Profiles.push_back(p);
    d.Channels.push_back(ch);
    models::HubChannel hc;
    hc.ID = NewUUID();
    hc.ChannelID = ch.ID;
    models::HubProfile hp;
    hp.ID = NewUUID();
    hp.ProfileID = p.ID;
    hp.Profile = p;
    hc.HubProfiles.push_back(hp);
    inv->hub.HubChannels.push_back(hc);
    inv->ingest.Add(hc.ID + "/" + p.ID, i % 2 == 0);
    inv->devices.push_back(std::move(d));
  }
  return inv;
}

void BM_DeviceListOnlineStatus(benchmark::State& state) {
  const auto inv = MakeInventory(static_cast<int>(state.range(0)));
  // Worked out once per version of the store, as the kept list does.
  const auto probes = controllers::OnlineProbes(inv->devices, &inv->hub);
  const controllers::OnlineRule rule{.Ingest = &inv->ingest};
  for (auto _ : state) benchmark::DoNotOptimize(controllers::OnlineStatus(probes, rule));
  state.counters["per_device"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DeviceListOnlineStatus)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
