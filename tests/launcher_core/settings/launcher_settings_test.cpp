/*
 * Checks LauncherSettings, the install folder and update address kept in launcher.json. Decode and
 * Encode convert between the settings and JSON text, Save writes that text through a
 * launcher.json.new work file, Load falls back to new settings for any file it cannot use, and
 * Read reports why such a file is unusable. Decode matches member names without regard to case,
 * lets the later of repeated members win, and wraps every refusal in an InvalidDataError that
 * nests the JsonError behind it. Problem judges a folder the user typed before it is used.
 */
#include "launcher_core/settings/launcher_settings.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"

namespace zm::core {
namespace {

using test::TempFolder;

// Reads a whole file as text, to compare with the expected JSON.
std::string ReadText(const std::filesystem::path& path) {
  Bytes bytes = ReadFileBytes(path);
  return std::string(AsText(bytes));
}

TEST(LauncherSettingsTest, DecodeMatchesMemberNamesWithoutCaseAndTakesTheLaterValue) {
  struct Case {
    std::string json;
    std::optional<std::string> install_folder;
    std::optional<std::string> update_url;
    const char* intent;
  };
  // A null member decodes like an absent one while an empty string stays a value; install_folder
  // is not matched, since only letter case is ignored, not underscores.
  const std::vector<Case> cases = {
      {"{}", std::nullopt, std::nullopt, "an empty object"},
      {"null", std::nullopt, std::nullopt, "JSON null is no settings, not a fault"},
      {R"({"installFolder": "/games", "updateUrl": "https://m.example/u/"})", "/games", "https://m.example/u/",
       "both members as they are written"},
      {R"({"INSTALLFOLDER": "/a", "UpdateURL": "https://b/"})", "/a", "https://b/", "names in other letter cases"},
      {R"({"install\u0046older": "/esc"})", "/esc", std::nullopt, "a name spelled with an escape"},
      {R"({"installFolder": "/a", "InstallFolder": "/b"})", "/b", std::nullopt,
       "a repeat in another case takes the later value"},
      {R"({"installFolder": "/a", "installFolder": null})", std::nullopt, std::nullopt,
       "a later null clears the earlier value"},
      {R"({"theme": {"deep": [1, 2.5, true]}, "installFolder": "/a", "install_folder": 7})", "/a", std::nullopt,
       "members with other names are skipped whatever they hold"},
      {R"({"installFolder": "/spiel/\u00fc \ud83d\ude00"})", "/spiel/\xC3\xBC \xF0\x9F\x98\x80", std::nullopt,
       "escaped non-ASCII text is decoded to UTF-8"},
      {R"({"updateUrl": ""})", std::nullopt, "", "an empty text is a value, not an absent one"},
  };
  for (const Case& c : cases) {
    LauncherSettings settings = LauncherSettings::Decode(AsBytes(c.json));
    EXPECT_EQ(settings.InstallFolder(), c.install_folder) << c.intent;
    EXPECT_EQ(settings.UpdateUrl(), c.update_url) << c.intent;
  }
}

TEST(LauncherSettingsTest, DecodeRefusesAnythingButOneStrictObjectOfTexts) {
  struct Case {
    std::string json;
    std::string reason;  // empty: any reason
    const char* intent;
  };
  // Where reason is empty the exact message comes from the parser, so only the common prefix is
  // checked.
  const std::vector<Case> cases = {
      {"", "", "an empty file"},
      {"[]", "not a JSON object", "an array"},
      {R"("/games")", "not a JSON object", "a bare string"},
      {R"({"installFolder": 5})", "installFolder is not a string", "a number for the folder"},
      {R"({"UPDATEURL": true})", "updateUrl is not a string", "a flag for the address, in any letter case"},
      {R"({"installFolder": ["/a"]})", "installFolder is not a string", "an array for the folder"},
      {R"({"installFolder": "/a", "installFolder": 5})", "installFolder is not a string",
       "a later bad repeat spoils the file"},
      {R"({"installFolder": "/a",})", "", "a trailing comma"},
      {"// settings\n{}", "", "a comment"},
      {R"({"installFolder": "/a"} {})", "", "two documents"},
      {"\xEF\xBB\xBF{}", "the document begins with a byte-order mark", "a byte-order mark"},
      {"{\"installFolder\": \"\xFF\"}", "", "invalid UTF-8"},
      {std::string(70, '[') + std::string(70, ']'), "", "nesting deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    try {
      LauncherSettings::Decode(AsBytes(c.json));
      ADD_FAILURE() << "accepted: " << c.intent;
    } catch (const InvalidDataError& error) {
      const std::string message = error.what();
      EXPECT_TRUE(message.starts_with("not a valid settings file: ")) << message;
      if (!c.reason.empty()) {
        EXPECT_EQ(message, "not a valid settings file: " + c.reason) << c.intent;
      }
      try {
        // rethrow_if_nested throws the attached cause, so reaching ADD_FAILURE means none was
        // attached; a cause of a type other than JsonError escapes the catch and fails the test.
        std::rethrow_if_nested(error);
        ADD_FAILURE() << "no nested cause: " << c.intent;
      } catch (const JsonError&) {
      }
    }
  }
}

TEST(LauncherSettingsTest, EncodeWritesCamelCaseInOrderAndLeavesOutWhatIsAbsent) {
  struct Case {
    LauncherSettings settings;
    std::string json;
    const char* intent;
  };
  const std::vector<Case> cases = {
      {{}, "{}", "new settings are an empty object"},
      {{"/games", std::nullopt}, "{\n  \"installFolder\": \"/games\"\n}", "the folder alone"},
      {{std::nullopt, "https://m/"}, "{\n  \"updateUrl\": \"https://m/\"\n}", "the address alone"},
      {{"/g", "https://m/"}, "{\n  \"installFolder\": \"/g\",\n  \"updateUrl\": \"https://m/\"\n}",
       "both, the folder first"},
      {{"/a \"b\" \\ \xC3\xBC", std::nullopt}, "{\n  \"installFolder\": \"/a \\u0022b\\u0022 \\\\ \\u00FC\"\n}",
       "quotes, backslashes and non-ASCII are escaped"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(AsText(c.settings.Encode())), c.json) << c.intent;
    // Decoding what Encode wrote must give back equal settings.
    EXPECT_EQ(LauncherSettings::Decode(c.settings.Encode()), c.settings) << "round trip: " << c.intent;
  }
}

class LauncherSettingsFileTest : public ::testing::Test {
 protected:
  // The settings file inside the fixture's temporary folder.
  std::filesystem::path File() const { return folder_ / "launcher.json"; }
  TempFolder folder_;
};

TEST_F(LauncherSettingsFileTest, SaveReplacesTheFileDurablyAndLoadReadsItBack) {
  LauncherSettings settings("/home/u/Games", "https://mirror.example/zm/");
  settings.Save(folder_.Path());
  EXPECT_EQ(LauncherSettings::Load(folder_.Path()), settings);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "launcher.json.new")) << "the work file is renamed away";

