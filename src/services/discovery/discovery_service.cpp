/*
 * Finds cameras by sending multicast probes from each IPv4 interface and keeps the answers in a
 * cache keyed by URN. Start launches one scan at once and a loop that scans at intervals or when
 * TriggerProbe queues a request. Each scan runs one MulticastProbe task per interface, and each
 * accepted answer goes through EmitDevice into the cache and the listener queue, which separate
 * tasks drain. The mutex mu_ guards the shared state and is released around network waits and
 * listener calls. Stop is final: done_ stays set, and a later Start does nothing.
 */
#include "services/discovery/discovery_service.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/uuid.h"
#include "logger/logger.h"

namespace brisol::discovery {
namespace {

constexpr std::string_view kTag = "discovery_service";

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  int bits = 0;
  const auto* bytes =
      mask->sa_family == AF_INET
          ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
          : reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
  const int n = mask->sa_family == AF_INET ? 4 : 16;
  for (int i = 0; i < n; ++i) bits += __builtin_popcount(bytes[i]);
  return bits;
}

std::string ErrnoText(std::string_view step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

}  // namespace

std::vector<NetworkInterface> GetIPv4NetworkInterfaces() {
  std::vector<NetworkInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test must come before the
    // family is read.
    if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    in_addr v4{};
    int prefix = PrefixLength(ifa->ifa_netmask);
    if (ifa->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (ifa->ifa_addr->sa_family == AF_INET6 &&
               IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr)) {
      // An IPv4-mapped IPv6 address holds the IPv4 address in its last four bytes, after a 96-bit
      // prefix. A mapped prefix of 120 therefore becomes 24, and one shorter than 96 becomes 0.
      std::memcpy(&v4, &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr.s6_addr[12], 4);
      prefix = std::max(0, prefix - 96);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    std::string address = ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    out.push_back({address, fmt::format("{}/{}", address, prefix), "IPv4"});
  }
  ::freeifaddrs(list);
  return out;
}

DiscoveryService::DiscoveryService(DiscoveryOptions options)
    : options_(std::move(options)), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Stop returns early when the service is not running, so the waits are repeated here. stop_fd_ is
// closed last because probes poll it until they end.
DiscoveryService::~DiscoveryService() {
  Stop();
  // A first scan that never ran leaves nothing to do at the end.
  (void)tasks_.Wait();
  (void)loop_.Join();
  listener_tasks_.Wait();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

Status DiscoveryService::Start(std::chrono::seconds interval) {
  MutexLock lock(mu_);
  if (running_ || done_) return Ok();
  running_ = true;
  // The first scan has its own task, so Start does not wait for it. The loop's own first timed
  // scan comes one period later.
  tasks_.Go(
      [this] {
        if (auto st = ProbeNetwork(nullptr); !st) logger::Warning(kTag, "The first discovery scan: {}", st.error());
      },
      "discovery_first_scan");
  // Without a thread now it starts once one can; a trigger meanwhile is
  // told that no scan can run.
  loop_.Start("discovery_loop", [this, interval] { Loop(interval); });
  return Ok();
}

void DiscoveryService::Stop() {
  {
    MutexLock lock(mu_);
    if (!running_) return;
    running_ = false;
    done_ = true;
    requests_.clear();  // their triggers are told the scan did not run
  }
  cv_.notify_all();
  // Nothing reads the eventfd back, so it stays readable and ends every probe's poll, including
  // that of a probe which begins polling after this write. The waits below run without mu_,
  // because the tasks they wait for take it.
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  // Given up at a stop, the first scan or the loop leaves nothing undone.
  (void)tasks_.Wait();
  (void)loop_.Join();
  listener_tasks_.Wait();
}

void DiscoveryService::Loop(std::chrono::seconds interval) {
  // The floor of one second keeps a zero or negative interval from making the loop scan without
  // pause.
  const auto period = std::max<std::chrono::steady_clock::duration>(interval, std::chrono::seconds(1));
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    std::shared_ptr<ScanRequest> request;
    {
      MutexLock lock(mu_);
      if (!done_ && requests_.empty()) cv_.wait_until(lock.Native(), next);
      if (done_) return;
      const auto now = std::chrono::steady_clock::now();
      if (!requests_.empty()) {
        request = std::move(requests_.front());
        requests_.pop_front();
        next = now + period;  // a trigger starts the interval afresh
      } else if (now >= next) {
        next += period;
        // Skips the slots missed during a long scan. With a 60 s period, a scan due at 60 that
        // ends at 190 finds its next slot, 120, overdue; 180 is past as well, so after the scan at
        // 190 the next is due at 250.
        if (next <= now) next = now + period;
      } else {
        // A wake-up with no request and before the due time only goes back to waiting.
        continue;
      }
    }
    // A triggered scan's error reaches its caller through the request, so only timed scans log it
    // here.
    if (auto st = ProbeNetwork(request); !st && !request) logger::Warning(kTag, "A discovery scan: {}", st.error());
  }
}

// Returns once a probe task has begun on each interface, not when answers are in; those arrive
// later through the cache and listeners. The request is shared with the loop, so it outlives
// whichever side lets go first.
Status DiscoveryService::TriggerProbe() {
  auto request = std::make_shared<ScanRequest>();
  MutexLock lock(mu_);
  if (!running_) return Unexpected(kErrDiscoveryNotRunning);
  if (!loop_.Started()) {
    return Unexpected(Error(ErrThreadStart, "the discovery loop has not started: no thread could be started for it"));
  }
  requests_.push_back(request);
  cv_.notify_all();
  // A Stop between our check and the loop taking the request must not
  // leave us waiting for ever.
  for (;;) {
    // Tested before done_, so a scan whose probes have all begun counts as Ok even if Stop came
    // right after. With no interfaces, probes is 0 and this holds at once.
    if (request->probes && request->started >= *request->probes) return Ok();
    if (request->result) {
      return *request->result;
    }
    if (done_) return Unexpected(Error(kErrDiscoveryNotRunning, "discovery stopped before the scan went out"));
    cv_.wait(lock.Native());
  }
}

Status DiscoveryService::ProbeNetwork(const std::shared_ptr<ScanRequest>& request) {
  const std::vector<NetworkInterface> interfaces = options_.Interfaces();
  std::vector<std::string> local_addresses;
  local_addresses.reserve(interfaces.size());
  for (const NetworkInterface& iface : interfaces) local_addresses.push_back(iface.Address);
  std::map<std::string, Onvif> previous;
  {
    MutexLock lock(mu_);
    // The scan starts from an empty cache, so a camera that no longer answers drops out. The old
    // entries are kept aside in case the probes cannot all be started.
    previous.swap(device_cache_);
    if (request) request->probes = interfaces.size();
  }
  cv_.notify_all();  // no interface: nothing to send, and the trigger goes on
  Status probed = Ok();
  {
    TaskGroup probes;
    for (const NetworkInterface& iface : interfaces) {
      // The task holds local_addresses by reference, so the group must be waited for before this
      // method returns. A probe that fails on its interface is only logged; the scan itself fails
      // only when Wait does.
      probes.Go(
          [this, request, address = iface.Address, &local_addresses] {
            if (request) {
              {
                MutexLock lock(mu_);
                ++request->started;
              }
              cv_.notify_all();
            }
            if (auto s = MulticastProbe(address, local_addresses); !s)
              logger::Error(kTag, "Error in multicast probe: {}", s.error());
          },
          "discovery_probe");
    }
    if (auto waited = probes.Wait(); !waited) probed = Unexpected(Wrap(waited.error(), "no thread for the probes"));
  }
  {
    MutexLock lock(mu_);
    // Only a scan whose probes all got a thread moves the scan time. In the other case insert
    // leaves existing keys alone, so answers from this scan win over the older entries.
    if (probed) {
      last_scan_time_ = std::chrono::system_clock::now();
    } else {
      // Part of the network was not asked: the cameras seen there before
      // are not taken for gone.
      device_cache_.insert(previous.begin(), previous.end());
    }
    if (request) request->result = probed;
  }
  cv_.notify_all();
  return probed;
}

Status DiscoveryService::MulticastProbe(const std::string& address, const std::vector<std::string>& local_addresses) {
  logger::Info(kTag, "Multicast probe on interface: {}", address);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) return Unexpected(Errorf("bad address {}", address));
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(static_cast<uint16_t>(options_.ProbePort));
  if (::inet_pton(AF_INET, options_.ProbeAddress.c_str(), &group.sin_addr) != 1) {
    return Unexpected(Errorf("bad probe address {}", options_.ProbeAddress));
  }

  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Unexpected(Error(ErrnoText("socket")));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The port is left at 0, so the system picks a free one, and cameras answer to that port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return Unexpected(Error(ErrnoText(fmt::format("listen udp {}:0", address))));
  }
  // Multicast leaves through the interface that owns the address; without
  // this a host without a default route could not probe at all.
  (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr);

  const std::string message_id = "urn:uuid:" + NewUUID();
  // Both device types are asked for over one socket with the same message ID. A camera that
  // answers both probes is reported once, through the reported set below.
  for (std::string_view type : {kTypeNetworkVideoTransmitter, kTypeDevice}) {
    const std::string probe = BuildProbe(type, message_id);
    if (options_.Debug) {
      logger::Debug(kTag, "Sending {} probe with messageID {} to {}", type, message_id,
                    fmt::format("{}:{}", options_.ProbeAddress, options_.ProbePort));
      logger::Debug(kTag, "SOAP request:\n{}", probe);
    }
    (void)::sendto(fd, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }

  // Read answers until the collection time is over or Stop is called.
  std::set<std::string> reported;
  // An IPv4 UDP datagram is smaller than this, so none is cut short.
  std::string buffer(65535, '\0');
  const auto deadline = std::chrono::steady_clock::now() + options_.CollectTime;
  for (;;) {
    // The time left is worked out anew on each pass, so neither datagrams nor interrupted calls
    // extend the collection. Less than a millisecond left rounds down to 0 and ends it.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return Ok();
    // If the eventfd could not be made, stop_fd_ is negative and poll ignores that entry; the
    // probe then runs to its deadline.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Unexpected(Error(ErrnoText("poll")));
    // The stop is checked before the socket, so answers still waiting are left unread once Stop is
    // called.
    if ((fds[1].revents & POLLIN) != 0) return Ok();
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      logger::Error(kTag, "Error reading UDP: {}", std::strerror(errno));
      return Ok();
    }
    char sender_buf[INET_ADDRSTRLEN];
    const std::string sender = ::inet_ntop(AF_INET, &from.sin_addr, sender_buf, sizeof sender_buf);
    const std::string_view datagram(buffer.data(), static_cast<size_t>(n));
    auto envelope = ParseSOAPMessage(datagram);
    if (!envelope) {
      // Note is keyed by the kind of message and the sender, so a device that keeps sending bad
      // answers does not silence the warnings about another.
      if (auto v = repeats_.Note("parse", sender, options_.TimeSource->Monotonic()); v.emit) {
        logger::Warning(kTag, "Error parsing SOAP message: {}{}", envelope.error(),
                        RepeatLimiter::Suffix(v, repeats_.Period()));
      }
      continue;
    }
    if (options_.Debug) {
      logger::Debug(kTag, "Structured SOAP response from {}:\n{}", fmt::format("{}:{}", sender, ntohs(from.sin_port)),
                    IndentedXML(datagram));
    }
    for (const ProbeMatch& match : envelope->ProbeMatches) {
      // Only devices passed to EmitDevice enter the set. A match turned down below is looked at
      // again if the same endpoint answers once more.
      if (reported.contains(match.EndpointReference)) continue;
      auto device = DeviceFromMatch(match, sender);
      if (!device) {
        if (auto v = repeats_.Note("xaddrs", sender, options_.TimeSource->Monotonic()); v.emit) {
          logger::Warning(kTag, "Device {} has no valid XAddrs{}", match.EndpointReference,
                          RepeatLimiter::Suffix(v, repeats_.Period()));
        }
        continue;
      }
      std::vector<std::string> hub_ports;
      {
        MutexLock lock(mu_);
        // Copied for each match, so ports given to SetHubPorts during a scan count for the answers
        // that follow.
        hub_ports = hub_ports_;
      }
      if (IsHubItself(*device, local_addresses, hub_ports)) {
        if (auto v = repeats_.Note("hub", sender, options_.TimeSource->Monotonic()); v.emit) {
          logger::Debug(kTag, "Device {} answered from {} is this hub ({}:{}), not a camera{}", match.EndpointReference,
                        sender, device->Hostname, device->Port, RepeatLimiter::Suffix(v, repeats_.Period()));
        }
        continue;
      }
      EmitDevice(*device, sender);
      reported.insert(match.EndpointReference);
    }
  }
}

