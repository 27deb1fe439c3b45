// Internal to the JSON encoding: where a text that simdjson refused stops being valid JSON.
// simdjson reports what is wrong but not where; this second, slow pass runs only for refused
// documents.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zm::format_detail {

// "line {l}, byte {b}" (both counted from 1) of the first byte at which `text` cannot continue as
// one JSON value nested at most `max_depth` levels (the innermost value counting as a level);
// none when this scan finds no fault (a number out of range, for instance).
std::optional<std::string> LocateSyntaxError(std::string_view text, std::size_t max_depth);

}  // namespace zm::format_detail
