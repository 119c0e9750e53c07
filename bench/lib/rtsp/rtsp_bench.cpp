// Costs on the relay's hot path: parsing packets, H.264 depacketising and
// re-packetising, and a server stream fanning packets out to readers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "lib/rtp/h264.h"
#include "lib/rtsp/client.h"
#include "lib/rtsp/server.h"

namespace brisol {
namespace {

// Packetises one access unit of three NAL units, whose header bytes give types 7 (SPS), 8 (PPS)
// and 5 (IDR slice). The 60000-byte slice is there to be split over many packets.
std::vector<rtp::PacketPtr> SampleAccessUnit() {
  std::vector<rtp::Bytes> au = {rtp::Bytes(20, 0x67), rtp::Bytes(4, 0x68), rtp::Bytes(60000, 0x65)};
  au[0][0] = 0x67;
  au[1][0] = 0x68;
  au[2][0] = 0x65;
  rtp::H264Encoder enc({.payload_type = 96});
  return *enc.Encode(au);
}

void BM_ParsePacket(benchmark::State& state) {
  // Index 1 relies on the encoder yielding at least two packets. Marshalling happens once, outside
  // the timed loop.
  auto wire = SampleAccessUnit()[1]->Marshal();
  rtp::Packet p;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rtp::ParsePacketInto(wire, p));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ParsePacket);

void BM_H264DepacketiseAccessUnit(benchmark::State& state) {
  auto pkts = SampleAccessUnit();
  // One decoder serves all iterations, as it has to hold the fragments of a unit until its last
  // packet arrives. The packets must therefore stay in order.
  rtp::H264Decoder dec;
  for (auto _ : state) {
    for (const auto& p : pkts) benchmark::DoNotOptimize(dec.Decode(*p));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pkts.size()));
}
BENCHMARK(BM_H264DepacketiseAccessUnit);

void BM_H264PacketiseAccessUnit(benchmark::State& state) {
  auto pkts = SampleAccessUnit();
  rtp::H264Decoder dec;
  std::vector<rtp::Bytes> au;
  // Decode yields a unit just for the packet that completes it, so au ends up with the NAL units
  // of the whole access unit.
  for (const auto& p : pkts) {
    if (auto r = dec.Decode(*p)) au = *r;
  }
  rtp::H264Encoder enc({.payload_type = 96});
  for (auto _ : state) benchmark::DoNotOptimize(enc.Encode(au));
}
BENCHMARK(BM_H264PacketiseAccessUnit);

// Answers every DESCRIBE and SETUP with the one stream, whatever the path. The stream has to be
// set before the server starts, or a request could be given a null one.
class Handler : public rtsp::ServerHandler {
 public:
  rtsp::HandlerResult OnDescribe(const rtsp::ServerRequestContext&) override { return {rtsp::Response{}, stream}; }
  rtsp::HandlerResult OnSetup(const rtsp::ServerRequestContext&) override { return {rtsp::Response{}, stream}; }
  std::shared_ptr<rtsp::ServerStream> stream;
};

// One writer fanning 1200-byte packets out to N readers over TCP.
void BM_ServerStreamFanOut(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  auto handler = std::make_shared<Handler>();
  // Port 0 lets the system pick a free port, which the clients then learn from server.Address().
  rtsp::Server server({.address = "127.0.0.1:0", .handler = handler, .write_queue_size = 4096});
  rtsp::Description desc;
  auto media = std::make_shared<rtsp::Media>();
  media->type = "video";
  media->formats.push_back(std::make_shared<rtp::H264Format>());
  desc.medias.push_back(media);
  handler->stream = std::make_shared<rtsp::ServerStream>(server, desc);
  (void)handler->stream->Initialize();
  (void)server.Start();
  // Declared before the clients, whose callbacks hold a reference to it, so that it outlives them.
  std::atomic<uint64_t> received{0};
  std::vector<std::unique_ptr<rtsp::Client>> clients;
  for (int i = 0; i < readers; i++) {
    auto c = std::make_unique<rtsp::Client>();
    (void)c->Start("rtsp", server.Address());
    auto d = c->Describe(*Url::Parse("rtsp://" + server.Address() + "/b"));
    (void)c->Setup(*d->base_url, d->medias[0]);
    // Registered before Play, so that no packet arrives without a callback.
    c->OnPacketRTP(d->medias[0], d->medias[0]->formats[0], [&](const rtp::PacketPtr&) { received++; });
    (void)c->Play();
    clients.push_back(std::move(c));
  }
  rtp::Packet pkt;
  pkt.header.payload_type = 96;
  pkt.payload.assign(1200, 0x41);
  // The loop does not wait for the readers to receive anything, so it times the writing side.
  for (auto _ : state) {
    pkt.header.sequence_number++;
    handler->stream->WritePacketRTP(*media, pkt);
  }
  // An item is one packet for one reader: 1000 iterations with 8 readers count as 8000.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * readers);
  for (auto& c : clients) c->Close();
  handler->stream->Close();
  server.Close();
}
BENCHMARK(BM_ServerStreamFanOut)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace brisol

BENCHMARK_MAIN();
