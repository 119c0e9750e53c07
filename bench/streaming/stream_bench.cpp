// The stream bus's write path: RTP packets of a 1080p H.264 camera (30
// frames a second, a key frame every 30, about 4 Mbit/s) written through a
// Stream with 0, 1 and 8 readers. One iteration writes one packet, so the
// time per iteration is the cost of one packet; items_per_second is packets
// per second; "dropped" counts units the readers' queues could not take.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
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

void BM_WriteRTPPacket(benchmark::State& state) {
  (void)logger::Initialize({.console = false, .file = false, .level = logger::Level::kError});
  const Camera cam = Make1080pCamera();
  auto media = std::make_shared<rtsp::Media>();
  media->type = "video";
  media->formats.push_back(std::make_shared<rtp::H264Format>());
  streaming::Stream stream;
  stream.Desc.medias = {media};
  if (!stream.Initialize()) {
    state.SkipWithError("initialize");
    return;
  }
  const int readers = static_cast<int>(state.range(0));
  // One counter per reader, each on its own cache line.
  struct alignas(64) Reader {
    uint64_t delivered = 0;
  };
  std::vector<Reader> ids(static_cast<size_t>(readers));
  for (auto& id : ids) {
    stream.AddReader(&id, *media, *media->formats[0], [&id](const unit::UnitPtr& u) {
      benchmark::DoNotOptimize(u->GetPTS());
      id.delivered++;
      return Ok();
    });
    stream.StartReader(&id);
  }

  const auto ntp = std::chrono::system_clock::now();
  size_t i = 0;
  int64_t base = 0;
  for (auto _ : state) {
    stream.WriteRTPPacket(*media, *media->formats[0], cam.packets[i], ntp, base + cam.pts[i]);
    if (++i == cam.packets.size()) {
      i = 0;
      base += 60 * 3000;
    }
  }
  for (auto& id : ids) stream.RemoveReader(&id);  // after the loop: not timed
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  double delivered = 0;
  for (const auto& id : ids) delivered += static_cast<double>(id.delivered);
  state.counters["dropped"] = static_cast<double>(state.iterations()) * readers - delivered;
  stream.Close();
}
BENCHMARK(BM_WriteRTPPacket)->Arg(0)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace brisol

BENCHMARK_MAIN();
