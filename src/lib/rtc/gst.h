// GStreamer set-up for the WebRTC layer: initialisation once per process,
// the check that every plugin a peer needs loads, and GStreamer's and
// GLib's own log lines handed to a sink of the caller's (after the
// redaction below), never printed by GStreamer itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brisol::rtc {

enum class LogLevel { kDebug, kInfo, kWarning, kError };
using LogSink = std::function<void(LogLevel level, std::string_view text)>;

// Initialises GStreamer (once) and routes its log to `sink` (warnings and
// errors; GST_DEBUG in the environment raises the level). A line that
// repeats (the same call site) reaches the sink the first time, then once a
// minute with the count of the repeats held back. A later call
// with a sink replaces it; a call without one keeps the current sink.
void InitGStreamer(LogSink sink = nullptr);

// Loads every element a peer connection uses; the first one missing fails
// with "GStreamer element NAME (plugin PLUGIN, package PACKAGE) is missing".
Status CheckPlugins();

// Hands one line of the WebRTC layer itself to the sink (redacted).
void EmitLog(LogLevel level, std::string_view text);

// Scrubs a log text of WebRTC secrets: a text that holds a session
// description becomes "[session description omitted]", an ICE password
// "[ICE password omitted]"; credentials in TURN addresses and
// "credential"/"password" values become "REDACTED".
std::string RedactRTC(std::string_view text);

}  // namespace brisol::rtc
