// recordings and workflow: analysed recordings, their assets, and the AI
// workflows that produce them.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/strings.h"
#include "base/url.h"
#include "cli/command.h"
#include "cli/download.h"
#include "cli/output.h"
#include "models/date_bound.h"

namespace brisol::cli {

using json = nlohmann::json;

// ---- shared helpers (also used by the tests) ----------------------------------

std::string RecordingsListPath(int64_t page, int64_t size, const std::string& hub_channel_id,
                               const std::string& workflow_id, const std::string& from, const std::string& to) {
  // Members in the order of their names.
  const std::pair<const char*, std::string> members[] = {
      {"dateFrom", from},
      {"dateTo", to},
      {"hubChannelId", hub_channel_id},
      {"pageNumber", std::to_string(page)},
      {"pageSize", std::to_string(size)},
      {"workflowId", workflow_id},
  };
  // An empty member is left out of the query, so an unset filter never reaches the hub as
  // "dateFrom=". Page and size come from std::to_string and so are always sent. Page 1, size 20
  // and workflow "wf-1" give "/api/v1/results/paged?pageNumber=1&pageSize=20&workflowId=wf-1".
  std::string query;
  for (const auto& [k, v] : members) {
    if (v.empty()) continue;
    // The "&" goes in front of every member but the first. Only the value is escaped, since the
    // keys are literals; a bound such as "2026-01-01 10:00:00" holds a blank that cannot stand in
    // a query as it is.
    query += (query.empty() ? "" : "&") + std::string(k) + "=" + QueryEscape(v);
  }
  return "/api/v1/results/paged?" + query;
}

namespace {}  // namespace

// Searches the row's whole serialized JSON, both sides in small letters, so key names can match as
// well as values. An empty needle keeps every row.
bool MatchesContains(const json& row, const std::string& needle) {
  if (needle.empty()) return true;
  // The replace handler matters: by default dump() throws on a string that is not valid UTF-8, and
  // one such row would end the whole listing.
  return ToLower(row.dump(-1, ' ', false, json::error_handler_t::replace)).find(ToLower(needle)) != std::string::npos;
}

// The value is in Unix milliseconds. Anything that is not a number, or is not above zero, reads as
// "-". Each unit is cut, not rounded: an age of 90 s gives "1m ago" and one of 5400 s "1h ago".
std::string HumanAgo(const json& value, std::chrono::system_clock::time_point now) {
  if (!value.is_number()) return "-";
  const double ms = value.get<double>();
  // Written as a negation so that a NaN, which compares false with everything, is turned away too.
  if (!(ms > 0)) return "-";
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const double age_s = (static_cast<double>(now_ms) - ms) / 1000;
  // A time ahead of the local clock gives a negative age and ends here too, so a small clock
  // difference between hub and computer reads as "just now".
  if (age_s < 60) return "just now";
  if (age_s < 3600) return fmt::format("{}m ago", static_cast<int64_t>(age_s / 60));
  if (age_s < 86400) return fmt::format("{}h ago", static_cast<int64_t>(age_s / 3600));
  return fmt::format("{}d ago", static_cast<int64_t>(age_s / 86400));
}

// Folds each run of white space to one blank, drops it at both ends, and shortens the result to
// the limit with the ellipsis counted in. With limit 5, "a  bcdef" is folded to "a bcdef" (7 code
// points) and comes back as "a bc…".
std::string TruncateLine(std::string_view text, size_t limit) {
  std::string folded;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    // A blank is written only when another character follows it, which is why none is left at the
    // start or the end.
    if (space && !folded.empty()) folded += ' ';
    space = false;
    folded += c;
  }
  // Counted in code points: continuation bytes do not start one.
  size_t points = 0, cut = std::string::npos;
  // One pass both counts the code points and remembers the byte where number limit - 1 (from 0)
  // starts. Cutting there leaves room for the ellipsis and never splits a UTF-8 character.
  for (size_t i = 0; i < folded.size(); ++i) {
    if ((static_cast<unsigned char>(folded[i]) & 0xC0) == 0x80) continue;
    if (points == limit - 1 && cut == std::string::npos) cut = i;
    ++points;
  }
  // A limit of 0 means no limit. It has to be caught here, because limit - 1 wraps round to the
  // largest size_t above and cut is then never set.
  if (points <= limit || limit == 0) return folded;
  return folded.substr(0, cut) + "\u2026";
}

namespace {

// A name as a file name: control characters and those that file systems
// refuse become blanks, runs of blanks one, none at either end, and at most
// 200 bytes (cut where a character starts).
std::string CleanFileName(std::string_view name) {
  // The flag works as in TruncateLine: a refused character only notes a blank, which is written
  // before the next kept character. "a/b: c" becomes "a b c", and a name made only of refused
  // characters becomes empty, which the callers replace with a word of their own.
  std::string clean;
  bool blank = false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // The tests run on the unsigned byte, so the bytes of a multi-byte UTF-8 character (0x80 and
    // up) are not taken for control characters. The slash is among those refused, so a cleaned
    // name cannot point into another folder.
    if (c < 0x20 || c == 0x7f || c == ' ' || std::string_view("\\/:*?\"<>|").find(ch) != std::string_view::npos) {
      blank = true;
      continue;
    }
    if (blank && !clean.empty()) clean += ' ';
    blank = false;
    clean += ch;
  }
  // ClipFileName adds 20 bytes of date and time and up to 6 of extension, so a full name stays at
  // 226 bytes, below the 255 that common file systems allow. Keep that sum in mind when raising
  // this.
  constexpr size_t kLongest = 200;
  if (clean.size() > kLongest) {
    // The name is longer than 200 bytes here, so reading clean[200] is in range. If a two-byte
    // character fills bytes 199 and 200, the cut moves back to 199 and the character is dropped
    // whole. The cut can expose a blank at the end, hence the second trim.
    size_t cut = kLongest;
    while (cut > 0 && (static_cast<unsigned char>(clean[cut]) & 0xC0) == 0x80) --cut;
    clean.resize(cut);
    while (!clean.empty() && clean.back() == ' ') clean.pop_back();
  }
  return clean;
}

