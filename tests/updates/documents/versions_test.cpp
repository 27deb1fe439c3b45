/*
 * Tests parsing, ordering and printing of two version kinds. ReleaseVersion has four dot-separated
 * decimal parts ordered as year, month, day and build. LauncherVersion holds four fields, of which
 * text gives three and unset parts hold -1.
 */
#include "updates/documents/versions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zm {
namespace {

// Parse takes an optional and maps nullopt to nullopt. Each part is one to nine ASCII digits, with
// no sign, space or empty part. The month must be 1 to 12, the day 1 to 31 with no calendar check,
// and the build at least 1, while the year may be 0. Leading zeros are dropped, so 0002025 reads
// as 2025.
TEST(ReleaseVersionTest, ParseAcceptsOnlyFourNumbersInRange) {
  struct Case {
    const char* intent;
    std::optional<std::string> text;
    std::optional<ReleaseVersion> parsed;
  };
  const std::vector<Case> cases = {
      {"a usual version", "2025.5.17.3", ReleaseVersion{2025, 5, 17, 3}},
      {"the smallest version", "0.1.1.1", ReleaseVersion{0, 1, 1, 1}},
      {"leading zeros are read as decimal", "0002025.05.017.0003", ReleaseVersion{2025, 5, 17, 3}},
      {"no calendar check", "2025.2.31.1", ReleaseVersion{2025, 2, 31, 1}},
      {"nine digits everywhere", "999999999.12.31.999999999", ReleaseVersion{999999999, 12, 31, 999999999}},
      {"none", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"month 13", "2025.13.1.1", std::nullopt},
      {"month 0", "2025.0.1.1", std::nullopt},
      {"day 0", "2025.5.0.1", std::nullopt},
      {"day 32", "2025.5.32.1", std::nullopt},
      {"build 0", "2025.5.17.0", std::nullopt},
      {"three parts", "2025.5.17", std::nullopt},
      {"five parts", "2025.5.17.3.1", std::nullopt},
      {"an empty part", "2025..17.3", std::nullopt},
      {"a trailing dot", "2025.5.17.3.", std::nullopt},
      {"a leading plus", "+2025.5.17.3", std::nullopt},
      {"a leading minus", "-1.5.17.3", std::nullopt},
      {"ten digits", "2025000000.5.17.3", std::nullopt},
      {"a space", "2025.5.17.3 ", std::nullopt},
      {"non-ASCII digits", "2025.5.17.\xD9\xA3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ReleaseVersion::Parse(c.text), c.parsed) << c.intent;
}

// Parts compare as numbers, field by field: build 3 sorts below build 10, though "3" sorts above
// "10" as text.
TEST(ReleaseVersionTest, OrdersByYearMonthDayBuild) {
  EXPECT_LT(*ReleaseVersion::Parse("2025.5.17.3"), *ReleaseVersion::Parse("2025.5.17.10"));
  EXPECT_LT(*ReleaseVersion::Parse("2024.12.31.9"), *ReleaseVersion::Parse("2025.1.1.1"));
}

// Exactly three parts are accepted, and the fourth field is always -1 after a parse. A ten-digit
// part, a letter or a prefix is refused.
TEST(LauncherVersionTest, ParseAcceptsOnlyThreeNumbers) {
  struct Case {
    const char* intent;
    std::optional<std::string> text;
    std::optional<LauncherVersion> parsed;
  };
  const std::vector<Case> cases = {
      {"a usual version", "1.2.3", LauncherVersion{1, 2, 3, -1}},
      {"leading zeros", "01.2.3", LauncherVersion{1, 2, 3, -1}},
      {"zeros", "0.0.0", LauncherVersion{0, 0, 0, -1}},
      {"none", std::nullopt, std::nullopt},
      {"two parts", "1.0", std::nullopt},
      {"four parts", "1.0.5.0", std::nullopt},
      {"an empty part", "1..3", std::nullopt},
      {"ten digits", "1.2.1234567890", std::nullopt},
      {"a letter", "1.2.3a", std::nullopt},
      {"a leading v", "v1.2.3", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LauncherVersion::Parse(c.text), c.parsed) << c.intent;
}

// Of always prints three numbers: no version gives 0.0.0, an unset third part prints as 0, the
// fourth is dropped, and leading zeros do not come back.
TEST(LauncherVersionTest, OfWritesThreeParts) {
  struct Case {
    const char* intent;
    std::optional<LauncherVersion> version;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, "0.0.0"},
      {"no build part", LauncherVersion{2, 1, -1, -1}, "2.1.0"},
      {"the revision is dropped", LauncherVersion{1, 0, 5, 0}, "1.0.5"},
      {"a parsed version round-trips", LauncherVersion::Parse("01.20.300"), "1.20.300"},
  };
  for (const Case& c : cases) EXPECT_EQ(LauncherVersion::Of(c.version), c.text) << c.intent;
}

// An unset part, held as -1, ranks below 0: 2.1 with no third part is below 2.1.0, and 1.0.5 is
// below 1.0.5.0.
TEST(LauncherVersionTest, ComparesPartByPartWithUnsetPartsBelowZero) {
  EXPECT_LT(*LauncherVersion::Parse("1.2.10"), *LauncherVersion::Parse("1.10.0"));
  EXPECT_LT(*LauncherVersion::Parse("1.9.9"), *LauncherVersion::Parse("2.0.0"));
  EXPECT_LT((LauncherVersion{2, 1, -1, -1}), *LauncherVersion::Parse("2.1.0"));
  EXPECT_LT(*LauncherVersion::Parse("1.0.5"), (LauncherVersion{1, 0, 5, 0}));
}

}  // namespace
}  // namespace zm
