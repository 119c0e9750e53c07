/*
 * Checks how model values survive the trip to JSON and to stored text, and how small record and
 * settings types derive or repair their fields. The time and string-list tests write a value with
 * Value() and read it back with Parse, whose result must be tested before it is dereferenced. The
 * remaining tests set public fields, call one method and look at the fields or queries it affects.
 * Each test builds its own objects, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "models/array_string.h"
#include "models/records.h"
#include "models/settings.h"
#include "models/timestamp.h"

namespace brisol::models {
namespace {

using nlohmann::json;

TEST(Timestamp, JsonIsUnixMillisecondsRoundedDown) {
  // A default Timestamp is the start of year 1, not the Unix epoch, hence the large negative
  // count.
  EXPECT_EQ(json(Timestamp()), -62135596800000);
  EXPECT_EQ(json(Timestamp::FromUnix(1, 999'999'999)), 1999);
  // One nanosecond before the epoch floors to -1 ms; truncating toward zero would give 0 and move
  // the time forward.
  EXPECT_EQ(json(Timestamp::FromUnixNano(-1)), -1);  // just before the epoch
  Timestamp t = json(1700000000123).get<Timestamp>();
  EXPECT_EQ(t.Unix(), 1700000000);
  EXPECT_EQ(t.Nanosecond(), 123'000'000);
  // JSON null reads as the Unix epoch, which differs from a default-constructed Timestamp. Strings
  // and booleans throw instead of being converted.
  EXPECT_EQ(json(nullptr).get<Timestamp>(), Timestamp::FromUnix(0, 0));
  EXPECT_THROW(json("1700000000123").get<Timestamp>(), json::exception);
  EXPECT_THROW(json(true).get<Timestamp>(), json::exception);
}

TEST(Timestamp, StoredFormIsUtcWithNineDigitsAndReadsBack) {
  Timestamp t = Timestamp::FromUnix(1741064767, 123456789);
  EXPECT_EQ(t.Value(), "2025-03-04 05:06:07.123456789+00:00");
  EXPECT_EQ(Timestamp().Value(), "0001-01-01 00:00:00.000000000+00:00");
  // The last value is 5 ns into the second before the epoch, so a negative second count carries a
  // positive nanosecond part.
  for (Timestamp x : {t, Timestamp(), Timestamp::FromUnix(0, 0), Timestamp::FromUnix(-1, 5)}) {
    auto back = Timestamp::Parse(x.Value());
    ASSERT_TRUE(back) << x.Value();
    EXPECT_EQ(*back, x);
  }
}

TEST(Timestamp, ReadsTheDateTimeTextsADatabaseMayHold) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
  };
  // An offset is subtracted to reach UTC: 05:06:07+01:00 is 04:06:07, 3600 s below the 1741064767
  // of the same text with Z, while -0230 adds 9000 s. Text without an offset counts as UTC,
  // missing time parts count as zero, and digits past the ninth are cut off.
  const Case cases[] = {
      {"2025-03-04 05:06:07.123456789+01:00", 1741061167, 123456789},
      {"2025-03-04T05:06:07.5Z", 1741064767, 500000000},
      {"2025-03-04T05:06:07-0230", 1741073767, 0},
      {"2025-03-04 05:06:07", 1741064767, 0},
      {"2025-03-04 05:06", 1741064760, 0},
      {"2025-03-04", 1741046400, 0},
      {"2025-03-04 05:06:07.1234567891234", 1741064767, 123456789},
  };
  for (const Case& c : cases) {
    auto t = Timestamp::Parse(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanosecond(), c.nanos) << c.text;
  }
  // Fields are range-checked against the calendar, so 30 February fails, and so does text left
  // over after a complete time.
  for (const char* bad :
       {"", "yesterday", "2025-13-01", "2025-02-30 00:00", "2025-03-04 25:00", "2025-03-04 05:06:07 x"}) {
    EXPECT_FALSE(Timestamp::Parse(bad)) << bad;
  }
}

TEST(Timestamp, StoredTextsSortInTimeOrder) {
  // Times a few minutes apart on both sides of a daylight-saving change and
  // of the epoch: comparing the stored texts gives the order of the times.
  std::vector<Timestamp> times = {Timestamp::FromUnix(1711846800, 0), Timestamp::FromUnix(1711846799, 999999999),
                                  Timestamp::FromUnix(1711850400, 1), Timestamp::FromUnix(-5, 0),
                                  Timestamp::FromUnix(0, 0),          Timestamp()};
  std::vector<std::string> texts;
  for (auto t : times) texts.push_back(t.Value());
  std::sort(times.begin(), times.end());
  std::sort(texts.begin(), texts.end());
  // The two lists were sorted independently, so equality at each index proves both orders agree.
  // This relies on the fixed width and the common +00:00 offset of the stored form.
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i].Value(), texts[i]);
}

TEST(ArrayString, StoredFormAndJson) {
  ArrayString absent;
  // An absent list is stored as "null" and an empty one as "[]", so the two stay distinguishable
  // in storage.
  EXPECT_EQ(absent.Value(), "null");
  auto back = ArrayString::Parse("null");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsNull());

  ArrayString one(std::vector<std::string>{"a@example.com"});
  auto one_back = ArrayString::Parse(one.Value());
  ASSERT_TRUE(one_back);
  EXPECT_EQ(*one_back, one);
  EXPECT_EQ(ArrayString(std::vector<std::string>{}).Value(), "[]");

  // Elements must be strings: a well-formed array of numbers is refused just as broken JSON is.
  EXPECT_FALSE(ArrayString::Parse("[1,2]"));
  EXPECT_FALSE(ArrayString::Parse("{"));
}

TEST(Layout, ChannelOrderIDsDropsEmptyPiecesAndRepeats) {
  Layout layout;
  EXPECT_TRUE(layout.ChannelOrderIDs().empty());
  layout.ChannelOrder = "";
  EXPECT_TRUE(layout.ChannelOrderIDs().empty());
  layout.ChannelOrder = "b,a,,b";
  // The first occurrence fixes the position, so the second b is dropped and the order stays b, a
  // without sorting.
  EXPECT_EQ(layout.ChannelOrderIDs(), (std::vector<std::string>{"b", "a"}));
  layout.ChannelOrder = ",, ,";
  EXPECT_EQ(layout.ChannelOrderIDs(), (std::vector<std::string>{" "}));  // pieces are not trimmed
}

TEST(HubChannel, LinkAnalysisTurnsRecordingOnOnlyWhenAsked) {
  HubChannel hc;
  hc.LinkAnalysis("wf-1", false);
  EXPECT_TRUE(hc.HasAnalysis());
  EXPECT_TRUE(hc.IsEventAnalysisNotificationEnabled);
  EXPECT_FALSE(hc.IsDeviceRecordingEnabled);
  EXPECT_FALSE(hc.IsMotionDetectionEnabled);
  // Linking again without unlinking first is allowed; this time the flag also switches on
  // recording and motion detection.
  hc.LinkAnalysis("wf-2", true);
  EXPECT_TRUE(hc.RecordsEvents());
  EXPECT_TRUE(hc.RunsMotionDetection());
  hc.UnlinkAnalysis();
  EXPECT_FALSE(hc.HasAnalysis());
  EXPECT_FALSE(hc.IsEventAnalysisNotificationEnabled);
  // Unlinking clears the analysis and its notification, yet the channel still needs its segment
  // recorder.
  EXPECT_TRUE(hc.NeedsSegmentRecorder());
  EXPECT_FALSE(hc.SendsMotionAlerts());
  hc.IsMotionDetectionNotificationEnabled = true;
  EXPECT_TRUE(hc.SendsMotionAlerts());
}

// A zero number is taken as unset and replaced by AfterFind, but false is a legitimate choice for
// a switch and must be kept.
TEST(Settings, ReadDefaultsReplaceZerosButNotSwitches) {
  EventRecordingConfig events;
  events.Enabled = false;
  events.DeleteAfterUpload = false;
  events.PreBufferDurationSeconds = 0;
  events.MaxSegments = 0;
  events.OutputPath.clear();
  events.AfterFind();
  EXPECT_FALSE(events.Enabled);
  EXPECT_FALSE(events.DeleteAfterUpload);
  EXPECT_EQ(events.PreBufferDurationSeconds, 5);
  EXPECT_EQ(events.MaxSegments, 10);  // the read default, not the column's 5
  EXPECT_EQ(events.OutputPath, "./event_clips");

  HubChannelConfig channel;
  channel.VarThreshold = 0;
  channel.History = 0;
  channel.MaxProcessingTimeMs = 0;
  channel.MotionDetectionEnabled = false;
  channel.AfterFind();
  EXPECT_EQ(channel.VarThreshold, 16.0);
  EXPECT_EQ(channel.History, 500);
  EXPECT_EQ(channel.MaxProcessingTimeMs, 200);
  EXPECT_FALSE(channel.MotionDetectionEnabled);

  FrameCaptureConfig capture;
  capture.DefaultTargetWidth = 0;
  capture.AfterFind();
  EXPECT_EQ(capture.DefaultTargetWidth, 320);
  FrameProcessingConfig processing;
  processing.MaxProcessorsPerStream = 0;
  processing.UseGPU = false;
  processing.AfterFind();
  EXPECT_EQ(processing.MaxProcessorsPerStream, 3);
  EXPECT_FALSE(processing.UseGPU);
}

}  // namespace
}  // namespace brisol::models