// The extension of the file an address names ("mp4" when it names none):
// letters and digits only, in small letters.
std::string DownloadExtension(std::string_view url) {
  // Query and fragment go first, because a signed address can hold dots and slashes after the "?".
  std::string_view path = url.substr(0, url.find_first_of("?#"));
  if (const size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    const size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is taken as the file
  // name.
  path = path.substr(path.rfind('/') + 1);
  const size_t dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  // At most five letters or digits count as an extension, so a dot inside a longer name is not
  // mistaken for one: "clip.MP4" gives "mp4", while "clip.backup" falls back to "mp4".
  const bool plain = !ext.empty() && ext.size() <= 5 &&
                     std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  return plain ? ToLower(std::string(ext)) : "mp4";
}

// "<name> YYYY-MM-DD HH.MM.SS.<extension>" in local time, as the web
// interface names a downloaded clip ("event" for a name left empty).
std::string ClipFileName(std::string_view name, std::chrono::system_clock::time_point at, std::string_view extension) {
  const std::string clean = CleanFileName(name);
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the additions. The time is written with dots
  // because ":" is among the characters CleanFileName takes out, for example "Front Door
  // 2026-01-02 09.05.07.mp4".
  return fmt::format("{} {:04}-{:02}-{:02} {:02}.{:02}.{:02}.{}", clean.empty() ? "event" : clean, local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, extension);
}

// Both paths serve as the list that names are resolved against and as the stem to which "/" and an
// id are added.
constexpr const char* kWorkflowsPath = "/api/v1/workflows";
constexpr const char* kHubChannelsPath = "/api/v1/hub-channels";

// Turns a command-line argument, an id or a name, into the workflow's id. Must ends the run on a
// failure, so callers use the result without a check of their own. The last argument names the
// command that lists the candidates.
std::string ResolveWorkflow(const client::Client& c, const Invocation& inv, const std::string& arg) {
  return Must(client::ResolveID(c, kWorkflowsPath, arg, "name", client::CommandLine("workflow list")), inv.out);
}
// The same for hub channels. The commands resolve before they build a body or a path, so that
// requests carry ids and not what was typed.
std::string ResolveHubChannel(const client::Client& c, const Invocation& inv, const std::string& arg) {
  return Must(client::ResolveID(c, kHubChannelsPath, arg, "name", client::CommandLine("hub channels list")), inv.out);
}

// "ready" when an analysis result is present, else "-".
std::string AnalysisState(const json& row) {
  if (!row.is_object()) return "-";
  // The key is looked up in three spellings, and the first one present decides: if it is null or
  // an empty string the answer is "-", and the later spellings are not tried.
  for (const char* k : {"analysisResultJSON", "analysisResultJson", "analysisResult"}) {
    auto it = row.find(k);
    if (it == row.end()) continue;
    if (it->is_null() || (it->is_string() && it->get<std::string>().empty())) return "-";
    return "ready";
  }
  return "-";
}

// The asset a results row is about: the first of its "assetIds" (as the
// results pages carry it), else its "assetId"; "-" when it names none.
std::string RowAsset(const json& row) {
  if (!row.is_object()) return "-";
  // front() is undefined on an empty array, so the emptiness test must stay ahead of it.
  if (auto it = row.find("assetIds"); it != row.end() && it->is_array() && !it->empty() && it->front().is_string()) {
    return it->front().get<std::string>();
  }
  if (auto id = Str(row, "assetId"); !id.empty()) return id;
  return "-";
}

// Unlike AnalysisState, this passes over a spelling that gives no text and tries the next. An
// empty return means there is nothing to print.
std::string AnalysisText(const json& row) {
  for (const char* k : {"analysisResultJSON", "analysisResultJson", "analysisResult"}) {
    if (auto s = Str(row, k); !s.empty()) return s;
  }
  return "";
}

// Strict on purpose of the update command's body: a missing key, a null or a value that is not a
// boolean counts as false, so what is sent always holds real booleans.
bool Flag(const json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Prints one block per trigger. Callers pass a null json when the field is missing, and that takes
// the same branch as an empty list.
void PrintTriggerRows(const json& triggers) {
  if (!triggers.is_array() || triggers.empty()) {
    PrintConfigKV(stdout, {{"trigger", "- (no push notification wired)"}});
    return;
  }
  for (const auto& t : triggers) {
    std::vector<std::pair<std::string, std::string>> rows{{"trigger", Str(t, "condition")}};
    const std::string title = Str(t, "notificationTitle"), body = Str(t, "notificationBody");
    // The note is the title and the body joined by ": ", or whichever of the two is there; with
    // neither, the line is left out.
    std::string note = title.empty() ? body : title;
    if (!title.empty() && !body.empty()) note.append(": ").append(body);
    if (!note.empty()) rows.emplace_back("notification", note);
    rows.emplace_back("notifies", "push notification on trigger match (webhook " + Str(t, "webhookId") + ")");
    PrintConfigKV(stdout, rows);
  }
}

// Shows a workflow as get, update and rewrite receive it. The json is const, and operator[] on a
// const object is undefined for a missing key, so each lookup is guarded by contains().
void RenderWorkflow(const json& w) {
  std::vector<std::pair<std::string, std::string>> rows{{"id", Str(w, "id")}, {"name", Str(w, "name")}};
  if (auto p = Str(w, "sourcePrompt"); !p.empty()) rows.emplace_back("description", p);
  rows.emplace_back("configurationId", Str(w, "configurationId"));
  const json ingest = w.is_object() && w.contains("ingest") ? w["ingest"] : json();
  rows.emplace_back("ingest.video", BoolStr(ingest, "video"));
  rows.emplace_back("ingest.image", BoolStr(ingest, "image"));
  rows.emplace_back("ingest.stream", BoolStr(ingest, "stream"));
  PrintConfigKV(stdout, rows);
  PrintTriggerRows(w.is_object() && w.contains("triggerConditions") ? w["triggerConditions"] : json());
}

// Always asks for the first page, so callers see at most size rows. An empty asset leaves the
// filter out and takes in the results of every asset of the workflow.
std::string WorkflowResultsPath(const std::string& workflow_id, const std::string& asset_id, int64_t size) {
  std::string path = fmt::format("/api/v1/results/paged?pageNumber=1&pageSize={}&workflowId={}", size, workflow_id);
  if (!asset_id.empty()) path += "&assetId=" + asset_id;
  return path;
}

// The first failed row's message.
std::optional<std::string> FirstFailedResult(const json& page) {
  if (!page.is_object() || !page.contains("items") || !page["items"].is_array()) return std::nullopt;
  for (const auto& row : page["items"]) {
    if (row.is_object() && ToLower(Str(row, "status")) == "failed") return Str(row, "errorMessage");
  }
  return std::nullopt;
}

// Which forms of the results filter a --from or --to value fits, as the
// hub reads them: the date alone fits both time settings.
enum class DateFit { kNone, kDateOnly, k24Hour, k12Hour };
// Tries the text in both time forms. "2026-01-01" is read by both and is kDateOnly, "2026-01-01
// 14:30:00" only by the 24-hour form, "2026-01-01 2:30:00 PM" only by the 12-hour one. Text that
// neither reads is kNone.
DateFit FitOf(const std::string& text) {
  const bool day = models::ParseDateBound(text, false, false).has_value();
  const bool twelve = models::ParseDateBound(text, true, false).has_value();
  if (day && twelve) return DateFit::kDateOnly;
  if (day) return DateFit::k24Hour;
  return twelve ? DateFit::k12Hour : DateFit::kNone;
}

// Shared by url and download. The asset comes straight from the command line, so it is escaped
// before it goes into the query.
std::string AssetURL(const client::Client& c, const Invocation& inv, const std::string& asset) {
  return Must(c.DoText("GET", "/api/v1/assets/download-url?assetId=" + QueryEscape(asset)), inv.out);
}

// ---- recordings ------------------------------------------------------------------

struct RecordingsListFlags {
  // These are the real defaults; the default_str calls at the options only set what the help
  // shows, so the two must be changed together.
  int64_t page = 1, size = 20;
  bool all = false;
  std::string hub_channel, workflow, from, to, contains;
};

using DateBounds = std::pair<const char*, const std::string*>[2];

// A bound the hub cannot read is dropped there with a warning, and the
// whole list comes back: refused here instead. True when a bound holds a
// time, which is read in the form the hub's time setting names.
bool CheckDateForms(const Invocation& inv, const DateBounds& bounds) {
  // Works on the text alone, without a client, so a mistyped bound is refused before anything is
  // sent.
  bool needs_time_format = false;
  for (const auto& [flag, value] : bounds) {
    if (value->empty()) continue;
    const DateFit fit = FitOf(*value);
    if (fit == DateFit::kNone) {
      ExitWith(Errorf("{} {} is not a date or time the hub reads; accepted: YYYY-MM-DD, 'YYYY-MM-DD HH:MM:SS' "
                      "(24-hour time) or 'YYYY-MM-DD H:MM:SS AM' (12-hour time, AM or PM)",
                      flag, GoQuote(*value)),
               6, inv.out);
    }
    needs_time_format = needs_time_format || fit != DateFit::kDateOnly;
  }
  return needs_time_format;
}

// Second half of the date check, called only when a bound holds a time. It needs the hub's setting
// and so costs one request, which a list filtered by plain dates is spared.
void CheckTimeFormat(const client::Client& c, const Invocation& inv, const DateBounds& bounds) {
  json settings;
  Must(c.Do("GET", "/api/v1/config/", nullptr, &settings), inv.out);
  // Anything but "12h", a missing field included, is treated as the 24-hour setting.
  const bool twelve = Str(settings, "timeFormat") == "12h";
  for (const auto& [flag, value] : bounds) {
    if (value->empty()) continue;
    const DateFit fit = FitOf(*value);
    // A kDateOnly bound passes both tests, since it reads the same under either setting, and kNone
    // was already refused by CheckDateForms.
    if (twelve && fit == DateFit::k24Hour) {
      ExitWith(Errorf("{} {} does not fit the hub's 12-hour time format: use YYYY-MM-DD or 'YYYY-MM-DD "
                      "H:MM:SS AM' (AM or PM)",
                      flag, GoQuote(*value)),
               6, inv.out);
    }
    if (!twelve && fit == DateFit::k12Hour) {
      ExitWith(Errorf("{} {} does not fit the hub's 24-hour time format: use YYYY-MM-DD or 'YYYY-MM-DD "
                      "HH:MM:SS'",
                      flag, GoQuote(*value)),
               6, inv.out);
    }
  }
}

// The page asked for, or with --all every page, with the rows --contains
// keeps: {"items", "totalItems"} and, for one page, its numbers.
json FetchRecordings(const client::Client& c, const Invocation& inv, const RecordingsListFlags& f,
                     const std::string& hub_channel_id, const std::string& workflow_id) {
  // With --all the --page and --size values are not used: the scan starts at page 1 and takes 100
  // rows at a time to need fewer requests.
  int64_t page = f.all ? 1 : f.page;
  const int64_t size = f.all ? 100 : f.size;
  json items = json::array();
  json last;
  for (;;) {
    // Reset on every round, so that nothing of the page before is left. After the loop it holds
    // the last page fetched, from which the page numbers are read.
    last = json();
    Must(c.Do("GET", RecordingsListPath(page, size, hub_channel_id, workflow_id, f.from, f.to), nullptr, &last),
         inv.out);
    if (last.is_object() && last.contains("items") && last["items"].is_array()) {
      for (const auto& row : last["items"]) {
        // Rows that are not objects are dropped here, and PrintRecordings depends on that when it
        // calls contains() on each row.
        if (row.is_object() && MatchesContains(row, f.contains)) items.push_back(row);
      }
    }
    if (!f.all) break;
    // Without a usable totalPages the count stays 1 and the loop ends after this page instead of
    // running on. It is read afresh from each page, so a list that grows during the scan is still
    // followed to its end.
    int64_t total_pages = 1;
    if (last.is_object() && last.contains("totalPages") && last["totalPages"].is_number()) {
      total_pages = static_cast<int64_t>(last["totalPages"].get<double>());
    }
    if (page >= total_pages) break;
    ++page;
  }
  json result = json::object();
  // With no row kept, "items" is null and not an empty array. Whoever reads the result has to
  // allow for that, as PrintRecordings does by testing is_array() first.
  result["items"] = items.empty() ? json() : items;
  // Starts as the number of rows kept, which is the only figure that is right for a full scan or a
  // filtered page.
  result["totalItems"] = items.size();
  if (!f.all) {
    for (const char* k : {"pageNumber", "pageSize", "totalPages"}) {
      result[k] = last.is_object() && last.contains(k) ? last[k] : json();
    }
    // For a single unfiltered page the hub's own total is better: with 57 recordings and size 20
    // the page holds 20 rows and totalItems is 57. With --contains keeping 3 of those 20, it stays
    // 3.
    if (last.is_object() && last.contains("totalItems") && f.contains.empty()) {
      result["totalItems"] = last["totalItems"];
    }
  }
  return result;
}

void PrintRecordings(const json& items) {
  if (!items.is_array() || items.empty()) {
    fmt::print("No recordings.\n");
    return;
  }
  // Read once, so every age in the table is measured from the same moment.
  const auto now = std::chrono::system_clock::now();
  std::string text = fmt::format("{:<20} {:<24} {:<10} {:<38} {}\n", "WHEN", "NAME", "STATUS", "ASSET", "ANALYSIS");
  for (const auto& row : items) {
    // The widths are minimums: a longer name is printed whole and pushes the later columns of its
    // row to the right.
    text += fmt::format("{:<20} {:<24} {:<10} {:<38} {}\n", HumanAgo(row.contains("time") ? row["time"] : json(), now),
                        Str(row, "name"), Str(row, "status"), RowAsset(row), AnalysisState(row));
  }
  std::fputs(text.c_str(), stdout);
}

void RunRecordingsList(const Invocation& inv, const RecordingsListFlags& f) {
  // The bounds point into f and do not copy it, so f must outlive both checks. An empty string
  // stands for a flag that was not given, and the checks skip it.
  const DateBounds bounds = {{"--from", &f.from}, {"--to", &f.to}};
  // The steps run from cheap to costly: the form of the dates without the hub, then the hub's time
  // setting if needed, then the names to ids, and the pages last.
  const bool needs_time_format = CheckDateForms(inv, bounds);
  auto c = NewClient(inv);
  if (needs_time_format) CheckTimeFormat(c, inv, bounds);
  std::string hub_channel_id, workflow_id;
  if (!f.hub_channel.empty()) hub_channel_id = ResolveHubChannel(c, inv, f.hub_channel);
  if (!f.workflow.empty()) workflow_id = ResolveWorkflow(c, inv, f.workflow);
  const json result = FetchRecordings(c, inv, f, hub_channel_id, workflow_id);
  RenderResult(inv.out, result, [&] { PrintRecordings(result["items"]); });
}

void AddRecordingsListCommand(CLI::App& recordings) {
  // Held by a shared_ptr because the options write into it while the command line is parsed and
  // the action reads it later, both after this function has returned. The lambda's copy keeps it
  // alive. The other commands with flags do the same.
  auto f = std::make_shared<RecordingsListFlags>();
  auto* cmd = AddCommand(
      recordings,
      {.use = "list",
       .short_text = "List recordings (analysis results) for the current hub",
       .aliases = {"ls"},
       .long_text = "Lists recordings from GET /results/paged. --contains filters the fetched rows client-side (the "
                    "backend has no substring filter); combine with --all for a full scan.",
       .examples = {"brisol recordings list",
                    "brisol recordings list --hub-channel \"Front Door\" --from 2026-01-01 --json",
                    "brisol recordings list --all --contains \"van\" --json"}},
      [f](Invocation& inv) { RunRecordingsList(inv, *f); });
  cmd->add_option("--page", f->page, "Page number (1-based)")->default_str("1");
  cmd->add_option("--size", f->size, "Page size")->default_str("20");
  cmd->add_flag("--all", f->all, "Auto-paginate and return every recording");
  cmd->add_option("--hub-channel", f->hub_channel, "Filter by hub channel (camera) ID");
  cmd->add_option("--workflow", f->workflow, "Filter by workflow (ID or name)");
  cmd->add_option("--from", f->from, "Filter from date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS')");
  cmd->add_option("--to", f->to, "Filter to date (YYYY-MM-DD or 'YYYY-MM-DD HH:MM:SS')");
  cmd->add_option("--contains", f->contains, "Client-side substring filter over each row's fields");
}

void AddRecordingsURLCommand(CLI::App& recordings) {
  AddCommand(recordings,
             {.use = "url <assetId>",
              .short_text = "Print a presigned download URL for a recording asset",
              .args = ArgRule::kExactly1,
              .long_text = "Resolves GET /assets/download-url for the given asset ID. The asset ID comes from the "
                           "ASSET column of 'recordings list'.",
              .examples = {"brisol recordings url 550e8400-e29b-41d4-a716-446655440000",
                           "brisol recordings url <assetId> --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               const std::string& asset = inv.args[0];
               const std::string url = AssetURL(c, inv, asset);
               // The text form is the bare address on a line of its own, so it can be handed to
               // another program without trimming.
               RenderResult(inv.out, json{{"assetId", asset}, {"url", url}}, [&] { fmt::print("{}\n", url); });
             });
}

// The event (analysis result) that holds the asset, when the hub finds one.
std::optional<json> EventOfAsset(const client::Client& c, const std::string& asset) {
  json page;
  if (!c.Do("GET", "/api/v1/results/paged?assetId=" + QueryEscape(asset) + "&pageNumber=1&pageSize=1", nullptr,
            &page)) {
    return std::nullopt;
  }
  if (!page.is_object() || !page.contains("items") || !page["items"].is_array()) return std::nullopt;
  for (const auto& row : page["items"]) {
    if (!row.is_object() || !row.contains("assetIds") || !row["assetIds"].is_array()) continue;
    for (const auto& id : row["assetIds"]) {
      // One row is asked for, but it counts only if its "assetIds" really holds the asset,
      // compared without regard to case. Otherwise an unrelated row could lend the file its name
      // and time.
      if (id.is_string() && EqualFold(id.get<std::string>(), asset)) return row;
    }
  }
  return std::nullopt;
}

// The file a download without a file name gets: named as the web interface
// names a downloaded clip (the event's name and time), else after the asset.
std::string DownloadName(const std::string& asset, const std::string& url, const std::optional<json>& event) {
  // Taken from the address and not from the event, so the address must be fetched before the name
  // can be made.
  const std::string ext = DownloadExtension(url);
  // Unix milliseconds up to the year 9999.
  const double ms =
      event && event->contains("time") && (*event)["time"].is_number() ? (*event)["time"].get<double>() : 0;
  if (ms > 0 && ms < 253402300800000.0) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(static_cast<int64_t>(ms)));
    return ClipFileName(Str(*event, "name"), at, ext);
  }
  // Reached without an event or without a usable time. The id goes through the same cleaning as a
  // name, with "recording" standing in when nothing is left of it.
  const std::string clean = CleanFileName(asset);
  return (clean.empty() ? "recording" : clean) + "." + ext;
}

void RunRecordingsDownload(const Invocation& inv, const std::string& output) {
  // There are three cases: no --dest (default name, current folder), a folder (default name inside
  // it), and a file named in full. Whatever can be checked on the local disk is checked before the
  // client is made.
  const std::string& asset = inv.args[0];
  struct stat st{};
  // A folder (or a path ending in "/") takes the default name inside it.
  const bool folder =
      !output.empty() && (output.back() == '/' || (::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)));
  const bool named = !output.empty() && !folder;
  auto refuse_existing = [&](const std::string& dest) {
    // lstat and not stat, so that a symbolic link counts as existing even when its target does
    // not. With --yes the check lets everything through.
    if (::lstat(dest.c_str(), &st) == 0 && !inv.out.yes) {
      ExitWith(Errorf("{} already exists \u2014 pass --yes to overwrite", GoQuote(dest)), 6, inv.out);
    }
  };
  // The folder the file goes into, and a file named on the command line,
  // are checked before the hub is asked anything.
  const std::string into = folder ? output : output.substr(0, output.find_last_of('/') + 1);
  if (!into.empty()) {
    // Asked without its final "/", so that a file there reads as one.
    const std::string stated = into.find_first_not_of('/') == std::string::npos
                                   ? std::string("/")
                                   : into.substr(0, into.find_last_not_of('/') + 1);
    if (::stat(stated.c_str(), &st) != 0) {
      // errno must be read right after the failed stat, before another call can change it.
      // ENOTDIR, where a file stands in the middle of the path, is reported as not found as well.
      ExitWith(errno == ENOENT || errno == ENOTDIR ? Errorf("folder {} not found", GoQuote(into))
                                                   : Errorf("folder {}: {}", GoQuote(into), std::strerror(errno)),
               6, inv.out);
    }
    // Catches "notes.txt/" where notes.txt is a file: the final slash made it count as a folder
    // above, and only this test shows that it is not one.
    if (!S_ISDIR(st.st_mode)) ExitWith(Errorf("{} is not a folder", GoQuote(into)), 6, inv.out);
  }
  if (named) refuse_existing(output);
  auto c = NewClient(inv);
  std::optional<json> event;
  // Asked only when a default name has to be made; a file named on the command line saves this
  // request.
  if (!named) event = EventOfAsset(c, asset);
  const std::string url = AssetURL(c, inv, asset);
  std::string dest = output;
  if (!named) {
    const std::string name = DownloadName(asset, url, event);
    // The slash is added only when it is missing, so both "clips" and "clips/" lead to
    // "clips/<name>".
    dest = output.empty() ? name : output + (output.back() == '/' ? "" : "/") + name;
    // The default name is known only now, after the requests, so this is the earliest point at
    // which it can be checked against the disk.
    refuse_existing(dest);
  }
  // Progress and notices go to stderr, which keeps stdout for the result alone, so --json output
  // can be piped.
  if (!inv.out.quiet) fmt::print(stderr, "Downloading {} -> {}\n", asset, dest);
  const client::FetchOptions options{.CAFile = CloudCAFile(), .Timeout = std::chrono::minutes(30)};
  // Binds the options, so that DownloadWithProgress gets a callable taking just context, address
  // and handlers. It holds options by reference, which is sound because both live until the end of
  // this function.
  auto fetch = [&options](const Ctx& ctx, const std::string& u, const client::FetchHandlers& h) {
    return client::Fetch(ctx, u, options, h);
  };
  if (auto done = DownloadWithProgress(Ctx::Background(), fetch, url, dest, inv.out.quiet ? nullptr : stderr); !done) {
    // Only a terminal has a bar left open by a failure.
    if (!inv.out.quiet && ::isatty(STDERR_FILENO) == 1) fmt::print(stderr, "\n");
    ExitWith(Error::WithCause("download failed: " + done.error().Message(), done.error()), 1, inv.out);
  }
  if (!inv.out.quiet) fmt::print(stderr, "\n");
  // The size is read back from the file on disk and is 0 if that fails; the download itself has
  // succeeded by then, so it is not treated as an error.
  int64_t bytes = ::stat(dest.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  RenderResult(inv.out, json{{"assetId", asset}, {"path", dest}, {"bytes", bytes}},
               [&] { fmt::print("Saved {} ({})\n", dest, HumanBytes(bytes)); });
}

void AddRecordingsDownloadCommand(CLI::App& recordings) {
  // The string stays empty unless --dest is given, and RunRecordingsDownload takes empty to mean
  // the default name in the current folder.
  auto output = std::make_shared<std::string>();
  auto* cmd = AddCommand(
      recordings,
      {.use = "download <assetId> [--dest <path>]",
       .short_text = "Download a recording asset to a local file",
       .args = ArgRule::kExactly1,
       .long_text = "Fetches the presigned URL then streams the file to disk (progress on stderr). Without --dest "
                    "the file lands in the current folder, named as the web interface names a downloaded clip "
                    "(the event's name and time); a folder as --dest takes that name inside it. Refuses to "
                    "overwrite an existing file unless --yes is set.",
       .examples = {"brisol recordings download <assetId> --dest ./clip.mp4",
                    "brisol recordings download <assetId> --dest ./clip.mp4 --yes --json"}},
      [output](Invocation& inv) { RunRecordingsDownload(inv, *output); });
  // Not -o: that is the output format, here as on every command.
  cmd->add_option("--dest", *output,
                  "Destination file or folder (default: the event's name and time, in the current folder)");
}

void AddRecordingsDeleteCommand(CLI::App& recordings) {
  AddCommand(recordings,
             {.use = "delete <assetId>",
              .short_text = "Delete a recording asset",
              .args = ArgRule::kExactly1,
              .aliases = {"rm", "remove"},
              .long_text = "Deletes the asset on the platform via DELETE /assets/:assetId. Irreversible; confirms "
                           "unless --yes.",
              .examples = {"brisol recordings delete <assetId> --yes"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               const std::string& asset = inv.args[0];
               // Has to stay ahead of the request: the deletion cannot be undone, so nothing may
               // be sent before the question is settled.
               ConfirmDestructive(inv.out, fmt::format("Delete recording asset {}? This cannot be undone.", asset));
               json res;
               Must(c.Do("DELETE", "/api/v1/assets/" + asset, nullptr, &res), inv.out);
               RenderResult(inv.out, res, [&] { fmt::print("{}\n", Str(res, "message")); });
             });
}

// ---- workflow --------------------------------------------------------------------

constexpr std::chrono::seconds kGenerationTimeout{180};

std::string WorkflowPath(const std::string& id) { return std::string(kWorkflowsPath) + "/" + id; }

struct WorkflowCreateFlags {
  std::string description, hub_channel;
};

void RunWorkflowCreate(const Invocation& inv, const WorkflowCreateFlags& f) {
  auto c = NewClient(inv);
  json body{{"description", f.description}};
  // The field is left out when no channel is named, which leaves the choice to the backend; an
  // empty string would not say the same.
  if (!f.hub_channel.empty()) body["hubChannelId"] = ResolveHubChannel(c, inv, f.hub_channel);
  c.Timeout = kGenerationTimeout;
  // Shown before the request, which blocks for as long as the generation takes. It goes to stderr
  // so that stdout holds only the result.
  fmt::print(stderr, "Creating workflow (this can take a couple of minutes while the AI generates prompt+schema)...\n");
  std::fflush(stderr);
  json res;
  Must(c.Do("POST", kWorkflowsPath, &body, &res), inv.out);
  fmt::print(stderr,
             "Push notifications are wired automatically: the platform notifies your BriSol app when the "
             "workflow's trigger condition matches.\n");
  // The reply to a create has its id under "workflowId" and carries the prompt and the schema, so
  // it is printed here and not by RenderWorkflow, which reads "id" and the ingest settings.
  RenderResult(inv.out, res, [&] {
    PrintConfigKV(stdout, {{"workflowId", Str(res, "workflowId")},
                           {"name", Str(res, "name")},
                           {"prompt", Str(res, "prompt")},
                           {"schema", Str(res, "schema")}});
    PrintTriggerRows(res.is_object() && res.contains("triggerConditions") ? res["triggerConditions"] : json());
  });
}

void AddWorkflowCreateCommand(CLI::App& workflow) {
  auto f = std::make_shared<WorkflowCreateFlags>();
  auto* cmd = AddCommand(
      workflow,
      {.use = "create --description \"<text>\" [--hub-channel <id|name>]",
       .short_text = "Create an AI workflow from a natural-language description",
       .long_text =
           "Creates a workflow: the backend generates a prompt+schema, creates it on the platform, and attaches it "
           "to a hub channel. If --hub-channel is omitted the backend picks the best-resolution channel without a "
           "workflow. The backend also creates an enabled push-notification webhook bound to the AI-generated "
           "trigger condition, so your BriSol app is notified when the condition matches.",
       .examples = {"brisol workflow create --description \"when someone enters the room\"",
                    "brisol workflow create --description \"detect a delivery van\" --hub-channel \"Front Door\""}},
      [f](Invocation& inv) { RunWorkflowCreate(inv, *f); });
  // required() makes the parser refuse the command without this option, so the action does not
  // test for its absence.
  cmd->add_option("--description", f->description, "Natural-language description of what to analyze (required)")
      ->required();
  cmd->add_option("--hub-channel", f->hub_channel, "Hub channel ID or name to attach the workflow to (optional)");
}

void PrintWorkflows(const json& list) {
  if (!list.is_array() || list.empty()) {
    fmt::print("No workflows.\n");
    return;
  }
  std::string text = fmt::format("{:<38} {:<28} {:<13} {}\n", "ID", "NAME", "INGEST(v/i/s)", "DESCRIPTION");
  for (const auto& w : list) {
    const json ingest = w.is_object() && w.contains("ingest") ? w["ingest"] : json();
    // Prompts can be long and hold line breaks. Folding and cutting at 60 characters keeps each
    // workflow on one row: a longer one shows 59 and the ellipsis.
    std::string desc = TruncateLine(Str(w, "sourcePrompt"), 60);
    // The three ingest settings share one column, in the order video, image, stream that the
    // heading shortens to v/i/s.
    text += fmt::format("{:<38} {:<28} {:<13} {}\n", Str(w, "id"), Str(w, "name"),
                        BoolStr(ingest, "video") + "/" + BoolStr(ingest, "image") + "/" + BoolStr(ingest, "stream"),
                        desc.empty() ? "-" : desc);
  }
  std::fputs(text.c_str(), stdout);
}

void AddWorkflowListCommand(CLI::App& workflow) {
  AddCommand(workflow,
             {.use = "list",
              .short_text = "List all workflows",
              .aliases = {"ls"},
              .examples = {"brisol workflow list", "brisol workflow list --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               json list;
               Must(c.Do("GET", kWorkflowsPath, nullptr, &list), inv.out);
               RenderResult(inv.out, list, [&] { PrintWorkflows(list); });
             });
}

void AddWorkflowGetCommand(CLI::App& workflow) {
  AddCommand(workflow,
             {.use = "get <id|name>",
              .short_text = "Get a workflow by ID or name",
              .args = ArgRule::kExactly1,
              .aliases = {"show"},
              .examples = {"brisol workflow get \"Room Entry\" --json"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               // The argument may be a name, and the path needs an id, so the lookup comes first.
               const std::string id = ResolveWorkflow(c, inv, inv.args[0]);
               json w;
               Must(c.Do("GET", WorkflowPath(id), nullptr, &w), inv.out);
               RenderResult(inv.out, w, [&] { RenderWorkflow(w); });
             });
}

struct WorkflowUpdateFlags {
  // Given keeps whether a flag was passed apart from its value. That is what tells
  // --ingest-image=false, a change to make, from a flag left out, which must change nothing.
  Given<std::string> name, hub_channel;
  Given<bool> video, image, stream;
};

void RunWorkflowUpdate(const Invocation& inv, const WorkflowUpdateFlags& f) {
  auto c = NewClient(inv);
  const std::string id = ResolveWorkflow(c, inv, inv.args[0]);
  const std::string path = WorkflowPath(id);
  // Only what was asked for goes into the body, so it also serves as the test for "nothing to
  // update" further down.
  json body = json::object();
  if (f.name.Set()) body["name"] = f.name.value;
  if (f.hub_channel.Set()) body["hubChannelId"] = ResolveHubChannel(c, inv, f.hub_channel.value);
  // The three ingest settings are sent together, so those not given are filled in from the
  // workflow as it stands. With video and image on and stream off, --ingest-image=false sends
  // video true, image false, stream false. Without the fetch, the settings left out would be sent
  // as false.
  if (f.video.Set() || f.image.Set() || f.stream.Set()) {
    json current;
    Must(c.Do("GET", path, nullptr, &current), inv.out);
    const json ingest = current.is_object() && current.contains("ingest") ? current["ingest"] : json();
    body["ingest"] = {{"video", f.video.Set() ? f.video.value : Flag(ingest, "video")},
                      {"image", f.image.Set() ? f.image.value : Flag(ingest, "image")},
                      {"stream", f.stream.Set() ? f.stream.value : Flag(ingest, "stream")}};
  }
  // Not one flag was given. The run ends here, as a PUT with an empty object would ask for
  // nothing.
  if (body.empty()) {
    ExitWith(Error("nothing to update \u2014 pass --name, --hub-channel, or an --ingest-* flag"), 2, inv.out);
  }
  json res;
  Must(c.Do("PUT", path, &body, &res), inv.out);
  RenderResult(inv.out, res, [&] { RenderWorkflow(res); });
}

void AddWorkflowUpdateCommand(CLI::App& workflow) {
  auto f = std::make_shared<WorkflowUpdateFlags>();
  auto* cmd =
      AddCommand(workflow,
                 {.use = "update <id|name> [flags]",
                  .short_text = "Update a workflow's name or ingest settings, or run it on another hub channel",
                  .args = ArgRule::kExactly1,
                  .examples = {"brisol workflow update \"Room Entry\" --name \"Entry v2\"",
                               "brisol workflow update wf-1 --hub-channel \"Front Door\" --ingest-image=false"}},
                 [f](Invocation& inv) { RunWorkflowUpdate(inv, *f); });
  // AddGiven takes the bare flag name, without the leading dashes that add_option is given
  // elsewhere.
  AddGiven(*cmd, "name", f->name, "New workflow name");
  AddGiven(*cmd, "hub-channel", f->hub_channel,
           "Also run the workflow on this hub channel (ID or name); channels already running it keep it");
  AddGiven(*cmd, "ingest-video", f->video, "Enable/disable video ingest");
  AddGiven(*cmd, "ingest-image", f->image, "Enable/disable image ingest");
  AddGiven(*cmd, "ingest-stream", f->stream, "Enable/disable stream ingest");
}

void RunWorkflowRewrite(const Invocation& inv, const std::string& description) {
  // required() only makes sure the option is present; --description "  " still gets through the
  // parser. Trimming and testing here stops it before the client is made, and the trimmed text is
  // what is sent.
  const std::string text(TrimSpace(description));
  if (text.empty()) ExitWith(Error("--description must not be blank"), 2, inv.out);
  auto c = NewClient(inv);
  const std::string id = ResolveWorkflow(c, inv, inv.args[0]);
  if (!inv.out.quiet) {
    fmt::print(stderr, "Rewriting workflow (this can take a couple of minutes while the AI regenerates it)...\n");
    std::fflush(stderr);
  }
  // Raised after the lookup, as in RunWorkflowCreate, for the slow request below alone.
  c.Timeout = kGenerationTimeout;
  json body{{"userPrompt", text}}, res;
  Must(c.Do("PATCH", WorkflowPath(id) + "/generate", &body, &res), inv.out);
  RenderResult(inv.out, res, [&] { RenderWorkflow(res); });
}

void AddWorkflowRewriteCommand(CLI::App& workflow) {
  // The parser fills this string after the function has returned, so the option and the action
  // must share one that lives on.
  auto description = std::make_shared<std::string>();
  auto* cmd = AddCommand(
      workflow,
      {.use = "rewrite <id|name> --description \"<text>\"",
       .short_text = "Rewrite a workflow from a new natural-language description, keeping its id",
       .args = ArgRule::kExactly1,
       .long_text = "Regenerates the workflow from a new description on the platform. The workflow keeps its id, "
                    "so every hub channel running it keeps running it. Generation runs an LLM, so the request can "
                    "take a couple of minutes, and the platform can refuse a description it cannot turn into an "
                    "analysis.",
       .examples = {"brisol workflow rewrite \"Room Entry\" --description \"when my dog jumps on the couch\""}},
      [description](Invocation& inv) { RunWorkflowRewrite(inv, *description); });
  cmd->add_option("--description", *description, "New natural-language description of what to analyze (required)")
      ->required();
}

// The hub channels running the workflow (only the one named, when one is);
// more than one without --hub-channel ends the run.
std::vector<json> ChannelsToDeactivate(const client::Client& c, const Invocation& inv, const std::string& id,
                                       const std::string& channel_id) {
  json channels;
  Must(c.Do("GET", kHubChannelsPath, nullptr, &channels), inv.out);
  std::vector<json> candidates;
  if (channels.is_array()) {
    for (const auto& ch : channels) {
      // Channels are matched by the workflow id they carry, so the argument must already be
      // resolved; a name would match none of them.
      if (Str(ch, "externalWorkflowId") != id) continue;
      // With a channel named, this leaves that one or none. None means that it does not run this
      // workflow, and the caller reports that as nothing to do.
      if (!channel_id.empty() && Str(ch, "id") != channel_id) continue;
      candidates.push_back(ch);
    }
  }
  // Stopping all of them, or an arbitrary one, would be a guess. The run ends instead and lists
  // each candidate as "name (id)", so the right one can be passed on.
  if (candidates.size() > 1) {
    std::string names;
    for (const auto& ch : candidates) {
      names += (names.empty() ? "" : ", ") + fmt::format("{} ({})", Str(ch, "name"), Str(ch, "id"));
    }
    ExitWith(Errorf("workflow {} runs on {} hub channels: {}; pass --hub-channel to choose the one to stop", id,
                    candidates.size(), names),
             2, inv.out);
  }
  return candidates;
}

void RunWorkflowDeactivate(const Invocation& inv, const std::string& hub_channel) {
  auto c = NewClient(inv);
  const std::string id = ResolveWorkflow(c, inv, inv.args[0]);
  std::string channel_id;
  if (!hub_channel.empty()) channel_id = ResolveHubChannel(c, inv, hub_channel);
  // Comes back with one channel or none, since several end the run inside; the code below has only
  // those two cases to deal with.
  const std::vector<json> candidates = ChannelsToDeactivate(c, inv, id, channel_id);
  // Fields in their fixed order.
  nlohmann::ordered_json result{{"workflowId", id}, {"deactivated", false}};
  std::string name;
  if (candidates.size() == 1) {
    const std::string path = std::string(kHubChannelsPath) + "/" + Str(candidates[0], "id");
    json res;
    // The lambda changes just two fields of the channel's object. Emptying externalWorkflowId
    // clears the field that ChannelsToDeactivate matches on, so once the hub has stored it, a
    // repeated call finds nothing to stop and still succeeds.
    Must(UpdateEntity(
             c, path, path,
             [](json& o) {
               o["externalWorkflowId"] = "";
               o["isEventAnalysisNotificationEnabled"] = false;
             },
             &res),
         inv.out);
    name = Str(candidates[0], "name");
    result["deactivated"] = true;
    result["hubChannelId"] = Str(candidates[0], "id");
    if (!name.empty()) result["hubChannelName"] = name;
  } else if (!channel_id.empty()) {
    // Nothing was stopped, but the channel asked about is still named in the result, next to
    // "deactivated": false.
    result["hubChannelId"] = channel_id;
  }
  // Written out directly because result is an ordered_json: turned into a plain json, its keys
  // would be sorted by name and the fixed order lost.
  if (inv.out.format == "json") {
    std::fputs(JSONText(result).c_str(), stdout);
    return;
  }
  // Three outcomes, all of them successes: a channel stopped, the named channel not running the
  // workflow, or no channel running it.
  if (result["deactivated"].get<bool>()) {
    fmt::print("Deactivated workflow {} on hub channel {} ({})\n", id, name, result["hubChannelId"].get<std::string>());
  } else if (!hub_channel.empty()) {
    fmt::print("Workflow {} is not running on hub channel {}; nothing to do\n", id, hub_channel);
  } else {
    fmt::print("Workflow {} is not running on any hub channel; nothing to do\n", id);
  }
}

void AddWorkflowDeactivateCommand(CLI::App& workflow) {
  // Left empty when the flag is not given, which RunWorkflowDeactivate reads as "whichever channel
  // runs it".
  auto hub_channel = std::make_shared<std::string>();
  auto* cmd = AddCommand(
      workflow,
      {.use = "deactivate <id|name> [--hub-channel <id|name>]",
       .short_text = "Stop a hub channel running a workflow, keeping the workflow",
       .args = ArgRule::kExactly1,
       .long_text = "Unlinks the workflow from the hub channel running it and turns that channel's AI notifications "
                    "off. A workflow can run on several hub channels; then --hub-channel is required and only that "
                    "channel is stopped. The workflow itself is kept; run it again with 'brisol workflow update "
                    "<id|name> --hub-channel <id|name>'. If no hub channel runs the workflow, or the --hub-channel "
                    "one does not, nothing changes and the command still succeeds.",
       .examples = {"brisol workflow deactivate \"Room Entry\" --json",
                    "brisol workflow deactivate \"Room Entry\" --hub-channel \"Front Door\""}},
      [hub_channel](Invocation& inv) { RunWorkflowDeactivate(inv, *hub_channel); });
  cmd->add_option("--hub-channel", *hub_channel,
                  "Hub channel (ID or name) to stop; required when the workflow runs on several");
}

void AddWorkflowDeleteCommand(CLI::App& workflow) {
  AddCommand(workflow,
             {.use = "delete <id|name>",
              .short_text = "Delete a workflow (clears it from every hub channel running it)",
              .args = ArgRule::kExactly1,
              .aliases = {"rm", "remove"},
              .examples = {"brisol workflow delete \"Room Entry\" --yes"}},
             [](Invocation& inv) {
               auto c = NewClient(inv);
               const std::string id = ResolveWorkflow(c, inv, inv.args[0]);
               // The question shows the resolved id and not the text typed, so the user sees which
               // workflow a name has led to before agreeing.
               ConfirmDestructive(
                   inv.out, fmt::format("Delete workflow {} and clear it from every hub channel running it?", id));
               json res;
               Must(c.Do("DELETE", WorkflowPath(id), nullptr, &res), inv.out);
               RenderResult(inv.out, res, [&] { fmt::print("{}\n", Str(res, "message")); });
             });
}

void AddWorkflowResultsCommand(CLI::App& workflow) {
  // Local to this function, since nothing else reads these flags; the shared_ptr still keeps them
  // alive for the action.
  struct Flags {
    std::string asset;
    int64_t size = 20;
  };
  auto f = std::make_shared<Flags>();
  auto* cmd = AddCommand(
      workflow,
      {.use = "results <id|name> [--asset <assetId>]",
       .short_text = "List analysis results for a workflow (poll for AnalysisResultJSON)",
       .args = ArgRule::kExactly1,
       .examples = {"brisol workflow results \"Room Entry\" --json",
                    "brisol workflow results wf-1 --asset 550e8400-e29b-41d4-a716-446655440000 --json"}},
      [f](Invocation& inv) {
        auto c = NewClient(inv);
        const std::string id = ResolveWorkflow(c, inv, inv.args[0]);
        json page;
        Must(c.Do("GET", WorkflowResultsPath(id, f->asset, f->size), nullptr, &page), inv.out);
        // The text form prints the heading even when there are no rows. It shows only whether an
        // analysis is there; its content is in the JSON form.
        RenderResult(inv.out, page, [&] {
          std::string text = fmt::format("{:<38} {:<12} {}\n", "ASSET", "STATUS", "ANALYSIS");
          if (page.is_object() && page.contains("items") && page["items"].is_array()) {
            for (const auto& row : page["items"]) {
              text += fmt::format("{:<38} {:<12} {}\n", RowAsset(row), Str(row, "status"), AnalysisState(row));
            }
          }
          std::fputs(text.c_str(), stdout);
        });
      });
  cmd->add_option("--asset", f->asset, "Filter results to a single asset ID");
  cmd->add_option("--size", f->size, "Page size")->default_str("20");
}

struct WorkflowRunFlags {
  std::string file;
  bool wait = false;
  // Used only with --wait. AddDurationFlag writes into it, so this value applies when --timeout is
  // not given.
  std::chrono::nanoseconds timeout = std::chrono::minutes(5);
};

// Polls the asset's results until its analysis is ready (shown), failed or
// the time is up (both end the run).
void WaitForAnalysis(const client::Client& c, const Invocation& inv, const std::string& id, const std::string& asset,
                     std::chrono::nanoseconds timeout) {
  // Kept as text because both the opening notice and the final message name the limit.
  const std::string limit = FormatDuration(timeout);
  fmt::print(stderr, "Waiting for analysis of asset {} (timeout {})...\n", asset, limit);
  std::fflush(stderr);
  // The steady clock does not jump when the system time is set, so the wait is neither cut short
  // nor drawn out by it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Checked between requests, so one that has started is seen through. With a timeout of zero the
  // loop is not entered, and the run ends at once with the "did not complete" message.
  while (std::chrono::steady_clock::now() < deadline) {
    json page;
    Must(c.Do("GET", WorkflowResultsPath(id, asset, 20), nullptr, &page), inv.out);
    if (page.is_object() && page.contains("items") && page["items"].is_array()) {
      for (const auto& row : page["items"]) {
        // All rows are searched for a finished analysis before failures are looked at, so a ready
        // row wins over a failed one on the same page.
        if (!row.is_object() || AnalysisState(row) != "ready") continue;
        RenderResult(inv.out, row, [&] {
          const std::string shown = RowAsset(row);
          // A row that names no asset gives "-"; the id of the asset being waited for is shown in
          // its place.
          PrintConfigKV(stdout, {{"assetId", shown == "-" ? asset : shown}, {"status", Str(row, "status")}});
          fmt::print("analysisResultJSON:\n");
          if (auto text = AnalysisText(row); !text.empty()) fmt::print("{}\n", text);
        });
        // The only way back to the caller. Failure and timeout both leave through ExitWith.
        return;
      }
    }
    // Ends the wait early, as further polling would only run into the deadline. An empty message
    // is replaced so that the error does not end in a bare colon.
    if (auto failed = FirstFailedResult(page)) {
      ExitWith(Errorf("analysis for asset {} failed: {}", asset, failed->empty() ? "analysis failed" : *failed), 1,
               inv.out);
    }
    // Never past the deadline.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    // Sleeps 3 s, or less near the end: with 1 s left it sleeps 1 s. The type is spelled out for
    // std::min because seconds and the clock's own duration differ, and it could not deduce a
    // common one.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(3), left));
  }
  // The analysis may still finish later, so the message carries the exact command that shows its
  // results for this asset.
  ExitWith(Errorf("analysis for asset {} did not complete within {} \u2014 retry with '{}'", asset, limit,
                  client::CommandLine(fmt::format("workflow results {} --asset {}", id, asset))),
           1, inv.out);
}

void RunWorkflowRun(const Invocation& inv, const WorkflowRunFlags& f) {
  auto c = NewClient(inv);
  const std::string id = ResolveWorkflow(c, inv, inv.args[0]);
  struct stat st{};
  // Checked before the upload, so that a wrong path gets a clear message. stat follows symbolic
  // links, so a link to a file is accepted.
  if (::stat(f.file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    ExitWith(Errorf("file {} not found or not a regular file", GoQuote(f.file)), 6, inv.out);
  }
  json up;
  Must(c.DoUpload("POST", WorkflowPath(id) + "/analyze", "file", f.file, &up), inv.out);
  // The upload's reply names the asset, and that id ties the later polling to this one file among
  // all results of the workflow.
  const std::string asset = Str(up, "assetId");
  // With --wait the finished row is the only result printed; the upload's own reply is not shown,
  // so stdout holds one document either way.
  if (f.wait) {
    WaitForAnalysis(c, inv, id, asset, f.timeout);
    return;
  }
  if (!inv.out.quiet) {
    // The hint is built from the resolved id, so it can be run as it stands even when the workflow
    // was given by name.
    fmt::print(stderr, "Uploaded asset {}; analysis is asynchronous. Poll: {}\n", asset,
               client::CommandLine(fmt::format("workflow results {} --asset {}", id, asset)));
  }
  RenderResult(inv.out, up, [&] {
    PrintConfigKV(stdout, {{"assetId", asset}, {"sessionId", Str(up, "sessionId")}, {"status", Str(up, "status")}});
  });
}

void AddWorkflowRunCommand(CLI::App& workflow) {
  auto f = std::make_shared<WorkflowRunFlags>();
  auto* cmd = AddCommand(
      workflow,
      {.use = "run <id|name> --file <path> [--wait]",
       .short_text = "Analyze a local file against a workflow (no camera required)",
       .args = ArgRule::kExactly1,
       .long_text = "Uploads a local video/image via the daemon, executes the workflow against it, and returns the "
                    "asset reference. With --wait, polls results until AnalysisResultJSON is populated.",
       .examples = {"brisol workflow run \"Room Entry\" --file ./doorbell.mp4 --json",
                    "brisol workflow run wf-1 --file ./frame.jpg --wait --timeout 3m --json"}},
      [f](Invocation& inv) { RunWorkflowRun(inv, *f); });
  // Only its presence is checked by the parser; whether the path leads to a file is tested in
  // RunWorkflowRun.
  cmd->add_option("--file", f->file, "Path to the local video/image file to analyze (required)")->required();
  cmd->add_flag("--wait", f->wait, "Poll until the analysis result is available");
  AddDurationFlag(*cmd, "timeout", f->timeout, "Max time to wait with --wait");
}

}  // namespace

// Hangs both command groups on the root. This only describes the commands: clients are made inside
// the actions, so registering sends nothing to the hub. A new command needs its Add call here to
// be reachable.
void RegisterRecordingCommands(CLI::App& root) {
  auto* recordings = AddGroup(root, {.use = "recordings", .short_text = "Browse, download, and delete recordings"});
  AddRecordingsListCommand(*recordings);
  AddRecordingsURLCommand(*recordings);
  AddRecordingsDownloadCommand(*recordings);
  AddRecordingsDeleteCommand(*recordings);

  auto* workflow = AddGroup(root, {.use = "workflow", .short_text = "Manage AI analysis workflows"});
  AddWorkflowCreateCommand(*workflow);
  AddWorkflowListCommand(*workflow);
  AddWorkflowGetCommand(*workflow);
  AddWorkflowUpdateCommand(*workflow);
  AddWorkflowRewriteCommand(*workflow);
  AddWorkflowDeactivateCommand(*workflow);
  AddWorkflowDeleteCommand(*workflow);
  AddWorkflowResultsCommand(*workflow);
  AddWorkflowRunCommand(*workflow);
}

}  // namespace brisol::cli
