// The scanner against responders on loopback: an in-test one that answers
// every Probe with given datagrams, and the fake ONVIF camera of
// tools/testcam. Interfaces and the probe address are handed in, so no
// multicast leaves the machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/thread_start.h"
#include "base/timer_thread.h"
#include "services/discovery/discovery_service.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "support/testcam.h"

namespace brisol::discovery {
namespace {

using namespace std::chrono_literals;
using testing::WaitUntil;

std::string Match(const std::string& urn, const std::string& xaddr, const std::string& scopes = "") {
  return "<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope' xmlns:d='d' xmlns:a='a'><s:Body>"
         "<d:ProbeMatches><d:ProbeMatch><a:EndpointReference><a:Address>" +
         urn + "</a:Address></a:EndpointReference><d:Scopes>" + scopes + "</d:Scopes><d:XAddrs>" + xaddr +
         "</d:XAddrs></d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
}

// Answers every datagram it receives with `answers`, in order; can also
// send to the socket that probed it last.
class Responder {
 public:
  explicit Responder(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Probes() const { return probes_; }
  // Sends `datagram` to the socket the last Probe came from (the scanner's
  // answer reader).
  void SendToProber(const std::string& datagram) {
    sockaddr_in to{};
    {
      std::lock_guard lock(mu_);
      to = prober_;
    }
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  void Run() {
    char buf[65535];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) continue;
      {
        std::lock_guard lock(mu_);
        prober_ = from;
      }
      ++probes_;
      for (const auto& a : answers_) ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::vector<std::string> answers_;
  std::mutex mu_;
  sockaddr_in prober_{};
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> probes_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

DiscoveryOptions Loopback(int port, int interfaces = 1, std::chrono::milliseconds collect = 400ms) {
  DiscoveryOptions o;
  o.Interfaces = [interfaces] { return std::vector<NetworkInterface>(interfaces, {"127.0.0.1", "127.0.0.1/8"}); };
  o.ProbeAddress = "127.0.0.1";
  o.ProbePort = port;
  o.CollectTime = collect;
  return o;
}

// Records what listeners receive.
struct Seen {
  std::mutex mu;
  std::vector<Onvif> devices;
  std::function<void(const Onvif&)> Listener() {
    return [this](const Onvif& d) {
      std::lock_guard lock(mu);
      devices.push_back(d);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return devices.size();
  }
};

bool ScanEnded(DiscoveryService& s) { return s.GetLastScanTime() != std::chrono::system_clock::time_point{}; }

// Holds whoever waits at it until opened.
struct Gate {
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  struct OpenAtExit {
    Gate& gate;
    ~OpenAtExit() { gate.Open(); }
  };
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

size_t ThreadCount() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != decltype(it)(); ++it) ++n;
  return n;
}

TEST(DiscoveryService, OneReportPerInterfaceAndScanAndUnreadableDatagramsSkipped) {
  testing::LogCapture log;
  // Both probes (transmitter and device) get the same answer, after a
  // datagram that is not an envelope.
  Responder responder({"not xml at all", Match("urn:uuid:cam", "http://127.0.0.1/onvif/device_service",
                                               "onvif://www.onvif.org/name/Front%20Door")});
  DiscoveryService scanner(Loopback(responder.Port(), 2));
  Seen seen;
  scanner.OnDeviceFound(seen.Listener());
  ASSERT_TRUE(scanner.Start(3600s));
  ASSERT_TRUE(WaitUntil([&] { return ScanEnded(scanner); }));
  scanner.Stop();
  EXPECT_EQ(responder.Probes(), 4);  // two probe types on each of two interfaces
  ASSERT_EQ(seen.Count(), 2u);       // once per interface
  EXPECT_EQ(seen.devices[0].Name, "Front Door");
  EXPECT_EQ(seen.devices[0].Port, "80");
  EXPECT_EQ(scanner.GetCachedDevices().size(), 1u);
  EXPECT_TRUE(log.Contains("Error parsing SOAP message"));
  EXPECT_TRUE(log.Contains("Multicast probe on interface: 127.0.0.1"));
}

// A host that answers with the hub's own API as a camera's service address
// is neither cached nor reported; a camera in the same answer still is.
TEST(DiscoveryService, AnAnswerNamingTheHubItselfIsNoCamera) {
  Responder responder({Match("urn:uuid:hub", "http://127.0.0.1:8642/onvif/device_service"),
                       Match("urn:uuid:cam", "http://127.0.0.1:8000/onvif/device_service")});
  DiscoveryService scanner(Loopback(responder.Port()));
  scanner.SetHubPorts({"8642"});
  Seen seen;
  scanner.OnDeviceFound(seen.Listener());
  ASSERT_TRUE(scanner.Start(3600s));
  ASSERT_TRUE(WaitUntil([&] { return ScanEnded(scanner); }));
  scanner.Stop();
  const auto cached = scanner.GetCachedDevices();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached.begin()->first, "urn:uuid:cam");
  ASSERT_EQ(seen.Count(), 1u);
  EXPECT_EQ(seen.devices[0].Port, "8000");
}

TEST(DiscoveryService, JunkDatagramsAddABoundedNumberOfLogLines) {
  testing::LogCapture log;
  FakeClock clock;
  Responder responder({});
  DiscoveryOptions options = Loopback(responder.Port(), 1, 60s);
  options.TimeSource = &clock;
  DiscoveryService scanner(options);
  Seen seen;
  scanner.OnDeviceFound(seen.Listener());
  ASSERT_TRUE(scanner.Start(3600s));
  ASSERT_TRUE(WaitUntil([&] { return responder.Probes() == 2; }));
  // Any host that sees the Probe can answer it with junk. An answer after
  // each batch shows the reader went through it (datagrams are read in
  // order), so that none is lost to a full socket buffer.
  size_t answers = 0;
  auto junk_then_answer = [&](int junk) {
    for (int i = 0; i < junk; ++i) responder.SendToProber("junk " + std::to_string(i));
    responder.SendToProber(Match("urn:uuid:" + std::to_string(++answers), "http://127.0.0.1/onvif/device_service"));
    return WaitUntil([&] { return seen.Count() == answers; });
  };
  for (int batch = 0; batch < 40; ++batch) ASSERT_TRUE(junk_then_answer(50));
  // The first one is told, the rest counted.
  EXPECT_EQ(log.Count("Error parsing SOAP message"), 1);
  EXPECT_EQ(log.Count("[WARN][discovery_service]: Error parsing SOAP message"), 1);

  // A minute later the next one is told with the count and who sent them.
  clock.Advance(60s);
  ASSERT_TRUE(junk_then_answer(1));
  scanner.Stop();
  EXPECT_EQ(log.Count("Error parsing SOAP message"), 2);
  EXPECT_TRUE(log.Contains(" more in the last 1m0s, from 127.0.0.1)")) << log.Text();
  EXPECT_EQ(log.Count("[ERROR]"), 0);
}

TEST(DiscoveryService, AFloodOfMatchesLeavesTheThreadCountFlat) {
  testing::LogCapture log;
  Responder responder({});
  Gate gate;
  DiscoveryService scanner(Loopback(responder.Port(), 1, 60s));
  const Gate::OpenAtExit open_at_exit{gate};  // before the scanner's Stop
  // A listener that holds every call until let go, as a slow reader of the
  // search results does.
  std::atomic<size_t> delivered{0};
  scanner.OnDeviceFound([&](const Onvif&) {
    gate.Wait();
    ++delivered;
  });
  const size_t threads_before = ThreadCount();
  ASSERT_TRUE(scanner.Start(3600s));
  ASSERT_TRUE(WaitUntil([&] { return responder.Probes() == 2; }));

  // Datagrams of many matches with fresh references, each sent once the
  // one before was read.
  constexpr size_t kPerDatagram = 50;
  size_t sent = 0;
  for (; sent < DiscoveryService::kListenerQueueSize + 2000; sent += kPerDatagram) {
    std::string matches;
    for (size_t i = sent; i < sent + kPerDatagram; ++i) {
      matches += "<d:ProbeMatch><a:EndpointReference><a:Address>urn:uuid:flood-" + std::to_string(i) +
                 "</a:Address></a:EndpointReference><d:XAddrs>http://10.1.2.3/onvif/device_service</d:XAddrs>"
                 "</d:ProbeMatch>";
    }
    responder.SendToProber(
        "<s:Envelope xmlns:s='http://www.w3.org/2003/05/soap-envelope' xmlns:d='d' xmlns:a='a'><s:Body>"
        "<d:ProbeMatches>" +
        matches + "</d:ProbeMatches></s:Body></s:Envelope>");
    ASSERT_TRUE(WaitUntil([&] { return scanner.GetCachedDevices().size() == sent + kPerDatagram; }));
  }
  // The scan's own threads and a few listener threads, whatever the flood.
  EXPECT_LE(ThreadCount(), threads_before + 12);
  EXPECT_EQ(log.Count("[WARN][discovery_service]: Dropped the discovery report"), 1);

  gate.Open();
  // What the queue held (and the calls in progress) still reaches the
  // listener.
  ASSERT_TRUE(WaitUntil([&] { return delivered >= DiscoveryService::kListenerQueueSize; }));
  scanner.Stop();
  EXPECT_LT(delivered, sent);
}

TEST(DiscoveryService, OnlineChecksByReferenceHostAndMac) {
  Responder responder({Match("urn:uuid:a", "http://10.0.0.1/x", "onvif://www.onvif.org/mac/aa"),
                       Match("urn:uuid:b", "http://10.0.0.2/x", "onvif://www.onvif.org/mac/bb")});
  DiscoveryService scanner(Loopback(responder.Port()));
  ASSERT_TRUE(scanner.Start(3600s));
  ASSERT_TRUE(WaitUntil([&] { return ScanEnded(scanner); }));
  struct Case {
    const char* host;
    std::optional<std::string> urn;
    std::optional<std::string> mac;
    bool online;
  };
  const Case cases[] = {
      {"10.0.0.1", "urn:uuid:a", std::nullopt, true},
      {"10.0.0.2", "urn:uuid:a", std::nullopt, false},  // the reference's record names another host
      {"10.0.0.2", "urn:uuid:zz", std::nullopt, true},  // unknown reference: by host
      {"10.0.0.2", "", "bb", true},
      {"10.0.0.2", std::nullopt, "BB", false},  // MACs compared exactly
      {"10.0.0.2", std::nullopt, "aa", false},
      {"10.0.0.3", std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scanner.IsDeviceOnline(c.host, c.urn, c.mac), c.online)
        << c.host << " " << c.urn.value_or("-") << " " << c.mac.value_or("-");
  }
}

TEST(DiscoveryService, RemovedListenerHearsNothingMore) {
  Responder responder({Match("urn:uuid:cam", "http://127.0.0.1/x")});
  DiscoveryService scanner(Loopback(responder.Port()));
  Seen kept, removed;
  scanner.OnDeviceFound(kept.Listener());
  auto remove = scanner.OnDeviceFound(removed.Listener());
  remove();
  ASSERT_TRUE(scanner.Start(3600s));
  ASSERT_TRUE(WaitUntil([&] { return kept.Count() == 1; }));
  ASSERT_TRUE(scanner.TriggerProbe());
  ASSERT_TRUE(WaitUntil([&] { return kept.Count() == 2; }));
  scanner.Stop();
  EXPECT_EQ(removed.Count(), 0u);
}

TEST(DiscoveryService, TriggerProbeReturnsWhenStoppedAndGivesUpOnStop) {
  Responder responder({});
  DiscoveryService scanner(Loopback(responder.Port(), 1, 60s));
  EXPECT_FALSE(scanner.TriggerProbe());  // not running: at once, no scan
  ASSERT_TRUE(scanner.Start(3600s));
  EXPECT_TRUE(scanner.TriggerProbe());  // the loop takes it; its probe is out and collects for a minute
  std::atomic<bool> returned{false};
  std::thread waiting([&] {
    EXPECT_FALSE(scanner.TriggerProbe());  // waits for the loop's scan; the stop ends it unscanned
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return responder.Probes() >= 4; }));  // both scans are collecting
  EXPECT_FALSE(returned);
  scanner.Stop();  // ends the scans early and lets the waiting trigger go
  waiting.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(scanner.TriggerProbe());  // stopped: at once
}

// A scan whose probes cannot get a thread (the process's limit on tasks
// reached) asked nobody: the trigger says so rather than letting an empty
// answer pass for an empty network; the next scan, once threads start
// again, finds the camera.
TEST(DiscoveryService, ATriggeredScanWhoseProbesCannotStartFails) {
  // The timer thread runs, as in the daemon: thread start retries hang off it.
  (void)timers::At(std::chrono::steady_clock::now(), [] {});
  struct Restore {
    ~Restore() { FailThreadStartsForTesting(false); }
  } restore;
  Responder responder({Match("urn:uuid:cam-1", "http://127.0.0.1:8080/onvif/device_service")});
  DiscoveryService scanner(Loopback(responder.Port(), 2));
  Seen seen;
  scanner.OnDeviceFound(seen.Listener());
  ASSERT_TRUE(scanner.Start(3600s));
  ASSERT_TRUE(WaitUntil([&] { return ScanEnded(scanner); }));
  const int probes = responder.Probes();

  FailThreadStartsForTesting(true);
  const Status failed = scanner.TriggerProbe();
  FailThreadStartsForTesting(false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), ErrThreadStart)) << failed.error().Message();
  EXPECT_EQ(responder.Probes(), probes);  // nobody was asked