void DiscoveryService::EmitDevice(const Onvif& device, const std::string& sender) {
  bool dropped = false;
  {
    MutexLock lock(mu_);
    // The cache is updated before the early return and the queue limit, so a camera is known even
    // when no listener hears of it.
    device_cache_[device.URN] = device;
    if (listeners_.empty() || done_) return;
    if (listener_queue_.size() >= kListenerQueueSize) {
      dropped = true;
    } else {
      listener_queue_.push_back(device);
      // A new drain task starts only below the limit; otherwise the running ones pick up the
      // entry. Each counts itself out under the same lock that saw the queue empty, so no entry is
      // left without a task to take it.
      if (listener_drains_ < kListenerTasks) {
        ++listener_drains_;
        listener_tasks_.Go([this] { DrainListenerQueue(); }, "discovery_listener");
      }
    }
  }
  if (dropped) {
    if (auto v = repeats_.Note("queue", sender, options_.TimeSource->Monotonic()); v.emit) {
      logger::Warning(kTag, "Dropped the discovery report of {}: the listeners are {} reports behind{}", device.URN,
                      kListenerQueueSize, RepeatLimiter::Suffix(v, repeats_.Period()));
    }
  }
}

void DiscoveryService::DrainListenerQueue() {
  for (;;) {
    Onvif device;
    std::vector<std::function<void(const Onvif&)>> listeners;
    {
      MutexLock lock(mu_);
      if (listener_queue_.empty() || done_) {
        listener_queue_.clear();
        --listener_drains_;
        return;
      }
      device = std::move(listener_queue_.front());
      listener_queue_.pop_front();
      // The listeners registered now: one removed since the camera was
      // queued hears nothing of it.
      listeners.reserve(listeners_.size());
      // The functions are copied so that they run without mu_, which lets a listener call back
      // into this service. With several drains running, listeners may be called at the same time
      // and out of queue order.
      for (const auto& [id, fn] : listeners_) listeners.push_back(fn);
    }
    for (const auto& fn : listeners) RunGuarded("discovery_listener", [&] { fn(device); });
  }
}

