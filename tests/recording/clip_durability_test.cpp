// A rendered clip must be on disk before its record says so: otherwise a
// power cut can leave a "rendered" record over an empty or missing clip,
// which the next start uploads as it is and then forgets. The test watches
// every fsync of this executable (the real call still runs) and notes, for
// each, what the clip's record said at that moment.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "recording/event_fakes.h"
#include "recording/events/clip_journal.h"
#include "support/test_support.h"

namespace {

struct Synced {
  std::string path;
  std::string stage;  // of the watched record at the time: "rendering", "rendered" or "none"
};

std::mutex g_mu;
std::string g_record;  // the record watched; empty: nothing is noted
std::vector<Synced> g_synced;

std::string PathOf(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard lock(g_mu);
    if (!g_record.empty()) {
      auto journal = brisol::events::ReadClipJournal(g_record);
      std::string stage = !journal                                                 ? "none"
                          : journal->Stage == brisol::events::ClipStage::kRendered ? "rendered"
                                                                                   : "rendering";
      g_synced.push_back({PathOf(fd), stage});
    }
  }
  return real(fd);
}

namespace brisol::events {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ClipDurability, ClipAndFolderAreSyncedBeforeTheRecordSaysRendered) {
  brisol::testing::TempDir dir;
  const std::string folder = dir.Join("events/ch_pr");
  fs::create_directories(folder);
  const std::string segment = dir.Join("segment.mp4");
  brisol::testing::WriteFile(segment, "segment");
  const SysTime t0 = SysTime(std::chrono::seconds(1'741'000'000));
  ClipJournal journal{.Stage = ClipStage::kRendering, .StreamID = "ch/pr", .ClipPath = folder + "/event_x.mp4"};
  journal.Plan.Segments = {{segment, t0, t0 + 5s, 5s}};
  journal.Plan.Duration = 5s;
  ASSERT_TRUE(WriteClipJournal(journal));

  {
    std::lock_guard lock(g_mu);
    g_record = ClipJournalPath(journal.ClipPath);
    g_synced.clear();
  }
  testing::FakeRenderer renderer;
  auto clip = RenderJournaledClip(renderer, Ctx::Background(), journal);
  std::vector<Synced> synced;
  {
    std::lock_guard lock(g_mu);
    g_record.clear();
    synced.swap(g_synced);
  }
  ASSERT_TRUE(clip) << clip.error().Message();

  const std::string clip_path = fs::canonical(journal.ClipPath).string();
  const std::string folder_path = fs::canonical(folder).string();
  auto first = [&](auto pred) {
    return static_cast<size_t>(std::find_if(synced.begin(), synced.end(), pred) - synced.begin());
  };
  const size_t clip_synced = first([&](const Synced& s) { return s.path == clip_path; });
  const size_t said_rendered = first([](const Synced& s) { return s.stage == "rendered"; });
  std::string seen;
  for (const auto& s : synced) seen += s.path + " (" + s.stage + ")\n";
  ASSERT_LT(clip_synced, synced.size()) << seen;
  EXPECT_EQ(synced[clip_synced].stage, "rendering") << seen;
  // The folder holds the clip's name: synced with it, before the record moves on.
  EXPECT_LT(first([&](const Synced& s) { return s.path == folder_path; }), said_rendered) << seen;
  // The record's rename to "rendered" is made durable by a sync of its folder.
  ASSERT_LT(said_rendered, synced.size()) << seen;
  EXPECT_EQ(synced[said_rendered].path, folder_path) << seen;
  auto read = ReadClipJournal(ClipJournalPath(journal.ClipPath));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Stage, ClipStage::kRendered);
}

}  // namespace
}  // namespace brisol::events
