#include "updates/network/address_rules.h"

#include <gtest/gtest.h>

#include "updates/documents/server_layout.h"

namespace zm {
namespace {

TEST(UpdateServerTest, Problem) {
  struct Case {
    const char* intent;
    std::string text;
    std::optional<std::string> reason;
    std::string address;  // when accepted
  };
  const std::string long_host = "https://" + std::string(505, 'a') + "/";  // 513 characters
  const std::vector<Case> cases = {
      {"empty", "", "empty", ""},
      {"513 characters", long_host, "longer than 512 characters", ""},
      {"512 characters pass the length rule", long_host.substr(0, 511) + "/", std::nullopt,
       long_host.substr(0, 511) + "/"},
      {"a space", "https://updates.example.com/up dates/", "it has spaces, control or non-ASCII characters", ""},
      {"a control character", "https://updates.example.com/\t", "it has spaces, control or non-ASCII characters", ""},
      {"a character outside ASCII", "https://updates.exämple.com/", "it has spaces, control or non-ASCII characters",
       ""},
      {"non-ASCII text is measured in UTF-16 units, not bytes",
       "https://x/" + [] { std::string s; for (int i = 0; i < 300; ++i) s += "é"; return s; }(),
       "it has spaces, control or non-ASCII characters", ""},
      {"no scheme", "updates.example.com/updates/", "not an absolute URL", ""},
      {"a relative path", "/updates/", "not an absolute URL", ""},
      {"plain http", "http://updates.example.com/updates/", "not an https:// URL", ""},
      {"another scheme", "ftp://updates.example.com/", "not an https:// URL", ""},
      {"no host", "https:///updates/", "no host", ""},
      {"a user name", "https://user@updates.example.com/", "it carries a user name", ""},
      {"a user name and password", "https://user:secret@updates.example.com/", "it carries a user name", ""},
      {"a query", "https://updates.example.com/updates/?x=1", "it has a query or fragment", ""},
      {"a fragment", "https://updates.example.com/updates/#top", "it has a query or fragment", ""},
      {"a path without its slash gets one", "https://updates.example.com/updates", std::nullopt,
       "https://updates.example.com/updates/"},
      {"a bare host gets the path /", "https://updates.example.com", std::nullopt, "https://updates.example.com/"},
      {"scheme and host in lower case, the default port dropped", "HTTPS://Updates.Example.COM:443/Updates/",
       std::nullopt, "https://updates.example.com/Updates/"},
      {"another port stays", "https://updates.example.com:8443/u", std::nullopt, "https://updates.example.com:8443/u/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    std::string address = "stale";
    EXPECT_EQ(UpdateServer::Problem(c.text, address), c.reason);
    EXPECT_EQ(address, c.reason ? "" : c.address);
  }
}

TEST(UpdateServerTest, DefaultIsAnAcceptableAddress) {
  std::string address;
  EXPECT_EQ(UpdateServer::Problem(UpdateServer::Default(), address), std::nullopt);
  EXPECT_TRUE(UpdateServer::Same(address, UpdateServer::Default()));
  EXPECT_TRUE(UpdateServer::Default().ends_with("/updates/"));
  EXPECT_FALSE(UpdateServer::Same("https://a.example/updates/", "https://a.example/Updates/"));
}

TEST(UpdateServerTest, FromChannel) {
  struct Case {
    const char* intent;
    std::optional<RawJson> update_url;
    std::optional<std::string> address;
    std::optional<std::string> problem;
  };
  using Kind = RawJson::Kind;
  const std::vector<Case> cases = {
      {"absent", std::nullopt, std::nullopt, std::nullopt},
      {"null", RawJson(Kind::Null, "null"), std::nullopt, std::nullopt},
      {"a number", RawJson(Kind::Number, "42"), std::nullopt, "updateUrl is not a string"},
      {"an acceptable address, normalised", RawJson(Kind::String, R"("https://mirror.example/u")"),
       "https://mirror.example/u/", std::nullopt},
      {"an unacceptable address names the string as the channel holds it",
       RawJson(Kind::String, R"("http:\/\/mirror.example\/")"), std::nullopt,
       "updateUrl \"http://mirror.example/\": not an https:// URL"},
      {"an announced password is not repeated", RawJson(Kind::String, R"("https://u:pw@mirror.example/")"),
       std::nullopt, "updateUrl \"https://u:***@mirror.example/\": it carries a user name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    ChannelFile channel(1, "stable", 1, "2025.5.17.3", Timestamp(), false, 0, FileRefMap(), std::nullopt,
                        std::nullopt, std::nullopt, std::nullopt, c.update_url);
    std::optional<std::string> problem = "stale";
    EXPECT_EQ(UpdateServer::FromChannel(channel, problem), c.address);
    EXPECT_EQ(problem, c.problem);
  }
}

TEST(UpdateServerTest, MaskedHidesEveryPasswordAndNothingElse) {
  struct Case {
    const char* intent;
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"a password", "http://user:secret@host:8080/updates/", "http://user:***@host:8080/updates/"},
      {"no path", "https://user:secret@host", "https://user:***@host"},
      {"an empty password is marked as one", "https://user:@host/", "https://user:***@host/"},
      {"an \"@\" and a \"#\" inside the password", "https://user:p@ss#w@host/", "https://user:***@host/"},
      {"a text that is no address, for a refused --url", "user:secret@host/x", "user:***@host/x"},
      {"an address quoted inside a message", "Unsupported proxy syntax in 'http://u:p@proxy:3128'",
       "Unsupported proxy syntax in 'http://u:***@proxy:3128'"},
      {"a user name alone stays", "https://user@host/", "https://user@host/"},
      {"no user information", "https://host:443/a@b/", "https://host:443/a@b/"},
      {"a plain message", "Could not resolve host: mirror.example", "Could not resolve host: mirror.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_EQ(UpdateServer::Masked(c.text), c.shown);
  }
}

TEST(ServerLayoutTest, Paths) {
  const std::string hash = "ab" + std::string(62, 'c');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Format::ChannelPath("stable"), "channels/stable.json"},
      {Format::SignaturePath("stable"), "channels/stable.json.sig"},
      {Format::ManifestPath("2025.5.17.3", "linux-x64"), "releases/2025.5.17.3/linux-x64.json.zst"},
      {Format::DeltaPath("2025.5.17.3", "win-x64", "2025.5.1.1"), "releases/2025.5.17.3/win-x64.from-2025.5.1.1.json.zst"},
      {Format::NotesPath("2025.5.17.3"), "releases/2025.5.17.3/notes.md"},
      {Format::LauncherPath("2.1.0", "linux-x64"), "launcher/2.1.0/linux-x64.tar.zst"},
      {Format::ObjectPath(hash), "objects/ab/" + hash},
      {Format::PackPath(hash), "packs/" + hash},
      {Format::PatchPath("00", "ff"), "patches/00-ff"},
  };
  for (const auto& [built, expected] : cases) EXPECT_EQ(built, expected);
  EXPECT_EQ(std::vector<std::string_view>(Format::KnownPlatforms.begin(), Format::KnownPlatforms.end()),
            (std::vector<std::string_view>{"win-x64", "linux-x64"}));
}

}  // namespace
}  // namespace zm
