/*
 * Tests the login values a channel file carries and their copy in the state folder's login.json.
 * The rules accept a client version of one to eight ASCII digits, a build of 1 to 128 printable
 * ASCII characters and an assets hash of 64 lowercase hex digits. Parse applies these rules to the
 * raw login object member by member in document order, and Problem names the first rule broken.
 * Apply compares the channel's serial and values with the file and writes, keeps or removes it,
 * returning the line to log or none. Check::UpdateLogin logs that line and turns file errors into
 * a logged line.
 */
#include "updates/login/login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/installer/check.h"
#include "updates/installer/engine.h"
#include "updates/installer/installer.h"
#include "updates/json/format.h"

namespace zm {
namespace {

namespace fs = std::filesystem;

const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'b');

// The tests hand Parse and Apply raw object text, as a channel file would carry it.
RawJson Object(std::string text) { return RawJson(RawJson::Kind::Object, std::move(text)); }

// Builds one compact member, "7":{"build":"b","assetsHash":"aaa…"}, with kHash as the default
// hash.
std::string Entry(const std::string& version, const std::string& build, const std::string& hash = kHash) {
  return "\"" + version + "\":{\"build\":\"" + build + "\",\"assetsHash\":\"" + hash + "\"}";
}

// None and the empty text fail both rules. Leading zeros are allowed in a client version. For a
// build, space counts as printable, while tab, DEL and bytes outside ASCII do not.
TEST(LoginTest, ClientVersionAndBuildRules) {
  struct Case {
    const char* intent;
    std::optional<std::string> text;
    bool client_version;
    bool build;
  };
  const std::vector<Case> cases = {
      {"none is neither", std::nullopt, false, false},
      {"the empty text is neither", "", false, false},
      {"a single 0", "0", true, true},
      {"eight digits with leading zeros", "00012345", true, true},
      {"nine digits are too many for a client version", "123456789", false, true},
      {"a dot is no digit", "1.2", false, true},
      {"128 printable characters make a build", std::string(128, '~'), false, true},
      {"129 are too many", std::string(129, 'x'), false, false},
      {"spaces are printable", "build 7", false, true},
      {"a tab is not", "a\tb", false, false},
      {"DEL is not", "a\x7F", false, false},
      {"nor is a letter outside ASCII", "caf\xC3\xA9", false, false},
  };
  for (const Case& c : cases) {
    // The view points into c.text, which lives in cases for the whole loop.
    std::optional<std::string_view> text = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
    EXPECT_EQ(Login::IsClientVersion(text), c.client_version) << c.intent;
    EXPECT_EQ(Login::IsBuild(text), c.build) << c.intent;
  }
}

// The rules are checked in order: client version, presence of values, build, then assets hash. The
// first one that fails gives the message, and none is returned when all pass.
TEST(LoginTest, ProblemNamesTheFirstRuleBroken) {
  EXPECT_EQ(Login::Problem("1a", std::nullopt), "\"1a\" is not a client version (digits)");
  EXPECT_EQ(Login::Problem("7", std::nullopt), "7: no values");
  EXPECT_EQ(Login::Problem("7", LoginValues("", "x")), "7: the build is not 1 to 128 printable ASCII characters");
  EXPECT_EQ(Login::Problem("7", LoginValues("b", "x")), "7: the assets hash is not 64 lowercase hex digits");
  EXPECT_EQ(Login::Problem("7", LoginValues("b", kHash)), std::nullopt);
}

TEST(LoginTest, ParseRefusesTheFirstBadMemberInDocumentOrder) {
  struct Case {
    const char* intent;
    RawJson login;
    std::optional<std::string> message;  // none: parses
  };
  // Only the first of the 64 characters is upper case, so the length is right and only the case
  // fails.
  const std::string upper_hash = "A" + std::string(63, 'a');
  // In the first-fault case, entry 7 with an empty build comes before the bad version x, so only
  // 7's build is reported. For a repeated build member the last value is the one checked, so a
  // later 5 fails and a later "ok" passes.
  const std::vector<Case> cases = {
      {"an empty object is an empty map", Object("{}"), std::nullopt},
      {"an array is not an object", RawJson(RawJson::Kind::Array, "[]"), "login is not an object"},
      {"a string is not an object", RawJson(RawJson::Kind::String, "\"x\""), "login is not an object"},
      {"eight digits with leading zeros", Object("{" + Entry("00000001", "b") + "}"), std::nullopt},
      {"nine digits", Object("{" + Entry("123456789", "b") + "}"),
       "\"123456789\" is not a client version (digits)"},
      {"a dot in the client version", Object("{" + Entry("1.2", "b") + "}"), "\"1.2\" is not a client version (digits)"},
      {"a repeated client version", Object("{" + Entry("7", "a") + "," + Entry("7", "b") + "}"), "7 is there twice"},
      {"the first fault in document order wins",
       Object("{" + Entry("7", "") + "," + Entry("x", "b") + "}"),
       "7: the build is not 1 to 128 printable ASCII characters"},
      {"a value that is not an object", Object("{\"7\":[]}"), "7: not an object"},
      {"a build of 128 characters", Object("{" + Entry("7", std::string(128, 'b')) + "}"), std::nullopt},
      {"a build of 129 characters", Object("{" + Entry("7", std::string(129, 'b')) + "}"),
       "7: the build is not 1 to 128 printable ASCII characters"},
      {"a build with a tab", Object("{" + Entry("7", "a\\tb") + "}"),
       "7: the build is not 1 to 128 printable ASCII characters"},
      {"a missing build", Object("{\"7\":{\"assetsHash\":\"" + kHash + "\"}}"),
       "7: the build is not 1 to 128 printable ASCII characters"},
      {"a build that is a number", Object("{\"7\":{\"build\":5,\"assetsHash\":\"" + kHash + "\"}}"),
       "7: the build is not 1 to 128 printable ASCII characters"},
      {"a repeated build member: the last one counts",
       Object("{\"7\":{\"build\":\"ok\",\"build\":5,\"assetsHash\":\"" + kHash + "\"}}"),
       "7: the build is not 1 to 128 printable ASCII characters"},
      {"and a last string repairs an earlier number",
       Object("{\"7\":{\"build\":5,\"build\":\"ok\",\"assetsHash\":\"" + kHash + "\"}}"), std::nullopt},
      {"an upper-case letter in the assets hash", Object("{" + Entry("7", "b", upper_hash) + "}"),
       "7: the assets hash is not 64 lowercase hex digits"},
      {"other members are ignored",
       Object("{\"7\":{\"build\":\"b\",\"extra\":[1],\"assetsHash\":\"" + kHash + "\"}}"), std::nullopt},
  };
  // Only InvalidDataError is caught, and its text is compared whole against the expected message.
  for (const Case& c : cases) {
    std::optional<std::string> message;
    try {
      Login::Parse(c.login);
    } catch (const InvalidDataError& error) {
      message = error.what();
    }
    EXPECT_EQ(message, c.message) << c.intent;
  }
}

TEST(LoginTest, ParseOrdersClientVersionsAsTexts) {
  // LoginMap orders keys as strings, so "10" sorts before "9" though 10 is the larger number.
  LoginMap values = Login::Parse(Object("{" + Entry("9", "nine") + "," + Entry("10", "ten") + "}"));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values.begin()->first, "10");
  EXPECT_EQ(values.at("9"), LoginValues("nine", kHash));
}

