// motion and processing: per-hub-channel motion detection, its mask, and the
// hub-wide capture, processing and event recording settings.
#include <CLI/CLI.hpp>
#include <charconv>
#include <memory>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/strings.h"
#include "cli/command.h"
#include "cli/output.h"

namespace brisol::cli {

using json = nlohmann::json;

// Declares the commands that read and change the motion detection of a channel, its mask and the
// hub-wide processing settings, and parses the text form of mask zones into rectangles of grid
// cells. Updates read the stored record, change only the members whose options were given, and
// write it back; the handlers keep a copy of what they sent for the output. Most options are held
// as Setter entries, filled when the commands are registered and walked after parsing, so both
// sides share the list. The three hub-wide sections have the same pair of commands, built from a
// Section record.
struct MaskZone {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

namespace {

// Cuts at every separator and keeps empty pieces: "1,,2" gives three pieces and an empty text
// gives one empty piece. The pieces are views into `s`, so the text behind it must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    // The test comes after the push, so the rest behind the last separator is included; "1;" ends
    // with an empty piece.
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Returns the object stored under `key`, making one if the member is missing or is of another
// kind, whose value is then lost. The reference points into `obj`, so changes through it change
// `obj`. A null `obj` turns into an object on the way, while an array or string throws.
json& NestedMap(json& obj, const std::string& key) {
  if (!obj.contains(key) || !obj[key].is_object()) obj[key] = json::object();
  return obj[key];
}

void StatusLine(const char* text) {
  // Written to stderr so that stdout carries only the result and its JSON can be piped into
  // another program.
  fmt::print(stderr, "{}\n", text);
  std::fflush(stderr);
}

// A flag that reaches the hub only when given.
struct Setter {
  // The name in the hub's JSON, which also decides in RunMotionSet which nested object receives
  // the value.
  std::string member;
  // Writes the parsed value into the given object. It does not test whether the option was given;
  // the caller must do so, or a default of 0 or false would overwrite the stored setting.
  std::function<void(json&)> apply;
  // Owned by the CLI11 command. Its count() says after parsing whether the option was on the
  // command line.
  CLI::Option* opt = nullptr;
};

// Declares one option and appends the Setter that carries its value to `setters`. T decides how
// the text is parsed and whether the JSON gets a number or a boolean.
template <typename T>
void AddSetter(CLI::App& cmd, std::vector<Setter>& setters, const std::string& flag, const std::string& member,
               const std::string& help) {
  // CLI11 keeps a reference to this value and fills it during parsing, after this function has
  // returned. The copy of the pointer inside `apply` keeps it alive and reads the same value
  // later.
  auto value = std::make_shared<T>();
  Setter s{.member = member, .apply = [value, member](json& o) { o[member] = *value; }};
  // A bool becomes a flag, so --use-gpu works without a value and --use-gpu=false turns it off; an
  // option would demand a value each time.
  if constexpr (std::is_same_v<T, bool>) {
    s.opt = cmd.add_flag("--" + flag, *value, help);
  } else {
    s.opt = cmd.add_option("--" + flag, *value, help);
  }
  setters.push_back(std::move(s));
}

// Takes its own copy because NestedMap adds objects that are missing, and the caller's JSON must
// not change by being printed.
void RenderMotionConfig(json o) {
  json& md = NestedMap(o, "motionDetection");
  // Adding this second member leaves `md` valid: nlohmann's json keeps members in a map, whose
  // elements do not move on insertion.
  json& fc = NestedMap(o, "frameCapture");
  PrintConfigKV(stdout, {{"hubChannelId", Str(o, "hubChannelId")},
                         {"enabled", BoolStr(md, "enabled")},
                         {"frameSkipCount", NumStr(md, "frameSkipCount")},
                         {"history", NumStr(md, "history")},
                         {"varThreshold", NumStr(md, "varThreshold")},
                         {"maxProcessingTimeMs", NumStr(md, "maxProcessingTimeMs")},
                         {"frameRate", NumStr(fc, "frameRate")},
                         {"targetWidth", NumStr(fc, "targetWidth")}});
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// `indent` goes in front of each label: two spaces below a heading in `processing get`, nothing
// when the section is shown alone. The label is the JSON member itself, so one list serves for
// reading and display.
Rows FrameCaptureRows(const json& o, const std::string& indent) {
  Rows rows;
  for (const char* k :
       {"maxConcurrentStreams", "circularBufferSize", "channelBufferSize", "defaultFrameRate", "defaultTargetWidth"}) {
    rows.emplace_back(indent + k, NumStr(o, k));
  }
  return rows;
}
// The rows are written out one by one because numbers and booleans go through different
// formatters.
Rows FrameProcessingRows(const json& o, const std::string& indent) {
  return {{indent + "channelBufferSize", NumStr(o, "channelBufferSize")},
          {indent + "maxProcessorsPerStream", NumStr(o, "maxProcessorsPerStream")},
          {indent + "enablePerformanceMonitoring", BoolStr(o, "enablePerformanceMonitoring")},
          {indent + "useGPU", BoolStr(o, "useGPU")}};
}
// The two switches frame the loop over the numbers. outputPath is not among these rows; EventsRows
// adds it for the commands of the section.
Rows EventRecordingRows(const json& o, const std::string& indent) {
  Rows rows{{indent + "enabled", BoolStr(o, "enabled")}};
  for (const char* k : {"preBufferDurationSeconds", "postBufferDurationSeconds", "debounceTimeoutSeconds",
                        "minClipDurationSeconds", "maxClipDurationSeconds", "segmentDurationSeconds", "maxSegments"}) {
    rows.emplace_back(indent + k, NumStr(o, k));
  }
  rows.emplace_back(indent + "deleteAfterUpload", BoolStr(o, "deleteAfterUpload"));
  return rows;
}

// Turns the first argument, an id or a name, into the channel's id. args[0] is read without a
// test, so the commands that call this are declared with kExactly1. The unnamed namespace keeps it
// apart from the function of the same name for the hub commands.
std::string ResolveHubChannel(const client::Client& c, const Invocation& inv) {
  return Must(
      client::ResolveID(c, "/api/v1/hub-channels", inv.args[0], "name", client::CommandLine("hub channels list")),
      inv.out);
}

}  // namespace

// Reads zones as "x,y,w,h" separated by semicolons and stops at the first bad one, with its text
// in the error. "0,0,4,4;8,8,2,2" gives two zones, each 4 by 4 and 2 by 2 cells in turn. The zones
// hold plain numbers, so `text` is needed only during the call.
Result<std::vector<MaskZone>> ParseMaskZones(std::string_view text) {
  std::vector<MaskZone> zones;
  text = TrimSpace(text);
  // A blank text is a valid empty list, which is how the mask is cleared.
  if (text.empty()) return zones;
  for (std::string_view raw : Split(text, ';')) {
    std::string_view piece = TrimSpace(raw);
    // Empty pieces are passed over, so a semicolon at the end or two in a row do no harm. An empty
    // field inside a zone, as in "1,,2,2", is still an error below.
    if (piece.empty()) continue;
    auto fields = Split(piece, ',');
    if (fields.size() != 4) {
      return Unexpected(Errorf("zone {} must be x,y,w,h (4 comma-separated integers)", GoQuote(piece)));
    }
    int64_t v[4];
    for (size_t i = 0; i < 4; ++i) {
      std::string_view f = TrimSpace(fields[i]);
      // std::from_chars does not accept a leading plus sign, so "+3" is cut to "3" first.
      if (!f.empty() && f.front() == '+') f.remove_prefix(1);
      auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v[i]);
      // from_chars stops quietly at the first character that is no digit, so the end of the field
      // must have been reached: "4x" parses as 4 but is refused. A number too large for 64 bits
      // comes back as an error in `ec`.
      if (f.empty() || ec != std::errc() || p != f.data() + f.size()) {
        return Unexpected(Errorf("zone {}: {} is not an integer", GoQuote(piece), GoQuote(fields[i])));
      }
    }
    MaskZone z{v[0], v[1], v[2], v[3]};
    if (z.x < 0 || z.y < 0) return Unexpected(Errorf("zone {}: x and y must be >= 0", GoQuote(piece)));
    if (z.width < 1 || z.height < 1)
      return Unexpected(Errorf("zone {}: width and height must be >= 1", GoQuote(piece)));
    // The sum is the first cell after the zone, so 16 still fits. "12,12,4,4" ends at 16 and is
    // accepted, while "13,0,4,4" ends at 17 and is not.
    if (z.x + z.width > 16 || z.y + z.height > 16) {
      return Unexpected(Errorf("zone {} exceeds the {}x{} grid", GoQuote(piece), 16, 16));
    }
    // Zones are kept in the order typed; overlapping or repeated ones are neither merged nor
    // refused.
    zones.push_back(z);
  }
  return zones;
}

namespace {

// ---- motion ----------------------------------------------------------------------

void AddMotionGetCommand(CLI::App& motion) {
  AddCommand(motion,
             {.use = "get <id|name>",
              .short_text = "Show motion detection configuration for a hub channel",
              .args = ArgRule::kExactly1,
              .aliases = {"show"},
              .examples = {"brisol motion get \"Front Door\"", "brisol motion get hc-1 --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               auto id = ResolveHubChannel(c, inv);
               json cfg;
               // The path takes the id and not the name, so the lookup above has to come first.
               Must(c.Do("GET", "/api/v1/config/hub-channels/" + id, nullptr, &cfg), inv.out);
               RenderResult(inv.out, cfg, [&] { RenderMotionConfig(cfg); });
             });
}

// The values of `motion set`. The main switch stands apart from the setters because leaving it out
// has to remove it from the request, while a setter that was not given leaves its member as read.
struct MotionSetFlags {
  std::vector<Setter> setters;
  bool enabled = false;
  CLI::Option* enabled_opt = nullptr;
};

// Sends the changed configuration and prints it together with the state of the main switch, which
// may have been left out of the request. `remembered` carries that state past the update.
void RunMotionSet(const Invocation& inv, const MotionSetFlags& f) {
  std::vector<const CLI::Option*> given{f.enabled_opt};
  FlagsByMember flags{{"enabled", "--enabled"}};
  for (const Setter& s : f.setters) {
    given.push_back(s.opt);
    flags.emplace_back(s.member, s.opt->get_name());
  }
  // Stands before the client is made, so a call without any flag does not reach the hub and
  // restarts nothing.
  RequireAChange(given, inv.out);
  auto c = NewClient(inv);
  auto id = ResolveHubChannel(c, inv);
  json result;
  std::optional<json> remembered;
  Must(UpdateEntity(
           c, "/api/v1/config/hub-channels/" + id, "/api/v1/config/hub-channels/" + id,
           [&](json& o) {
             json& md = NestedMap(o, "motionDetection");
             // Both nested objects are made if the hub did not send them, so they are part of the
             // request even when empty.
             json& fc = NestedMap(o, "frameCapture");
             // Saved before the member may be erased. Suppose the hub has the switch on and only
             // --history 200 is given: `remembered` becomes true, the request goes out without
             // "enabled", and the output still shows it as true.
             if (md.contains("enabled")) remembered = md["enabled"];
             if (f.enabled_opt->count() > 0) {
               md["enabled"] = f.enabled;
               // A value given on the command line replaces the one just read, so the output shows
               // the new state.
               remembered = f.enabled;
             } else {
               // Absent: the hub leaves the channel's motion switch as it is.
               md.erase("enabled");
             }
             for (const auto& s : f.setters) {
               // Two of the members belong to the capture settings and the rest to motion
               // detection. A new option for frameCapture must be named in this test, or its value
               // would land in the wrong object.
               if (s.opt->count() > 0) s.apply((s.member == "frameRate" || s.member == "targetWidth") ? fc : md);
             }
             // Copied after all changes, since the hub's reply is not asked for (the null below)
             // and this copy is all there is to print.
             result = o;
           },
           nullptr, flags),
       inv.out);
  // Puts the switch back into the printed copy only. It stays absent if the hub did not send it
  // and no flag was given.
  if (remembered) NestedMap(result, "motionDetection")["enabled"] = *remembered;
  StatusLine("Motion configuration saved. Affected services will restart to apply the change.");
  RenderResult(inv.out, result, [&] { RenderMotionConfig(result); });
}

void AddMotionSetCommand(CLI::App& motion) {
  auto f = std::make_shared<MotionSetFlags>();
  auto* cmd = AddCommand(motion,
                         {.use = "set <id|name> [flags]",
                          .short_text = "Update motion detection configuration (restarts affected services)",
                          .args = ArgRule::kExactly1,
                          .examples = {"brisol motion set \"Front Door\" --enabled --var-threshold 12 --frame-skip 2"}},
                         [f](Invocation& inv) { RunMotionSet(inv, *f); });
  // Set after AddCommand has returned, which works because the handler reads it through the shared
  // pointer when it runs. The flag writes straight into f->enabled, whose address stays the same
  // for the life of that object.
  f->enabled_opt = cmd->add_flag("--enabled", f->enabled,
                                 "Turn the hub channel's motion detection on/off (the same switch as 'hub channels "
                                 "update --motion'); unchanged when omitted");
  // The list may grow and move its Setters while options are added: each value sits in its own
  // shared allocation, so CLI11's references to the values stay good.
  auto& s = f->setters;
  AddSetter<int64_t>(*cmd, s, "frame-skip", "frameSkipCount", "Process every Nth frame (0 = all)");
  AddSetter<int64_t>(*cmd, s, "history", "history",
                     "Background model depth in frames at 3 samples/s (50-1000); rescaled to the channel's rate");
  // The only fractional setting here: 12.5 is accepted, while the integer options refuse it.
  AddSetter<double>(*cmd, s, "var-threshold", "varThreshold", "Pixel variance threshold (1-100)");
  AddSetter<int64_t>(*cmd, s, "max-processing-time-ms", "maxProcessingTimeMs",
                     "Max processing time per frame in ms (1-5000)");
  AddSetter<int64_t>(*cmd, s, "frame-rate", "frameRate", "Per-channel capture frame rate override (1-60)");
  AddSetter<int64_t>(*cmd, s, "target-width", "targetWidth", "Per-channel capture target width override (1-4096)");
}

void AddMotionResetCommand(CLI::App& motion) {
  AddCommand(motion,
             {.use = "reset <id|name>",
              .short_text = "Reset the motion detection background model for a hub channel",
              .args = ArgRule::kExactly1,
              .examples = {"brisol motion reset \"Front Door\""}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               auto id = ResolveHubChannel(c, inv);
               json res;
               // An action on the running detector and not a change of settings: it needs no body,
               // and no record is read or written back.
               Must(c.Do("POST", "/api/v1/config/hub-channels/" + id + "/reset-motion-detection", nullptr, &res),
                    inv.out);
               RenderResult(inv.out, res, [&] { fmt::print("{}\n", Str(res, "message")); });
             });
}

void PrintMask(const json& m) {
  PrintConfigKV(stdout, {{"snapshotUrl", Str(m, "snapshotUrl")},
                         {"frameWidth", NumStr(m, "frameWidth")},
                         {"frameHeight", NumStr(m, "frameHeight")},
                         {"gridWidth", NumStr(m, "gridWidth")},
                         {"gridHeight", NumStr(m, "gridHeight")}});
  // The kind and presence of the member are tested first, because reading a missing key from a
  // constant json is undefined. Anything but an array counts as no zones, so the count shows 0.
  const json zones = m.is_object() && m.contains("zones") && m["zones"].is_array() ? m["zones"] : json::array();
  std::string text = fmt::format("{:<30} {}\n", "zones:", zones.size());
  for (size_t i = 0; i < zones.size(); ++i) {
    // Zones are numbered from 0, in the order the hub sent them.
    text += fmt::format("  [{}] x={} y={} w={} h={}\n", i, NumStr(zones[i], "x"), NumStr(zones[i], "y"),
                        NumStr(zones[i], "width"), NumStr(zones[i], "height"));
  }
  std::fputs(text.c_str(), stdout);
}

void AddMotionMaskGetCommand(CLI::App& mask) {
  AddCommand(mask,
             {.use = "get <id|name>",
              .short_text = "Show the motion mask (frame dims, 16x16 grid, zones, snapshot URL)",
              .args = ArgRule::kExactly1,
              .aliases = {"show"},
              .examples = {"brisol motion mask get \"Front Door\" --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               auto id = ResolveHubChannel(c, inv);
               json m;
               // The same address serves both directions: GET reads the mask here, and `motion
               // mask set` posts the new list to it.
               Must(c.Do("GET", "/api/v1/config/hub-channels/" + id + "/mask", nullptr, &m), inv.out);
               RenderResult(inv.out, m, [&] { PrintMask(m); });
             });
}

void AddMotionMaskSetCommand(CLI::App& mask) {
  auto zones_text = std::make_shared<std::string>();
  auto* cmd = AddCommand(mask,
                         {.use = "set <id|name> --zones \"x,y,w,h[;...]\"",
                          .short_text = "Set the motion mask exclusion zones (16x16 grid units)",
                          .args = ArgRule::kExactly1,
                          .examples = {"brisol motion mask set \"Front Door\" --zones \"0,0,4,4;8,8,2,2\""}},
                         [zones_text](Invocation& inv) {
                           // The zones are checked before a client is made, so a typing mistake is
                           // reported without contacting the hub and the old mask stays in place.
                           auto zones = ParseMaskZones(*zones_text);
                           if (!zones) ExitWith(zones.error(), 6, inv.out);
                           auto c = NewClient(inv);
                           auto id = ResolveHubChannel(c, inv);
                           // Begins as an explicit array so that a list without zones is sent as
                           // [] and not as null.
                           json list = json::array();
                           for (const auto& z : *zones)
                             list.push_back({{"x", z.x}, {"y", z.y}, {"width", z.width}, {"height", z.height}});
                           // The request carries the complete list, not additions to the stored
                           // one, so zones to be kept must be typed again.
                           json body{{"zones", list}}, res;
                           Must(c.Do("POST", "/api/v1/config/hub-channels/" + id + "/mask", &body, &res), inv.out);
                           StatusLine("Mask saved. The motion processor will be updated to apply the change.");
                           RenderResult(inv.out, res, [&] {
                             fmt::print("{} ({} zones)\n", Str(res, "message"), NumStr(res, "zonesCount"));
                           });
                         });
  cmd->add_option("--zones", *zones_text,
                  "Exclusion zones \"x,y,w,h[;x,y,w,h...]\" in 16x16 grid units (empty clears the mask)");
}

// ---- processing ------------------------------------------------------------------

void AddProcessingGetCommand(CLI::App& processing) {
  AddCommand(processing,
             {.use = "get",
              .short_text = "Show all global processing configuration",
              .aliases = {"show"},
              .examples = {"brisol processing get", "brisol processing get --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               json all;
               Must(c.Do("GET", "/api/v1/config/all", nullptr, &all), inv.out);
               RenderResult(inv.out, all, [&] {
                 // A copy, because NestedMap adds the sections that are missing. An answer that is
                 // not an object is replaced by an empty one, since NestedMap would throw on an
                 // array; the three headings then still appear with their rows.
                 json copy = all.is_object() ? all : json::object();
                 fmt::print("Frame Capture\n");
                 PrintConfigKV(stdout, FrameCaptureRows(NestedMap(copy, "frameCapture"), "  "));
                 fmt::print("Frame Processing\n");
                 PrintConfigKV(stdout, FrameProcessingRows(NestedMap(copy, "frameProcessing"), "  "));
                 fmt::print("Event Recording\n");
                 PrintConfigKV(stdout, EventRecordingRows(NestedMap(copy, "eventRecording"), "  "));
               });
             });
}

// One of the hub-wide settings records (`processing capture`, `frames` and
// `events`): its address, texts, rows and flags.
struct Section {
  // The fields are named in the initializers of the three sections, and C++ requires those names
  // in the order of declaration, so moving a field here means moving it there as well.
  const char* name;
  const char* group_text;
  const char* path;
  const char* get_text;
  const char* set_text;
  const char* saved;
  // A plain function pointer, used by both commands to turn the record into rows, so `get` and
  // `set` show it alike.
  Rows (*rows)(const json&);
  // Adds the section's options to its `set` command and appends a Setter for each one to the list.
  void (*flags)(CLI::App&, std::vector<Setter>&);
  std::vector<std::string> get_examples, set_examples;
};

// Gives FrameCaptureRows the signature that Section::rows asks for, with no indent.
Rows CaptureRows(const json& o) { return FrameCaptureRows(o, ""); }
// Each entry joins the flag a user types to the JSON member it writes. The ranges in the texts
// tell the user what to pass; nothing in this function compares a value with them.
void AddCaptureFlags(CLI::App& cmd, std::vector<Setter>& s) {
  AddSetter<int64_t>(cmd, s, "max-concurrent-streams", "maxConcurrentStreams",
                     "Max concurrent FFmpeg processes (1-50)");
  AddSetter<int64_t>(cmd, s, "circular-buffer-size", "circularBufferSize", "Circular buffer size per stream (1-100)");
  AddSetter<int64_t>(cmd, s, "channel-buffer-size", "channelBufferSize", "Subscriber channel buffer size (1-1000)");
  AddSetter<int64_t>(cmd, s, "default-frame-rate", "defaultFrameRate", "Default frame rate for new streams (1-60)");
  AddSetter<int64_t>(cmd, s, "default-target-width", "defaultTargetWidth", "Default target width in pixels (1-4096)");
}

Rows FramesRows(const json& o) { return FrameProcessingRows(o, ""); }
void AddFramesFlags(CLI::App& cmd, std::vector<Setter>& s) {
  // `processing capture set` has a flag and a member of the same name. They do not collide,
  // because each command has its own options and each section its own address.
  AddSetter<int64_t>(cmd, s, "channel-buffer-size", "channelBufferSize", "Result channel buffer size (1-100)");
  AddSetter<int64_t>(cmd, s, "max-processors-per-stream", "maxProcessorsPerStream", "Max processors per stream (1-10)");
  AddSetter<bool>(cmd, s, "enable-performance-monitoring", "enablePerformanceMonitoring",
                  "Enable detailed performance statistics");
  AddSetter<bool>(cmd, s, "use-gpu", "useGPU", "Enable GPU acceleration if available");
}

Rows EventsRows(const json& o) {
  Rows rows = EventRecordingRows(o, "");
  // Shown but not changeable here: AddEventsFlags has no flag for it, so `set` returns the path as
  // it was read.
  rows.emplace_back("outputPath", Str(o, "outputPath"));
  return rows;
}
void AddEventsFlags(CLI::App& cmd, std::vector<Setter>& s) {
  // An ordinary setter, unlike the switch of `motion set`: when it is left out, the value read
  // from the hub goes back with the rest of the record.
  AddSetter<bool>(cmd, s, "enabled", "enabled", "Enable event-based recording");
  AddSetter<int64_t>(cmd, s, "pre-buffer-seconds", "preBufferDurationSeconds",
                     "Seconds recorded before an event (0-60)");
  AddSetter<int64_t>(cmd, s, "post-buffer-seconds", "postBufferDurationSeconds",
                     "Seconds recorded after the last event (0-60)");
  AddSetter<int64_t>(cmd, s, "debounce-seconds", "debounceTimeoutSeconds",
                     "Seconds to wait for new events before stopping (1-300)");
  AddSetter<int64_t>(cmd, s, "min-clip-seconds", "minClipDurationSeconds", "Minimum clip duration (1-60)");
  AddSetter<int64_t>(cmd, s, "max-clip-seconds", "maxClipDurationSeconds", "Maximum clip duration (60-3600)");
  AddSetter<int64_t>(cmd, s, "segment-seconds", "segmentDurationSeconds", "Recording segment duration (1-30)");
  AddSetter<int64_t>(cmd, s, "max-segments", "maxSegments", "Segments stored per camera (1-20)");
  AddSetter<bool>(cmd, s, "delete-after-upload", "deleteAfterUpload", "Delete local files after successful upload");
}

// `processing SECTION get`.
void AddProcessingSectionGetCommand(CLI::App& group, const Section& sec) {
  // Copied out of `sec`, because the callers pass a temporary Section that is gone by the time the
  // command runs. The same holds for every field the lambda of `set` uses.
  const std::string path = sec.path;
  auto* rows = sec.rows;
  AddCommand(group, {.use = "get", .short_text = sec.get_text, .examples = sec.get_examples},
             [path, rows](Invocation& inv) {
               auto c = NewClient(inv);
               json cfg;
               Must(c.Do("GET", path, nullptr, &cfg), inv.out);
               RenderResult(inv.out, cfg, [&] { PrintConfigKV(stdout, rows(cfg)); });
             });
}

// `processing SECTION set`.
void AddProcessingSectionSetCommand(CLI::App& group, const Section& sec) {
  const std::string path = sec.path;
  auto* rows = sec.rows;
  // Still empty when the lambda takes its copy of the pointer; the last line of this function
  // fills the list they share.
  auto setters = std::make_shared<std::vector<Setter>>();
  const std::string saved = sec.saved;
  auto* set = AddCommand(group, {.use = "set [flags]", .short_text = sec.set_text, .examples = sec.set_examples},
                         [path, rows, setters, saved](Invocation& inv) {
                           FlagsByMember flags;
                           // Unlike `motion set`, this only collects the names and does not demand
                           // that an option was given.
                           for (const Setter& s : *setters) flags.emplace_back(s.member, s.opt->get_name());
                           auto c = NewClient(inv);
                           // Without a flag the settings go back unchanged, and the hub
                           // restarts the services concerned all the same.
                           json sent;
                           Must(UpdateEntity(
                                    c, path, path,
                                    [&](json& o) {
                                      for (const auto& s : *setters) {
                                        // Values that were not given are skipped here, since
                                        // applying them would write 0 or false over the stored
                                        // settings.
                                        if (s.opt->count() > 0) s.apply(o);
                                      }
                                      sent = o;
                                    },
                                    nullptr, flags),
                                inv.out);
                           StatusLine(saved.c_str());
                           // Shows the record that was sent, as the null above means no reply is
                           // kept. Members the flags did not touch appear as they were read.
                           RenderResult(inv.out, sent, [&] { PrintConfigKV(stdout, rows(sent)); });
                         });
  // Must follow AddCommand, because the options are attached to the command it returned. Without
  // this call the command would have no flags and could only send the settings back.
  sec.flags(*set, *setters);
}

// `sec` is needed only while this runs: both builders copy what their handlers use later.
void AddProcessingSectionCommands(CLI::App& processing, const Section& sec) {
  auto* group = AddGroup(processing, {.use = sec.name, .short_text = sec.group_text});
  AddProcessingSectionGetCommand(*group, sec);
  AddProcessingSectionSetCommand(*group, sec);
}

// The Section is a temporary that lives until the call ends. The functions it points to supply
// what differs between the sections besides texts and address.
void AddProcessingCaptureCommands(CLI::App& processing) {
  AddProcessingSectionCommands(
      processing,
      {.name = "capture",
       .group_text = "Frame capture configuration",
       .path = "/api/v1/config/frame-capture",
       .get_text = "Show frame capture configuration",
       .set_text = "Update frame capture configuration (restarts capture services)",
       .saved = "Frame capture configuration saved. Capture services will restart to apply the change.",
       .rows = CaptureRows,
       .flags = AddCaptureFlags,
       .get_examples = {"brisol processing capture get --json"},
       .set_examples = {"brisol processing capture set --max-concurrent-streams 20 --default-frame-rate 15"}});
}

void AddProcessingFramesCommands(CLI::App& processing) {
  AddProcessingSectionCommands(
      processing,
      {.name = "frames",
       .group_text = "Frame processing configuration",
       .path = "/api/v1/config/frame-processing",
       .get_text = "Show frame processing configuration",
       .set_text = "Update frame processing configuration (restarts processing services)",
       .saved = "Frame processing configuration saved. Processing services will restart to apply the change.",
       .rows = FramesRows,
       .flags = AddFramesFlags,
       .get_examples = {"brisol processing frames get --json"},
       .set_examples = {"brisol processing frames set --use-gpu --max-processors-per-stream 6"}});
}

void AddProcessingEventsCommands(CLI::App& processing) {
  AddProcessingSectionCommands(
      processing,
      {.name = "events",
       .group_text = "Event recording configuration",
       .path = "/api/v1/config/event-recording",
       .get_text = "Show event recording configuration",
       .set_text = "Update event recording configuration (restarts recording services)",
       .saved = "Event recording configuration saved. Recording services will restart to apply the change.",
       .rows = EventsRows,
       .flags = AddEventsFlags,
       .get_examples = {"brisol processing events get --json"},
       .set_examples = {"brisol processing events set --enabled --pre-buffer-seconds 5 --max-segments 12"}});
}

}  // namespace

// Groups are made before the commands they hold. `mask` hangs below `motion`, which gives "motion
// mask set", and `processing` has its own `get` for all sections beside the three groups that each
// show and change one.
void RegisterMotionCommands(CLI::App& root) {
  auto* motion = AddGroup(root, {.use = "motion", .short_text = "Manage per-hub-channel motion detection"});
  AddMotionGetCommand(*motion);
  AddMotionSetCommand(*motion);
  AddMotionResetCommand(*motion);

  auto* mask =
      AddGroup(*motion, {.use = "mask", .short_text = "Manage the motion-detection exclusion mask for a hub channel"});
  AddMotionMaskGetCommand(*mask);
  AddMotionMaskSetCommand(*mask);

  auto* processing =
      AddGroup(root, {.use = "processing", .short_text = "Manage global frame/event processing configuration"});
  AddProcessingGetCommand(*processing);
  AddProcessingCaptureCommands(*processing);
  AddProcessingFramesCommands(*processing);
  AddProcessingEventsCommands(*processing);
}

}  // namespace brisol::cli
