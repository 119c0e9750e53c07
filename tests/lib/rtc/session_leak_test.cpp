// Sessions that come and go leave nothing behind: after a few connected
// sessions (two of our own peer connections on loopback, packets sent and
// received, stats read, a key frame asked for) are closed and dropped, no
// GStreamer object they made is still alive (GStreamer's leak tracer
// lists them: pipelines, elements, pads, buffers, caps, promises), and,
// under LeakSanitizer, no object of ours either.
#include <gst/gst.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "lib/rtc/gst.h"
#include "lib/rtc/peer_connection.h"
#include "support/loopback_namespace.h"
#include "support/test_support.h"

BRISOL_LOOPBACK_NAMESPACE();

namespace brisol::rtc {
namespace {

using namespace std::chrono_literals;

// GStreamer's leak tracer, started here rather than through GST_TRACERS so
// that it slows no other test. It stays for the process's life: GStreamer
// has no way to remove a tracer's hooks.
GstTracer* StartLeakTracer() {
  static GstTracer* tracer = []() -> GstTracer* {
    GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), "leaks");
    if (feature == nullptr) return nullptr;
    GstPluginFeature* loaded = gst_plugin_feature_load(feature);
    gst_object_unref(feature);
    if (loaded == nullptr) return nullptr;
    const GType type = gst_tracer_factory_get_tracer_type(GST_TRACER_FACTORY(loaded));
    gst_object_unref(loaded);
    if (type == G_TYPE_INVALID) return nullptr;
    return GST_TRACER(g_object_new(type, "params", "stack-traces-flags=none", nullptr));
  }();
  return tracer;
}

// What the tracer saw made and freed since its last checkpoint, added to
// `made` and `freed` (by address; the tracer starts a new checkpoint).
void Checkpoint(GstTracer* tracer, std::map<std::string, std::string>& made, std::set<std::string>& freed) {
  GstStructure* info = nullptr;
  g_signal_emit_by_name(tracer, "activity-get-checkpoint", &info);
  if (info == nullptr) return;
  for (const char* field : {"objects-created-list", "objects-removed-list"}) {
    const GValue* list = gst_structure_get_value(info, field);
    for (guint i = 0; list != nullptr && i < gst_value_list_get_size(list); i++) {
      const GstStructure* o = gst_value_get_structure(gst_value_list_get_value(list, i));
      const char* address = gst_structure_get_string(o, "address");
      const char* type = gst_structure_get_string(o, "type-name");
      if (address == nullptr) continue;
      if (field[8] == 'c') {
        made[address] = type != nullptr ? type : "?";
      } else {
        freed.insert(address);
      }
    }
  }
  gst_structure_free(info);
}

// One viewer and one sender, connected, a few packets through, then both
// closed and dropped.
void RunSession() {
  auto viewer = PeerConnection::New({.local_addresses = {"127.0.0.1"}});
  auto sender = PeerConnection::New({.local_addresses = {"127.0.0.1"}});
  ASSERT_TRUE(viewer && sender);
  ASSERT_TRUE((*viewer)->AddTransceiver({.kind = "video", .codecs = DefaultCodecs("video")}));
  auto track = (*sender)->AddTrack({.kind = "video", .mime = "video/H264", .clock_rate = 90000});
  ASSERT_TRUE(track) << track.error().Message();
  std::atomic<bool> connected{false};
  std::atomic<int> keyframes{0};
  std::mutex mu;
  std::shared_ptr<RemoteTrack> received;
  (*sender)->OnConnectionStateChange([&](PeerConnectionState s) {
    if (s == PeerConnectionState::kConnected) connected = true;
  });
  (*sender)->OnKeyframeRequest([&] { keyframes++; });
  (*viewer)->OnTrack([&](std::shared_ptr<RemoteTrack> t) {
    std::lock_guard lock(mu);
    received = std::move(t);
  });
  // Whole descriptions, no trickling: each side waits for its candidates.
  auto offer = (*viewer)->CreateOffer();
  ASSERT_TRUE(offer) << offer.error().Message();
  ASSERT_TRUE((*viewer)->SetLocalDescription(SDPType::kOffer, *offer));
  ASSERT_TRUE((*viewer)->WaitGatheringComplete(5s));
  ASSERT_TRUE((*sender)->SetRemoteDescription(SDPType::kOffer, (*viewer)->LocalDescription()));
  auto answer = (*sender)->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_TRUE((*sender)->SetLocalDescription(SDPType::kAnswer, *answer));
  ASSERT_TRUE((*sender)->WaitGatheringComplete(5s));
  ASSERT_TRUE((*viewer)->SetRemoteDescription(SDPType::kAnswer, (*sender)->LocalDescription()));
  ASSERT_TRUE(testing::WaitUntil([&] { return connected.load(); }, 15s));

  rtp::Packet pkt;
  pkt.payload = {0x65, 0x88, 0x84, 0x00, 0x10};
  uint16_t seq = 1;
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        pkt.header.sequence_number = seq;
        pkt.header.timestamp = seq * 3000u;
        pkt.header.marker = true;
        seq++;
        (void)(*track)->WriteRTP(pkt);
        std::lock_guard lock(mu);
        if (received == nullptr) return false;
        received->RequestKeyframe();
        return keyframes > 0;
      },
      10s));
  ASSERT_TRUE(received->ReadRTP());
  ASSERT_TRUE((*sender)->GetStats());
  (*viewer)->Close();
  (*sender)->Close();
}

TEST(RTCIntegration, ClosedSessionsLeaveNothingBehind) {
  REQUIRE_LOOPBACK_NAMESPACE();
  InitGStreamer([](LogLevel, std::string_view) {});
  ASSERT_TRUE(CheckPlugins());
  GstTracer* tracer = StartLeakTracer();
  if (tracer == nullptr) GTEST_SKIP() << "GStreamer's leak tracer is not available";
  // What the first session makes for the process's life (the DTLS
  // certificate, type and plugin registries, thread pools) stays.
  RunSession();
  g_signal_emit_by_name(tracer, "activity-start-tracking");
  for (int i = 0; i < 2; i++) RunSession();
  // Pipelines are torn down partly on GStreamer's own threads.
  std::map<std::string, std::string> made;
  std::set<std::string> freed;
  std::map<std::string, int> left;
  testing::WaitUntil(
      [&] {
        Checkpoint(tracer, made, freed);
        left.clear();
        for (const auto& [address, type] : made) {
          if (!freed.contains(address)) left[type]++;
        }
        return left.empty();
      },
      10s);
  g_signal_emit_by_name(tracer, "activity-stop-tracking");
  std::string listed;
  for (const auto& [type, count] : left) listed += " " + std::to_string(count) + " " + type;
  EXPECT_TRUE(left.empty()) << "left alive by closed sessions:" << listed;
}

}  // namespace
}  // namespace brisol::rtc
