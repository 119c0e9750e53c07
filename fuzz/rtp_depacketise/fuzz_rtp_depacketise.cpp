// RTP packets fed to every depacketiser. The input is a series of packets,
// each preceded by its 16-bit length; every packet goes to every decoder, so
// decoders see sequences (fragments, aggregates, losses), not single packets.
#include <cstddef>
#include <cstdint>

#include "lib/rtp/ac3.h"
#include "lib/rtp/av1.h"
#include "lib/rtp/codec.h"
#include "lib/rtp/format.h"
#include "lib/rtp/h264.h"
#include "lib/rtp/h265.h"
#include "lib/rtp/mjpeg.h"
#include "lib/rtp/mpeg12.h"
#include "lib/rtp/mpeg4.h"
#include "lib/rtp/pcm.h"
#include "lib/rtp/timeline.h"
#include "lib/rtp/vpx.h"

using namespace brisol::rtp;

// The decoders are locals built once per input and kept across the loop, so what one packet leaves
// in them meets the next, while another input starts afresh. Their results are dropped: a run
// fails only by crashing or by a trap.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  H264Decoder h264;
  H265Decoder h265;
  H265Decoder h265_don(1);
  AV1Decoder av1;
  VP8Decoder vp8;
  VP9Decoder vp9;
  MJPEGDecoder mjpeg;
  MPEG1VideoDecoder mpv;
  MPEG1AudioDecoder mpa;
  MPEG4VideoDecoder mp4v;
  MPEG4AudioDecoder aac({13, 3, 3});
  MPEG4AudioDecoder aac_lbr({6, 2, 2});
  MPEG4AudioLATMDecoder latm;
  AC3Decoder ac3;
  LPCMDecoder lpcm(24, 2);
  H264Format h264f;
  H265Format h265f;
  Timeline timeline;
  Timeline::Track t1, t2;
  auto now = std::chrono::steady_clock::now();
  size_t pos = 0;
  // A length needs two bytes, so a single byte left at the end is ignored.
  while (pos + 2 <= size) {
    // Big-endian: bytes 0x01 0x02 give 258.
    size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    // pos is at most size here, so the subtraction cannot wrap. A length of 300 with 10 bytes left
    // becomes 10, and the cut packet is still parsed.
    if (len > size - pos) len = size - pos;
    auto pkt = ParsePacket(std::span<const uint8_t>(data + pos, len));
    pos += len;
    // pos has already moved past the refused packet, so reading resumes at the next length.
    if (!pkt) continue;
    const Packet& p = **pkt;
    // The size announced for a packet must match the bytes it is really written as.
    if (p.Marshal().size() != p.MarshalSize()) __builtin_trap();
    (void)h264.Decode(p);
    (void)h265.Decode(p);
    (void)h265_don.Decode(p);
    (void)av1.Decode(p);
    (void)vp8.Decode(p);
    (void)vp9.Decode(p);
    (void)mjpeg.Decode(p);
    (void)mpv.Decode(p);
    (void)mpa.Decode(p);
    (void)mp4v.Decode(p);
    (void)aac.Decode(p);
    (void)aac_lbr.Decode(p);
    (void)latm.Decode(p);
    (void)ac3.Decode(p);
    (void)lpcm.Decode(p);
    (void)timeline.Decode(t1, h264f, p, now);
    (void)timeline.Decode(t2, h265f, p, now);
    (void)opus::PacketDuration(p.payload);
  }
  return 0;
}
