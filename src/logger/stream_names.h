// How log lines name a camera's stream: by its path, with the camera's
// current name beside it.
//
//   logger::Info(kTag, "Started frame capturer for {}", logger::StreamLabel{path});
//   // Started frame capturer for 5f0c.../9a1e... ("Front door")
//
// Frame capture, motion, recording and the other packages below the
// services know a stream by its path ("<hub channel id>/<camera profile
// id>"), not by its camera. The media service, which reads the cameras,
// tells the names here whenever it loads its stream set, so a camera
// renamed anywhere shows under its new name in the next line about it,
// whoever writes that line. A name is kept by hub channel id (a stream
// path's first part): every stream of a camera shares it, and a line about
// the hub channel alone is named the same way. A path whose camera was never
// named here shows alone.
//
// The label is looked up when the line is written, so a line below the
// current level costs no lookup. Thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace brisol::logger {

// Sets the names of hub channels (id to name); the others keep theirs, so a
// line written after a camera left the hub, while its pipelines wind down,
// still names it. An empty name takes a channel's name away.
void SetStreamNames(const std::map<std::string, std::string>& names_by_hub_channel);

// The camera's name for a stream path or hub channel id; empty when none
// was told.
std::string StreamName(std::string_view path);

// `what` with a camera's name quoted beside it ("<what> (\"Front door\")"),
// or `what` alone for an empty name: the form of every line that names a
// camera.
std::string Labelled(std::string_view what, std::string_view name);

// A stream path (or hub channel id) as log lines name it, formatted when the
// line is: {fmt} argument only; it refers to the caller's text.
struct StreamLabel {
  std::string_view path;
};

// The same label as text, for an error message that names the stream.
std::string StreamLabelText(std::string_view path);

}  // namespace brisol::logger

template <>
struct fmt::formatter<brisol::logger::StreamLabel> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const brisol::logger::StreamLabel& label, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", brisol::logger::StreamLabelText(label.path));
  }
};
