// recordings, workflow and update against the stand-in daemon; downloads
// from a loopback server and from the fake cloud's update server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <ranges>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/fake_daemon.h"
#include "support/fakecloud.h"
#include "support/loopback_namespace.h"

namespace brisol {
namespace cli {
// These four functions are declared here by hand, so the signatures have to match their
// definitions. A changed parameter type shows up at link time as an unresolved symbol, not as a
// compile error in this test.
std::string RecordingsListPath(int64_t page, int64_t size, const std::string& hub_channel_id,
                               const std::string& workflow_id, const std::string& from, const std::string& to);
// Takes the current time as a parameter, so a test can fix both ends of the interval. The value is
// a count of milliseconds since the epoch; null and 0 both come out as "-".
std::string HumanAgo(const nlohmann::json& value, std::chrono::system_clock::time_point now);
// The limit counts characters and includes the ellipsis that marks a cut.
std::string TruncateLine(std::string_view text, size_t limit);
// A negative total stands for a transfer whose length is not known.
std::string ProgressLine(int64_t written, int64_t total);
}  // namespace cli

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CannedReply;
using testing::FakeDaemon;
using testing::HttpTestServer;
using testing::JSONReply;
using testing::RecordedRequest;

// The value of one query member of a recorded request.
std::string QueryValue(const RecordedRequest& r, const std::string& key) {
  // Walks the members between ampersands. For "pageNumber=3&pageSize=5" and the key "pageSize",
  // the first part ends at index 12, the next starts at 13 and yields "5". The bound is <= because
  // start may equal the size after a trailing ampersand, and substr still accepts that position.
  for (size_t start = 0; start <= r.query.size();) {
    size_t amp = r.query.find('&', start);
    std::string part = r.query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    // The "=" is part of the prefix, so asking for "page" does not match "pageSize=5".
    if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
    // The last member has no ampersand after it. Leaving here matters, because npos + 1 would wrap
    // to 0 and start the walk again.
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return "";
}

TEST(CliRecordings, TextForms) {
  using namespace std::chrono;
  // One reading of the clock serves both the stamps and the calls, so the ages below do not depend
  // on how long the test takes.
  const auto now = system_clock::now();
  // The cast drops the part below a millisecond, which can make a stamp up to 1 ms older but not
  // younger. An age of exactly 5 minutes therefore stays at or above its boundary, and 59 seconds
  // stays below a minute.
  const auto ms = [&](auto back) { return duration_cast<milliseconds>((now - back).time_since_epoch()).count(); };
  // Units are rounded down: 90 minutes is 1.5 hours and reads as 1 hour, just as 36 hours below
  // reads as 1 day.
  EXPECT_EQ(cli::HumanAgo(ms(minutes(90)), now), "1h ago");
  EXPECT_EQ(cli::HumanAgo(ms(seconds(59)), now), "just now");
  // A negative age is a stamp one hour ahead of now, as clocks that disagree can produce. It reads
  // as "just now" and not as a negative number.
  EXPECT_EQ(cli::HumanAgo(ms(-hours(1)), now), "just now");
  EXPECT_EQ(cli::HumanAgo(ms(hours(36)), now), "1d ago");
  EXPECT_EQ(cli::HumanAgo(ms(minutes(5)), now), "5m ago");
  EXPECT_EQ(cli::HumanAgo(json(), now), "-");
  EXPECT_EQ(cli::HumanAgo(0, now), "-");

  EXPECT_EQ(cli::RecordingsListPath(3, 5, "", "", "", ""), "/api/v1/results/paged?pageNumber=3&pageSize=5");
  // The members come out sorted by name whatever the order of the parameters. Values are
  // form-encoded: a blank becomes +, a colon %3A and an ampersand %26, so "wf&1" cannot split into
  // two members.
  EXPECT_EQ(cli::RecordingsListPath(1, 20, "hc 1", "wf&1", "2026-01-01 10:00:00", ""),
            "/api/v1/results/paged?dateFrom=2026-01-01+10%3A00%3A00&hubChannelId=hc+1&pageNumber=1&pageSize=20"
            "&workflowId=wf%261");

  // The two line breaks and the indentation fold into one blank, which leaves 109 characters. The
  // cut keeps "line one " (9) and 50 of the x, and the ellipsis brings it to exactly 60.
  const std::string prompt = "line one\n\n  " + std::string(100, 'x');
  const std::string cut = cli::TruncateLine(prompt, 60);
  EXPECT_EQ(cut, "line one " + std::string(50, 'x') + "\u2026");
  // Text within the limit loses its outer blanks but gets no ellipsis.
  EXPECT_EQ(cli::TruncateLine(" caf\u00e9  ", 60), "caf\u00e9");

  // Without a length only the amount; with one the bar, the share and both sizes.
  EXPECT_EQ(cli::ProgressLine(2048, -1), "\r  Downloaded 2.0 KB...");
  // 512 of 1024 bytes is 50.0%. Each size picks its own unit, so the two sides may differ. Just
  // the tail is compared, since the bar stands before it.
  EXPECT_TRUE(cli::ProgressLine(512, 1024).ends_with("] 50.0% (512 B / 1.0 KB)"));
}

// Three pages of five rows; one of them a delivery van.
CannedReply ResultsPage(const RecordedRequest& r) {
  // std::stoi throws when the member is missing or not a number, so this handler relies on the
  // command sending pageNumber with every list request.
  const int page = std::stoi(QueryValue(r, "pageNumber"));
  json items = json::array();
  for (int i = 0; i < 5; ++i) {
    // Names and asset ids carry page and row, such as "2-3", so a row in the output can be traced
    // to the page it came from.
    const std::string n = std::to_string(page) + "-" + std::to_string(i);
    // Page 2, row 3 is the one row whose name contains "van". It sits in the middle page, so a
    // command that read just the first or the last page would miss it.
    items.push_back({{"name", page == 2 && i == 3 ? "Delivery van" : "Row " + n},
                     {"status", "COMPLETED"},
                     {"assetIds", json::array({"asset-" + n})},
                     {"analysisResultJSON", i == 0 ? json("{\"ok\":true}") : json()}});
  }
  // The reply holds five rows and says pageSize 5 even when 100 were asked for. A reader that took
  // a short page for the last one would stop after page 1; totalPages is what says there are two
  // more.
  return JSONReply(200,
                   {{"items", items}, {"pageNumber", page}, {"pageSize", 5}, {"totalPages", 3}, {"totalItems", 15}});
}

TEST(CliRecordings, ListPagesFiltersAndEmptyAccount) {
  FakeDaemon d([](const RecordedRequest& r) {
    if (r.path == "/api/v1/results/paged") return ResultsPage(r);
    return JSONReply(200, json::object());
  });
  // The filter is given in capitals while the name has "van" in lower case, so the match has to
  // ignore case.
  auto all = d.Run({"recordings", "ls", "--all", "--contains", "VAN", "--json"});
  ASSERT_EQ(all.code, 0) << all.err;
  auto j = json::parse(all.out);
  // With --contains the total is the number of matching rows, 1, and not the 15 the server
  // reports.
  EXPECT_EQ(j["totalItems"], 1);
  ASSERT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["items"][0]["name"], "Delivery van");
  // The result is gathered from several pages, so no single page number would describe it.
  EXPECT_FALSE(j.contains("pageNumber"));
  std::vector<std::string> pages;
  for (const auto& r : d.server.Requests()) {
    // The daemon can receive other requests during a run, such as the analytics event, so the list
    // requests are picked out by path before they are compared.
    if (r.path != "/api/v1/results/paged") continue;
    pages.push_back(QueryValue(r, "pageNumber"));
    EXPECT_EQ(QueryValue(r, "pageSize"), "100");
  }
  // Comparing the whole vector checks the order too, and that no page is fetched twice or after
  // the last one.
  EXPECT_EQ(pages, (std::vector<std::string>{"1", "2", "3"}));

  // Drops the requests of the --all run, so what is recorded from here belongs to the single-page
  // run.
  d.server.ClearRequests();
  auto one = d.Run({"recordings", "list", "--page", "3", "--size", "5"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(d.server.LastRequest().target, "/api/v1/results/paged?pageNumber=3&pageSize=5");
  // The rows carry no time, hence "-" under WHEN. Row 0 is the one with an analysis result, hence
  // "ready". Comparing header and row together also pins the column widths.
  EXPECT_TRUE(one.out.starts_with(
      "WHEN                 NAME                     STATUS     ASSET                                  ANALYSIS\n"
      "-                    Row 3-0                  COMPLETED  asset-3-0                              ready\n"))
      << one.out;
  auto paged = json::parse(d.Run({"recordings", "list", "--json"}).out);
  EXPECT_EQ(paged["totalItems"], 15);  // the server's figure without --contains
  EXPECT_EQ(paged["totalPages"], 3);

  // This reply has neither totalPages nor totalItems. The command has to end the --all walk
  // without them and still report a total of 0.
  FakeDaemon empty([](const RecordedRequest&) { return JSONReply(200, {{"items", json::array()}}); });
  auto none = empty.Run({"recordings", "list", "--all"});
  EXPECT_EQ(none.out, "No recordings.\n");
  auto none_json = json::parse(empty.Run({"recordings", "list", "--all", "--json"}).out);
  // For an account without recordings the items member reads as null and not as an empty array,
  // which matters to scripts that loop over it.
  EXPECT_TRUE(none_json["items"].is_null());
  EXPECT_EQ(none_json["totalItems"], 0);
}

// A date the hub could not read would only be dropped there (with a
// warning in its log) and the whole list shown: the command refuses it
// itself, in the forms of the hub's time setting, and asks nothing else.
TEST(CliRecordings, DateFlagsTheHubCannotReadAreRefused) {
  // The handler captures this by reference, so the loop below changes what the hub reports from
  // case to case without a new daemon.
  std::string time_format = "24h";
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/config/") return JSONReply(200, {{"timeFormat", time_format}});
    return JSONReply(200, {{"items", json::array()}, {"totalPages", 1}});
  });
  const std::string any_form = "accepted: YYYY-MM-DD, 'YYYY-MM-DD HH:MM:SS' (24-hour time) or 'YYYY-MM-DD H:MM:SS AM'";
  // The cases fall into two groups. A value that fits no form is refused without asking the hub:
  // month 13, "yesterday", hour 25, or February 29 in 2026, which is no leap year (2028 is). A
  // value that fits one form has to be held against the hub's setting: 13:00:00 is readable with
  // "24h" and 1:00:00 PM with "12h".
  struct Case {
    // Flag names and values alternate. An accepted case needs --from first and --to second,
    // because the check of the request reads the values at index 1 and 3.
    std::vector<std::string> flags;
    std::string hub_format;
    std::string error;  // empty: accepted
    bool asks_hub;      // the time setting or the results are asked for
  } cases[] = {
      {{"--from", "2026-13-45"},
       "24h",
       "--from \"2026-13-45\" is not a date or time the hub reads; " + any_form,
       false},
      {{"--from", "yesterday"}, "24h", "--from \"yesterday\" is not a date", false},
      {{"--to", "2026-02-29"}, "24h", "--to \"2026-02-29\" is not a date", false},
      {{"--from", "2026-01-01", "--to", "2026-01-01 25:00:00"}, "24h", "--to \"2026-01-01 25:00:00\" is not", false},
      {{"--from", "2026-01-01 13:00:00"},
       "12h",
       "--from \"2026-01-01 13:00:00\" does not fit the hub's 12-hour time format: use YYYY-MM-DD or "
       "'YYYY-MM-DD H:MM:SS AM' (AM or PM)",
       true},
      {{"--to", "2026-01-01 1:00:00 PM"},
       "24h",
       "--to \"2026-01-01 1:00:00 PM\" does not fit the hub's 24-hour time format: use YYYY-MM-DD or "
       "'YYYY-MM-DD HH:MM:SS'",
       true},
      {{"--from", "2026-01-01 1:00:00 PM", "--to", "2028-02-29"}, "12h", "", true},
      {{"--from", "2026-01-01 13:00:00", "--to", "2026-01-31"}, "24h", "", true},
  };
  for (const auto& c : cases) {
    // The setting has to be in place before the run, since the command asks for it while it checks
    // the flags.
    time_format = c.hub_format;
    d.server.ClearRequests();
    std::vector<std::string> args{"recordings", "list"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The last value is the one at fault in the refused cases, so it labels a failed expectation.
    const std::string shown = c.flags.back();
    auto r = d.Run(args);
    if (c.error.empty()) {
      EXPECT_EQ(r.code, 0) << shown << r.err;
      EXPECT_EQ(d.server.LastRequest().path, "/api/v1/results/paged") << shown;
      // The expected target is built by the command's own path function, so this checks that the
      // flags reach it unchanged and in the right places. The encoding itself is pinned in
      // TextForms.
      EXPECT_EQ(d.server.LastRequest().target, cli::RecordingsListPath(1, 20, "", "", c.flags[1], c.flags[3]));
      continue;
    }
    EXPECT_EQ(r.code, 6) << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
    // Searches for the text instead of comparing the whole stream, because several cases give just
    // the start of the message.
    EXPECT_NE(r.err.find("Error: " + c.error), std::string::npos) << shown << "\n" << r.err;
    for (const auto& req : d.server.Requests()) {
      EXPECT_NE(req.path, "/api/v1/results/paged") << shown;
      // For a value that fits no form even the time setting is not fetched. The analytics event is
      // the one request still allowed.
      if (!c.asks_hub) {
        EXPECT_EQ(req.path, "/api/v1/analytics/events") << shown;
      }
    }
    // The same refusal is run again in JSON mode. The lambda appends to a copy, so args keeps the
    // plain command line.
    auto j = d.Run([&] {
      auto a = args;
      a.push_back("--json");
      return a;
    }());
    EXPECT_EQ(j.code, 6) << shown;
    // In JSON mode the error goes to standard error as an object whose "code" repeats the exit
    // status.
    EXPECT_EQ(json::parse(j.err, nullptr, false).value("code", 0), 6) << j.err;
  }
}

// The results rows name their assets in a list: both tables show it.
TEST(CliWorkflow, ResultsShowTheRowsAsset) {
  // Every path other than the workflow list answers with the same rows, so `workflow results` and
  // `recordings list` are tested on identical data.
  FakeDaemon d([](const RecordedRequest& r) {
    if (r.path == "/api/v1/workflows") return JSONReply(200, json::array({{{"id", "wf-1"}, {"name", "Entry"}}}));
    // The three rows cover the shapes an asset can come in: a list, of which the first entry is
    // shown; a single assetId; and an empty list, shown as "-". The analysis member is spelled
    // analysisResultJson here and analysisResultJSON in ResultsPage, and both count as ready.
    json rows =
        json::array({{{"assetIds", json::array({"as-1", "as-2"})}, {"status", "Success"}, {"analysisResultJson", "{}"}},
                     {{"assetId", "as-3"}, {"status", "Pending"}},
                     {{"assetIds", json::array()}, {"status", "Failed"}}});
    return JSONReply(200, {{"items", rows}, {"totalPages", 1}});
  });
  // The workflow is given by name, which the command turns into wf-1 through the workflow list.
  auto results = d.Run({"workflow", "results", "Entry"});
  ASSERT_EQ(results.code, 0) << results.err;
  EXPECT_EQ(results.out,
            "ASSET                                  STATUS       ANALYSIS\n"
            "as-1                                   Success      ready\n"
            "as-3                                   Pending      -\n"
            "-                                      Failed       -\n");
  auto recordings = d.Run({"recordings", "list"});
  ASSERT_EQ(recordings.code, 0) << recordings.err;
  // The blanks on both sides make this match a whole column, so a longer id that merely starts
  // with as-1 would not pass.
  EXPECT_NE(recordings.out.find(" as-1 "), std::string::npos) << recordings.out;
  EXPECT_NE(recordings.out.find(" as-3 "), std::string::npos) << recordings.out;
}

TEST(CliRecordings, DownloadWritesThroughATemporaryFile) {
  // 300 * 1024 bytes, which the messages below show as 300.0 KB.
  const std::string body(300 * 1024, 'v');
  // Plays the storage host. The hub hands out a URL and the bytes come from here, so the two
  // request counts show separately who was contacted.
  HttpTestServer storage([&](const RecordedRequest& r) {
    if (r.path == "/cut") {
      // The head promises more than arrives before the connection ends.
      return CannedReply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + body.substr(0, 4096)};
    }
    // An error status with a body: the text "denied" must not end up saved as a clip.
    if (r.path == "/gone") return CannedReply{.status = 403, .body = "denied"};
    return CannedReply{.status = 200, .body = body};
  });
  // Captured by reference, so a later assignment makes the hub hand out the URL of a failing
  // object.
  std::string object = "/clip";
  FakeDaemon d([&](const RecordedRequest& r) {
    if (r.path == "/api/v1/assets/download-url") {
      // The URL is wrapped in blanks and a line break, so the command has to trim it before use.
      // substr(1) drops the leading slash because the base URL already ends in one.
      return CannedReply{.status = 200, .body = "  " + storage.BaseUrl() + object.substr(1) + "\n"};
    }
    // No row comes back for the asset, so there is no event to name the file after and the name
    // falls back to A1.mp4.
    return JSONReply(200, json::object());
  });
  // The folder the command runs in. Relative destinations resolve against it, so it has to exist
  // before the first run.
  d.cwd = d.dir.Join("work");
  fs::create_directories(d.cwd);

  auto got = d.Run({"recordings", "download", "A1"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out, "Saved A1.mp4 (300.0 KB)\n");
  // Standard error is no terminal here: one line of the finished transfer,
  // not a bar rewritten for every piece.
  std::string full_bar;
  for (int i = 0; i < 30; ++i) full_bar += "\u2588";
  EXPECT_EQ(got.err, "Downloading A1 -> A1.mp4\n  [" + full_bar + "] 100.0% (300.0 KB / 300.0 KB)\n") << got.err;
  // Compares the content as well, since a file of the right name could still be short.
  EXPECT_EQ(testing::ReadFile(d.cwd + "/A1.mp4"), body);
  EXPECT_EQ(d.server.LastRequest().target, "/api/v1/assets/download-url?assetId=A1");

  // A second run to a named file is refused before anything is asked.
  const size_t asked = d.server.RequestCount(), fetched = storage.RequestCount();
  auto again = d.Run({"recordings", "download", "A1", "--dest", "A1.mp4"});
  EXPECT_EQ(again.code, 6);
  EXPECT_NE(again.err.find("\"A1.mp4\" already exists \u2014 pass --yes to overwrite"), std::string::npos);
  // Both counts are unchanged, so the check for an existing file comes before any request to the
  // hub or to storage.
  EXPECT_EQ(d.server.RequestCount(), asked);
  EXPECT_EQ(storage.RequestCount(), fetched);

  // --dest names the file; -o is the output format here as everywhere;
  // --yes replaces the file; -q leaves standard error empty.
  for (const std::vector<std::string>& format : {std::vector<std::string>{"--json"}, {"-o", "json"}}) {
    // The first round creates clip.mp4 and the second finds it there, so --yes is really needed
    // for the second.
    std::vector<std::string> args{"recordings", "download", "A1", "--dest", "clip.mp4", "--yes", "-q"};
    args.insert(args.end(), format.begin(), format.end());
    auto json_run = d.Run(args);
    ASSERT_EQ(json_run.code, 0) << json_run.err;
    // The path is reported as it was given, relative to the caller's folder, and not as an
    // absolute path.
    EXPECT_EQ(json::parse(json_run.out), (json{{"assetId", "A1"}, {"bytes", body.size()}, {"path", "clip.mp4"}}));
    EXPECT_EQ(json_run.err, "");
  }
  // Had -o been taken as an output file, as many download tools do, "-o json" would have left a
  // file named json here.
  EXPECT_FALSE(fs::exists(d.cwd + "/json"));
  // Its help lists each flag once, with its one meaning.
  const std::string help = d.Run({"recordings", "download", "--help"}).out;
  EXPECT_NE(help.find("--dest string"), std::string::npos) << help;
  // The first and the last occurrence coincide, so the flag is listed once.
  EXPECT_EQ(help.find("-o, --output"), help.rfind("-o, --output")) << help;
  EXPECT_NE(help.find("Output format: table or json"), std::string::npos) << help;
  // Quiet mode silences the progress on standard error, while the result line on standard output
  // stays.
  auto quiet = d.Run({"recordings", "download", "A1", "--dest", "quiet.mp4", "--quiet"});
  ASSERT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "Saved quiet.mp4 (300.0 KB)\n");
  EXPECT_EQ(quiet.err, "");

  // A destination whose folder is missing, or no folder, is named as given
  // (not by the transfer's temporary file), before the hub is asked.
  testing::WriteFile(d.cwd + "/notes.txt", "x");
  struct Refused {
    std::string dest, error;
  } refused[] = {
      {"nosuch/", "Error: folder \"nosuch/\" not found\n"},
      {"nosuch/clip.mp4", "Error: folder \"nosuch/\" not found\n"},
      {"notes.txt/", "Error: \"notes.txt/\" is not a folder\n"},
      {"notes.txt/clip.mp4", "Error: \"notes.txt/\" is not a folder\n"},
  };
  for (const auto& r : refused) {
    // Counted afresh for every case, so a failure points at the destination that let a request
    // through.
    const size_t asked_before = d.server.RequestCount();
    auto run = d.Run({"recordings", "download", "A1", "--dest", r.dest});
    EXPECT_EQ(run.code, 6) << r.dest;
    EXPECT_EQ(run.err, r.error) << r.dest;
    EXPECT_EQ(d.server.RequestCount(), asked_before) << r.dest;
  }
  // A missing folder is reported and not created on the way.
  EXPECT_FALSE(fs::exists(d.cwd + "/nosuch"));
  // A file that cannot be written is named as given, not by its temporary
  // name (here a folder stands where the transfer would write).
  fs::create_directories(d.cwd + "/blocked.mp4.tmp");
  auto blocked = d.Run({"recordings", "download", "A1", "--dest", "blocked.mp4"});
  // Status 1 and not 6: the destination passed the checks made up front, and the failure came when
  // the transfer opened its temporary file.
  EXPECT_EQ(blocked.code, 1);
  EXPECT_NE(blocked.err.find("Error: download failed: cannot write \"blocked.mp4\": Is a directory\n"),
            std::string::npos)
      << blocked.err;
  EXPECT_EQ(blocked.err.find(".tmp"), std::string::npos) << blocked.err;

  // Two ways for a transfer to fail: the connection ends after 4096 of 1000000 promised bytes, or
  // storage answers 403. In both cases neither the file nor its temporary may remain, since a
  // partial clip would look like a finished one.
  for (const char* bad : {"/cut", "/gone"}) {
    object = bad;
    auto failed = d.Run({"recordings", "download", "A2", "--dest", "cut.mp4"});
    EXPECT_EQ(failed.code, 1) << bad;
    EXPECT_NE(failed.err.find("Error: download failed: "), std::string::npos) << failed.err;
    EXPECT_FALSE(fs::exists(d.cwd + "/cut.mp4")) << bad;
    EXPECT_FALSE(fs::exists(d.cwd + "/cut.mp4.tmp")) << bad;
  }
}

// Without --dest the file lands in the folder the command runs in, named as
// the web page names a downloaded clip: the event's name (characters that
// file systems refuse made blanks) and its local time, with the extension
// of the stored object; a folder as --dest takes that name inside it.
TEST(CliRecordings, DownloadIsNamedAfterTheEventInTheCallersFolder) {
  // Storage answers every path alike, because this test is about how the file is named. The four
  // bytes are what "(4 B)" counts below.
  HttpTestServer storage([](const RecordedRequest&) { return CannedReply{.body = "clip"}; });
  const int64_t at = 1767596889000;  // 2026-01-05 07:08:09 UTC
  std::string long_name;             // 300 bytes: cut to 200, whole characters
  // Each of these characters takes two bytes in UTF-8, so 150 of them make 300 bytes and the cut
  // at 200 keeps 100 whole characters.
  for (int i = 0; i < 150; ++i) long_name += "\u00e9";
  // A3 is left out on purpose to get the fallback name. In A4 the tab becomes a blank, and the
  // control character at the end leaves nothing behind, which gives "Front door".
  const std::map<std::string, json> rows = {
      {"A1", {{"name", "Yard/cam"}, {"time", at}}},
      {"A2", {{"name", ""}, {"time", at}}},
      {"A4", {{"name", "Front\tdoor\x01"}, {"time", at}}},
      {"A5", {{"name", long_name}, {"time", at}}},
  };
  // The extension comes from the last path segment. The dot in A1's query does not count, A2's JPG
  // is put in lower case, and A4's dot belongs to a folder, so A4 gets mp4 like the other names
  // without an extension.
  const std::map<std::string, std::string> objects = {{"A1", "assets/A1/clip.mp4?X-Sig=a.b"},
                                                      {"A2", "o/frame.JPG"},
                                                      {"A3", "o/blob"},
                                                      {"A4", "o.d/blob"},
                                                      {"A5", "o/b"}};
  FakeDaemon d([&](const RecordedRequest& r) {
    const std::string asset = QueryValue(r, "assetId");
    // at() throws for an asset that is not in the map, so a new case needs an entry in objects
    // even when it has no event row.
    if (r.path == "/api/v1/assets/download-url") return CannedReply{.body = storage.BaseUrl() + objects.at(asset)};
    json page = {{"items", json::array()}, {"pageNumber", 1}, {"totalPages", 1}};
    // The row is returned just when the request asks for its asset. An unknown asset gets an empty
    // page, which is how A3 ends up without an event.
    if (auto row = rows.find(asset); r.path == "/api/v1/results/paged" && row != rows.end()) {
      json item = row->second;
      item["assetIds"] = {asset};
      page["items"].push_back(item);
    }
    return JSONReply(200, page);
  });
  d.cwd = d.dir.Join("work");
  // Creates the work folder and clips inside it in one call.
  fs::create_directories(d.cwd + "/clips");
  // Central European time, one hour ahead of UTC in January.
  const std::vector<std::string> env{"TZ=CET-1"};
  // POSIX TZ offsets count westwards, so CET-1 is one hour ahead of UTC and 07:08:09 becomes
  // 08.08.09, with dots because colons are not allowed in file names everywhere. The cases share
  // one folder, so two cases that gave the same path would collide and the second would be
  // refused.
  struct Case {
    std::string asset;
    std::vector<std::string> dest;
    std::string path;
  } cases[] = {
      {"A1", {}, "Yard cam 2026-01-05 08.08.09.mp4"},
      {"A2", {}, "event 2026-01-05 08.08.09.jpg"},
      {"A3", {}, "A3.mp4"},  // no event names it
      {"A4", {"--dest", "clips"}, "clips/Front door 2026-01-05 08.08.09.mp4"},
      {"A1", {"--dest", "clips/"}, "clips/Yard cam 2026-01-05 08.08.09.mp4"},
      {"A5", {}, long_name.substr(0, 200) + " 2026-01-05 08.08.09.mp4"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"recordings", "download", c.asset};
    args.insert(args.end(), c.dest.begin(), c.dest.end());
    auto got = d.Run(args, "", env);
    ASSERT_EQ(got.code, 0) << c.asset << got.err;
    EXPECT_EQ(got.out, "Saved " + c.path + " (4 B)\n");
    EXPECT_EQ(testing::ReadFile(d.cwd + "/" + c.path), "clip") << c.path;
  }
  // The named file is not replaced without --yes, and nothing is fetched.
  const size_t fetched = storage.RequestCount();
  auto again = d.Run({"recordings", "download", "A1"}, "", env);
  EXPECT_EQ(again.code, 6);
  EXPECT_NE(again.err.find("\"Yard cam 2026-01-05 08.08.09.mp4\" already exists"), std::string::npos) << again.err;
  EXPECT_EQ(storage.RequestCount(), fetched);
  // This path was written by an earlier case, so the run succeeds by replacing it, and the event
  // name is still applied inside the folder given.
  auto replaced = d.Run({"recordings", "download", "A1", "--dest", "clips", "--yes", "--json"}, "", env);
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_EQ(json::parse(replaced.out)["path"], "clips/Yard cam 2026-01-05 08.08.09.mp4");
}

// Over https from the fake cloud, trusted through the CA setting: a body
// trickled over 40 s completes (no limit on the whole transfer, only on a
// stall); a connection reset leaves nothing.
TEST(CliCloudIntegration, SlowRecordingDownloadCompletes) {
  auto cloud = testing::FakeCloud::Start();
  ASSERT_TRUE(cloud) << cloud.error().Message();
  // The released artifact serves as the recording: 65536 bytes that the fake cloud can delay or
  // cut off on request.
  auto release = (*cloud)->Release(R"({"channel":"stable","version":"7.0.0","size":65536,"filename":"clip.mp4"})");
  ASSERT_TRUE(release) << release.error().Message();
  // Takes the first platform in the manifest; which one it is does not matter, as just the URL is
  // used.
  const std::string url = json::parse(*release)["platforms"].begin().value()["url"];
  // Every path gets the bare URL, also the lookup of the event. That text names no event, so the
  // file is called A1.mp4.
  FakeDaemon d([&](const RecordedRequest&) { return CannedReply{.body = url}; });
  d.cwd = d.dir.Join("work");
  fs::create_directories(d.cwd);
  // Without this setting the download would fail on the certificate, before the transfer under
  // test began.
  const std::vector<std::string> env{"BRISOL_CLOUD_CA_FILE=" + (*cloud)->Endpoints().ca_file};

  // The reset run comes first, while no A1.mp4 exists yet, so the checks for leftovers cannot be
  // confused by a finished file.
  ASSERT_TRUE((*cloud)->Script({.op = "GetArtifact", .reset = true}));
  auto reset = d.Run({"recordings", "download", "A1"}, "", env);
  EXPECT_EQ(reset.code, 1) << reset.err;
  EXPECT_FALSE(fs::exists(d.cwd + "/A1.mp4"));
  EXPECT_FALSE(fs::exists(d.cwd + "/A1.mp4.tmp"));

  // 65536 bytes over 40 s is about 1.6 KB per second: slow, but with steady progress. This makes
  // the test take at least that long.
  ASSERT_TRUE((*cloud)->Script({.op = "GetArtifact", .trickle_ms = 40000}));
  auto slow = d.Run({"recordings", "download", "A1", "--json"}, "", env);
  ASSERT_EQ(slow.code, 0) << slow.err;
  EXPECT_EQ(json::parse(slow.out)["bytes"], 65536);
  // The size on disk is checked next to the reported count, so a wrong count cannot hide a short
  // file.
  EXPECT_EQ(fs::file_size(d.cwd + "/A1.mp4"), 65536u);
  EXPECT_FALSE(fs::exists(d.cwd + "/A1.mp4.tmp"));
}

TEST(CliWorkflow, UpdateDeactivateRewriteAndRun) {
  // wf-1 has the full ingest settings that the update test needs; wf-2 has just a name and exists
  // to be found on channels.
  const json workflows = json::array({{{"id", "wf-1"},
                                       {"name", "Room Entry"},
                                       {"sourcePrompt", "someone enters"},
                                       {"ingest", {{"video", true}, {"image", true}, {"stream", false}}}},
                                      {{"id", "wf-2"}, {"name", "Dogs"}}});
  // wf-2 runs on two channels, which makes a plain deactivate ambiguous, and wf-1 runs on none.
  // These records do not change after a PUT, so each run starts from the same state.
  json channels = json::array({{{"id", "hc-1"}, {"name", "Front"}, {"externalWorkflowId", "wf-2"}},
                               {{"id", "hc-2"}, {"name", "Back"}, {"externalWorkflowId", "wf-2"}},
                               {{"id", "hc-3"}, {"name", "Side"}, {"externalWorkflowId", ""}}});
  std::vector<json> puts;
  // Atomic because the test sets it while the daemon's handler reads it when a request comes in.
  std::atomic<bool> failed_result{false};
  FakeDaemon d([&](const RecordedRequest& r) {
    // Has to come before the path checks: the same paths are read with GET and written with PUT,
    // and a PUT would otherwise be answered with the old record and not be noted.
    if (r.method == "PUT") {
      puts.push_back(json::parse(r.body));
      return JSONReply(200, puts.back());
    }
    if (r.path == "/api/v1/workflows") return JSONReply(200, workflows);
    if (r.path == "/api/v1/workflows/wf-1") return JSONReply(200, workflows[0]);
    if (r.path == "/api/v1/hub-channels") return JSONReply(200, channels);
    if (r.path == "/api/v1/hub-channels/hc-1") return JSONReply(200, channels[0]);
    if (r.path == "/api/v1/workflows/wf-1/analyze") {
      return JSONReply(200, {{"assetId", "as-1"}, {"sessionId", "s-1"}, {"status", "PENDING"}});
    }
    if (r.path == "/api/v1/results/paged") {
      json row{{"assetId", "as-1"}, {"status", failed_result ? "FAILED" : "PENDING"}};
      return JSONReply(200, {{"items", json::array({row})}});
    }
    // A request the test did not expect gets a 404, so it shows up as a failed command.
    return JSONReply(404, {{"error", "not found"}});
  });

  auto ingest = d.Run({"workflow", "update", "Room Entry", "--ingest-image=false"});
  ASSERT_EQ(ingest.code, 0) << ingest.err;
  ASSERT_EQ(puts.size(), 1u);
  // One switch was given, yet the body holds all three: video and stream are taken from the stored
  // workflow, so that changing one setting does not lose the others.
  EXPECT_EQ(puts[0], (json{{"ingest", {{"video", true}, {"image", false}, {"stream", false}}}}));
  // The name is found although its case differs. The refusal is a usage error, status 2, because
  // no field to change was given.
  auto nothing = d.Run({"workflow", "update", "room entry"});
  EXPECT_EQ(nothing.code, 2);
  EXPECT_NE(nothing.err.find("nothing to update"), std::string::npos);

  d.server.ClearRequests();
  auto blank = d.Run({"workflow", "rewrite", "wf-1", "--description", "   "});
  EXPECT_EQ(blank.code, 2);
  // Text made of blanks counts as no description and is refused before any request goes out.
  EXPECT_EQ(d.server.RequestCount(), 0u);

  auto two = d.Run({"workflow", "deactivate", "Dogs"});
  EXPECT_EQ(two.code, 2);
  // The message lists both candidates with name and id, so the user can repeat the command with
  // one of them.
  EXPECT_NE(two.err.find("workflow wf-2 runs on 2 hub channels: Front (hc-1), Back (hc-2); pass --hub-channel"),
            std::string::npos)
      << two.err;
  // "front" selects the channel named Front, so channel names are matched without regard to case
  // too.
  auto one = d.Run({"workflow", "deactivate", "Dogs", "--hub-channel", "front", "--json"});
  ASSERT_EQ(one.code, 0) << one.err;
  // Compared as text and not as parsed JSON, which also pins the order of the members and the
  // indentation.
  EXPECT_EQ(one.out,
            "{\n  \"workflowId\": \"wf-2\",\n  \"deactivated\": true,\n  \"hubChannelId\": \"hc-1\",\n"
            "  \"hubChannelName\": \"Front\"\n}\n");
  EXPECT_EQ(puts.back()["externalWorkflowId"], "");
  // Taking the workflow off a channel also turns off its analysis notifications, in the same PUT.
  EXPECT_EQ(puts.back()["isEventAnalysisNotificationEnabled"], false);
  // A workflow that runs on no channel is no error. The reply says deactivated: false and has no
  // channel members.
  auto idle = d.Run({"workflow", "deactivate", "Room Entry", "--json"});
  EXPECT_EQ(idle.out, "{\n  \"workflowId\": \"wf-1\",\n  \"deactivated\": false\n}\n");

  const std::string file = d.dir.Join("frame.jpg");
  std::ofstream(file) << "jpeg";
  // One path does not exist and the other is a folder. Both are refused as bad input with status
  // 6.
  for (const std::string& bad : {d.dir.Join("missing.jpg"), d.dir.Path()}) {
    EXPECT_EQ(d.Run({"workflow", "run", "wf-1", "--file", bad}).code, 6) << bad;
  }
  // Without --wait the command returns once the analysis is accepted, and prints the session the
  // hub gave it.
  auto async = d.Run({"workflow", "run", "wf-1", "--file", file});
  ASSERT_EQ(async.code, 0) << async.err;
  EXPECT_NE(async.out.find("sessionId:                     s-1\n"), std::string::npos) << async.out;

  // Set before the run, because the first look at the results should already find the failed row.
  failed_result = true;
  auto failed = d.Run({"workflow", "run", "wf-1", "--file", file, "--wait", "--timeout", "10s"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("Error: analysis for asset as-1 failed: analysis failed"), std::string::npos) << failed.err;
  failed_result = false;
  // The row stays PENDING, so this run lasts the whole 10 s. A timeout is a failure, status 1, and
  // the message gives the command that fetches the result later.
  auto pending = d.Run({"workflow", "run", "wf-1", "--file", file, "--wait", "--timeout", "10s"});
  EXPECT_EQ(pending.code, 1);
  EXPECT_NE(pending.err.find("Waiting for analysis of asset as-1 (timeout 10s)...\n"), std::string::npos);
  EXPECT_NE(pending.err.find("did not complete within 10s \u2014 retry with 'brisol workflow results wf-1 --asset "
                             "as-1'"),
            std::string::npos)
      << pending.err;
}

TEST(CliCloudIntegration, SelfUpdateFromTheUpdateServer) {
  // A server that must stay unused: its request count proves that the usage errors below are found
  // before any manifest is fetched.
  HttpTestServer never;
  FakeDaemon d(nullptr);
  const std::vector<std::string> offline{"BRISOL_UPDATE_BASE_URL=" + never.BaseUrl()};
  auto json_mode = d.Run({"update", "--json"}, "", offline);
  EXPECT_EQ(json_mode.code, 2);
  EXPECT_NE(json_mode.err.find("is interactive and has no --json mode"), std::string::npos);
  auto other = d.Run({"update", "internal"}, "", offline);
  EXPECT_EQ(other.code, 2);
  EXPECT_NE(other.err.find("\nValid channels: stable (production)\n"), std::string::npos) << other.err;
  EXPECT_NE(other.err.find("Run 'brisol update --help' for usage."), std::string::npos) << other.err;
  // Covers both runs above.
  EXPECT_EQ(never.RequestCount(), 0u);
  // No server there: a failure to reach it, not a usage error.
  auto unreachable = d.Run({"update"}, "", {"BRISOL_UPDATE_BASE_URL=https://127.0.0.1:9"});
  EXPECT_EQ(unreachable.code, 1) << unreachable.err;
  EXPECT_NE(unreachable.err.find("Error: failed to fetch update manifest: "), std::string::npos) << unreachable.err;
  EXPECT_EQ(unreachable.err.find("--help"), std::string::npos) << unreachable.err;

  auto cloud = testing::FakeCloud::Start();
  ASSERT_TRUE(cloud) << cloud.error().Message();
  const std::vector<std::string> env{"BRISOL_UPDATE_BASE_URL=" + (*cloud)->Endpoints().updates,
                                     "BRISOL_CLOUD_CA_FILE=" + (*cloud)->Endpoints().ca_file};
  // Where the update command keeps its downloads, below the cache folder of the test's own home.
  const std::string folder = d.dir.Join("cache/BrisolHub/update");

  // The manifest announces a digest that does not fit the artifact, so the download itself
  // succeeds and the check afterwards has to reject it.
  ASSERT_TRUE((*cloud)->Release(R"({"channel":"stable","version":"999.0.0","wrongDigest":true})"));
  // Failures of the server or of what it sent are no usage errors.
  auto mismatch = d.Run({"update"}, "y\n", env);
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_NE(mismatch.err.find("Error: integrity check failed: hash mismatch"), std::string::npos) << mismatch.err;
  EXPECT_EQ(mismatch.err.find("--help"), std::string::npos) << mismatch.err;
  EXPECT_NE(mismatch.out.find("Update available: "), std::string::npos) << mismatch.out;
  // An artifact that failed its check is not left under its final name, where a later run could
  // take it for a good one.
  EXPECT_FALSE(fs::exists(folder + "/brisol-hub-999.0.0.tar.gz"));

  // A higher version than the rejected one, so the file name differs as well. 200000 / 1024 gives
  // the 195.3 KB seen in the progress line.
  ASSERT_TRUE((*cloud)->Release(R"({"channel":"stable","version":"999.0.1","size":200000})"));
  // The channel is accepted with blanks around it, in any case, and under its other name for
  // stable. The input answers two questions: yes to the download, no to the installation.
  auto kept = d.Run({"update", " Production "}, "y\nn\n", env);
  ASSERT_EQ(kept.code, 0) << kept.err;
  const std::string artifact = folder + "/brisol-hub-999.0.1.tar.gz";
  EXPECT_NE(kept.out.find("Verifying integrity... OK\n"), std::string::npos) << kept.out;
  EXPECT_NE(kept.out.find("Update downloaded to " + artifact + ". Run again to install.\n"), std::string::npos);
  EXPECT_NE(kept.err.find("(195.3 KB / 195.3 KB)"), std::string::npos) << kept.err;
  EXPECT_EQ(fs::file_size(artifact), 200000u);
  // The folder is open to its owner alone, so no other account can swap the artifact between the
  // check and the installation.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);

  // A name from the manifest never leaves the folder.
  ASSERT_TRUE((*cloud)->Release(R"({"channel":"stable","version":"999.0.2","manifestFilename":"../escape"})"));
  auto hostile = d.Run({"update"}, "y\n", env);
  EXPECT_EQ(hostile.code, 1);
  EXPECT_NE(hostile.err.find("is not a plain file name"), std::string::npos) << hostile.err;
  // "../escape" seen from the update folder would land one level up, so that is where the test
  // looks for it.
  EXPECT_FALSE(fs::exists(d.dir.Join("cache/BrisolHub/escape")));

  // The same release is still published, but the question comes before the file name is used, so a
  // "no" ends the run with status 0.
  auto declined = d.Run({"update"}, "n\n", env);
  EXPECT_EQ(declined.code, 0);
  EXPECT_NE(declined.out.find("Update cancelled.\n"), std::string::npos);

  // The build's own commit is never an update, whatever the version says.
  const json build = json::parse(d.Run({"version", "--json"}).out);
  // A build without a recorded commit has nothing to compare with, so the check is skipped for it.
  if (!build["commit"].get<std::string>().empty()) {
    ASSERT_TRUE(
        (*cloud)->Release(json{{"channel", "stable"}, {"version", "999.0.3"}, {"commitSha", build["commit"]}}.dump()));
    // The version 999.0.3 alone would count as an update. The equal commit decides first, and the
    // run ends without asking a question.
    auto same = d.Run({"update"}, "", env);
    EXPECT_EQ(same.code, 0) << same.err;
    EXPECT_NE(same.out.find("\nAlready up to date (" + build["version"].get<std::string>() + ")\n"), std::string::npos)
        << same.out;
  }
}

// While the hub runs on the local environment, `update` asks that
// environment's update server (the fake cloud's, on its fixed port), never
// the production one.
TEST(CliCloudIntegration, SelfUpdateAsksTheRunningHubsUpdateServer) {
  // The local environment's servers sit on fixed ports, which could clash with other processes on
  // the machine. The test therefore needs a loopback network of its own.
  REQUIRE_LOOPBACK_NAMESPACE();
  auto cloud = testing::FakeCloud::Start({.local_ports = true});
  ASSERT_TRUE(cloud) << cloud.error().Message();
  FakeDaemon d(nullptr);
  // Changes the arguments recorded with the daemon's lock. They tell the command which environment
  // the running hub uses, so they have to be set before the run.
  ASSERT_TRUE(d.lock->SetArgs({"serve", "--env", "local"}));
  auto r =
      d.Run({"update"}, "n\n", {"BRISOL_UPDATE_BASE_URL=", "BRISOL_CLOUD_CA_FILE=" + (*cloud)->Endpoints().ca_file});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The proof is the manifest request that reaches the fake cloud; the exit status alone would not
  // show which server was asked.
  auto asked = (*cloud)->WaitForRequest({.op = "GetManifest"});
  ASSERT_TRUE(asked) << r.out << r.err;
}

TEST(CliUpdate, DaemonFlowSubcommands) {
  // The last reply serves every other path, so the download check below also has to look at the
  // method and path that were used.
  FakeDaemon d([](const RecordedRequest& r) {
    if (r.path == "/api/v1/config/update-channels") return JSONReply(200, json::array({"stable"}));
    if (r.path == "/api/v1/config/update-status") {
      return JSONReply(200, {{"status", "idle"}, {"currentVersion", "1.0.0"}, {"channel", "stable"}});
    }
    return JSONReply(200, {{"message", "Download started"}});
  });
  EXPECT_EQ(d.Run({"update", "channels"}).out, "stable\n");
  auto status = d.Run({"update", "status"});
  // The status reply has no progress member, and a missing value is shown as "-".
  EXPECT_NE(status.out.find("progress:                      -\n"), std::string::npos) << status.out;
  EXPECT_EQ(d.Run({"update", "download"}).out, "Download started\n");
  EXPECT_EQ(d.server.LastRequest().method, "POST");
  EXPECT_EQ(d.server.LastRequest().path, "/api/v1/config/download-update");
}

}  // namespace
}  // namespace brisol

