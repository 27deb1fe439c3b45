/*
 * Checks that Utf16Length counts the UTF-16 code units a UTF-8 string would take. Well-formed
 * characters count as one or two units, and each byte of a malformed sequence counts as one unit.
 */
#include "updates/common/text_units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zm {
namespace {

TEST(TextUnitsTest, Utf16LengthCountsCodeUnits) {
  struct Case {
    const char* intent;
    std::string text;
    std::size_t units;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"ASCII is one unit a byte", "abc", 3},
      {"two-byte characters are one unit", "\xC3\xA9\xC3\xA9", 2},
      {"three-byte characters are one unit", "\xE2\x82\xAC", 1},
      {"supplementary characters are two units", "\xF0\x9F\x98\x80", 2},
      {"a stray continuation byte counts once", "a\x80" "b", 3},
      {"a cut sequence counts once a byte", "\xE2\x82", 2},
      {"an overlong slash is no character", "\xC0\xAF", 2},
      {"an encoded surrogate is no character", "\xED\xA0\x80", 3},
      {"above U+10FFFF is no character", "\xF4\x90\x80\x80", 4},
  };
  // The byte strings are written as escapes. The intent of each case says which rule its expected
  // count follows.
  for (const Case& c : cases) EXPECT_EQ(Utf16Length(c.text), c.units) << c.intent;
}

}  // namespace
}  // namespace zm
