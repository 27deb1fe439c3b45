// The two version syntaxes of the system: release versions of four numbers and launcher versions
// x.y.z. Values are plain data; the parsers never raise and are safe on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zm {

// A release version "year.month.day.build". The engine handles release versions as exact texts
// and orders releases by the channel's serial; Parse serves as the test of syntax.
struct ReleaseVersion {
  int32_t Year = 0;
  int32_t Month = 0;
  int32_t Day = 0;
  int32_t Build = 0;

  // Four dot-separated parts of 1 to 9 ASCII digits each (leading zeros allowed), with a month of
  // 1 to 12, a day of 1 to 31 and a build of at least 1; none for anything else, none included.
  // No calendar check: 2025.2.31.1 passes.
  static std::optional<ReleaseVersion> Parse(std::optional<std::string_view> text);

  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// A launcher version: major, minor, build and revision, where a part that is not set is -1 and so
// orders below 0 (2.1 is below 2.1.0). Values compare part by part, major first. Parse gives the
// three parts of x.y.z; the launcher's own version may carry all four or only two.
struct LauncherVersion {
  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t Build = -1;
  int32_t Revision = -1;

  // Exactly three dot-separated parts of 1 to 9 ASCII digits each ("01.2.3" reads as 1.2.3);
  // none for anything else ("1.0", "1.0.5.0"), none included.
  static std::optional<LauncherVersion> Parse(std::optional<std::string_view> text);

  // "major.minor.build", a build that is not set written as 0 and the revision dropped; none
  // gives "0.0.0".
  static std::string Of(const std::optional<LauncherVersion>& version);

  friend auto operator<=>(const LauncherVersion&, const LauncherVersion&) = default;
};

}  // namespace zm
