// The stream bus: RTP packets of a 1080p H.264 camera (30 frames a second,
// a key frame every 30, about 4 Mbit/s) written through a Stream with 0, 1
// and 8 readers. Readers run on the worker pool, so besides the writer's
// time per packet every benchmark reports "cpu_us": the whole process's CPU
// per packet, the readers' turns and their wake-ups included.
//
//   BM_WriteRTPPacket       flat out: one iteration writes one packet, so
//                           the time per iteration is the writer's cost of
//                           one packet; items_per_second is packets/s
//   BM_WriteRTPPacketPaced  at the camera's own rate: one iteration is one
//                           frame written as a burst, then a wait until the
//                           next frame is due (what a camera pull does)
//
// "dropped" counts units the readers' queues could not take.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "lib/rtp/h264.h"
#include "logger/logger.h"
#include "streaming/stream.h"

namespace brisol {
namespace {

struct Camera {
  std::vector<rtp::PacketPtr> packets;
  std::vector<int64_t> pts;
};

// Two GOPs: an IDR picture of 120 KB, then P pictures of 15 KB, each frame
// behind an access unit delimiter, SPS and PPS before every IDR.
Camera Make1080pCamera() {
  Camera cam;
  rtp::H264Encoder enc({.payload_type = 96, .ssrc = 0x1234, .initial_sequence_number = 0});
  const rtp::Bytes sps = {0x67, 0x64, 0x00, 0x28, 0xac, 0xd9, 0x40, 0x78, 0x02, 0x27, 0xe5, 0x84};
  const rtp::Bytes pps = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
  for (int frame = 0; frame < 60; frame++) {
    const bool idr = frame % 30 == 0;
    rtp::Bytes slice(idr ? 120'000 : 15'000, static_cast<uint8_t>(frame));
    slice[0] = idr ? 0x65 : 0x41;
    std::vector<rtp::Bytes> au = {{0x09, 0xf0}};
    if (idr) {
      au.push_back(sps);
      au.push_back(pps);
    }
    au.push_back(std::move(slice));
    auto pkts = enc.Encode(au);
    for (auto& p : *pkts) {
      p->header.timestamp = static_cast<uint32_t>(frame * 3000);
      cam.packets.push_back(p);
      cam.pts.push_back(frame * 3000);
    }
  }
  return cam;
}

double ProcessCPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A stream of the camera's one video format with `readers` readers that
// count what they get, each on its own cache line.
class Bus {
 public:
  explicit Bus(int readers) : ids_(static_cast<size_t>(readers)) {
    media_->type = "video";
    media_->formats.push_back(std::make_shared<rtp::H264Format>());
    stream_.Desc.medias = {media_};
    ok_ = stream_.Initialize().has_value();
    for (auto& id : ids_) {
      stream_.AddReader(&id, *media_, *media_->formats[0], [&id](const unit::UnitPtr& u) {
        benchmark::DoNotOptimize(u->GetPTS());
        id.delivered++;
        return Ok();
      });
      stream_.StartReader(&id);
    }
  }
  ~Bus() { stream_.Close(); }
  bool Ready() const { return ok_; }
  void Write(const rtp::PacketPtr& pkt, int64_t pts) {
    stream_.WriteRTPPacket(*media_, *media_->formats[0], pkt, ntp_, pts);
  }
  // Removes the readers (their queues are dropped) and answers how many
  // units they got in all.
  double Finish() {
    for (auto& id : ids_) stream_.RemoveReader(&id);
    double delivered = 0;
    for (const auto& id : ids_) delivered += static_cast<double>(id.delivered);
    return delivered;
  }

 private:
  struct alignas(64) Reader {
    uint64_t delivered = 0;
  };
  std::shared_ptr<rtsp::Media> media_ = std::make_shared<rtsp::Media>();
  streaming::Stream stream_;
  std::vector<Reader> ids_;
  const std::chrono::system_clock::time_point ntp_ = std::chrono::system_clock::now();
  bool ok_ = false;
};

// The camera's packets in a loop, their times moving on with each round.
class Replay {
 public:
  explicit Replay(Bus& bus) : bus_(bus) {}
  // Writes the next packet; true when it was the last of its frame.
  bool WriteNext() {
    static const Camera cam = Make1080pCamera();
    const int64_t pts = cam.pts[i_];
    bus_.Write(cam.packets[i_], base_ + pts);
    packets_++;
    if (++i_ == cam.packets.size()) {
      i_ = 0;
      base_ += 60 * 3000;
      return true;
    }
    return cam.pts[i_] != pts;
  }
  size_t Packets() const { return packets_; }

 private:
  Bus& bus_;
  size_t i_ = 0;
  int64_t base_ = 0;
  size_t packets_ = 0;
};

// Runs `write` (which answers how many packets it wrote) on a bus with
// state.range(0) readers and reports packets/s, drops and the process's
// CPU per packet.
template <typename Write>
void RunOnBus(benchmark::State& state, Write write) {
  (void)logger::Initialize({.console = false, .file = false, .level = logger::Level::kError});
  const int readers = static_cast<int>(state.range(0));
  Bus bus(readers);
  if (!bus.Ready()) {
    state.SkipWithError("initialize");
    return;
  }
  const double cpu0 = ProcessCPUSeconds();
  const auto packets = static_cast<double>(write(bus));
  const double delivered = bus.Finish();  // after the loop: not timed
  const double cpu = ProcessCPUSeconds() - cpu0;
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["dropped"] = packets * readers - delivered;
  state.counters["cpu_us"] = cpu * 1e6 / packets;
}

void BM_WriteRTPPacket(benchmark::State& state) {
  RunOnBus(state, [&](Bus& bus) {
    Replay replay(bus);
    for (auto _ : state) replay.WriteNext();
    return replay.Packets();
  });
}

void BM_WriteRTPPacketPaced(benchmark::State& state) {
  RunOnBus(state, [&](Bus& bus) {
    constexpr auto kFrame = std::chrono::microseconds(1'000'000 / 30);
    Replay replay(bus);
    auto due = std::chrono::steady_clock::now();
    for (auto _ : state) {
      // One frame's packets as the camera sends them: back to back.
      while (!replay.WriteNext()) {
      }
      due += kFrame;
      std::this_thread::sleep_until(due);
    }
    return replay.Packets();
  });
}

BENCHMARK(BM_WriteRTPPacket)->Arg(0)->Arg(1)->Arg(8)->UseRealTime();
// 150 frames: 5 s of the camera.
BENCHMARK(BM_WriteRTPPacketPaced)->Arg(0)->Arg(1)->Arg(8)->Iterations(150)->UseRealTime();

}  // namespace
}  // namespace brisol

BENCHMARK_MAIN();