  folder_.Write("launcher.json.new", "stale half-written settings");
  settings.SetUpdateUrl(std::nullopt);
  settings.Save(folder_.Path());
  // The second save leaves the address out, and the file holds only installFolder, so the whole
  // object is written afresh rather than merged.
  EXPECT_EQ(ReadText(File()), "{\n  \"installFolder\": \"/home/u/Games\"\n}");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "launcher.json.new")) << "a stale work file is replaced";
}

TEST_F(LauncherSettingsFileTest, SaveFailuresReachTheCallerAndLeaveTheFileAlone) {
  // Save does not create a missing target folder; the failure reaches the caller as IoError.
  EXPECT_THROW(LauncherSettings("/g", std::nullopt).Save(folder_ / "missing"), IoError);

  folder_.Write("launcher.json", R"({"installFolder": "/kept"})");
  // The failure must come before anything touches launcher.json, whose old text is checked below.
  std::filesystem::create_directory(folder_ / "launcher.json.new");  // the work file cannot be made
  EXPECT_THROW(LauncherSettings("/other", std::nullopt).Save(folder_.Path()), IoError);
  EXPECT_EQ(ReadText(File()), R"({"installFolder": "/kept"})");
}

// Load never throws for these cases; one bad member discards the good updateUrl as well.
TEST_F(LauncherSettingsFileTest, LoadGivesNewSettingsForEveryFileItCannotUse) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool folder_in_place = false;
    const char* intent;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "no launcher.json"},
      {"null", false, "JSON null"},
      {"[1, 2]", false, "an array"},
      {R"({"installFolder": 5, "updateUrl": "https://m/"})", false, "one bad member spoils both"},
      {R"({"installFolder": "/a",})", false, "a trailing comma"},
      {std::nullopt, true, "a folder named launcher.json"},
  };
  for (const Case& c : cases) {
    // A fresh folder per case, so files from one case cannot affect the next.
    TempFolder folder;
    if (c.content) folder.Write("launcher.json", *c.content);
    if (c.folder_in_place) std::filesystem::create_directory(folder / "launcher.json");
    EXPECT_EQ(LauncherSettings::Load(folder.Path()), LauncherSettings()) << c.intent;
  }
}

