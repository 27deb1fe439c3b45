#include "launcher_core/settings/update_address.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "launcher_core/settings/launcher_settings.h"
#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"
#include "updates/network/address_rules.h"
#include "updates/network/fallback_source.h"
#include "updates/network/http_source.h"

namespace zm::core {
namespace {

using test::TempFolder;

const std::string kDefault = "https://default.example/updates/";

std::optional<std::string> FileText(const std::filesystem::path& path) {
  if (!std::filesystem::exists(path)) return std::nullopt;
  Bytes bytes = ReadFileBytes(path);
  return std::string(AsText(bytes));
}

ChannelFile Channel(std::optional<RawJson> update_url, int64_t serial = 42) {
  return ChannelFile(1, "stable", serial, "2025.3.1.1", Timestamp{}, false, 0, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, std::nullopt, std::move(update_url));
}

RawJson Text(const std::string& quoted) { return RawJson(RawJson::Kind::String, quoted); }

// What a chosen address reads from: a plain source's address, or a fallback's two.
struct Reads {
  std::string primary;
  std::optional<std::string> fallback;
  bool operator==(const Reads&) const = default;
  friend void PrintTo(const Reads& reads, std::ostream* out) {
    *out << reads.primary << " then " << reads.fallback.value_or("nothing");
  }
};

Reads ReadsOf(const UpdateAddress& address) {
  if (auto fallback = std::dynamic_pointer_cast<FallbackSource>(address.Source())) {
    EXPECT_EQ(fallback->Current(), fallback->Primary()) << "the saved address serves first";
    EXPECT_TRUE(std::dynamic_pointer_cast<HttpSource>(fallback->Primary()));
    EXPECT_TRUE(std::dynamic_pointer_cast<HttpSource>(fallback->Fallback()));
    return {fallback->Primary()->Describe(), fallback->Fallback()->Describe()};
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<HttpSource>(address.Source()));
  return {address.Source()->Describe(), std::nullopt};
}

TEST(UpdateAddressTest, ChooseTakesTheCommandLineThenTheSavedAddressThenTheDefault) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> settings;  // launcher.json's content; none: no file
    Reads reads;
    std::vector<std::string> log;
    const char* intent;
  };
  const std::string saved_json = R"({"updateUrl": "https://mirror.example/zm/"})";
  const std::vector<Case> cases = {
      {"https://cli.example/u/", saved_json, {"https://cli.example/u/", std::nullopt}, {},
       "--url wins over a saved address, which is not even read"},
      {"http://127.0.0.1:8080/updates", std::nullopt, {"http://127.0.0.1:8080/updates/", std::nullopt}, {},
       "--url may be plain http; no fallback behind it"},
      {"HTTPS://Cli.Example/u/", std::nullopt, {"https://Cli.Example/u/", std::nullopt}, {}, "--url scheme in capitals"},
      {std::nullopt, std::nullopt, {kDefault, std::nullopt}, {}, "no launcher.json: the default, silently"},
      {std::nullopt, "{}", {kDefault, std::nullopt}, {}, "nothing saved"},
      {std::nullopt, saved_json, {"https://mirror.example/zm/", kDefault},
       {"update address https://mirror.example/zm/ (launcher.json); " + kDefault + " if it fails"},
       "a saved address with the default behind it"},
      {std::nullopt, R"({"UPDATEURL": "HTTPS://Mirror.Example:443/zm"})", {"https://mirror.example/zm/", kDefault},
       {"update address https://mirror.example/zm/ (launcher.json); " + kDefault + " if it fails"},
       "the saved address is normalised before it is used and logged"},
      {std::nullopt, R"({"updateUrl": "HTTPS://DEFAULT.example:443/updates"})", {kDefault, std::nullopt}, {},
       "a saved address that normalises to the default: no fallback, no line"},
      {std::nullopt, R"({"updateUrl": "http://mirror.example/zm/"})", {kDefault, std::nullopt},
       {"launcher.json: updateUrl \"http://mirror.example/zm/\" ignored (not an https:// URL); using " + kDefault},
       "plain http is refused when saved"},
      {std::nullopt, R"({"updateUrl": ""})", {kDefault, std::nullopt},
       {"launcher.json: updateUrl \"\" ignored (empty); using " + kDefault}, "an empty saved address"},
      {std::nullopt, R"({"updateUrl": "https://mirror.example/zm/?k=1"})", {kDefault, std::nullopt},
       {"launcher.json: updateUrl \"https://mirror.example/zm/?k=1\" ignored (it has a query or fragment); using " +
        kDefault},
       "the saved value is quoted as it was read"},
      {std::nullopt, R"({"updateUrl": "https://mirror.example/zm/",})", {kDefault, std::nullopt}, {},
       "an invalid launcher.json is no settings at all"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    if (c.settings) folder.Write("launcher.json", *c.settings);
    std::vector<std::string> log;
    UpdateAddress address = UpdateAddress::Choose(
        c.url, folder.Path(), [&](const std::string& line) { log.push_back(line); }, kDefault);
    EXPECT_EQ(ReadsOf(address), c.reads) << c.intent;
    EXPECT_EQ(log, c.log) << c.intent;
    EXPECT_EQ(address.FromCommandLine(), c.url.has_value()) << c.intent;
    EXPECT_EQ(address.LauncherFolder(), c.url ? std::nullopt : std::optional(folder.Path())) << c.intent;
    EXPECT_EQ(address.Default(), kDefault) << c.intent;
  }
}

TEST(UpdateAddressTest, ChooseRefusesACommandLineAddressThatIsNotAbsoluteHttp) {
  const std::vector<std::string> urls = {
      "ftp://example.com/updates/",  // another scheme
      "example.com/updates/",        // no scheme
      "/updates/",                   // a path
      "",                            // nothing
      "https://",                    // no host
      "http:/example.com/",          // one slash: libcurl would forgive it
      "http:example.com",            // no authority
      "https://:8080/",              // a port without a host
      "httpsx://example.com/",       // a scheme that only begins like https
  };
  for (const std::string& url : urls) {
    try {
      UpdateAddress::Choose(url, std::nullopt);
      ADD_FAILURE() << "accepted: " << url;
    } catch (const InvalidOperationError& error) {
      EXPECT_EQ(std::string(error.what()), "--url " + url + ": not an absolute http(s) URL");
    }
  }
}

TEST(UpdateAddressTest, ChooseRefusesACommandLineAddressWithAQueryOrFragment) {
  // Request paths would land in the query or the fragment rather than under the address.
  const std::vector<std::string> urls = {
      "https://example.com/updates/?mirror=2",
      "http://example.com/updates#top",
      "https://example.com/updates/?",
      "https://example.com/#",
  };
  for (const std::string& url : urls) {
    try {
      UpdateAddress::Choose(url, std::nullopt);
      ADD_FAILURE() << "accepted: " << url;
    } catch (const InvalidOperationError& error) {
      EXPECT_EQ(std::string(error.what()), "--url " + url + ": it has a query or fragment");
    }
  }
}

TEST(UpdateAddressTest, ChooseWithoutAFolderOrADefaultUsesTheBuiltInAddress) {
  std::vector<std::string> log;
  UpdateAddress address = UpdateAddress::Choose(std::nullopt, std::nullopt,
                                                [&](const std::string& line) { log.push_back(line); });
  EXPECT_EQ(address.Default(), UpdateServer::Default());
  EXPECT_EQ(address.Source()->Describe(), UpdateServer::Default());
  EXPECT_FALSE(address.LauncherFolder());
  EXPECT_TRUE(log.empty());

  // Lines are only written where a log is given.
  TempFolder folder;
  folder.Write("launcher.json", R"({"updateUrl": "https://mirror.example/"})");
  EXPECT_NO_THROW(UpdateAddress::Choose(std::nullopt, folder.Path()));
  EXPECT_EQ(UpdateAddress::Choose(std::nullopt, folder.Path(), {}, "https://Default.Example/x").Default(),
            "https://default.example/x/")
      << "a given default is normalised";
}

TEST(UpdateAddressTest, RememberSavesTheAnnouncedAddressForTheNextStart) {
  const std::string saved_a = R"({"installFolder": "/games", "updateUrl": "https://a.example/zm/"})";
  const std::string saved_line = " (channel serial 42) saved to launcher.json; used from the next start";
  struct Case {
    std::optional<std::string> settings;  // launcher.json before; none: no file
    std::optional<RawJson> announced;
    std::optional<std::string> line;
    std::optional<std::string> after;  // launcher.json after; "same": untouched
    const char* intent;
  };
  const std::string same = "same";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, same, "the channel announces nothing"},
      {std::nullopt, RawJson(), std::nullopt, same, "the channel announces null"},
      {std::nullopt, Text(R"("https://New.example/zm")"), "update address https://new.example/zm/" + saved_line,
       "{\n  \"updateUrl\": \"https://new.example/zm/\"\n}", "a new address, normalised, into a new file"},
      {std::nullopt, Text("\"" + kDefault + "\""), std::nullopt, same, "the default with nothing saved"},
      {saved_a, Text(R"("https://A.example/zm")"), std::nullopt, same,
       "the address already saved, written differently"},
      {saved_a, Text("\"" + kDefault + "\""), "update address " + kDefault + saved_line,
       "{\n  \"installFolder\": \"/games\"\n}", "back to the default: the saved address is removed"},
      {R"({"INSTALLFOLDER": "/games", "other": 1})", Text(R"("https://b.example/")"),
       "update address https://b.example/" + saved_line,
       "{\n  \"installFolder\": \"/games\",\n  \"updateUrl\": \"https://b.example/\"\n}",
       "the install folder is written back, in camelCase"},
      {R"({"updateUrl": "http://a.example/"})", Text("\"" + kDefault + "\""), std::nullopt, same,
       "a refused saved address counts as the default"},
      {R"({"updateUrl": "http://a.example/"})", Text(R"("https://b.example/")"),
       "update address https://b.example/" + saved_line, "{\n  \"updateUrl\": \"https://b.example/\"\n}",
       "a refused saved address is replaced"},
      {saved_a, RawJson(RawJson::Kind::Number, "5"), "the channel's updateUrl is not a string; ignored", same,
       "an announced value that is not a text"},
      {saved_a, Text(R"("http://b.example/")"),
       "the channel's updateUrl \"http://b.example/\": not an https:// URL; ignored", same,
       "an announced plain http address"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    if (c.settings) folder.Write("launcher.json", *c.settings);
    const std::optional<std::string> before = FileText(folder / "launcher.json");
    UpdateAddress address = UpdateAddress::Choose(std::nullopt, folder.Path(), {}, kDefault);
    EXPECT_EQ(address.Remember(Channel(c.announced)), c.line) << c.intent;
    EXPECT_EQ(FileText(folder / "launcher.json"), c.after == same ? before : c.after) << c.intent;
    EXPECT_EQ(address.Source()->Describe(), ReadsOf(address).primary) << "the running source stays: " << c.intent;
  }
}

TEST(UpdateAddressTest, RememberDoesNothingForACommandLineAddressOrWithoutAFolder) {
  TempFolder folder;
  const ChannelFile channel = Channel(Text(R"("https://b.example/")"));
  EXPECT_EQ(UpdateAddress::Choose("http://127.0.0.1:1/", folder.Path()).Remember(channel), std::nullopt);
  EXPECT_EQ(UpdateAddress::Choose(std::nullopt, std::nullopt).Remember(channel), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder / "launcher.json"));
}

TEST(UpdateAddressTest, RememberNeverReplacesASettingsFileItCannotRead) {
  TempFolder folder;
  const std::string broken = R"({"installFolder": "/home/u/My Games",})";
  folder.Write("launcher.json", broken);
  UpdateAddress address = UpdateAddress::Choose(std::nullopt, folder.Path(), {}, kDefault);
  std::optional<std::string> line = address.Remember(Channel(Text(R"("https://b.example/")"), 7));
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("could not save the update address https://b.example/ to launcher.json: " +
                                (folder / "launcher.json").string() + ": not a valid settings file: "))
      << *line;
  EXPECT_EQ(FileText(folder / "launcher.json"), broken) << "the install folder in it is not lost";
}

TEST(UpdateAddressTest, RememberTurnsAFailedSaveIntoItsLine) {
  TempFolder folder;
  UpdateAddress address = UpdateAddress::Choose(std::nullopt, folder / "gone", {}, kDefault);
  std::optional<std::string> line = address.Remember(Channel(Text(R"("https://b.example/")")));
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("could not save the update address https://b.example/ to launcher.json: " +
                                (folder / "gone" / "launcher.json.new").string()))
      << *line;
}

// Every line of this layer that names an address, each made with a password in that address:
// the password never shows, the user name does.
TEST(UpdateAddressTest, NoLineShowsThePasswordOfAnAddress) {
  struct Case {
    const char* intent;
    std::function<std::string()> line;
    std::string shown;
  };
  auto refusal = [](const std::string& url) {
    try {
      UpdateAddress::Choose(url, std::nullopt);
    } catch (const InvalidOperationError& error) {
      return std::string(error.what());
    }
    return std::string("accepted");
  };
  TempFolder folder;
  auto saved = [&](const std::string& json) {
    folder.Write("launcher.json", json);
    std::string logged;
    UpdateAddress::Choose(std::nullopt, folder.Path(), [&](const std::string& line) { logged += line; }, kDefault);
    return logged;
  };
  const std::vector<Case> cases = {
      {"the source of a --url address, as the Checking line and the refusals name it",
       [] { return UpdateAddress::Choose("http://player:s3cret@127.0.0.1:8080/zm", std::nullopt).Source()->Describe(); },
       "http://player:***@127.0.0.1:8080/zm/"},
      {"the --url echo of an address that is not http(s)", [&] { return refusal("ftp://player:s3cret@mirror.example/"); },
       "--url ftp://player:***@mirror.example/: not an absolute http(s) URL"},
      {"the --url echo of an address without a scheme", [&] { return refusal("player:s3cret@mirror.example/zm"); },
       "--url player:***@mirror.example/zm: not an absolute http(s) URL"},
      {"the --url echo of an address with a query",
       [&] { return refusal("https://player:s3cret@mirror.example/?k=1"); },
       "--url https://player:***@mirror.example/?k=1: it has a query or fragment"},
      {"a saved address that is refused for its user name",
       [&] { return saved(R"({"updateUrl": "https://player:s3cret@mirror.example/zm/"})"); },
       "launcher.json: updateUrl \"https://player:***@mirror.example/zm/\" ignored (it carries a user name); using " +
           kDefault},
      {"an announced address that is refused for its user name",
       [&] {
         folder.Write("launcher.json", "{}");
         UpdateAddress address = UpdateAddress::Choose(std::nullopt, folder.Path(), {}, kDefault);
         return address.Remember(Channel(Text(R"("https://player:s3cret@b.example/")"))).value_or("");
       },
       "the channel's updateUrl \"https://player:***@b.example/\": it carries a user name; ignored"},
      {"a default address with a password, in the line of a saved address",
       [&] {
         folder.Write("launcher.json", R"({"updateUrl": "https://mirror.example/zm/"})");
         std::string logged;
         UpdateAddress::Choose(std::nullopt, folder.Path(), [&](const std::string& line) { logged += line; },
                               "https://player:s3cret@default.example/updates/");
         return logged;
       },
       "update address https://mirror.example/zm/ (launcher.json); https://player:***@default.example/updates/ if it "
       "fails"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    const std::string line = c.line();
    EXPECT_EQ(line, c.shown);
    EXPECT_EQ(line.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace zm::core