namespace brisol {
namespace {

// `brisol RUN` for each of `runs` with `env`, the runs shared out among a
// few forked children that run theirs one after the other: the results in
// the order of `runs`.
std::vector<testing::Ran> RunAllForked(const std::vector<std::vector<std::string>>& runs,
                                       const std::vector<std::string>& env) {
  constexpr size_t kChildren = 4;
  std::vector<std::vector<std::vector<std::string>>> shares(kChildren);
  // Deals the runs out in turn: run i goes to share i % 4 at position i / 4. Run 6, for example,
  // is the second entry of share 2.
  for (size_t i = 0; i < runs.size(); ++i) shares[i % kChildren].push_back(runs[i]);
  // Sized before the threads start, so every thread writes its own element and no lock is needed.
  std::vector<std::vector<testing::Ran>> results(kChildren);
  std::vector<std::thread> threads;
  for (size_t c = 0; c < kChildren; ++c) {
    // c is copied because the loop goes on changing it while the thread runs. The rest is captured
    // by reference, which holds since the threads are joined before this function returns.
    threads.emplace_back([&, c] { results[c] = testing::RunForkedEach(shares[c], env); });
  }
  for (auto& t : threads) t.join();
  std::vector<testing::Ran> ran;
  // Undoes the dealing with the same two formulas. This relies on every child returning one result
  // per run, in the order of its share.
  for (size_t i = 0; i < runs.size(); ++i) ran.push_back(std::move(results[i % kChildren][i / kChildren]));
  return ran;
}

// Every command path the tree offers, and every alias in place of its
// command's name, shows its help with status 0.
TEST(CliHelp, EveryPathAndAlias) {
  testing::FakeDaemon d(nullptr);
  // The tree, a level at a time, from the completions each path offers.
  std::vector<std::vector<std::string>> paths{{}}, level{{}};
  // Goes down one level per round and ends when no path of a level offers a further command.
  while (!level.empty()) {
    std::vector<std::vector<std::string>> asks;
    for (const auto& path : level) {
      auto words = path;
      // The hidden __complete command prints what may follow the words given. The last word added
      // is the one still to be typed, so the whole list of subcommands comes back.
      words.insert(words.begin(), "__complete");
      words.push_back("");
      asks.push_back(words);
    }
    const auto offered = RunAllForked(asks, d.Env());
    std::vector<std::vector<std::string>> next;
    for (size_t i = 0; i < level.size(); ++i) {
      // The string views point into offered, which outlives the loop. Each line is copied into
      // child before it is kept.
      for (std::string_view line : std::views::split(offered[i].out, '\n') |
                                       std::views::transform([](auto r) { return std::string_view(r); })) {
        // "help" is offered as a command but not followed. The last line break leaves an empty
        // piece, which is skipped too.
        if (line.empty() || line == "help") continue;
        auto child = level[i];
        child.emplace_back(line);
        next.push_back(child);
      }
    }
    // Has to happen before the move below, which empties next.
    paths.insert(paths.end(), next.begin(), next.end());
    level = std::move(next);
  }
  // Guards against a silent pass: if the completions broke, the walk would end at the root and
  // there would be almost nothing left to check.
  EXPECT_GT(paths.size(), 80u);
  // Maps a full path to the other names of its last word. The walk looks for these paths under
  // their main names, so the aliases are added by hand, and a new alias needs an entry here to be
  // tested.
  const std::map<std::vector<std::string>, std::vector<std::string>> aliases{
      {{"cameras"}, {"camera"}},
      {{"cameras", "add"}, {"create"}},
      {{"cameras", "channels"}, {"channel"}},
      {{"cameras", "channels", "get"}, {"show"}},
      {{"cameras", "channels", "list"}, {"ls"}},
      {{"cameras", "delete"}, {"rm", "remove"}},
      {{"cameras", "get"}, {"show"}},
      {{"cameras", "list"}, {"ls"}},
      {{"cameras", "profiles"}, {"profile"}},
      {{"cameras", "profiles", "get"}, {"show"}},
      {{"cameras", "profiles", "list"}, {"ls"}},
      {{"hub", "channels"}, {"channel"}},
      {{"hub", "channels", "get"}, {"show"}},
      {{"hub", "channels", "list"}, {"ls"}},
      {{"hub", "get"}, {"show"}},
      {{"hub", "profiles"}, {"profile"}},
      {{"hub", "profiles", "get"}, {"show"}},
      {{"hub", "profiles", "list"}, {"ls"}},
      {{"motion", "get"}, {"show"}},
      {{"motion", "mask", "get"}, {"show"}},
      {{"processing", "get"}, {"show"}},
      {{"recordings", "delete"}, {"rm", "remove"}},
      {{"recordings", "list"}, {"ls"}},
      {{"settings", "get"}, {"show"}},
      {{"workflow", "delete"}, {"rm", "remove"}},
      {{"workflow", "get"}, {"show"}},
      {{"workflow", "list"}, {"ls"}},
  };
  for (const auto& [path, names] : aliases) {
    // An entry whose command was renamed or removed fails here instead of going unnoticed.
    ASSERT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path.back();
    for (const auto& alias : names) {
      // Just the last word is replaced: "cameras channels get" gives "cameras channels show".
      // Combinations of several aliases are not tried.
      auto p = path;
      p.back() = alias;
      paths.push_back(p);
    }
  }
  std::vector<std::vector<std::string>> asks;
  for (auto path : paths) {
    path.push_back("--help");
    asks.push_back(path);
  }
  const auto helps = RunAllForked(asks, d.Env());
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string shown;
    // Joins the words of the path so that a failure names the command.
    for (const auto& w : paths[i]) shown += w + " ";
    EXPECT_EQ(helps[i].code, 0) << shown << helps[i].err;
    EXPECT_FALSE(helps[i].out.empty()) << shown;
  }
  // Neither the completions nor the help pages may contact the daemon, so both work without a
  // running hub.
  EXPECT_EQ(d.server.RequestCount(), 0u);
}

}  // namespace
}  // namespace brisol

