// JPEG checks of camera pictures: the header of a snapshot, and whether a
// picture is one uniform grey (a camera that has not delivered a picture
// yet).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brisol::services {

// Whether `bytes` begin with a readable JPEG header; the decoder's words
// otherwise.
Status CheckJPEGHeader(std::string_view bytes);

// Whether the RGB picture (3 bytes a pixel, rows without padding) is
// uniform grey: within the box of rows and columns that hold any luma above
// 32 (black bars fall outside), at least 95 % of the pixels have a luma of
// 112 to 144. A picture black everywhere is not grey.
bool IsGrayRGB(const uint8_t* rgb, int width, int height);

// IsGrayRGB of the JPEG file at `path`. Errors: "open thumbnail: <cause>",
// "decode thumbnail: <cause>".
Result<bool> IsGrayFrame(const std::string& path);

}  // namespace brisol::services
