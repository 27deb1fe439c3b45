/*
 * Tests PathRules, which decides whether a release path may be written to disk. Problem gives the
 * first rule a single path breaks, or nothing, and Check raises that reason as an InvalidDataError
 * that names the path. CheckSet adds tests across a whole list: names that differ only by case,
 * and files that are also folders of other paths. Resolve joins a path under a root after the same
 * checks, and LinkProblem judges a link target from the link's own place. Most tests are tables
 * whose intent text is streamed into each failed expectation, so a failing row names itself.
 */
#include "updates/documents/path_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "updates/common/errors.h"

namespace zm {
namespace {

using ::testing::HasSubstr;

// Appends text to itself times times; a count of zero or below gives an empty string, since the
// loop never runs.
std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

// One row of the Problem table: problem is nullopt where the path must pass, or else the exact
// reason text expected.
struct ProblemCase {
  const char* intent;
  std::string path;
  std::optional<std::string> problem;
};

// The rows also fix the order in which the rules are tried: emptiness, then the 240-character
// limit, then the scan for control and refused characters, then the absolute test, then the rules
// taken segment by segment. The rows that say one test comes before another fail if that order
// changes.
TEST(PathRulesTest, ProblemGivesTheFirstRuleThatApplies) {
  const std::string e_acute = "\xC3\xA9";       // one UTF-16 unit, two bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // two UTF-16 units, four bytes
  // Worked lengths: 119 letters, a slash and 120 two-byte letters make 240 characters but 360
  // bytes, so that row passes only if length counts characters. 237 plus a two-unit character is
  // 239 and passes, while 239 plus two is 241 and fails. 241 colons would also break the character
  // scan, so getting the length reason proves the length test runs first.
  const std::vector<ProblemCase> cases = {
      {"a plain nested path passes", "bin/client.exe", std::nullopt},
      {"nothing at all is refused first", "", "empty path"},
      {"240 characters is the longest allowed", std::string(240, 'a'), std::nullopt},
      {"241 characters is too long", std::string(241, 'a'), "longer than 240 characters"},
      {"length counts characters, not bytes", std::string(119, 'a') + "/" + Repeat(e_acute, 120), std::nullopt},
      {"a character outside the BMP counts as two", std::string(237, 'a') + clef, std::nullopt},
      {"and pushes a path over the limit", std::string(239, 'a') + clef, "longer than 240 characters"},
      {"the length test comes before the character scan", std::string(241, ':'), "longer than 240 characters"},
      {"a tab is a control character", "a\tb", "a control character"},
      {"DEL is a control character", "a\x7F", "a control character"},
      {"a NUL inside the text is a control character", std::string("a\0b", 3), "a control character"},
      {"a colon is refused", "c:/x", "the character ':'"},
      {"the character scan comes before the absolute test", "/a:b", "the character ':'"},
      {"the first bad character decides", "a|b*c", "the character '|'"},
      {"a double quote", "say\"hi\"", "the character '\"'"},
      {"a backslash", "a\\b", "the character '\\'"},
      {"a question mark", "what?", "the character '?'"},
      {"angle brackets", "<x>", "the character '<'"},
      {"semicolons and equals signs pass", "a;b=c", std::nullopt},
      {"letters outside ASCII pass", "données/" + e_acute + "t" + e_acute + ".txt", std::nullopt},
      {"C1 controls are not ASCII controls and pass", "a\xC2\x85" "b", std::nullopt},
      {"a leading slash is an absolute path", "/etc/passwd", "an absolute path"},
      {"two slashes give an empty segment", "a//b", "an empty segment"},
      {"a trailing slash gives an empty segment", "a/", "an empty segment"},
      {"a dot segment", "a/./b", "a '.' segment"},
      {"a dot-dot segment", "../b", "a '..' segment"},
      {"a dot-dot segment deeper down", "a/b/..", "a '..' segment"},
      {"a segment ending in a dot", "a./b", "a segment ending in a dot or a space"},
      {"a segment ending in a space", "a/b ", "a segment ending in a dot or a space"},
      {"segments are tested in order", "a./../x", "a segment ending in a dot or a space"},
      {"nul is a device", "nul", "the device name 'nul'"},
      {"a device with an extension, named as written", "Lpt1.txt", "the device name 'Lpt1'"},
      {"CONIN$ with an extension", "data/CONIN$.dat", "the device name 'CONIN$'"},
      {"spaces before the extension are dropped", "com9 .x", "the device name 'com9'"},
      {"only the part before the first dot counts", "aux.tar.gz", "the device name 'aux'"},
      {"COM0 is no device", "COM0", std::nullopt},
      {"COM10 is no device", "COM10", std::nullopt},
      {"a longer name that starts like a device", "console", std::nullopt},
      {"a device name after the dot", ".con", std::nullopt},
      {"a device name inside a name", "my-nul.txt", std::nullopt},
  };
  // EXPECT_EQ compares the two optionals, so a row expecting nullopt fails if any reason comes
  // back, and a row expecting a reason fails on nullopt or on a different text.
  for (const ProblemCase& c : cases) {
    EXPECT_EQ(PathRules::Problem(c.path), c.problem) << c.intent;
  }
}

// Check's message is the word refused, the path in double quotes, a colon and the same reason text
// Problem gives for that path.
TEST(PathRulesTest, CheckRaisesTheReasonWithThePath) {
  EXPECT_NO_THROW(PathRules::Check("bin/a.txt"));
  try {
    PathRules::Check("a//b");
    // FAIL inside the try makes a Check that returns normally a failure rather than a silent pass.
    FAIL() << "a refused path must raise";
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "refused path \"a//b\": an empty segment");
  }
}

// IsDeviceName compares a whole name against the reserved list after case folding that reaches
// past ASCII. Look-alike letters that are not case forms do not match, and an empty name never
// does.
TEST(PathRulesTest, DeviceNamesAreTheTwentyFourReservedNames) {
  EXPECT_EQ(PathRules::DeviceNames().size(), 24u);
  struct Case {
    const char* intent;
    std::string name;
    bool device;
  };
  const std::vector<Case> cases = {
      {"lower case folds", "conout$", true},
      {"mixed case folds", "pRn", true},
      {"LPT9 is the last", "lpt9", true},
      {"LPT0 does not exist", "LPT0", false},
      {"a fullwidth letter is not its ASCII twin", "\xEF\xBC\xA3ON", false},
      // The simple upper case of dotless i is I, so this spells CONIN$ without regard to case.
      {"non-ASCII letters fold as well", "con\xC4\xB1n$", true},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PathRules::IsDeviceName(c.name), c.device) << c.intent;
}

// error is nullopt where the whole list must pass, else the full what() text of the
// InvalidDataError that CheckSet raises.
struct SetCase {
  const char* intent;
  std::vector<std::string> paths;
  std::optional<std::string> error;
};

// Paths are found by hashes of their upper-case forms, eight bytes at a time where they are
// ASCII: a folder cut anywhere in such a run, or behind letters beyond ASCII, must still meet
// the file it equals, and only that one.
TEST(PathRulesTest, CheckSetRefusesPathsThatCannotShareAFolder) {
  // Many paths in many folders, the index of folders grown well past its first size, and a file
  // near the end that is the folder of a path near the start.
  std::vector<std::string> many;
  // 3000 paths spread over the 300 folders pack0 to pack299, ten assets each. The appended PACK7
  // is the last path and folds to the folder of pack7/asset7, the eighth path, which is the one
  // the expected error names.
  for (int i = 0; i < 3000; ++i) many.push_back("pack" + std::to_string(i % 300) + "/asset" + std::to_string(i));
  many.push_back("PACK7");
  // Two message forms appear. A case clash names both paths, the earlier one first. A file that is
  // also a folder names the path lying under it, whichever of the two came first. The
  // {"a","A","b:"} row shows the case test of A runs before b: is checked. The {"a","a/b","c|"}
  // row shows every path passes its own rules before any folder test. The sharp-s row shows
  // folding uses simple one-to-one upper case, not expansions. A folder matches only at a slash,
  // so abcdefgh is no folder of abcdefghij.
  const std::vector<SetCase> cases = {
      {"siblings in one folder pass", {"a/b", "a/c"}, std::nullopt},
      {"an empty list passes", {}, std::nullopt},
      {"case twins name the earlier path first", {"a", "A"},
       "refused paths \"a\" and \"A\": they differ only by case"},
      {"non-ASCII letters are case twins too", {"caf\xC3\xA9", "CAF\xC3\x89"},
       "refused paths \"caf\xC3\xA9\" and \"CAF\xC3\x89\": they differ only by case"},
      {"sharp s has no simple upper case, so it is not SS", {"stra\xC3\x9F" "e", "STRASSE"}, std::nullopt},
      {"a file that is a folder of a later path, by case", {"Data", "data/x"},
       "refused path \"data/x\": \"Data\" is a file"},
      {"a file that is a folder of an earlier path", {"a/b/c", "x", "a/b"},
       "refused path \"a/b/c\": \"a/b\" is a file"},
      {"a bad path is refused by its own rule", {"ok", "bad:"}, "refused path \"bad:\": the character ':'"},
      {"each path is checked before the case test of later ones", {"a", "A", "b:"},
       "refused paths \"a\" and \"A\": they differ only by case"},
      {"every path is checked before any folder test", {"a", "a/b", "c|"},
       "refused path \"c|\": the character '|'"},
      {"a shared prefix that is no folder passes", {"ab", "a/b", "abc/d"}, std::nullopt},
      {"a letter whose upper case is ASCII is a case twin of it", {"\xC4\xB1", "I"},
       "refused paths \"\xC4\xB1\" and \"I\": they differ only by case"},
      {"a non-ASCII file is a folder of a later path, by case", {"caf\xC3\xA9", "CAF\xC3\x89/x"},
       "refused path \"CAF\xC3\x89/x\": \"caf\xC3\xA9\" is a file"},
      {"a stray byte only meets itself", {"\xC3", "\xC3\xA9", "\xC3/x"}, "refused path \"\xC3/x\": \"\xC3\" is a file"},
      {"a folder already passed does not hide a later file test", {"a/b/1", "a/b/2", "x/y", "A/B/3", "X"},
       "refused path \"x/y\": \"X\" is a file"},
      {"long twins differ by case across the runs of eight", {"Assets/Textures/Grass.PNG", "assets/textures/grass.png"},
       "refused paths \"Assets/Textures/Grass.PNG\" and \"assets/textures/grass.png\": they differ only by case"},
      {"a long file is a folder of a later path, cut inside a run", {"Assets/Textures", "assets/textures/grass.png"},
       "refused path \"assets/textures/grass.png\": \"Assets/Textures\" is a file"},
      {"a folder cut at the last byte of a run", {"ABCDEFG", "abcdefg/h"}, "refused path \"abcdefg/h\": \"ABCDEFG\" is a file"},
      {"a folder cut at the first byte of a run, the file after it", {"abcdefgh/i", "ABCDEFGH"},
       "refused path \"abcdefgh/i\": \"ABCDEFGH\" is a file"},
      {"a deep folder behind letters beyond ASCII, by case", {"donn\xC3\xA9" "es/\xC3\x89t\xC3\xA9/carte.bin", "DONN\xC3\x89" "ES/\xC3\xA9T\xC3\x89"},
       "refused path \"donn\xC3\xA9" "es/\xC3\x89t\xC3\xA9/carte.bin\": \"DONN\xC3\x89" "ES/\xC3\xA9T\xC3\x89\" is a file"},
      {"a folder whose letter folds to ASCII is that ASCII file", {"\xC4\xB1/x", "I"}, "refused path \"\xC4\xB1/x\": \"I\" is a file"},
      {"a new folder below shared ones is still looked at", {"a/b/c/1", "a/b/c/2", "a/b/D/3", "a/b/d"},
       "refused path \"a/b/D/3\": \"a/b/d\" is a file"},
      {"deep shared folders and a file one of them names", {"x/y/z/w/1", "x/y/z/w/2", "x/y/z/v/3", "X/Y/Z"},
       "refused path \"x/y/z/w/1\": \"X/Y/Z\" is a file"},
      {"one folder written two ways holds files side by side", {"Data/a", "DATA/b", "data/C/c", "dAtA/a2"}, std::nullopt},
      {"a prefix of a segment is no folder", {"abcdefghij", "abcdefghijk/l", "abcdefgh/x", "abcdefghi"}, std::nullopt},
      {"many folders", many, "refused path \"pack7/asset7\": \"PACK7\" is a file"},
  };
  // A list that passes must expect nullopt; a thrown InvalidDataError is wrapped in an optional so
  // it compares against the row, and a row expecting a pass then fails on the text.
  for (const SetCase& c : cases) {
    try {
      PathRules::CheckSet(c.paths);
      EXPECT_FALSE(c.error) << c.intent;
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(std::optional<std::string>(e.what()), c.error) << c.intent;
    }
  }
}

// The rows show Resolve makes the joined path normal: a trailing separator, '.' and '..' inside
// the root, and doubled separators fold away. The last row shows the join adds a separator, so r2
// is not taken as part of r.
TEST(PathRulesTest, ResolveJoinsUnderTheRoot) {
  struct Case {
    const char* intent;
    std::filesystem::path root;
    std::string path;
    std::filesystem::path resolved;
  };
  const std::vector<Case> cases = {
      {"a plain join", "/r", "x/y", "/r/x/y"},
      {"a trailing separator on the root changes nothing", "/r/", "x/y", "/r/x/y"},
      {"the root itself is made normal", "/r/./s/../t//", "x", "/r/t/x"},
      {"the top of the file system as root", "/", "x", "/x"},
      {"a root whose name the path extends", "/r", "r2/x", "/r/r2/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathRules::Resolve(c.root, c.path), c.resolved) << c.intent;

  // A relative root is made absolute against the current folder before the join, so this
  // expectation moves with the working directory.
  EXPECT_EQ(PathRules::Resolve("rel", "x"), std::filesystem::current_path() / "rel" / "x")
      << "a relative root is taken against the current folder";
}

// The path rules run before any joining, so a/../../x raises with the dot-dot reason instead of
// being folded up past the root.
TEST(PathRulesTest, ResolveRefusesWhatCheckRefuses) {
  EXPECT_THROW(PathRules::Resolve("/r", "../x"), InvalidDataError);
  EXPECT_THROW(PathRules::Resolve("/r", "/x"), InvalidDataError);
  try {
    PathRules::Resolve("/r", "a/../../x");
    FAIL() << "a climbing path must raise";
  } catch (const InvalidDataError& e) {
    EXPECT_THAT(e.what(), HasSubstr("a '..' segment"));
  }
}

// The rows fix how a target is judged from the folder holding the link. Each '..' climbs one
// level, '.' and empty segments stay put, and names descend. Any climb above the release top is
// outside, even if later segments come back in. From a/b/l the link sits two levels down: ../../x
// climbs to the top and passes, while ../../../x needs a third climb and fails. Empty, absolute,
// drive-letter and backslash targets get the non-portable reason instead, and other characters in
// a target's names are not checked.
TEST(PathRulesTest, LinkProblemKeepsTargetsInsideTheRelease) {
  struct Case {
    const char* intent;
    std::string path;
    std::string target;
    std::optional<std::string> problem;
  };
  // The two reason texts are held as optionals so the rows can reuse them directly as expected
  // problems.
  const std::optional<std::string> outside = "a link target outside the release";
  const std::optional<std::string> non_portable = "an absolute or non-portable link target";
  const std::vector<Case> cases = {
      {"a sibling in the same folder", "lib.so", "lib.so.1", std::nullopt},
      {"up one folder and down again", "bin/lib.so", "../lib/x.so", std::nullopt},
      {"a top-level link climbing out", "lib.so", "../lib.so", outside},
      {"climbing out and back in is still out", "lib.so", "x/../../y", outside},
      {"climbing to the top exactly is inside", "a/b/l", "../../x", std::nullopt},
      {"one step further is out", "a/b/l", "../../../x", outside},
      {"dots and empty segments do not descend", "l", "././/../x", outside},
      {"a target is not held to the path rules", "l", "weird name ./x", std::nullopt},
      {"an empty target", "l", "", non_portable},
      {"an absolute target", "l", "/usr/lib/x.so", non_portable},
      {"a drive letter", "l", "C:x", non_portable},
      {"a backslash", "l", "..\\x", non_portable},
  };
  for (const Case& c : cases) EXPECT_EQ(PathRules::LinkProblem(c.path, c.target), c.problem) << c.intent;
}

}  // namespace
}  // namespace zm
