/*
 * Starts GStreamer once per process, routes its log lines and GLib's into one sink, and checks
 * that the needed elements can be made. Both log callbacks map the library's level to ours, ask
 * the shared RepeatLimiter whether to pass the line on, and go through Emit, as does EmitLog. Emit
 * applies RedactRTC just before the sink, so lines reach the sink only after redaction.
 */
#include "lib/rtc/gst.h"

#include <gst/gst.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "base/repeat_limiter.h"
#include "base/thread_annotations.h"

namespace brisol::rtc {
namespace {

SharedMutex sink_mu;
// Read under sink_mu held shared, replaced under it held exclusively.
LogSink& Sink() REQUIRES_SHARED(sink_mu) {
  static LogSink sink;
  return sink;
}

// The sink runs with the lock held shared, so it must not install another sink through
// InitGStreamer, which would wait for the exclusive lock. Without a sink the text is dropped.
void Emit(LogLevel level, std::string_view text) {
  ReaderLock lock(sink_mu);
  if (Sink()) Sink()(level, RedactRTC(text));
}

// GStreamer and GLib repeat some lines per packet: each line (told apart by
// its call site) is handed on the first time, then once a minute with the
// count of the repeats held back.
RepeatLimiter& Repeats() {
  static RepeatLimiter limiter;
  return limiter;
}

void GstLogFunction(GstDebugCategory* category, GstDebugLevel level, const gchar* file, const gchar* function,
                    gint line_number, GObject* /*object*/, GstDebugMessage* message, gpointer /*user_data*/) {
  // GStreamer numbers more verbose levels higher and leaves it to the log function to apply the
  // category's own threshold.
  if (level > gst_debug_category_get_threshold(category)) return;
  const std::string site =
      fmt::format("{}:{}:{}", gst_debug_category_get_name(category), file ? file : "", line_number);
  // Asked before gst_debug_message_get, so a held-back line does not cost the formatting of its
  // message.
  const auto verdict = Repeats().Note(site);
  if (!verdict.emit) return;
  LogLevel ours = LogLevel::kDebug;
  if (level == GST_LEVEL_ERROR) {
    ours = LogLevel::kError;
  } else if (level == GST_LEVEL_WARNING || level == GST_LEVEL_FIXME) {
    ours = LogLevel::kWarning;
  } else if (level == GST_LEVEL_INFO) {
    ours = LogLevel::kInfo;
  }
  const gchar* text = gst_debug_message_get(message);
  std::string line =
      std::string(gst_debug_category_get_name(category)) + " " + (function ? function : "") + ": " + (text ? text : "");
  Emit(ours, line + RepeatLimiter::Suffix(verdict.held_back, Repeats().Period()));
}

// GLib passes no call site, so the whole line is the key: two lines that differ in one number
// count as different.
void GLibLogFunction(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer /*user_data*/) {
  LogLevel ours = LogLevel::kDebug;
  // `flags` is a bit mask that may also carry the fatal and recursion bits, hence the bit tests
  // instead of comparisons; the most severe level is tested first.
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) {
    ours = LogLevel::kError;
  } else if ((flags & G_LOG_LEVEL_WARNING) != 0) {
    ours = LogLevel::kWarning;
  } else if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) {
    ours = LogLevel::kInfo;
  }
  std::string line = std::string(domain ? domain : "glib") + ": " + (message ? message : "");
  const auto verdict = Repeats().Note(line);
  if (!verdict.emit) return;
  Emit(ours, line + RepeatLimiter::Suffix(verdict.held_back, Repeats().Period()));
}

}  // namespace

void EmitLog(LogLevel level, std::string_view text) { Emit(level, text); }

// May be called repeatedly: a non-empty sink replaces the current one, an empty one leaves it in
// place. The sink is set before the one-time setup, so lines logged from there on can reach it.
void InitGStreamer(LogSink sink) {
  if (sink) {
    WriterLock lock(sink_mu);
    Sink() = std::move(sink);
  }
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // GStreamer's default printer writes to standard error unfiltered.
    gst_debug_remove_log_function(gst_debug_log_default);
    gst_debug_add_log_function(GstLogFunction, nullptr, nullptr);
    // gst_init has already applied GST_DEBUG, so a threshold chosen there is not overwritten.
    if (std::getenv("GST_DEBUG") == nullptr) gst_debug_set_default_threshold(GST_LEVEL_WARNING);
    for (const char* domain : {"GStreamer", "GLib", "GLib-GObject", "libnice", "GStreamer-WebRTC"}) {
      // GLib picks a handler by level bits, so the fatal and recursion flags are included to
      // receive those messages too.
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                        GLibLogFunction, nullptr);
    }
  });
}

// Factories need an initialised GStreamer; the null sink keeps the one already set. Stops at the
// first missing element.
Status CheckPlugins() {
  InitGStreamer(nullptr);
  struct Need {
    const char* element;
    const char* plugin;
    const char* package;
  };
  static constexpr Need kNeeds[] = {
      {"webrtcbin", "webrtc", "gstreamer1.0-plugins-bad"},
      {"appsrc", "app", "gstreamer1.0-plugins-base"},
      {"appsink", "app", "gstreamer1.0-plugins-base"},
      {"rtpbin", "rtpmanager", "gstreamer1.0-plugins-good"},
      {"dtlssrtpenc", "dtls", "gstreamer1.0-plugins-bad"},
      {"srtpenc", "srtp", "gstreamer1.0-plugins-bad"},
      {"nicesrc", "nice", "gstreamer1.0-nice"},
      {"sctpenc", "sctp", "gstreamer1.0-plugins-bad"},
  };
  for (const auto& need : kNeeds) {
    // Making a real element also proves that its plugin loads. The instance is only a probe and is
    // released at once.
    GstElement* e = gst_element_factory_make(need.element, nullptr);
    if (e == nullptr) {
      return Unexpected(
          Errorf("GStreamer element {} (plugin {}, package {}) is missing", need.element, need.plugin, need.package));
    }
    gst_object_unref(e);
  }
  return Ok();
}

// A text that looks like a session description is replaced as a whole; others have only the
// matching parts rewritten.
std::string RedactRTC(std::string_view text) {
  if (text.find("v=0") != std::string_view::npos &&
      (text.find("m=") != std::string_view::npos || text.find("o=") != std::string_view::npos)) {
    return "[session description omitted]";
  }
  // Static, so the expressions are compiled once, on the first call that gets this far.
  static const std::regex kPatterns[] = {
      std::regex(R"(ice-pwd[:= ]+[^\s;,"']+)", std::regex::icase),
      std::regex(R"(((?:turns?|stuns?)://)[^@\s/]+@)", std::regex::icase),
      std::regex(R"(((?:credential|password|pwd)["']?\s*[:=]\s*["']?)[^\s;,"']+)", std::regex::icase),
      // libnice's debug line for a TURN server: "user/pass : USER -- PASS".
      std::regex(R"((user/pass\s*:\s*)\S+\s+--\s+\S+)", std::regex::icase),
  };
  std::string out(text);
  out = std::regex_replace(out, kPatterns[0], "[ICE password omitted]");
  out = std::regex_replace(out, kPatterns[1], "$1REDACTED@");
  // The key and an opening quote are kept, so password="x" becomes password="REDACTED".
  out = std::regex_replace(out, kPatterns[2], "$1REDACTED");
  out = std::regex_replace(out, kPatterns[3], "$1REDACTED");
  return out;
}

}  // namespace brisol::rtc
