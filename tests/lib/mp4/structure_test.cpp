/*
 * Builds MP4 headers and fragments, reads them back with the box reader and compares the fields
 * with known values. Marshal on an Init yields the ftyp and moov boxes; MarshalHeader on a Part
 * yields moof and the start of mdat, which the sample bytes must follow in track order. ReadBoxes
 * turns the bytes into a tree, from which Find and FindAll pick boxes by path for the typed
 * readers. Some fields are checked at fixed payload offsets instead. The last test sends damaged
 * copies through the same readers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "lib/mp4/box_reader.h"
#include "lib/mp4/init.h"
#include "lib/mp4/movie_duration.h"
#include "lib/mp4/part.h"
#include "support/test_support.h"

namespace brisol::mp4 {
namespace {

using namespace std::chrono_literals;

// The first Init test depends on these bytes: it expects a 1920 by 1080 picture from them, finds
// bytes 1 to 3 again at the head of avcC, and expects the length 25 there. A different SPS means
// changing those values too.
const std::vector<uint8_t> kSPS = {0x67, 0x42, 0xc0, 0x28, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00, 0x00,
                                   0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};
const std::vector<uint8_t> kPPS = {0x08, 0x06, 0x07, 0x08};
const std::vector<uint8_t> kAAC = {0x12, 0x10};

Init VideoAndAudio() {
  Init init;
  init.Tracks.push_back({.ID = 1, .TimeScale = 90000, .Codec = CodecH264{kSPS, kPPS}});
  init.Tracks.push_back({.ID = 2, .TimeScale = 44100, .Codec = CodecMPEG4Audio{kAAC}});
  return init;
}

// Reads four bytes, most significant first. There is no bounds check, so at + 4 must not exceed
// the span. The first three bytes are widened to uint32_t before the shift, because a byte of 0x80
// or more shifted by 24 would not fit a signed int.
uint32_t BE32(std::span<const uint8_t> p, size_t at) {
  return uint32_t{p[at]} << 24 | uint32_t{p[at + 1]} << 16 | uint32_t{p[at + 2]} << 8 | p[at + 3];
}

TEST(Init, FileTypeAndMovie) {
  std::vector<uint8_t> out;
  ASSERT_TRUE(VideoAndAudio().Marshal(out));
  // The size field says 32: 8 bytes of size and type, 4 of major brand, 4 of minor version, and
  // four compatible brands of 4 bytes each.
  const uint8_t ftyp[] = {0,   0,   0,   32,  'f', 't', 'y', 'p', 'm', 'p', '4', '2', 0,   0,   0,   1,
                          'm', 'p', '4', '1', 'm', 'p', '4', '2', 'i', 's', 'o', 'm', 'h', 'l', 's', 'f'};
  // Must be an ASSERT, because the next check builds a vector from the first 32 bytes and would
  // read past the end of a shorter buffer.
  ASSERT_GE(out.size(), 40u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 32),
            std::vector<uint8_t>(std::begin(ftyp), std::end(ftyp)));

  auto boxes = ReadBoxes(out);
  ASSERT_TRUE(boxes) << boxes.error().Message();
  ASSERT_EQ(boxes->size(), 2u);
  const Box& moov = (*boxes)[1];
  ASSERT_EQ(moov.Type, "moov");
  ASSERT_EQ(moov.Children.front().Type, "mvhd");  // the duration patch relies on it
  auto mvhd = ReadMvhd(moov.Children.front());
  EXPECT_EQ(mvhd->TimeScale, 1000u);
  EXPECT_EQ(mvhd->Duration, 0u);
  // In a version 0 mvhd, 20 bytes run from the version to the duration, then 16 hold rate, volume
  // and reserved space, 36 the matrix and 24 predefined fields, which puts the next track ID at
  // 96.
  EXPECT_EQ(BE32(moov.Children.front().Payload, 96), 0xFFFFFFFFu);  // next track ID

  auto traks = moov.FindAll("trak");
  ASSERT_EQ(traks.size(), 2u);
  auto tkhd = ReadTkhd(*traks[0]->Find("tkhd"));
  EXPECT_EQ(tkhd->TrackID, 1u);
  EXPECT_EQ(tkhd->Width, 1920u);
  EXPECT_EQ(tkhd->Height, 1080u);
  // Payload bytes 1 to 3 are the 24-bit flags, so the low byte is at index 3 and holds 1 | 2.
  EXPECT_EQ(traks[0]->Find("tkhd")->Payload[3], 3);  // flags: enabled, in movie
  EXPECT_EQ(*ReadMdhdTimeScale(*traks[0]->Find("mdia/mdhd")), 90000u);
  EXPECT_EQ(*ReadMdhdTimeScale(*traks[1]->Find("mdia/mdhd")), 44100u);
  EXPECT_NE(traks[0]->Find("mdia/minf/vmhd"), nullptr);
  EXPECT_NE(traks[1]->Find("mdia/minf/smhd"), nullptr);
  // Box types are four characters long, so the space at the end of "url " is part of the path.
  EXPECT_NE(traks[0]->Find("mdia/minf/dinf/dref/url "), nullptr);
  // The samples themselves live in the fragments, yet the format still wants these tables inside
  // stbl.
  for (const char* empty : {"stts", "stsc", "stco", "stsz"}) {
    EXPECT_NE(traks[0]->Find(std::string("mdia/minf/stbl/") + empty), nullptr) << empty;
  }

  const Box* avcc = traks[0]->Find("mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_NE(avcc, nullptr);
  // Version 1, then profile, compatibility and level from the SPS. The low two bits of 0xFF are
  // the length size minus one, giving 4-byte NAL lengths; the low five bits of 0xE1 say one SPS
  // follows, and its 16-bit length is 25.
  const uint8_t want_avcc_head[] = {1, 0x42, 0xc0, 0x28, 0xFF, 0xE1, 0, 25};
  EXPECT_TRUE(std::equal(std::begin(want_avcc_head), std::end(want_avcc_head), avcc->Payload.begin()));
  const Box* vbtrt = traks[0]->Find("mdia/minf/stbl/stsd/avc1/btrt");
  ASSERT_NE(vbtrt, nullptr);
  // A btrt payload is three 32-bit values: buffer size at 0, maximum bit rate at 4 and average bit
  // rate at 8.
  EXPECT_EQ(BE32(vbtrt->Payload, 4), 1000000u);
  EXPECT_EQ(BE32(vbtrt->Payload, 8), 1000000u);
  const Box* abtrt = traks[1]->Find("mdia/minf/stbl/stsd/mp4a/btrt");
  ASSERT_NE(abtrt, nullptr);
  EXPECT_EQ(BE32(abtrt->Payload, 4), 128825u);
  ASSERT_NE(traks[1]->Find("mdia/minf/stbl/stsd/mp4a/esds"), nullptr);
  const Box* hdlr = traks[1]->Find("mdia/hdlr");
  // The handler type follows 4 bytes of version and flags and 4 predefined bytes. It has no
  // terminating zero, hence the explicit length of 4.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hdlr->Payload.data()) + 8, 4), "soun");

  auto trex = moov.FindAll("mvex/trex");
  ASSERT_EQ(trex.size(), 2u);
  EXPECT_EQ(BE32(trex[1]->Payload, 4), 2u);
  EXPECT_EQ(BE32(trex[1]->Payload, 8), 1u);  // sample description index
}

// Each case puts one unusable codec in a track and pins the exact message. The channel
// configuration sits in bits 3 to 6 of the second AAC byte: 0x00 gives 0, and 0x78 >> 3 gives 15.
TEST(Init, ParametersThatCannotBeWritten) {
  struct Case {
    Codec codec;
    const char* want;
  } cases[] = {
      {CodecMPEG4Audio{{0x12, 0x00}}, "MPEG-4 audio channelConfig = 0 is not supported (yet)"},
      {CodecMPEG4Audio{{0x12, 0x78}}, "MPEG-4 audio channelConfig = 15 is not supported (yet)"},
      {CodecH264{{0x67, 0x42}, kPPS}, "H.264 track: invalid SPS: not an SPS"},
      {CodecOpus{3}, "Opus track: 3 channels are not supported"},
  };
  for (const auto& c : cases) {
    Init init;
    init.Tracks.push_back({.ID = 1, .TimeScale = 48000, .Codec = c.codec});
    // The buffer starts with a marker byte, so a failed Marshal that cleared it or appended to it
    // would be noticed.
    std::vector<uint8_t> out = {0xAA};
    auto st = init.Marshal(out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_EQ(out, std::vector<uint8_t>{0xAA});  // nothing half-written
  }
}

TEST(Part, FragmentLayout) {
  Part part;
  part.SequenceNumber = 7;
  part.Tracks.resize(3);
  part.Tracks[0].ID = 1;
  // Larger than 4294967295, so the value survives only if the decode time is written with 64 bits.
  part.Tracks[0].BaseTime = 123456789012;
  part.Tracks[0].Add({.Duration = 3000}, std::vector<uint8_t>{1, 1, 1});
  // A negative offset can be stored only in a version 1 trun, where composition offsets are
  // signed.
  part.Tracks[0].Add({.Duration = 3000, .PTSOffset = -6000, .IsNonSyncSample = true}, std::vector<uint8_t>{2, 2});
  // Built in place: two length-prefixed bytes.
  size_t start = part.Tracks[0].Payload.size();
  // The start position is taken before these bytes are appended. AddBuilt then counts everything
  // from there to the end of the payload as the sample, here 5 bytes.
  part.Tracks[0].Payload.insert(part.Tracks[0].Payload.end(), {0, 0, 0, 1, 3});
  part.Tracks[0].AddBuilt({.Duration = 3000, .PTSOffset = 3000, .IsNonSyncSample = true}, start);
  part.Tracks[1].ID = 2;  // no samples: left out
  part.Tracks[2].ID = 3;
  part.Tracks[2].BaseTime = 10;
  part.Tracks[2].Add({.Duration = 1024}, std::vector<uint8_t>{9, 9, 9, 9});
  part.Tracks[2].Add({.Duration = 1024}, std::vector<uint8_t>{8});

  std::vector<uint8_t> file;
  ASSERT_TRUE(part.MarshalHeader(file));
  // The offsets in the header assume the payloads lie back to back in track order, so this loop
  // has to keep that order.
  for (const auto& t : part.Tracks) {
    if (!t.Samples.empty()) file.insert(file.end(), t.Payload.begin(), t.Payload.end());
  }
  auto boxes = ReadBoxes(file);
  ASSERT_TRUE(boxes) << boxes.error().Message();
  ASSERT_EQ(boxes->size(), 2u);
  const Box& moof = (*boxes)[0];
  EXPECT_EQ((*boxes)[1].Type, "mdat");
  EXPECT_EQ(*ReadMfhdSequenceNumber(*moof.Find("mfhd")), 7u);
  auto trafs = moof.FindAll("traf");
  ASSERT_EQ(trafs.size(), 2u);

  // In the trun flags, 0x001 announces the data offset, 0x100 durations, 0x200 sizes, 0x400 sample
  // flags and 0x800 composition offsets. Track 1 needs them all, giving 0xF01. Track 3 has only
  // sync samples without offsets, so its two last columns are left out, giving 0x301, and they
  // read back as zero. A sample flag of 0x10000 marks a non-sync sample.
  struct Want {
    uint32_t track, flags;
    uint64_t base;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<uint32_t> sample_flags;
    std::vector<int64_t> offsets;
  } wants[] = {
      {1, 0x000F01, 123456789012, {{1, 1, 1}, {2, 2}, {0, 0, 0, 1, 3}}, {0, 0x10000, 0x10000}, {0, -6000, 3000}},
      {3, 0x000301, 10, {{9, 9, 9, 9}, {8}}, {0, 0}, {0, 0}},
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& w = wants[i];
    auto tfhd = ReadTfhd(*trafs[i]->Find("tfhd"));
    EXPECT_EQ(tfhd->TrackID, w.track);
    // This flag makes moof the base of the data offsets, which the position computed below relies
    // on.
    EXPECT_EQ(tfhd->Flags, 0x020000u);
    const Box* tfdt = trafs[i]->Find("tfdt");
    EXPECT_EQ(tfdt->Payload[0], 1);  // version 1, 64-bit
    EXPECT_EQ(*ReadTfdt(*tfdt), w.base);
    auto trun = ReadTrun(*trafs[i]->Find("trun"));
    ASSERT_TRUE(trun);
    EXPECT_EQ(trun->Version, 1);
    EXPECT_EQ(trun->Flags, w.flags);
    ASSERT_EQ(trun->Samples.size(), w.payloads.size());
    // Track 1 holds 3 + 2 + 5 = 10 bytes, so the data of track 3 starts 10 bytes after that of
    // track 1.
    size_t at = moof.Offset + static_cast<size_t>(trun->DataOffset);  // from the start of moof
    for (size_t k = 0; k < w.payloads.size(); ++k) {
      const auto& s = trun->Samples[k];
      EXPECT_EQ(s.Size, w.payloads[k].size());
      EXPECT_EQ(std::vector<uint8_t>(file.begin() + static_cast<ptrdiff_t>(at),
                                     file.begin() + static_cast<ptrdiff_t>(at + s.Size)),
                w.payloads[k]);
      at += s.Size;
      EXPECT_EQ(s.Flags, w.sample_flags[k]);
      EXPECT_EQ(s.CompositionOffset, w.offsets[k]);
    }
  }

  // Clearing keeps the tracks for the next fragment, without samples.
  part.Clear();
  EXPECT_TRUE(part.Empty());
  EXPECT_EQ(part.Tracks.size(), 3u);
}

TEST(Part, WritesAtTheFileOffset) {
  testing::TempDir dir;
  std::string path = dir.Join("a.mp4");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  Part part;
  part.Tracks.resize(20);  // more tracks than the writer's small vector
  for (uint32_t i = 0; i < 20; ++i) {
    part.Tracks[i].ID = i + 1;
    // Each track is filled with its own index, so a byte in the file tells which track it came
    // from.
    part.Tracks[i].Add({.Duration = 1}, std::vector<uint8_t>(1000, static_cast<uint8_t>(i)));
  }
  std::vector<uint8_t> scratch;
  ASSERT_TRUE(part.Write(fd, scratch));
  part.SequenceNumber = 1;
  // There is no seek between the two writes: the second fragment must land behind the first, which
  // gives moof, mdat, moof, mdat.
  ASSERT_TRUE(part.Write(fd, scratch));
  ::close(fd);
  std::string data = testing::ReadFile(path);
  auto boxes = ReadBoxes({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  ASSERT_TRUE(boxes) << boxes.error().Message();
  ASSERT_EQ(boxes->size(), 4u);
  EXPECT_EQ((*boxes)[3].Type, "mdat");
  EXPECT_EQ((*boxes)[3].Payload.size(), 20000u);
  // The last of 20 times 1000 bytes belongs to the track with index 19, so no track was lost or
  // reordered at the end.
  EXPECT_EQ((*boxes)[3].Payload[19999], 19);
}

TEST(MovieDuration, PatchedInPlace) {
  testing::TempDir dir;
  std::string path = dir.Join("a.mp4");
  std::vector<uint8_t> init;
  ASSERT_TRUE(VideoAndAudio().Marshal(init));
  // An empty box behind moov stands for later data, which the patch must neither overwrite nor
  // move.
  init.insert(init.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
  testing::WriteFile(path, std::string(init.begin(), init.end()));
  int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Leaves the descriptor at the end of the file, as when appending, so the check after the patch
  // can tell whether that position was restored.
  ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(init.size()));
  ASSERT_TRUE(PatchMovieDuration(fd, 6789999999ns));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(init.size()));  // appends continue at the end
  ::close(fd);
  std::string data = testing::ReadFile(path);
  ASSERT_EQ(data.size(), init.size());
  auto boxes = ReadBoxes({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  // The movie time scale is 1000, so 6789999999 ns becomes 6789 units: the remainder is cut off,
  // not rounded up to 6790.
  EXPECT_EQ(ReadMvhd((*boxes)[1].Children.front())->Duration, 6789u);

  // In the moov cases the lengths 24 and 16 count the embedded zero bytes. The literals are split
  // after \x10 and \x08 because the f that follows is a hex digit and would be taken into the
  // escape.
  struct Case {
    std::string content;
    const char* want;
  } cases[] = {
      {"\0\0\0\x08moov", "ftyp box not found"},
      {"", "ftyp box not found"},
      {std::string("\0\0\0\x10"
                   "ftypmp42\0\0\0\x01"
                   "\0\0\0\x08"
                   "free",
                   24),
       "moov box not found"},
      {std::string("\0\0\0\x10"
                   "ftypmp42\0\0\0\x01",
                   16),
       "moov box not found"},
  };
  for (const auto& c : cases) {
    testing::WriteFile(path, c.content);
    // Closed before the assertions below, since a failing ASSERT leaves the test at once and would
    // leak the descriptor.
    int bad = ::open(path.c_str(), O_RDWR);
    auto st = PatchMovieDuration(bad, 1s);
    ::close(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST(BoxReader, DamagedFilesGiveErrorsNotCrashes) {
  std::vector<uint8_t> file;
  ASSERT_TRUE(VideoAndAudio().Marshal(file));
  Part part;
  part.Tracks.resize(1);
  part.Tracks[0].ID = 1;
  part.Tracks[0].Add({.Duration = 3000, .PTSOffset = 1, .IsNonSyncSample = true}, std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(part.MarshalHeader(file));
  file.insert(file.end(), {1, 2, 3});
  // Shows that the undamaged file is parsed as deep as trun, so the loop starts from data that
  // reaches the inner readers.
  EXPECT_NE(DumpBoxes(file).find("trun size="), std::string::npos);

  // The fixed seed gives the same sequence of damage in each run, so a failure can be repeated.
  std::mt19937 rng(3);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> d = file;
    for (int flips = 1 + static_cast<int>(rng() % 6); flips > 0; --flips) {
      d[rng() % d.size()] = static_cast<uint8_t>(rng());
    }
    // The new length runs from 0 up to and including the full size, so empty, cut and complete
    // inputs can all occur.
    d.resize(rng() % (d.size() + 1));
    if (auto boxes = ReadBoxes(d)) {
      std::vector<const Box*> all;
      for (const auto& b : *boxes) {
        for (const char* path :
             {"trak/tkhd", "trak/mdia/mdhd", "mvhd", "traf/tfhd", "traf/tfdt", "traf/trun", "mfhd"}) {
          for (const Box* x : b.FindAll(path)) all.push_back(x);
        }
      }
      // Every collected box goes to every reader, so a reader also meets types it was not written
      // for. The pointers refer into boxes and are valid only inside this if.
      for (const Box* x : all) {
        (void)ReadTkhd(*x);
        (void)ReadMdhdTimeScale(*x);
        (void)ReadMvhd(*x);
        (void)ReadTfhd(*x);
        (void)ReadTfdt(*x);
        (void)ReadTrun(*x);
        (void)ReadMfhdSequenceNumber(*x);
      }
    }
    (void)DumpBoxes(d);
  }
  const std::vector<uint8_t> size_too_big = {0, 0, 0, 100, 'm', 'o', 'o', 'v'};
  EXPECT_FALSE(ReadBoxes(size_too_big));
  // A box size includes its own 8-byte header, so 4 is impossible even though all the bytes are
  // there.
  const std::vector<uint8_t> size_too_small = {0, 0, 0, 4, 'f', 'r', 'e', 'e'};
  EXPECT_FALSE(ReadBoxes(size_too_small));
  EXPECT_NE(DumpBoxes(size_too_small).find("error: "), std::string::npos);
}

}  // namespace
}  // namespace brisol::mp4
