// The date bounds of the results filter, as a user writes them: the date
// alone, or the date with a time in the form the hub's time setting names.
//
//   auto from = ParseDateBound("2024-05-01 9:05:00 PM", /*twelve_hour=*/true, /*end_of_day=*/false);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brisol::models {

// A date bound as Unix milliseconds (UTC): "YYYY-MM-DD HH:MM:SS" (24-hour
// time), "YYYY-MM-DD H:MM:SS AM" or "PM" with `twelve_hour`, or the date
// alone (its first millisecond, or with `end_of_day` its last). None when
// the text fits no form.
std::optional<int64_t> ParseDateBound(std::string_view text, bool twelve_hour, bool end_of_day);

}  // namespace brisol::models
