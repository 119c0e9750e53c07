// The cost of the sync round on a real store file: a round that pushes
// 1,000 changed records and stores an answer of 1,000 records, and a round
// whose deletion pass removes 5,000 rows the cloud no longer lists. The
// exchange runs in-process (the request and the answer still go through the
// wire mapping and their JSON text), so the figures are the hub's own cost:
// milliseconds per round and the SQL statements it ran.
//
//   build/release/bench/services/bench_services --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/uuid.h"
#include "clients/core_api/records.h"
#include "clients/sync_mapping.h"
#include "database/init_db.h"
#include "logger/logger.h"
#include "notifications/change_notifier.h"
#include "repositories/repositories.h"
#include "services/sync/sync_service.h"
#include "session/session.h"

namespace {

using namespace brisol;

// Records per camera: device, channel, two profiles, hub channel, two hub
// profiles.
constexpr int kRecordsPerCamera = 7;

struct Store {
  explicit Store(const std::string& dir) {
    std::filesystem::create_directories(dir);
    db = *database::InitDBAt(dir + "/default.db", {.key_dir = dir + "/keys"});
    session = session::NewDbSession(db);
    repos = repositories::NewRepositories(db, *session, notifier);
    models::Installation installation;
    installation.ID = NewUUID();
    installation.Platform = "linux";
    (void)repos.Installations->Save(ctx, installation);
    hub_id = installation.ID;
    models::Hub hub;
    hub.ID = hub_id;
    hub.Name = "Home";
    (void)repos.Hubs->CreateOrUpdate(ctx, hub);
    models::Auth tokens;
    tokens.AccessToken = "bench-access";
    tokens.RefreshToken = "bench-refresh";
    (void)repos.Auth->Save(ctx, tokens);
  }

  // Rounds only: no listener runs, so the service hears no change.
  services::SyncServiceDeps Deps(services::SyncExchange* exchange) {
    return services::SyncServiceDepsFrom(session.get(), repos, exchange);
  }

  // `n` cameras of this hub, written in one transaction; with `record`
  // every record also gets its change record. The ids of everything
  // written.
  std::vector<std::string> AddCameras(int n, bool record) {
    std::vector<std::pair<std::string, std::string>> written;  // id, kind
    (void)session->Transaction(ctx, [&](const Ctx& tx) -> Status {
      for (int i = 0; i < n; ++i) {
        models::Device device;
        device.Name = "camera " + std::to_string(i);
        device.URL = "rtsp://192.0.2.1:554/main";
        device.DeviceType = "onvif";
        device.Password = "bench-camera-password";
        models::Channel channel;
        channel.Name = "ch1";
        for (auto [name, w, h] : {std::tuple{"main", 1920, 1080}, std::tuple{"sub", 640, 360}}) {
          models::Profile p;
          p.Name = name;
          p.URL = std::string("rtsp://192.0.2.1:554/") + name;
          p.Width = w;
          p.Height = h;
          p.Transport = "udp";
          channel.Profiles.push_back(p);
        }
        device.Channels.push_back(channel);
        (void)repos.Devices->Create(tx, device);
        models::HubChannel hc;
        hc.Name = device.Name;
        hc.HubID = hub_id;
        hc.ChannelID = device.Channels[0].ID;
        for (const models::Profile& p : device.Channels[0].Profiles) {
          models::HubProfile hp;
          hp.Name = p.Name;
          hp.ProfileID = p.ID;
          hc.HubProfiles.push_back(hp);
        }
        (void)repos.HubChannels->Create(tx, hc);
        written.emplace_back(device.ID, "device");
        written.emplace_back(device.Channels[0].ID, "channel");
        for (const models::Profile& p : device.Channels[0].Profiles) written.emplace_back(p.ID, "profile");
        written.emplace_back(hc.ID, "hubChannel");
        for (const models::HubProfile& hp : hc.HubProfiles) written.emplace_back(hp.ID, "hubProfile");
      }
      return Ok();
    });
    std::vector<std::string> ids;
    for (const auto& [id, kind] : written) {
      if (record) (void)repos.SyncItems->CreateOrUpdateByObjectId(ctx, id, kind);
      ids.push_back(id);
    }
    return ids;
  }