// The login.json bytes expected for a serial and values, written by Format::Write; Apply's output
// must match them byte for byte.
std::string FileText(int64_t serial, const LoginMap& values) {
  return std::string(AsText(Format::Write(LoginFile(1, serial, values))));
}

// Only serial and login vary between test channels; every other field is fixed.
ChannelFile ChannelWith(int64_t serial, std::optional<RawJson> login) {
  return ChannelFile(1, "stable", serial, "2025.1.1.1", Timestamp{}, false, 60, FileRefMap{}, std::nullopt,
                     std::nullopt, std::nullopt, std::move(login));
}

// None when the file does not exist, so a removed login.json compares equal to an expected none.
std::optional<std::string> ReadText(const fs::path& path) {
  std::optional<Bytes> bytes = ReadFileIfExists(path);
  if (!bytes) return std::nullopt;
  return std::string(AsText(*bytes));
}

TEST(LoginTest, ApplyBringsTheFileInLineWithTheChannel) {
  const LoginMap seven{{"7", LoginValues("b", kHash)}};
  // Differs from seven only in its build, so the values differ under the same serial.
  const LoginMap seven_other{{"7", LoginValues("c", kHash)}};
  const RawJson seven_json = Object("{" + Entry("7", "b") + "}");
  const RawJson seven_other_json = Object("{" + Entry("7", "c") + "}");
  struct Case {
    const char* intent;
    std::optional<std::string> before;  // login.json before; none: missing
    int64_t serial;
    std::optional<RawJson> login;
    std::optional<std::string> line;
    std::optional<std::string> after;  // login.json after; none: missing
  };
  // A lower serial keeps the file even when the channel has no values, so the serial is compared
  // before absence removes anything. A damaged file counts as absent, so serial 1 rewrites it
  // despite the 99 inside. An empty map still logs its line, ending in ": ".
  const std::vector<Case> cases = {
      {"a first write", std::nullopt, 5, seven_json, "login values of serial 5 written: 7", FileText(5, seven)},
      {"same serial, same values: nothing", FileText(5, seven), 5, seven_json, std::nullopt, FileText(5, seven)},
      {"same serial, other values: rewritten", FileText(5, seven), 5, seven_other_json,
       "login values of serial 5 written: 7", FileText(5, seven_other)},
      {"a higher serial with the same values rewrites the serial", FileText(5, seven), 6, seven_json,
       "login values of serial 6 written: 7", FileText(6, seven)},
      {"a lower serial keeps the file even without values", FileText(6, seven), 5, std::nullopt,
       "login values: the channel's serial 5 is lower than login.json's 6; kept", FileText(6, seven)},
      {"login null removes the file", FileText(5, seven), 5, RawJson(), "login values: the channel has none; login.json removed",
       std::nullopt},
      {"a missing login removes the file", FileText(5, seven), 7, std::nullopt,
       "login values: the channel has none; login.json removed", std::nullopt},
      {"no values and no file: nothing", std::nullopt, 5, std::nullopt, std::nullopt, std::nullopt},
      {"refused values leave the file", FileText(5, seven), 6, RawJson(RawJson::Kind::Array, "[]"),
       "login values refused (login is not an object); login.json left as it is", FileText(5, seven)},
      {"a damaged file counts as absent, whatever the serial", std::string("{\"serial\": 99, "), 1, seven_json,
       "login values of serial 1 written: 7", FileText(1, seven)},
      {"versions are listed in text order", std::nullopt, 3,
       Object("{" + Entry("9", "b") + "," + Entry("10", "b") + "}"), "login values of serial 3 written: 10, 9",
       FileText(3, LoginMap{{"9", LoginValues("b", kHash)}, {"10", LoginValues("b", kHash)}})},
      {"an empty object writes an empty map", std::nullopt, 3, Object("{}"), "login values of serial 3 written: ",
       FileText(3, LoginMap{})},
  };
  // Each case gets a fresh folder, and before is written at .zm/login.json, the path the case
  // expects Login::FilePath to give.
  for (const Case& c : cases) {
    test::TempFolder folder;
    const fs::path path = Login::FilePath(folder.Path());
    if (c.before) folder.Write(".zm/login.json", *c.before);
    EXPECT_EQ(Login::Apply(folder.Path(), ChannelWith(c.serial, c.login)), c.line) << c.intent;
    EXPECT_EQ(ReadText(path), c.after) << c.intent;
    // No .new file may stay beside login.json after any case, whether the file was written, kept
    // or removed.
    EXPECT_FALSE(fs::exists(path.string() + ".new")) << c.intent;
  }
}

