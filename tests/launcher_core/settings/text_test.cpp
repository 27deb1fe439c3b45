#include "launcher_core/settings/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zm::core {
namespace {

TEST(TextTest, BytesPicksTheUnitAndRoundsHalfAwayFromZero) {
  struct Case {
    int64_t bytes;
    std::string text;
    const char* intent;
  };
  const std::vector<Case> cases = {
      {0, "0 B", "nothing"},
      {999, "999 B", "the last whole-byte value"},
      {-5, "-5 B", "a negative value stays in bytes"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B", "the smallest value"},
      {1000, "1.0 KB", "the first kilobyte value"},
      {1500, "1.5 KB", "an exact tenth"},
      {1049, "1.0 KB", "below a tie rounds down"},
      {1050, "1.1 KB", "a tie rounds up"},
      {1250, "1.3 KB", "a tie with an even digit still rounds up"},
      {999'949, "999.9 KB", "below the last tie of the kilobyte range"},
      {999'950, "1000.0 KB", "a figure that rounds to 1000 keeps the unit of its value"},
      {999'999, "1000.0 KB", "just below a megabyte is still kilobytes"},
      {1'000'000, "1.0 MB", "the first megabyte value"},
      {1'050'000, "1.1 MB", "a megabyte tie rounds up"},
      {123'456'789, "123.5 MB", "an ordinary download"},
      {999'949'999, "999.9 MB", "below the last tie of the megabyte range"},
      {999'950'000, "1000.0 MB", "a figure that rounds to 1000 keeps the unit of its value"},
      {999'999'999, "1000.0 MB", "just below a gigabyte is still megabytes"},
      {1'000'000'000, "1.00 GB", "the first gigabyte value"},
      {1'005'000'000, "1.01 GB", "a gigabyte tie rounds up"},
      {1'004'999'999, "1.00 GB", "just below a gigabyte tie"},
      {2'500'000'000, "2.50 GB", "two decimals in gigabytes"},
      {1'000'000'000'000, "1000.00 GB", "gigabytes are the largest unit"},
      {std::numeric_limits<int64_t>::max(), "9223372036.85 GB", "the largest value, no overflow"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text::Bytes(c.bytes), c.text) << c.intent;
}

TEST(TextTest, LeftRoundsUpBelowAnHourAndGivesTenthsOfHoursAbove) {
  struct Case {
    double seconds;
    std::string text;
    const char* intent;
  };
  const std::vector<Case> cases = {
      {-3, "almost done", "a negative estimate"},
      {0, "almost done", "nothing left"},
      {0.4, "almost done", "under a second"},
      {0.999, "almost done", "just under a second"},
      {1, "1 s left", "exactly one second"},
      {1.01, "2 s left", "seconds round up"},
      {59.2, "60 s left", "the last seconds value rounds up to 60"},
      {60, "about 1 min left", "exactly a minute"},
      {61, "about 2 min left", "minutes round up"},
      {3599, "about 60 min left", "just under an hour"},
      {3600, "about 1.0 h left", "exactly an hour"},
      {3779, "about 1.0 h left", "below a tie of tenths"},
      {3780, "about 1.1 h left", "a tie of tenths (1.05 h) rounds up"},
      {4500, "about 1.3 h left", "a tie with an even digit (1.25 h) rounds up"},
      {5400, "about 1.5 h left", "an hour and a half"},
      {360'000, "about 100.0 h left", "many hours"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text::Left(c.seconds), c.text) << c.intent;

  // An absurd estimate no longer fits a whole number of tenths; it is still written out.
  const std::string absurd = Text::Left(1e300);
  EXPECT_TRUE(absurd.starts_with("about 2777")) << absurd;
  EXPECT_TRUE(absurd.ends_with(" h left")) << absurd;
}

TEST(TextTest, CountsTakeTheSingularOnlyForOne) {
  struct Case {
    std::string actual;
    std::string expected;
    const char* intent;
  };
  const std::vector<Case> cases = {
      {Text::Files(0), "0 files", "none is plural"},
      {Text::Files(1), "1 file", "one"},
      {Text::Files(2), "2 files", "two"},
      {Text::Files(12345), "12345 files", "plain decimal, no separators"},
      {Text::FilesOf(0, 1), "0 of 1 file", "the total decides the singular"},
      {Text::FilesOf(1, 2), "1 of 2 files", "one done of several"},
      {Text::FilesOf(999, 1000), "999 of 1,000 files", "the first separated value"},
      {Text::FilesOf(1234, 5678), "1,234 of 5,678 files", "thousands separated"},
      {Text::FilesOf(1'234'567, 2'147'483'647), "1,234,567 of 2,147,483,647 files",
       "several groups"},
      {Text::FilesOf(-1234, 0), "-1,234 of 0 files", "the sign stays outside the groups"},
      {Text::Clients(0), "0 clients are", "none"},
      {Text::Clients(1), "1 client is", "one"},
      {Text::Clients(3), "3 clients are", "several"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.intent;
}

TEST(TextTest, NotesFlattenMarkdownIntoPlainLines) {
  struct Case {
    std::string notes;
    std::string text;
    const char* intent;
  };
  const std::vector<Case> cases = {
      {"# Update 1.2\r\n\r\n\r\n- Fixes **crash** on start\r\n* New `zoom` option\r\n",
       "Update 1.2\n\n\u2022 Fixes crash on start\n\u2022 New zoom option",
       "Windows line ends, a heading, blank lines, bullets with markers"},
      {"", "", "no notes"},
      {"\n\n  \nText", "Text", "no leading blank lines"},
      {"a\n\n\n\nb\n\n", "a\n\nb", "a run of blank lines becomes one, trailing ones go"},
      {"### Deep heading ###  ", "Deep heading ###", "only the leading marks go"},
      {"#", "", "a bare mark is an empty line"},
      {"a\n#\nb", "a\n\nb", "a bare heading mark leaves a blank line"},
      {"   ## Indented heading", "Indented heading", "an indented heading"},
      {"x\n   - item  ", "x\n\u2022 item", "an indented bullet loses indentation and the trailing space"},
      {"x\n-  two spaces", "x\n\u2022  two spaces", "the text after the marker is kept as it is"},
      {"-", "-", "a dash alone is no bullet"},
      {"x\n- ", "x\n-", "a dash with only trailing space is no bullet"},
      {"-item", "-item", "no space, no bullet"},
      {"+ item", "+ item", "only dash and star make bullets"},
      {"first\n    code line", "first\n    code line", "indentation of a plain line is kept"},
      {"    lead", "lead", "the whole text is trimmed at both ends"},
      {"a ***b*** c", "a *b* c", "pairs of stars go, a single star stays"},
      {"**\n**\nend", "end", "lines made empty by removed markers count as blank"},
      {"tab\t\nnbsp\u00a0\nideo\u3000", "tab\nnbsp\nideo", "Unicode white space is trimmed"},
      {"a\rb", "ab", "a lone carriage return is removed too"},
      {"x \xff  ", "x \xff", "a stray byte is kept, not taken for white space"},
      {"- caf\u00e9 \u2014 ok", "\u2022 caf\u00e9 \u2014 ok", "UTF-8 text passes through"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text::Notes(c.notes), c.text) << c.intent;
}

TEST(TextTest, LongNotesAreCutAtTheLimitInUtf16Units) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string notes;
    std::string text;
    const char* intent;
  };
  const std::string e = "\u00e9";         // one UTF-16 unit, two UTF-8 bytes
  const std::string clef = "\U0001D11E";  // two UTF-16 units, four UTF-8 bytes
  const std::vector<Case> cases = {
      {std::string(4000, 'a'), std::string(4000, 'a'), "exactly the limit is kept whole"},
      {std::string(5000, 'a'), std::string(4000, 'a') + ellipsis, "longer is cut and marked"},
      {std::string(4001, 'a'), std::string(4000, 'a') + ellipsis, "one over the limit"},
      {[&] {
         std::string s;
         for (int i = 0; i < 4000; ++i) s += e;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 4000; ++i) s += e;
         return s;
       }(),
       "the limit counts characters, not bytes"},
      {[&] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += clef;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += clef;
         return s;
       }(),
       "a character beyond the basic plane counts twice"},
      {std::string(3999, 'a') + clef + "b", std::string(3999, 'a') + ellipsis,
       "a character that would straddle the limit is left out whole"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text::Notes(c.notes), c.text) << c.intent;
}

}  // namespace
}  // namespace zm::core