  const size_t before = seen.Count();
  EXPECT_TRUE(scanner.TriggerProbe());
  EXPECT_TRUE(WaitUntil([&] { return seen.Count() > before; }));
  scanner.Stop();
}

TEST(DiscoveryServiceIntegration, FindsTheFakeCamera) {
  auto cam = testing::TestCam::Start({.onvif = "127.0.0.1:0", .onvif_args = {"--discovery-port", "0"}});
  ASSERT_TRUE(cam) << cam.error().Message();
  DiscoveryService scanner(Loopback((*cam)->DiscoveryPort(), 1, 1s));
  ASSERT_TRUE(scanner.Start(3600s));
  ASSERT_TRUE(WaitUntil([&] { return ScanEnded(scanner); }));
  auto devices = scanner.GetCachedDevices();
  ASSERT_EQ(devices.size(), 1u);
  const Onvif& d = devices.begin()->second;
  EXPECT_EQ(d.URN, "urn:uuid:5f0e4c1a-7b1d-4c59-9a39-0d2b6c3f8e11");
  EXPECT_EQ(d.Hostname + ":" + d.Port, (*cam)->OnvifHostPort());
  EXPECT_EQ(d.Path, "/onvif/device_service");
  EXPECT_EQ(d.Name, "Test Camera");
  EXPECT_EQ(d.MAC, "02:00:00:00:00:01");
}

}  // namespace
}  // namespace brisol::discovery