namespace brisol {
namespace {

// Under the systemd user unit whose main process is the running daemon,
// `restart` asks systemctl (a shim first on PATH here) and sends the daemon
// nothing itself.
TEST(CliControl, RestartThroughTheUserUnit) {
  testing::FakeDaemon d(
      [](const testing::RecordedRequest&) { return testing::JSONReply(200, nlohmann::json::object()); });
  // The log collects the arguments of every systemctl call, one line per call.
  const std::string bin = d.dir.Join("bin"), log = d.dir.Join("systemctl.log");
  std::filesystem::create_directories(bin);
  {
    // The inner block closes the stream, so the script is completely written before the command
    // runs it.
    std::ofstream shim(bin + "/systemctl");
    // $1 is --user, so $2 is the systemctl verb. For "show" the script reports the unit as active
    // with this test's process as its main one, because the fake daemon lives in this process.
    // With another pid the unit would not count as the daemon's.
    shim << "#!/bin/sh\necho \"$@\" >> '" << log << "'\n"
         << "case \"$2\" in show) printf 'ActiveState=active\\nMainPID=" << ::getpid() << "\\n';; esac\n";
  }
  std::filesystem::permissions(bin + "/systemctl", std::filesystem::perms::owner_all);
  // The shim's folder comes first, so it is found before a real systemctl; the system folders stay
  // for the tools the shell needs.
  auto r = d.Run({"restart"}, "", {"PATH=" + bin + ":/usr/bin:/bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Exactly two calls in this order: the unit is matched to the daemon first, and restarted after
  // that.
  EXPECT_EQ(testing::ReadFile(log),
            "--user show brisol-hub.service --property=ActiveState --property=MainPID\n"
            "--user restart brisol-hub.service\n");
  for (const auto& req : d.server.Requests()) EXPECT_NE(req.path, "/api/v1/system/shutdown");
}

}  // namespace
}  // namespace brisol

namespace brisol {
namespace {

// A stand-in daemon that holds the lock in a process of its own, as a
// daemon does. Asked to restart, it says it is stopping and, `delay`
// seconds later, lets go of the lock as a stopped daemon does and starts
// again in the same process a few seconds after (its record names a new
// start); or, when it
// is an older daemon without a restart of its own, it answers 404 and
// exits `delay` seconds after it was asked to stop.
struct StandInDaemon {
  // Declared before the process, so it is destroyed after it and the folder outlives the daemon
  // that uses it.
  testing::TempDir dir;
  std::unique_ptr<ChildProcess> process;

