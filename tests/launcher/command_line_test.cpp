/*
 * Checks the headless command line through tables of cases. Headless::Parse turns the arguments
 * into an Options map from name to value: a flag maps to an empty string, a valued option takes
 * the next argument whatever it looks like, and a repeat overwrites the earlier value. Each
 * command line that Parse refuses is also given to InvalidCommandLineExitCode, which yields Done
 * only when the first argument is exactly --help or -h. The usage text is checked for its line
 * count, some fixed lines and its column alignment, and WatchSeconds is checked for a strict
 * 32-bit parse that falls back to 60.
 */
#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "updates/network/address_rules.h"

namespace zm::app {
namespace {

using Args = std::vector<std::string>;

// Every row must parse, and the expected map is compared whole, so an extra key or a missing key
// fails the row.
TEST(CommandLineTest, ParseMapsOptionsToValues) {
  struct Case {
    Args args;
    Options options;
    const char* intent;
  };
  // A valued option takes the next argument as it stands and never looks at it, so --root --repair
  // yields root = "--repair" and no repair flag at all.
  const std::vector<Case> cases = {
      {{}, {}, "no arguments: the window opens"},
      {{"--headless"}, {{"headless", ""}}, "a flag maps to the empty value"},
      {{"--check", "--no-start", "--play-anyway", "--rollback", "--repair", "--no-self-update", "--window",
        "--version", "--install"},
       {{"check", ""}, {"no-start", ""}, {"play-anyway", ""}, {"rollback", ""}, {"repair", ""},
        {"no-self-update", ""}, {"window", ""}, {"version", ""}, {"install", ""}},
       "every other flag"},
      {{"--root", "/games", "--url", "https://m/", "--watch", "90", "--install-launcher-pack", "l.tar.zst",
        "--shortcuts", "/tmp/s"},
       {{"root", "/games"}, {"url", "https://m/"}, {"watch", "90"}, {"install-launcher-pack", "l.tar.zst"},
        {"shortcuts", "/tmp/s"}},
       "every valued option"},
      {{"--root", "--repair"}, {{"root", "--repair"}}, "a value that looks like an option is still a value"},
      {{"--root", "--help"}, {{"root", "--help"}}, "even --help as a value"},
      {{"--root", ""}, {{"root", ""}}, "an empty value (refused later, by the install root)"},
      {{"--watch", "90", "--watch", "30"}, {{"watch", "30"}}, "the later value wins"},
      {{"--check", "--check"}, {{"check", ""}}, "a repeated flag"},
      {{"--watch", "soon"}, {{"watch", "soon"}}, "a value is not judged by the parse"},
      {{"--window", "--check"}, {{"window", ""}, {"check", ""}}, "the window ignores --check later, not here"},
  };
  // ASSERT_TRUE leaves the whole test at the first refused row, before *options could dereference
  // an empty optional.
  for (const Case& c : cases) {
    std::optional<Options> options = Headless::Parse(c.args);
    ASSERT_TRUE(options) << c.intent;
    EXPECT_EQ(*options, c.options) << c.intent;
  }
}

// Parse refuses every row, and the exit code tells a help request from an error: only an exact
// --help or -h in first place gives Done, so --check --help is Failed while -h --no-such is Done.
TEST(CommandLineTest, AnInvalidCommandLineGivesTheUsageExitCode) {
  struct Case {
    Args args;
    int exit_code;
    const char* intent;
  };
  // Names match exactly and case-sensitively, and there is no name=value form, so --watch=30
  // counts as an unknown option rather than a valued one.
  const std::vector<Case> cases = {
      {{"--help"}, ExitCode::Done, "--help alone"},
      {{"-h"}, ExitCode::Done, "-h alone"},
      {{"--help", "--check"}, ExitCode::Done, "--help first, whatever follows"},
      {{"-h", "--no-such"}, ExitCode::Done, "-h first, even before an unknown option"},
      {{"--check", "--help"}, ExitCode::Failed, "--help not first"},
      {{"--HELP"}, ExitCode::Failed, "--help in capitals"},
      {{"-H"}, ExitCode::Failed, "-h in capitals"},
      {{"--root"}, ExitCode::Failed, "a valued option as the last argument"},
      {{"--check", "--url"}, ExitCode::Failed, "a missing value after valid options"},
      {{"--CHECK"}, ExitCode::Failed, "names are case-sensitive"},
      {{"--check=yes"}, ExitCode::Failed, "no name=value form"},
      {{"--watch=30"}, ExitCode::Failed, "no name=value form for valued options either"},
      {{"check"}, ExitCode::Failed, "a bare word"},
      {{"-check"}, ExitCode::Failed, "one dash"},
      {{"--"}, ExitCode::Failed, "two dashes alone"},
      {{""}, ExitCode::Failed, "an empty argument"},
      {{"-"}, ExitCode::Failed, "one dash alone"},
      {{"--no-such"}, ExitCode::Failed, "an unknown option"},
      {{"--headless", "extra"}, ExitCode::Failed, "a word after a flag"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Headless::Parse(c.args)) << c.intent;
    // The exit code comes from the raw arguments, not from a parse result, so both calls must
    // agree independently.
    EXPECT_EQ(Headless::InvalidCommandLineExitCode(c.args), c.exit_code) << c.intent;
  }
}

TEST(CommandLineTest, UsageHasTwentyTwoAlignedLinesAndTheDefaultAddress) {
  const std::string usage = Headless::Usage();
  // getline returns the same 22 lines whether or not a final newline is present, so this check
  // alone fixes that the text has none.
  ASSERT_FALSE(usage.ends_with('\n')) << "the printing adds the last line end";
  std::vector<std::string> lines;
  std::istringstream in(usage);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 22u);

