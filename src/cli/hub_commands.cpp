// hub, hub channels, hub profiles, settings, sync and logs.
#include <CLI/CLI.hpp>
#include <memory>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "cli/command.h"
#include "cli/output.h"

namespace brisol::cli {

using json = nlohmann::json;

namespace {

// Declares the commands for the hub, its channels and profiles, the app settings, synchronization
// and log upload, as thin callers of the hub's HTTP API. RegisterHubCommands builds the command
// tree at startup, and the lambdas given to AddCommand run later, once the command line is parsed.
// Option values therefore live behind shared pointers that the lambda and the registered option
// both use. A handler checks its flags, makes a client, turns a name into an id where the command
// takes one, sends the request and passes the JSON to the output helpers. Must wraps the steps
// whose result the following lines rely on.
std::string Yes(const json& o, const char* k) { return BoolStr(o, k); }

}  // namespace

// The device id -> hub channel names map used for display names.
Result<std::map<std::string, std::vector<std::string>>> CameraHubChannelNames(const client::Client& c) {
  json channels;
  // The failure is returned with its context instead of ending the program here, so the caller
  // decides what to do and the message still says which of its requests went wrong.
  if (auto st = c.Do("GET", "/api/v1/hub-channels", nullptr, &channels); !st) {
    return Unexpected(Wrap(st.error(), "listing hub channels for camera names"));
  }
  std::map<std::string, std::vector<std::string>> names;
  // An answer that is not an array gives an empty map, not an error.
  if (channels.is_array()) {
    // Channels are gathered per device in the order of the answer. Two channels "Front" and "Back"
    // with the deviceId "d1" give names["d1"] = {"Front", "Back"}, and the size of that list is
    // what `hub devices` looks at.
    for (const auto& ch : channels) names[Str(ch, "deviceId")].push_back(Str(ch, "name"));
  }
  return names;
}

namespace {

// ---- hub -------------------------------------------------------------------------

void AddHubGetCommand(CLI::App& hub) {
  // The option declared below writes into this string during parsing, long after this function has
  // returned. The lambda's copy of the pointer keeps the string alive until then.
  auto id = std::make_shared<std::string>();
  auto* cmd = AddCommand(
      hub,
      {.use = "get",
       .short_text = "Show the current hub (or --id <id|name>)",
       .aliases = {"show"},
       .examples = {"brisol hub get", "brisol hub get --id \"Home Hub\" --json"}},
      [id](Invocation& inv) {
        auto c = NewClient(inv);
        std::string path = "/api/v1/hubs/current";
        // Both a missing --id and the literal word "current" use the fixed address without a
        // lookup. Anything else goes through ResolveID, which accepts an id or a name.
        if (!id->empty() && *id != "current") {
          path = "/api/v1/hubs/" +
                 Must(client::ResolveID(c, "/api/v1/hubs", *id, "name", client::CommandLine("hub get")), inv.out);
        }
        json h;
        Must(c.Do("GET", path, nullptr, &h), inv.out);
        // The callback prints the text form and refers to local variables, so it must be used
        // before the handler returns.
        RenderResult(inv.out, h, [&] { fmt::print("ID:   {}\nName: {}\n", Str(h, "id"), Str(h, "name")); });
      });
  cmd->add_option("--id", *id, "Hub ID or name (default: current)");
}

void AddHubUpdateCommand(CLI::App& hub) {
  // The lambda has to share this object, not copy its contents: AddGiven fills in `opt` only after
  // AddCommand has returned, and a copy taken earlier would lack it.
  auto name = std::make_shared<Given<std::string>>();
  auto* cmd = AddCommand(
      hub,
      {.use = "update", .short_text = "Update the current hub", .examples = {"brisol hub update --name \"Home Hub\""}},
      [name](Invocation& inv) {
        // This stands before NewClient so that a call without --name is turned away before any
        // request is made.
        RequireAChange({name->opt}, inv.out);
        auto c = NewClient(inv);
        json res;
        // UpdateEntity reads the record, lets the lambda change it and writes it back; the address
        // to read and the one to write are the same here. The last argument pairs the JSON member
        // with the flag that sets it.
        Must(UpdateEntity(c, "/api/v1/hubs/current", "/api/v1/hubs/current",
                          [&](json& o) {
                            // Only `name` is touched, so the other members the hub sent go back as
                            // they came.
                            if (name->Set()) o["name"] = name->value;
                          },
                          &res, {{"name", "--name"}}),
             inv.out);
        RenderResult(inv.out, res, [&] { fmt::print("Updated hub {} ({})\n", Str(res, "name"), Str(res, "id")); });
      });
  AddGiven(*cmd, "name", *name, "New hub name");
}

// Creates the hub only after the hub has answered that there is none. The steps must keep this
// order: the name check needs no connection, and the GET has to come before the POST.
void RunHubCreate(const Invocation& inv, const std::string& name) {
  // Exit code 2 stands for a wrong call, as in `settings set`. Testing for an empty string treats
  // --name "" just like a missing --name.
  if (name.empty()) ExitWith(Error("--name is required"), 2, inv.out);
  auto c = NewClient(inv);
  // The hub's id is the installation's: creating it again would
  // rename the one there is.
  json current;
  // Here success is the case to refuse: an answer means that a hub exists, and the command ends
  // with code 6 and the command line for renaming it.
  if (auto st = c.Do("GET", "/api/v1/hubs/current", nullptr, &current); st) {
    ExitWith(Errorf("this installation already has its hub {} ({}) \u2014 rename it with '{}'",
                    GoQuote(Str(current, "name")), Str(current, "id"), client::CommandLine("hub update --name <name>")),
             6, inv.out);
  } else if (const auto* api = As<client::APIError>(st.error()); api == nullptr || api->Status != 404) {
    // Only an API error with status 404 means "no hub yet" and lets the creation go on. A failed
    // connection carries no APIError, so `api` is null and the command ends here, as it does for a
    // status such as 500. Without this, an unreachable or failing hub would be taken for a missing
    // one.
    ExitWithErr(st.error(), inv.out);
  }
  // nlohmann reads the pair in braces as an object with one member, {"name": ...}. `res` starts as
  // null and is filled by the POST.
  json body{{"name", name}}, res;
  Must(c.Do("POST", "/api/v1/hubs", &body, &res), inv.out);
  RenderResult(inv.out, res, [&] { fmt::print("Created hub {} ({})\n", Str(res, "name"), Str(res, "id")); });
}

void AddHubCreateCommand(CLI::App& hub) {
  auto name = std::make_shared<std::string>();
  auto* cmd = AddCommand(hub,
                         {.use = "create",
                          .short_text = "Create the hub for this installation",
                          .examples = {"brisol hub create --name \"Home Hub\""}},
                         [name](Invocation& inv) { RunHubCreate(inv, *name); });
  // The option is not marked as required for CLI11. RunHubCreate tests it instead, so the error
  // goes out through ExitWith in the chosen output format.
  cmd->add_option("--name", *name, "Hub name (required)");
}

void AddHubDevicesCommand(CLI::App& hub) {
  AddCommand(hub, {.use = "devices", .short_text = "List the current hub's devices with online status"},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               json devices;
               Must(c.Do("GET", "/api/v1/hubs/current/devices", nullptr, &devices), inv.out);
               // A second request, made because the device list does not supply the channel names
               // used here. If it fails, the whole command fails; there is no listing with plain
               // device names as a substitute.
               auto names = Must(CameraHubChannelNames(c), inv.out);
               // With any other kind of answer, null included, the command shows an empty list.
               if (!devices.is_array()) devices = json::array();
               for (auto& d : devices) {
                 // Setting a member by key throws on a JSON string, number or array, so such
                 // elements are passed over unchanged.
                 if (!d.is_object()) continue;
                 auto it = names.find(Str(d, "id"));
                 // The channel's name stands for the device only when the device has exactly one
                 // channel. With two channels, such as "Front" and "Back", neither would name the
                 // whole device, so its own name is kept; the same goes for a device without
                 // channels.
                 d["displayName"] = (it != names.end() && it->second.size() == 1) ? it->second.front() : Str(d, "name");
               }
               // displayName was added to the JSON itself, so the structured output has it too,
               // not just the table.
               RenderResult(inv.out, devices, [&] {
                 std::vector<std::vector<std::string>> rows;
                 for (const auto& d : devices) {
                   rows.push_back({Str(d, "id"), Str(d, "displayName"), Str(d, "deviceType"), Yes(d, "isOnline")});
                 }
                 RenderTable(stdout, {"ID", "NAME", "TYPE", "ONLINE"}, rows);
               });
             });
}

// ---- hub channels ----------------------------------------------------------------

// The switches of a hub channel, in the order of the list's columns, the
// labels of `get` and the flags of `update`.
constexpr const char* kSwitches[] = {
    "isDeviceRecordingEnabled",           "isMotionDetectionEnabled", "isMotionDetectionNotificationEnabled",
    "isEventAnalysisNotificationEnabled", "allowRemoteAccess",        "snapshotAnalysisEnabled"};

// Reads args[0] without a test, so a command that uses it must be declared with
// ArgRule::kExactly1, as `get` and `update` are. The result is the channel's id, whichever of id
// or name was typed.
std::string ResolveHubChannel(const client::Client& c, const Invocation& inv) {
  return Must(
      client::ResolveID(c, "/api/v1/hub-channels", inv.args[0], "name", client::CommandLine("hub channels list")),
      inv.out);
}

void AddHubChannelsListCommand(CLI::App& channels) {
  AddCommand(channels,
             {.use = "list",
              .short_text = "List all hub channels",
              .aliases = {"ls"},
              .examples = {"brisol hub channels list --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               json list;
               Must(c.Do("GET", "/api/v1/hub-channels", nullptr, &list), inv.out);
               RenderResult(inv.out, list, [&] {
                 std::vector<std::vector<std::string>> rows;
                 for (const auto& ch : list) {
                   std::vector<std::string> row{Str(ch, "id"), Str(ch, "name")};
                   // The cells follow the order of kSwitches and the headings below are written
                   // out by hand. A row has 2 + 6 + 1 = 9 cells for the 9 headings, so a new
                   // switch needs a heading at the same position.
                   for (const char* k : kSwitches) row.push_back(Yes(ch, k));
                   row.push_back(NumStr(ch, "snapshotIntervalSeconds"));
                   rows.push_back(std::move(row));
                 }
                 RenderTable(stdout,
                             {"ID", "NAME", "RECORDING", "MOTION", "MOTION-NOTIFY", "AI-NOTIFY", "REMOTE", "SNAPSHOT",
                              "SNAPSHOT-INTERVAL"},
                             rows);
               });
             });
}

void AddHubChannelsGetCommand(CLI::App& channels) {
  AddCommand(
      channels,
      {.use = "get <id|name>",
       .short_text = "Show a hub channel by ID or name",
       .args = ArgRule::kExactly1,
       .aliases = {"show"}},
      [](Invocation& inv) {
        auto c = NewClient(inv);
        auto id = ResolveHubChannel(c, inv);
        json ch;
        Must(c.Do("GET", "/api/v1/hub-channels/" + id, nullptr, &ch), inv.out);
        RenderResult(inv.out, ch, [&] {
          // labels[i] describes kSwitches[i]; the two arrays are tied together only by their
          // order.
          const char* labels[] = {
              "Recording:", "Motion:", "Motion notifications:", "AI notifications:", "Remote:", "Snapshot analysis:"};
          // 21 is the length of the longest label, "Motion notifications:", so the values start in
          // one column.
          std::string text = fmt::format("{:<21} {}\n{:<21} {}\n", "ID:", Str(ch, "id"), "Name:", Str(ch, "name"));
          for (size_t i = 0; i < 6; ++i) text += fmt::format("{:<21} {}\n", labels[i], Yes(ch, kSwitches[i]));
          // The unit is attached to the number: 45 is shown as "45s".
          text += fmt::format("{:<21} {}s\n", "Snapshot interval:", NumStr(ch, "snapshotIntervalSeconds"));
          std::fputs(text.c_str(), stdout);
        });
      });
}

// The values of `hub channels update`. sw[i] belongs to kSwitches[i], and each Given knows whether
// its flag was on the command line, which a plain bool set to false could not tell.
struct HubChannelsUpdateFlags {
  Given<std::string> name;
  Given<bool> sw[6];
  Given<int64_t> interval;
};

// Gathers the options and their member names first, then looks up the channel and updates it. The
// `opt` pointers must have been filled by AddHubChannelsUpdateCommand, since they are followed
// without a null test.
void RunHubChannelsUpdate(const Invocation& inv, const HubChannelsUpdateFlags& f) {
  std::vector<const CLI::Option*> given{f.name.opt, f.interval.opt};
  FlagsByMember flags{{"name", "--name"}, {"snapshotIntervalSeconds", "--snapshot-interval"}};
  for (size_t i = 0; i < 6; ++i) {
    given.push_back(f.sw[i].opt);
    // get_name gives the long form with its dashes, such as "--recording", the same form as the
    // two entries written out above.
    flags.emplace_back(kSwitches[i], f.sw[i].opt->get_name());
  }
  // Checked before the client is made, so a call with no flags costs neither the name lookup nor
  // an update.
  RequireAChange(given, inv.out);
  auto c = NewClient(inv);
  auto id = ResolveHubChannel(c, inv);
  json res;
  Must(UpdateEntity(
           c, "/api/v1/hub-channels/" + id, "/api/v1/hub-channels/" + id,
           [&](json& o) {
             if (f.name.Set()) o["name"] = f.name.value;
             for (size_t i = 0; i < 6; ++i) {
               // A flag given as false counts as set: --recording=false writes false into
               // isDeviceRecordingEnabled, while leaving out --recording keeps whatever value the
               // hub sent.
               if (f.sw[i].Set()) o[kSwitches[i]] = f.sw[i].value;
             }
             if (f.interval.Set()) o["snapshotIntervalSeconds"] = f.interval.value;
           },
           &res, flags),
       inv.out);
  RenderResult(inv.out, res, [&] { fmt::print("Updated hub channel {} ({})\n", Str(res, "name"), Str(res, "id")); });
}

void AddHubChannelsUpdateCommand(CLI::App& channels) {
  // Shared with the lambda because AddGiven binds the options to these members below, and parsing
  // writes to them after this function is done.
  auto f = std::make_shared<HubChannelsUpdateFlags>();
  auto* cmd =
      AddCommand(channels,
                 {.use = "update <id|name>",
                  .short_text = "Update a hub channel",
                  .args = ArgRule::kExactly1,
                  .examples = {"brisol hub channels update \"Front\" --recording=false --motion=true",
                               "brisol hub channels update \"Front\" --motion-notifications --ai-notifications=false",
                               "brisol hub channels update \"Front\" --snapshot-analysis --snapshot-interval 45"}},
                 [f](Invocation& inv) { RunHubChannelsUpdate(inv, *f); });
  AddGiven(*cmd, "name", f->name, "New name");
  // The order must match kSwitches, and `helps` must match both. Index 2, for example, joins
  // --motion-notifications to isMotionDetectionNotificationEnabled; swapping two names here would
  // make a flag change the wrong switch.
  const char* flags[] = {"recording",        "motion",        "motion-notifications",
                         "ai-notifications", "remote-access", "snapshot-analysis"};
  const char* helps[] = {"Enable/disable device recording",
                         "Enable/disable motion detection",
                         "Enable/disable push notifications when motion is detected",
                         "Enable/disable push notifications when the channel's AI workflow matches",
                         "Enable/disable remote access",
                         "Enable/disable analysing a snapshot on a schedule"};
  for (size_t i = 0; i < 6; ++i) AddGiven(*cmd, flags[i], f->sw[i], helps[i]);
  AddGiven(*cmd, "snapshot-interval", f->interval, "Seconds between snapshots, 1 to 3600");
}

// ---- hub profiles ----------------------------------------------------------------

std::string ResolveHubProfile(const client::Client& c, const Invocation& inv) {
  // Works like ResolveHubChannel, on the profiles: args[0] must exist, which kExactly1 ensures for
  // `get` and `update`.
  return Must(
      client::ResolveID(c, "/api/v1/hub-profiles", inv.args[0], "name", client::CommandLine("hub profiles list")),
      inv.out);
}

void AddHubProfilesListCommand(CLI::App& profiles) {
  AddCommand(profiles,
             {.use = "list",
              .short_text = "List all hub profiles",
              .aliases = {"ls"},
              .examples = {"brisol hub profiles list --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               json list;
               Must(c.Do("GET", "/api/v1/hub-profiles", nullptr, &list), inv.out);
               RenderResult(inv.out, list, [&] {
                 std::vector<std::vector<std::string>> rows;
                 for (const auto& p : list) {
                   // The channel and the profile are shown by the ids in the record; no further
                   // requests are made to find their names.
                   rows.push_back({Str(p, "id"), Str(p, "name"), Str(p, "hubChannelId"), Str(p, "profileId")});
                 }
                 RenderTable(stdout, {"ID", "NAME", "CHANNEL", "PROFILE"}, rows);
               });
             });
}

void AddHubProfilesGetCommand(CLI::App& profiles) {
  AddCommand(profiles,
             {.use = "get <id|name>",
              .short_text = "Show a hub profile by ID or name",
              .args = ArgRule::kExactly1,
              .aliases = {"show"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               auto id = ResolveHubProfile(c, inv);
               json p;
               Must(c.Do("GET", "/api/v1/hub-profiles/" + id, nullptr, &p), inv.out);
               RenderResult(inv.out, p, [&] {
                 fmt::print("ID:      {}\nName:    {}\nChannel: {}\nProfile: {}\n", Str(p, "id"), Str(p, "name"),
                            Str(p, "hubChannelId"), Str(p, "profileId"));
               });
             });
}

void AddHubProfilesUpdateCommand(CLI::App& profiles) {
  auto name = std::make_shared<Given<std::string>>();
  auto* cmd = AddCommand(profiles,
                         {.use = "update <id|name>",
                          .short_text = "Update a hub profile",
                          .args = ArgRule::kExactly1,
                          .examples = {"brisol hub profiles update \"Main\" --name \"Primary\""}},
                         [name](Invocation& inv) {
                           RequireAChange({name->opt}, inv.out);
                           auto c = NewClient(inv);
                           // The old name is turned into an id before the update. The read and the
                           // write then both go by id, so changing the name does not affect which
                           // record is addressed.
                           auto id = ResolveHubProfile(c, inv);
                           json res;
                           Must(UpdateEntity(c, "/api/v1/hub-profiles/" + id, "/api/v1/hub-profiles/" + id,
                                             [&](json& o) {
                                               if (name->Set()) o["name"] = name->value;
                                             },
                                             &res, {{"name", "--name"}}),
                                inv.out);
                           RenderResult(inv.out, res, [&] {
                             fmt::print("Updated hub profile {} ({})\n", Str(res, "name"), Str(res, "id"));
                           });
                         });
  AddGiven(*cmd, "name", *name, "New name");
}

// ---- settings, sync and logs -----------------------------------------------------

void PrintSettings(const json& s) {
  // Shared by `settings get` and `settings set`, so both show the same rows in the same order.
  // updateChannel is only displayed: `settings set` has no flag for it and sends it back as read.
  PrintConfigKV(stdout, {{"isOnboardingCompleted", BoolStr(s, "isOnboardingCompleted")},
                         {"autoUpdateEnabled", BoolStr(s, "autoUpdateEnabled")},
                         {"autoUpdateTime", Str(s, "autoUpdateTime")},
                         {"updateChannel", Str(s, "updateChannel")},
                         {"timeFormat", Str(s, "timeFormat")}});
}

void AddSettingsGetCommand(CLI::App& settings) {
  AddCommand(settings,
             {.use = "get",
              .short_text = "Show app settings",
              .aliases = {"show"},
              .examples = {"brisol settings get", "brisol settings get --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               json s;
               Must(c.Do("GET", "/api/v1/config/", nullptr, &s), inv.out);
               RenderResult(inv.out, s, [&] { PrintSettings(s); });
             });
}

// The values of `settings set`, each with the knowledge of whether it was given, so that
// --auto-update=false differs from no flag at all.
struct SettingsSetFlags {
  Given<bool> onboarding, auto_update;
  Given<std::string> time, format;
};

void RunSettingsSet(const Invocation& inv, const SettingsSetFlags& f) {
  // Refuses a call without flags before any request is made. The list of flags is written out in
  // the message, so a new setting has to be added to this test, to the message and to the lambda
  // below.
  if (!f.onboarding.Set() && !f.auto_update.Set() && !f.time.Set() && !f.format.Set()) {
    ExitWith(Error("nothing to update \u2014 pass --onboarding-completed, --auto-update, --auto-update-time, "
                   "or --time-format"),
             2, inv.out);
  }
  auto c = NewClient(inv);
  // `sent` is the complete record as it was written, and `answer` is what the hub replied to the
  // write. Both are needed for the output.
  json sent, answer;
  Must(UpdateEntity(
           c, "/api/v1/config/", "/api/v1/config/",
           [&](json& o) {
             if (f.onboarding.Set()) o["isOnboardingCompleted"] = f.onboarding.value;
             if (f.auto_update.Set()) o["autoUpdateEnabled"] = f.auto_update.value;
             if (f.time.Set()) o["autoUpdateTime"] = f.time.value;
             if (f.format.Set()) o["timeFormat"] = f.format.value;
             // The copy is taken after the flags are applied; taken earlier, it would show the old
             // values.
             sent = o;
           },
           &answer),
       inv.out);
  // The saved settings laid over what was sent.
  if (answer.is_object()) {
    // The hub's value wins for a member in both, and a member found only in `sent` stays. If
    // "4:00" was sent and the hub answered "04:00", the output has "04:00". When the answer is not
    // an object, the sent record is shown alone.
    for (auto& [k, v] : answer.items()) sent[k] = v;
  }
  RenderResult(inv.out, sent, [&] { PrintSettings(sent); });
}

void AddSettingsSetCommand(CLI::App& settings) {
  auto f = std::make_shared<SettingsSetFlags>();
  auto* cmd = AddCommand(
      settings,
      {.use = "set [flags]",
       .short_text = "Update app settings (only the flags you pass change)",
       .long_text = "Reads the current config, applies the flags you pass, and writes it back (the PUT handler "
                    "replaces every field, so unset flags are preserved via read-modify-write).",
       .examples = {"brisol settings set --auto-update --auto-update-time 04:00",
                    "brisol settings set --time-format 12h"}},
      [f](Invocation& inv) { RunSettingsSet(inv, *f); });
  AddGiven(*cmd, "onboarding-completed", f->onboarding, "Mark onboarding complete");
  AddGiven(*cmd, "auto-update", f->auto_update, "Enable/disable automatic updates");
  AddGiven(*cmd, "auto-update-time", f->time, "Daily auto-update time (HH:MM)");
  AddGiven(*cmd, "time-format", f->format, "Time format (12h or 24h)");
}

void AddSyncNowCommand(CLI::App& sync) {
  AddCommand(sync,
             {.use = "now",
              .short_text = "Trigger an immediate synchronization",
              .long_text = "POSTs /sync and waits until the synchronization has finished (up to 10 minutes).",
              .examples = {"brisol sync now", "brisol sync now --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               // The hub answers once the round has ended: the same limit
               // as an upload, so a long round is not taken for a dead hub.
               c.Timeout = std::chrono::minutes(10);
               json res;
               Must(c.Do("POST", "/api/v1/sync", nullptr, &res), inv.out);
               RenderResult(inv.out, res, [&] {
                 std::string msg = Str(res, "message");
                 // A reply without a usable message still gets a line of text, so the command does
                 // not end in silence.
                 fmt::print("{}\n", msg.empty() ? "Synchronization started." : msg);
               });
             });
}

void RunLogsUpload(const Invocation& inv, const std::string& note) {
  auto c = NewClient(inv);
  // The request stays open while the hub bundles its logs, up to 50 MB by the help text, and
  // passes them on. The limit must be set before Do is called.
  c.Timeout = std::chrono::minutes(20);
  // This assigns the headers and does not add to them: any set on the client before this line
  // would be replaced.
  c.Headers = {{"X-Brisol-Client", "cli"}};
  json body{{"note", note}}, res;
  Must(c.Do("POST", "/api/v1/support/logs", &body, &res), inv.out);
  // The result is built anew from two members, so others in the reply are not shown. The size is
  // read only if the reply is an object with a number there; otherwise it is 0. The checks run
  // from left to right, so the member is not touched before it is known to exist.
  nlohmann::ordered_json result{
      {"reference", Str(res, "reference")},
      {"sizeBytes", res.is_object() && res.contains("sizeBytes") && res["sizeBytes"].is_number()
                        ? res["sizeBytes"].get<int64_t>()
                        : int64_t{0}}};
  // The format is tested by hand here, and every format other than "json" gets the two lines of
  // text below.
  if (inv.out.format == "json") {
    std::fputs(JSONText(result).c_str(), stdout);
    return;
  }
  fmt::print("Logs uploaded ({}).\nReference: {}\n", HumanBytes(result["sizeBytes"].get<int64_t>()),
             result["reference"].get<std::string>());
}

void AddLogsUploadCommand(CLI::App& logs) {
  // Stays empty without --note; the request then still carries the member, as an empty string.
  auto note = std::make_shared<std::string>();
  auto* cmd = AddCommand(
      logs,
      {.use = "upload",
       .short_text = "Upload hub logs and database to BriSol support",
       .long_text = "Bundles the hub's log files (newest first, up to 50 MB) and a snapshot of its\ndatabase (with "
                    "stored credentials removed) and uploads them to BriSol cloud.\nPrints a reference to give to "
                    "support. The hub must be signed in to BriSol cloud.",
       .examples = {"brisol logs upload", "brisol logs upload --note \"camera 3 drops at night\" --json"}},
      [note](Invocation& inv) { RunLogsUpload(inv, *note); });
  cmd->add_option("--note", *note, "describe the problem (sent with the logs, max 4000 characters)");
}

}  // namespace

// Builds the tree from the top down, since a group must exist before commands can be added to it.
// Channels and profiles hang below `hub`, so they are typed as "hub channels list", while
// settings, sync and logs are groups of the root. The order here does not decide the order in the
// help, which sorts by name.
void RegisterHubCommands(CLI::App& root) {
  auto* hub = AddGroup(root, {.use = "hub", .short_text = "Manage the hub"});
  AddHubGetCommand(*hub);
  AddHubUpdateCommand(*hub);
  AddHubCreateCommand(*hub);
  AddHubDevicesCommand(*hub);

  auto* channels =
      AddGroup(*hub, {.use = "channels", .short_text = "Manage the hub's channels", .aliases = {"channel"}});
  AddHubChannelsListCommand(*channels);
  AddHubChannelsGetCommand(*channels);
  AddHubChannelsUpdateCommand(*channels);

  auto* profiles =
      AddGroup(*hub, {.use = "profiles", .short_text = "Manage the hub's profiles", .aliases = {"profile"}});
  AddHubProfilesListCommand(*profiles);
  AddHubProfilesGetCommand(*profiles);
  AddHubProfilesUpdateCommand(*profiles);

  auto* settings = AddGroup(root, {.use = "settings", .short_text = "Manage app settings"});
  AddSettingsGetCommand(*settings);
  AddSettingsSetCommand(*settings);

  auto* sync = AddGroup(root, {.use = "sync", .short_text = "Synchronize hub state with the platform backend"});
  AddSyncNowCommand(*sync);

  auto* logs = AddGroup(root, {.use = "logs", .short_text = "Work with hub logs"});
  AddLogsUploadCommand(*logs);
}

}  // namespace brisol::cli