  StandInDaemon(bool restarts, int delay) {
    const std::string data = dir.Join("data");
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    // The lock file tells whether a daemon is alive and hubd.json describes it. The record is
    // written to a temporary name and renamed, so a reader never sees half of it. On a restart
    // with a delay of 31, the record says stopping at once, the lock is freed after 31 s with pid
    // 0 in the record, and 3 s later it is taken again with a new startedAt. The server binds port
    // 0, so the system picks a free port.
    const std::string script = R"(
import fcntl, http.server, json, os, sys, threading, time
data, restarts, delay = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
lock = open(os.path.join(data, "hubd.lock"), "a")
fcntl.flock(lock, fcntl.LOCK_EX)
def record(stopping, started="2026-01-01T00:00:00Z", pid=None):
    info = {"pid": os.getpid() if pid is None else pid, "port": server.server_address[1] if pid is None else 0,
            "version": "0.1.0", "startedAt": started, "args": ["version"]}
    if stopping:
        info["stopping"] = True
    tmp = os.path.join(data, "hubd.json.tmp")
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.rename(tmp, os.path.join(data, "hubd.json"))
def start_again():
    record(False, pid=0)
    fcntl.flock(lock, fcntl.LOCK_UN)
    time.sleep(3)  # the new instance builds the hub
    fcntl.flock(lock, fcntl.LOCK_EX)
    record(False, "2026-01-01T00:01:00Z")
class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status=200):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def do_GET(self):
        self.answer()
    def do_POST(self):
        if self.path == "/api/v1/system/restart" and not restarts:
            return self.answer(404)
        self.answer()
        if self.path == "/api/v1/system/restart":
            record(True)
            threading.Timer(delay, start_again).start()
        if self.path == "/api/v1/system/shutdown":
            record(True)
            threading.Timer(delay, lambda: os._exit(0)).start()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
record(False)
print("READY", flush=True)
server.serve_forever()
)";
    // With -c, Python puts "-c" in argv[0], so the three values after the script arrive as argv[1]
    // to argv[3].
    auto started = ChildProcess::Start(
        Ctx::Background(), ChildOptions{.path = "/usr/bin/python3",
                                        .args = {"-c", script, data, restarts ? "1" : "0", std::to_string(delay)},
                                        .stdout_mode = Stdio::kPipe});
    // ASSERT macros cannot be used in a constructor, as they return a value-less result. On
    // failure the process stays null, and each test checks for that first.
    EXPECT_TRUE(started) << started.error().Message();
    if (!started) return;
    process = std::move(*started);
    char ready[6] = {};
    // Blocks until the script reports in. It does so after it has taken the lock, bound its port
    // and written its record, so a command run after this finds a complete daemon.
    EXPECT_EQ(::read(process->StdoutFd(), ready, 5), 5);
    EXPECT_STREQ(ready, "READY");
  }
  ~StandInDaemon() {
    if (!process) return;
    // The script serves until it is told to stop, so it has to be killed. Waiting afterwards reaps
    // it, before the folder is removed.
    process->Kill();
    (void)process->Wait();
  }
};

// A daemon whose stop outlasts the stop command's 30 s (it finishes an open
// clip first) is waited for by `restart` while its lock says it is
// stopping, and then while it starts again: giving up 30 s after the
// request would report a failure while the hub comes back. The wait is
// said at once.
TEST(CliControl, RestartWaitsForADaemonThatIsStillStopping) {
  // 31 s is just past the 30 s limit of the stop command, and the new start takes 3 s more. A wait
  // of 30 s counted from the request would end too early.
  StandInDaemon daemon(true, 31);
  ASSERT_TRUE(daemon.process);
  auto r = testing::RunBrisol({"restart"}, testing::HomeEnv(daemon.dir));
  EXPECT_EQ(r.code, 0) << r.err;
  // The notice has to be the first thing on standard error, so the user is not left without a word
  // for half a minute.
  EXPECT_TRUE(r.err.starts_with("Waiting for the hub to start again")) << r.err;
  EXPECT_NE(r.err.find("still stopping"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Restart requested."), std::string::npos) << r.err;
  // No exit status means the process is still running: the daemon restarted in place and was not
  // replaced by a second one.
  EXPECT_FALSE(daemon.process->TryWait().has_value());  // it stayed up
}

// An older daemon, without a restart of its own, is stopped and started
// again from the command line.
TEST(CliControl, RestartStopsAnOlderDaemonAndStartsItAgain) {
  // This daemon answers the restart request with 404, which makes the command fall back to a
  // shutdown. The process ends 1 s after that.
  StandInDaemon daemon(false, 1);
  ASSERT_TRUE(daemon.process);
  auto r = testing::RunBrisol({"restart"}, testing::HomeEnv(daemon.dir));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Shutdown requested."), std::string::npos) << r.err;
  // Here an exit status is expected, in contrast to the test above: the old process has to be
  // gone, because the command itself starts the next one.
  EXPECT_TRUE(daemon.process->TryWait().has_value());
}

}  // namespace
}  // namespace brisol
