/*
 * Builds text-like content from words picked by a Mersenne Twister seeded with index plus one, so
 * equal indexes give equal bytes.
 */
#include "support/text_content.h"

#include <cstdint>
#include <random>

namespace zm::test {

std::string TextLikeContent(int index, std::size_t size) {
  static const char* words[] = {"zelvo ", "marun ", "release ", "object ", "pack ", "\n",
                                "0123 ", "staging ", "files/", "data ", "texture ", "mesh "};
  std::mt19937_64 random(static_cast<uint64_t>(index) + 1);
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    uint64_t r = random();
    text += words[r % 12];
    // About one draw in five also appends bits 16 to 23 of that same draw as a raw byte.
    if ((r >> 8) % 5 == 0) text += static_cast<char>(r >> 16);
  }
  text.resize(size);
  return text;
}

}  // namespace zm::test
