// Byte arrays and views used across the engine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zm {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The view aliases the text's characters without copying; it dangles once the string behind `text`
// is gone.
inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
// Unlike AsBytes, copies each character into a new array the caller owns.
inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace zm