#ifndef _WIN32  // inode numbers
// Fails the test if stat fails, then returns the inode number.
ino_t Inode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_ino;
}

// The second Apply finds nothing to change and returns none. The inode stays the same, so the file
// was not replaced, and Read still sees serial 5.
TEST(LoginTest, UnchangedBytesAreNotRewritten) {
  test::TempFolder folder;
  const ChannelFile channel = ChannelWith(5, Object("{" + Entry("7", "b") + "}"));
  ASSERT_TRUE(Login::Apply(folder.Path(), channel));
  const ino_t first = Inode(Login::FilePath(folder.Path()));
  EXPECT_EQ(Login::Apply(folder.Path(), channel), std::nullopt);
  EXPECT_EQ(Inode(Login::FilePath(folder.Path())), first);
  ASSERT_TRUE(Login::Read(folder.Path()));
  EXPECT_EQ(Login::Read(folder.Path())->Serial(), 5);
}

#endif

TEST(LoginTest, UpdateLoginLogsWhatApplyDidAndFileErrorsWithoutFailing) {
  std::vector<std::string> lines;
  // The last argument collects each line the installer logs.
  Installer installer(nullptr, "linux-x64", std::nullopt, [&](const std::string& line) { lines.push_back(line); });
  const ChannelFile channel = ChannelWith(5, Object("{" + Entry("7", "b") + "}"));

  test::TempFolder good;
  Check::UpdateLogin(EngineOf(installer), good.Path(), channel);
  Check::UpdateLogin(EngineOf(installer), good.Path(), channel);
  // The second call finds the file already current and logs nothing, so only one line appears.
  EXPECT_EQ(lines, std::vector<std::string>{"login values of serial 5 written: 7"});

  // A file where the state folder should be: nothing can be written below it.
  test::TempFolder blocked;
  blocked.Write(".zm", "not a folder");
  lines.clear();
  // The failure must come back as one logged line naming the file, not as an exception.
  EXPECT_NO_THROW(Check::UpdateLogin(EngineOf(installer), blocked.Path(), channel));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("could not update " + Login::FilePath(blocked.Path()).string() + ": "));
}

}  // namespace
}  // namespace zm