TEST_F(LauncherSettingsFileTest, ReadTellsAFileItCannotUseFromAMissingOne) {
  // Unlike Load, Read throws for content it cannot use, prefixing the message with the file's
  // path, and throws IoError when a folder sits in the file's place.
  EXPECT_EQ(LauncherSettings::Read(folder_.Path()), LauncherSettings()) << "no file: new settings";
  folder_.Write("launcher.json", "null");
  EXPECT_EQ(LauncherSettings::Read(folder_.Path()), LauncherSettings()) << "null: new settings";

  folder_.Write("launcher.json", R"({"installFolder": 5})");
  try {
    LauncherSettings::Read(folder_.Path());
    ADD_FAILURE() << "an invalid file was read";
  } catch (const InvalidDataError& error) {
    EXPECT_EQ(std::string(error.what()),
              File().string() + ": not a valid settings file: installFolder is not a string");
  }

  std::filesystem::remove(File());
  std::filesystem::create_directory(File());
  EXPECT_THROW(LauncherSettings::Read(folder_.Path()), IoError) << "a folder in its place";
}

#ifndef _WIN32  // POSIX modes
TEST_F(LauncherSettingsFileTest, LoadSwallowsAnUnreadableFile) {
  // Root ignores file modes, so the chmod below would not make the file unreadable.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  folder_.Write("launcher.json", R"({"installFolder": "/a"})");
  ::chmod(File().c_str(), 0);
  EXPECT_EQ(LauncherSettings::Load(folder_.Path()), LauncherSettings());
  EXPECT_THROW(LauncherSettings::Read(folder_.Path()), AccessDeniedError);
}

#endif

// Problem returns nullopt for a usable folder and a message otherwise: blank text, Unicode spaces
// included, asks for a folder; text not starting with a slash is no full path, with no trimming or
// ~ expansion; and a folder or its client subfolder holding .git, as a folder or a file, is
// refused.
TEST_F(LauncherSettingsFileTest, ProblemJudgesTheTypedFolder) {
  folder_.Write("plain/readme.txt", "x");
  folder_.Write("checkout/.git/HEAD", "ref: refs/heads/main");
  folder_.Write("worktree/.git", "gitdir: /elsewhere");
  folder_.Write("nested/client/.git/HEAD", "ref: refs/heads/main");
  folder_.Write("nested-file/client/.git", "gitdir: /elsewhere");
  // Paths under the temporary folder are absolute, so they pass the full-path rule and reach the
  // git check.
  const std::string root = folder_.Path().string();
  const std::string git = "That folder is a git checkout; the launcher never changes one.";
  struct Case {
    std::string folder;
    std::optional<std::string> problem;
    const char* intent;
  };
  const std::vector<Case> cases = {
      {"", "Choose a folder.", "nothing typed"},
      {"   ", "Choose a folder.", "three spaces"},
      {"\t\r\n", "Choose a folder.", "tabs and line ends"},
      {"\xE3\x80\x80\xC2\xA0", "Choose a folder.", "Unicode spaces (ideographic, no-break)"},
      {"games/zm", "The folder needs a full path.", "a relative path"},
      {"./zm", "The folder needs a full path.", "a path from the working folder"},
      {"~/zm", "The folder needs a full path.", "the shell's home shorthand is not expanded"},
      {" /zm", "The folder needs a full path.", "a space before the slash"},
      {"C:\\Games", "The folder needs a full path.", "a Windows path on this system"},
      {root + "/plain", std::nullopt, "an ordinary folder"},
      {root + "/not-there-yet", std::nullopt, "a folder that does not exist yet"},
      {root + "/checkout", git, "a checkout with a .git folder"},
      {root + "/worktree", git, "a worktree whose .git is a file"},
      {root + "/nested", git, "only client/.git exists"},
      {root + "/nested-file/", git, "client/.git as a file, with a trailing slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(LauncherSettings::Problem(c.folder), c.problem) << c.intent;
}

}  // namespace
}  // namespace zm::core
