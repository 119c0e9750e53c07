// MP4 data read as boxes: the tree, every field reader on every box of its
// type, and the text dump (what `hubdev mp4dump` and the tests read our
// segments with).
#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/mp4/box_reader.h"

using namespace brisol::mp4;

namespace {

void ReadFields(const Box& box) {
  if (box.Type == "mvhd")
    (void)ReadMvhd(box);
  else if (box.Type == "tkhd")
    (void)ReadTkhd(box);
  else if (box.Type == "mdhd")
    (void)ReadMdhdTimeScale(box);
  else if (box.Type == "mfhd")
    (void)ReadMfhdSequenceNumber(box);
  else if (box.Type == "tfhd")
    (void)ReadTfhd(box);
  else if (box.Type == "tfdt")
    (void)ReadTfdt(box);
  else if (box.Type == "trun")
    (void)ReadTrun(box);
  for (const Box& child : box.Children) ReadFields(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (auto boxes = ReadBoxes(bytes)) {
    for (const Box& box : *boxes) {
      ReadFields(box);
      (void)box.Find("moov/trak/mdia/mdhd");
      (void)box.FindAll("moof/traf/trun");
    }
  }
  (void)DumpBoxes(bytes);
  return 0;
}
