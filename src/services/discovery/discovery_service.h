// DiscoveryService finds ONVIF cameras on the local network with
// WS-Discovery: on every up, non-loopback IPv4 interface it sends a Probe for
// network video transmitters and one for devices to 239.255.255.250:3702,
// collects the ProbeMatch answers for 5 s, keeps the cameras of the latest
// scan in a cache keyed by endpoint reference and hands each one to the
// registered listeners.
//
// Any host on the LAN sees the Probe and can answer it with anything, as
// often as it likes: lines about unreadable answers are rate-limited, and
// the cameras found reach the listeners through a bounded queue served by
// a few tasks on the shared worker pool (a full queue drops, with a counted
// warning), so a flood costs neither a thread per answer nor a log line
// each.
//
//   discovery::DiscoveryService scanner;
//   auto remove = scanner.OnDeviceFound([](const discovery::Onvif& cam) { ... });
//   scanner.Start(std::chrono::seconds(60));   // a scan now, then every 60 s
//   if (auto st = scanner.TriggerProbe(); !st) ...   // a scan now, once the loop is free
//   scanner.Stop();                            // scans in progress end early
//
// A stopped service is not started again. Listener functions must not call
// Stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/repeat_limiter.h"
#include "base/task_group.h"
#include "base/thread_annotations.h"
#include "base/thread_start.h"
#include "services/discovery/ws_discovery.h"

namespace brisol::discovery {

struct NetworkInterface {
  std::string Address;  // the IPv4 address as text
  std::string CIDR;     // address and prefix length
  std::string Family = "IPv4";
};

// Every network address of the up, non-loopback interfaces that has an IPv4
// form (loopback addresses left out); empty when they cannot be listed.
std::vector<NetworkInterface> GetIPv4NetworkInterfaces();

// What the local API and the composition root use.
// Thread-safe: implementations serve any request thread.
class DiscoveryServiceInterface {
 public:
  virtual ~DiscoveryServiceInterface() = default;
  // With a cached endpoint reference: whether that camera was seen at
  // `host`. Otherwise whether some cached camera was seen at `host` (with
  // `mac`, compared exactly, when one is given).
  virtual bool IsDeviceOnline(const std::string& host, const std::optional<std::string>& urn,
                              const std::optional<std::string>& mac) = 0;
  // Registers a listener; the returned function removes it again.
  virtual std::function<void()> OnDeviceFound(std::function<void(const Onvif&)> listener) = 0;
  // Asks the scan loop for a scan now and returns once that scan's probes
  // are out (after a scan of the loop in progress), so that what reaches the
  // listeners from then on answers them. Errors: kErrDiscoveryNotRunning at
  // once when not running, or when stopped before the scan went out;
  // ErrThreadStart when the loop or the scan's probes could not get a thread
  // (the network was not asked, or only in part).
  [[nodiscard]] virtual Status TriggerProbe() = 0;
};

inline constexpr ErrorKind kErrDiscoveryNotRunning{"discovery is not running"};

struct DiscoveryOptions {
  // The interfaces to probe from; tests hand in their own.
  std::function<std::vector<NetworkInterface>()> Interfaces = GetIPv4NetworkInterfaces;
  // Where Probes go.
  std::string ProbeAddress = "239.255.255.250";
  int ProbePort = 3702;
  // How long each interface collects answers.
  std::chrono::milliseconds CollectTime{5000};
  // Log probes and parsed answers at debug level.
  bool Debug = false;
  // Times the repeat limits of the log lines; tests hand in their own.
  Clock* TimeSource = &RealClock();
};

// Thread-safe: its state under `mu_`; scans run on its own loop thread, listeners on its tasks.
class DiscoveryService : public DiscoveryServiceInterface {
 public:
  // Cameras found and not yet handed to the listeners, at most.
  static constexpr size_t kListenerQueueSize = 1024;
  // Tasks that hand them over at the same time, at most.
  static constexpr size_t kListenerTasks = 2;
  explicit DiscoveryService(DiscoveryOptions options = {});
  ~DiscoveryService() override;
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  // Scans at once, then every `interval`. Always succeeds; does nothing when
  // running or stopped.
  Status Start(std::chrono::seconds interval);
  // Ends the loop, cuts scans in progress short and waits for them and for
  // listener calls in progress (cameras still queued for the listeners are
  // dropped). Does nothing when not running.
  void Stop();

  bool IsDeviceOnline(const std::string& host, const std::optional<std::string>& urn,
                      const std::optional<std::string>& mac) override;
  std::function<void()> OnDeviceFound(std::function<void(const Onvif&)> listener) override;
  Status TriggerProbe() override;
  // The ports the hub serves on (its local API, once it listens): an answer
  // naming one of them at an address of this machine is the hub itself,
  // neither cached nor reported. Any thread.
  void SetHubPorts(std::vector<std::string> ports);

  // A copy of the cache (endpoint reference -> camera).
  std::map<std::string, Onvif> GetCachedDevices() const;
  // When the last scan ended; the epoch before the first.
  std::chrono::system_clock::time_point GetLastScanTime() const;

 private:
  // One scan asked for by TriggerProbe. Its fields are guarded by mu_.
  struct ScanRequest {
    std::optional<size_t> probes;  // how many it sends, once it began
    size_t started = 0;            // probes whose task runs
    std::optional<Status> result;  // once it ended
  };

  void Loop(std::chrono::seconds interval);
  // One scan; `request` is the trigger it answers (null for the loop's own
  // scans). Errors: ErrThreadStart when some probes never ran.
  Status ProbeNetwork(const std::shared_ptr<ScanRequest>& request);
  // `local_addresses`: those of the interfaces this scan probes from.
  Status MulticastProbe(const std::string& address, const std::vector<std::string>& local_addresses);
  // Reports the cameras of an answer to a probe, from `sender` and `port`,
  // that this probe has not `reported` yet and that are not the hub itself.
  void HandleAnswer(std::string_view datagram, const std::string& sender, uint16_t port,
                    const std::vector<std::string>& local_addresses, std::set<std::string>& reported);
  // Caches the camera found and queues it for the listeners; `sender` is
  // who answered.
  void EmitDevice(const Onvif& device, const std::string& sender);
  // Hands queued cameras to the listeners until the queue is empty.
  void DrainListenerQueue();

  const DiscoveryOptions options_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::function<void(const Onvif&)>> listeners_ GUARDED_BY(mu_);
  uint64_t next_listener_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
  // Scans asked for and not yet taken by the loop, oldest first.
  std::deque<std::shared_ptr<ScanRequest>> requests_ GUARDED_BY(mu_);
  std::map<std::string, Onvif> device_cache_ GUARDED_BY(mu_);
  std::vector<std::string> hub_ports_ GUARDED_BY(mu_);
  std::chrono::system_clock::time_point last_scan_time_ GUARDED_BY(mu_){};
  // Cameras waiting for the listeners, and the tasks handing them over.
  std::deque<Onvif> listener_queue_ GUARDED_BY(mu_);
  size_t listener_drains_ GUARDED_BY(mu_) = 0;
  // Readable once Stop ran: wakes the answer readers. Set by the
  // constructor; read-only afterwards.
  const int stop_fd_ = -1;
  // Lines that a host on the LAN can cause at will.
  RepeatLimiter repeats_;
  // The scan loop; started (under mu_) by Start, once a thread can.
  RetriedThread loop_;
  TaskGroup tasks_;  // the first scan
  PooledTasks listener_tasks_;
};

}  // namespace brisol::discovery