  EXPECT_EQ(lines[0], "ZelvoMarun: keeps the Zelvo Marun client in <folder>/client up to date and starts it.");
  // The fifth line embeds UpdateServer::Default(), so the expected text follows that value.
  EXPECT_EQ(lines[4], "                    signed release sets, else " + UpdateServer::Default() + ")");
  EXPECT_EQ(lines[15],
            "  --install         put this launcher into the install folder (--root, default "
            "%LOCALAPPDATA%\\ZelvoMarun");
  EXPECT_EQ(lines[16],
            "                    or ~/.local/share/zelvomarun) and make the \"Zelvo Marun\" shortcuts; what the "
            "first");
  EXPECT_EQ(lines[19], "  --install-launcher-pack FILE");
  EXPECT_EQ(lines[21], "                    one and restart it; for trying a launcher build before it is promoted");

  // Descriptions start at column 21: an option line is two spaces, the option padded to 18
  // characters and the text; a continuation line is 20 spaces and the text.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // This is the --install-launcher-pack FILE line, which is wider than the 18-character pad; its
    // description carries on at the next indexes as continuation lines.
    if (i == 19) continue;  // too long to be padded
    ASSERT_GT(line.size(), 20u) << line;
    // Column 21 is index 20. For example, "  --install" padded to 2 + 18 characters puts its first
    // word at index 20, with a space at index 19.
    EXPECT_NE(line[20], ' ') << "line " << i + 1 << ": " << line;
    EXPECT_EQ(line[19], ' ') << "line " << i + 1 << ": " << line;
    // Lines from index 2 on are either option lines, which start with two spaces and two dashes,
    // or continuations, which must have exactly 20 leading spaces.
    if (!line.starts_with("  --")) {
      EXPECT_EQ(line.substr(0, 20), std::string(20, ' ')) << "line " << i + 1;
    }
  }
  // A stray escape anywhere else in the text would raise this count above one.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\\'), 1) << "one backslash, in the Windows folder";
}

// WatchSeconds reads options["watch"]. It gives 60 when the key is absent or the text, after
// trimming surrounding white space, is not one optionally signed decimal integer that fits
// int32_t.
TEST(CommandLineTest, WatchIsA32BitIntegerElseSixty) {
  struct Case {
    std::optional<std::string> value;  // none: no --watch
    int32_t seconds;
    const char* intent;
  };
  // Both edges of the range are tested: 2147483647 and -2147483648 parse, while one past either
  // edge falls back to 60 instead of wrapping or clamping.
  const std::vector<Case> cases = {
      {std::nullopt, 60, "absent"},
      {"30", 30, "a plain number"},
      {"0", 0, "zero"},
      {" \t45\n ", 45, "white space around"},
      {"+15", 15, "a plus sign"},
      {"-5", -5, "a negative number parses; the console refuses it"},
      {"007", 7, "leading zeros"},
      {"2147483647", 2147483647, "the largest 32-bit value"},
      {"-2147483648", -2147483648, "the smallest 32-bit value"},
      {"2147483648", 60, "one above the range"},
      {"-2147483649", 60, "one below the range"},
      {"99999999999999999999", 60, "far out of range"},
      {"soon", 60, "a word"},
      {"", 60, "empty"},
      {"  ", 60, "white space only"},
      {"+", 60, "a sign alone"},
      {"1 2", 60, "white space inside"},
      {"12s", 60, "a unit"},
      {"1.5", 60, "a fraction"},
      {"0x10", 60, "hexadecimal"},
      {"--5", 60, "two signs"},
  };
  for (const Case& c : cases) {
    Options options;
    // Only rows with a value set the key, so the absent row tests a missing entry and the empty
    // row tests an empty string.
    if (c.value) options["watch"] = *c.value;
    EXPECT_EQ(Headless::WatchSeconds(options), c.seconds) << c.intent;
  }
}

}  // namespace
}  // namespace zm::app
