// Byte arrays and views used across the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zm {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Room that the readers of whole documents reserve after their bytes: the JSON reader loads
// whole blocks at a time and so looks up to this far past a document's end. Given a buffer with
// this much spare capacity it reads in place instead of copying the document.
inline constexpr std::size_t kReadAheadRoom = 64;

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace zm