// The caller must keep the returned function to be able to unregister, and must not call it once
// the service is destroyed, since it holds this. It does not wait for a listener call already
// under way.
std::function<void()> DiscoveryService::OnDeviceFound(std::function<void(const Onvif&)> listener) {
  MutexLock lock(mu_);
  const uint64_t id = next_listener_++;
  listeners_[id] = std::move(listener);
  return [this, id] {
    MutexLock listeners_lock(mu_);
    listeners_.erase(id);
  };
}

bool DiscoveryService::IsDeviceOnline(const std::string& host, const std::optional<std::string>& urn,
                                      const std::optional<std::string>& mac) {
  MutexLock lock(mu_);
  // A cached URN decides alone: the answer is whether its host matches, and the MAC is not looked
  // at. An unknown or empty URN falls through to the search by host, where a given MAC must match
  // as well.
  if (urn && !urn->empty()) {
    if (auto it = device_cache_.find(*urn); it != device_cache_.end()) return it->second.Hostname == host;
  }
  for (const auto& [key, device] : device_cache_) {
    if (device.Hostname != host) continue;
    if (mac && !mac->empty() && device.MAC != *mac) continue;
    return true;
  }
  return false;
}

void DiscoveryService::SetHubPorts(std::vector<std::string> ports) {
  MutexLock lock(mu_);
  hub_ports_ = std::move(ports);
}

std::map<std::string, Onvif> DiscoveryService::GetCachedDevices() const {
  MutexLock lock(mu_);
  return device_cache_;
}

std::chrono::system_clock::time_point DiscoveryService::GetLastScanTime() const {
  // Keeps its default value until a scan has completed with all its probes started.
  MutexLock lock(mu_);
  return last_scan_time_;
}

}  // namespace brisol::discovery