  const Ctx ctx = Ctx::Background();
  std::shared_ptr<database::Database> db;
  std::unique_ptr<session::Session> session;
  std::shared_ptr<notifications::ChangeNotifier> notifier = notifications::NewChangeNotifier();
  repositories::Repositories repos;
  std::string hub_id;
};

// The cloud, in-process: the request is encoded as it would be sent; the
// answer is decoded from its JSON text.
class WireExchange : public services::SyncExchange {
 public:
  explicit WireExchange(std::string answer) : answer_(std::move(answer)) {}
  Result<clients::SyncResponse> Sync(const Ctx&, const clients::SyncRequest& request) override {
    auto sent = core_api::MarshalJSON(clients::SyncRequestToDto(request));
    if (!sent) return Unexpected(sent.error());
    sent_bytes = sent->size();
    core_api::SyncDtoV2 dto;
    if (auto s = core_api::UnmarshalJSON(answer_, dto); !s) return Unexpected(s.error());
    return clients::SyncDtoToResponse(dto);
  }
  size_t sent_bytes = 0;

 private:
  std::string answer_;
};

std::vector<httpclient::Uuid> Uuids(const std::vector<std::string>& ids) {
  std::vector<httpclient::Uuid> out;
  for (const std::string& id : ids) out.push_back(*httpclient::Uuid::Parse(id));
  return out;
}

// An answer carrying `cameras` new cameras of `hub_id` (7 records each) and
// id lists that name them and `listed` (local records the cloud still has,
// by kind).
std::string Answer(int cameras, const std::string& hub_id,
                   const std::map<std::string, std::vector<std::string>>& listed) {
  core_api::SyncDtoV2 dto;
  dto.Timestamp = 1'700'000'000'000;
  std::map<std::string, std::vector<std::string>> ids = listed;
  ids["hub"].push_back(hub_id);
  dto.Devices.emplace();
  dto.Channels.emplace();
  dto.Profiles.emplace();
  dto.HubChannels.emplace();
  dto.HubProfiles.emplace();
  for (int i = 0; i < cameras; ++i) {
    models::Device d;
    d.ID = NewUUID();
    d.Name = "cloud camera " + std::to_string(i);
    d.URL = "rtsp://192.0.2.2:554/main";
    d.DeviceType = "onvif";
    d.CreatedAt = models::Timestamp::FromUnixMilli(1'700'000'000'000);
    models::Channel c;
    c.ID = NewUUID();
    c.Name = "ch1";
    c.DeviceID = d.ID;
    c.CreatedAt = d.CreatedAt;
    models::HubChannel hc;
    hc.ID = NewUUID();
    hc.Name = d.Name;
    hc.HubID = hub_id;
    hc.ChannelID = c.ID;
    hc.CreatedAt = d.CreatedAt;
    dto.Devices->push_back(clients::DeviceToDto(d));
    dto.Channels->push_back(clients::ChannelToDto(c));
    dto.HubChannels->push_back(clients::HubChannelToDto(hc));
    ids["device"].push_back(d.ID);
    ids["channel"].push_back(c.ID);
    ids["hubChannel"].push_back(hc.ID);
    for (const char* name : {"main", "sub"}) {
      models::Profile p;
      p.ID = NewUUID();
      p.Name = name;
      p.URL = std::string("rtsp://192.0.2.2:554/") + name;
      p.ChannelID = c.ID;
      p.Width = 1920;
      p.Height = 1080;
      p.CreatedAt = d.CreatedAt;
      models::HubProfile hp;
      hp.ID = NewUUID();
      hp.Name = name;
      hp.HubChannelID = hc.ID;
      hp.ProfileID = p.ID;
      hp.CreatedAt = d.CreatedAt;
      dto.Profiles->push_back(clients::ProfileToDto(p));
      dto.HubProfiles->push_back(clients::HubProfileToDto(hp));
      ids["profile"].push_back(p.ID);
      ids["hubProfile"].push_back(hp.ID);
    }
  }
  dto.DeviceIds = Uuids(ids["device"]);
  dto.ChannelIds = Uuids(ids["channel"]);
  dto.ProfileIds = Uuids(ids["profile"]);
  dto.LayoutIds = Uuids(ids["layout"]);
  dto.HubIds = Uuids(ids["hub"]);
  dto.HubChannelIds = Uuids(ids["hubChannel"]);
  dto.HubProfileIds = Uuids(ids["hubProfile"]);
  return *core_api::MarshalJSON(dto);
}

std::string FreshDir() {
  char tmpl[] = "/tmp/brisol-sync-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

// Runs one round with the statements counted; its figures.
services::SyncReport TimedRound(benchmark::State& state, Store& store, services::SyncExchange& exchange,
                                int64_t& statements) {
  std::atomic<int64_t> count{0};
  services::SyncService sync(store.Deps(&exchange));
  store.db->SetStatementObserverForTesting([&](std::string_view) { ++count; });
  const auto start = std::chrono::steady_clock::now();
  auto report = sync.SyncWithReport(store.ctx, false);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  store.db->SetStatementObserverForTesting(nullptr);
  if (!report) state.SkipWithError(report.error().Message().c_str());
  state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  statements = count.load();
  return report ? *report : services::SyncReport{};
}

void Count(benchmark::State& state, int64_t statements, const services::SyncReport& r) {
  state.counters["statements"] = static_cast<double>(statements);
  state.counters["sent"] = r.Sent;
  state.counters["received"] = r.Received;
  state.counters["deleted"] = r.Deleted;
}

// About 1,000 records each way: 125 changed cameras (875 records) and 125
// changed layouts pushed; 143 new cameras of this hub (1,001 records)
// stored. The cloud still lists every local record, so nothing is deleted.
void BM_SyncRound1000EachWay(benchmark::State& state) {
  int64_t statements = 0;
  services::SyncReport report;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshDir();
    {
      Store store(dir);
      std::map<std::string, std::vector<std::string>> listed;
      auto ids = store.AddCameras(125, /*record=*/true);
      for (size_t i = 0; i < ids.size(); ++i) {
        static const char* kinds[] = {"device",     "channel",    "profile",   "profile",
                                      "hubChannel", "hubProfile", "hubProfile"};
        listed[kinds[i % kRecordsPerCamera]].push_back(ids[i]);
      }
      std::vector<std::string> layouts;
      (void)store.session->Transaction(store.ctx, [&](const Ctx& tx) -> Status {
        for (int i = 0; i < 125; ++i) {
          models::Layout layout;
          layout.Name = "layout " + std::to_string(i);
          layout.ChannelOrder = listed["channel"][static_cast<size_t>(i)];
          (void)store.repos.Layouts->Create(tx, layout);
          layouts.push_back(layout.ID);
        }
        return Ok();
      });
      for (const std::string& id : layouts) {
        (void)store.repos.SyncItems->CreateOrUpdateByObjectId(store.ctx, id, "layout");
      }
      listed["layout"] = layouts;
      WireExchange exchange(Answer(143, store.hub_id, listed));
      state.ResumeTiming();
      report = TimedRound(state, store, exchange, statements);
    }
    std::filesystem::remove_all(dir);
  }
  Count(state, statements, report);
}
BENCHMARK(BM_SyncRound1000EachWay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A deletion pass over 5,000 rows: 714 unchanged cameras of this hub (4,998
// records) and two layouts, none of which the cloud lists any more.
void BM_DeletionPass5000(benchmark::State& state) {
  int64_t statements = 0;
  services::SyncReport report;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = FreshDir();
    {
      Store store(dir);
      store.AddCameras(714, /*record=*/false);
      (void)store.session->Transaction(store.ctx, [&](const Ctx& tx) -> Status {
        for (int i = 0; i < 2; ++i) {
          models::Layout layout;
          layout.Name = "layout " + std::to_string(i);
          (void)store.repos.Layouts->Create(tx, layout);
        }
        return Ok();
      });
      WireExchange exchange(Answer(0, store.hub_id, {}));
      state.ResumeTiming();
      report = TimedRound(state, store, exchange, statements);
    }
    std::filesystem::remove_all(dir);
  }
  Count(state, statements, report);
}
BENCHMARK(BM_DeletionPass5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  (void)logger::Initialize({.console = false, .file = false, .level = logger::Level::kError});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
