// The console's and the setup's pieces on their own: byte texts, the progress printer's gate,
// the restart arguments, the process facts, the pictures inside, and writing only changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/headless.h"
#include "launcher/program.h"
#include "launcher/resources.h"
#include "launcher/setup.h"
#include "support/temp_folder.h"
#include "updates/errors.h"
#include "updates/streams.h"

namespace fs = std::filesystem;
using testing::ElementsAre;

namespace zm::app {
namespace {

TEST(ConsoleBytesTest, DecimalUnits) {
  struct Case {
    int64_t count;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "0 B"},           {999, "999 B"},           {1000, "1.0 KB"},           {999999, "1000.0 KB"},
      {1000000, "1.0 MB"},  {999999999, "1000.0 MB"}, {1000000000, "1.00 GB"}, {1250000000000, "1250.00 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(Headless::Bytes(c.count), c.text) << c.count;
}

TEST(ConsoleProgressTest, AtMostALineEveryTwoSecondsPlusEveryFinishedReport) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{};
  std::vector<std::string> lines;
  Headless::ProgressPrinter printer([&](const std::string& line) { lines.push_back(line); }, [&] { return now; });

  auto report = [&](int64_t done, int64_t total, std::chrono::milliseconds later) {
    now += later;
    printer.Report({.Done = done, .Total = total});
  };
  report(10, 100, std::chrono::milliseconds(500));   // too soon after the printer was made
  report(20, 100, std::chrono::milliseconds(1600));  // 2.1 s: a line
  report(30, 100, std::chrono::milliseconds(1900));  // 1.9 s after that line: nothing
  report(100, 100, std::chrono::milliseconds(10));   // finished: a line at once
  report(100, 100, std::chrono::milliseconds(10));   // and again
  EXPECT_THAT(lines, ElementsAre("  20 B of 100 B (20%)", "  100 B of 100 B (100%)", "  100 B of 100 B (100%)"));
}

TEST(ConsoleProgressTest, LineForms) {
  EXPECT_EQ(Headless::ProgressPrinter::Line(
                {.Phase = InstallPhase::Checking, .Done = 1500, .Total = 3000, .Files = 2, .FilesTotal = 9}),
            "  checked 2 of 9 files, 1.5 KB of 3.0 KB (50%)");
  EXPECT_EQ(Headless::ProgressPrinter::Line({.Done = 0, .Total = 0}), "  0 B of 0 B (100%)");
}

TEST(ConsoleRestartTest, ArgumentsOfTheRestarts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> self_update;
    std::vector<std::string> pack;
    const char* intent;
  };
  const std::vector<Case> cases = {
      {{"--rollback", "--repair"}, {"--headless"}, {"--rollback", "--repair"}, "both ran already"},
      {{"--root", "--rollback", "--repair", "--no-start"},
       {"--root", "--rollback", "--no-start"},
       {"--root", "--rollback", "--repair", "--no-start"},
       "a value that looks like an option stays"},
      {{"--install-launcher-pack", "a.tar.zst", "--check"},
       {"--install-launcher-pack", "a.tar.zst", "--check"},
       {"--check"},
       "the pack option goes with its value"},
      {{"--install-launcher-pack", "a", "--install-launcher-pack", "b"},
       {"--install-launcher-pack", "a", "--install-launcher-pack", "b"},
       {"--version"},
       "nothing left after the pack"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Headless::SelfUpdateRestartArguments(c.args), c.self_update) << c.intent;
    EXPECT_EQ(Headless::PackRestartArguments(c.args), c.pack) << c.intent;
  }
}

TEST(ProgramTest, LauncherBuildAndVersion) {
  EXPECT_EQ(Program::SelfUpdatableOf(fs::path("/opt/zm/zelvomarun-launcher")), fs::path("/opt/zm/zelvomarun-launcher"));
  EXPECT_EQ(Program::SelfUpdatableOf(fs::path("/opt/zm/zelvomarun-launcher-testkey")), std::nullopt);
  EXPECT_EQ(Program::SelfUpdatableOf(fs::path("/opt/zm/ZelvoMarun.exe")), std::nullopt);
  EXPECT_EQ(Program::SelfUpdatableOf(std::nullopt), std::nullopt);
  EXPECT_THAT(Program::Version(), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

TEST(ProgramTest, InstallRoot) {
  test::TempFolder temp;
  const fs::path launcher = temp / "launcher";
  fs::create_directories(launcher);
  const fs::path cwd = fs::current_path();

  EXPECT_EQ(Program::InstallRootIn({}, launcher), launcher) << "the launcher's own folder";
  EXPECT_EQ(Program::InstallRootIn({{"root", "games/zm/"}}, launcher), cwd / "games/zm") << "relative --root";
  temp.Write("launcher/launcher.json", R"({"InstallFolder": "/srv/zm"})");
  EXPECT_EQ(Program::InstallRootIn({}, launcher), fs::path("/srv/zm")) << "launcher.json's folder";
  EXPECT_EQ(Program::InstallRootIn({{"root", "/a/./b/../c"}}, launcher), fs::path("/a/c")) << "--root wins";
  EXPECT_THROW(Program::InstallRootIn({{"root", ""}}, launcher), ArgumentError);
}

TEST(ResourcesTest, TheIconIsA256PixelPng) {
  const std::optional<ByteView> icon = Resources::Find("zmicon-256.png");
  ASSERT_TRUE(icon);
  ASSERT_GT(icon->size(), 24u);
  const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), icon->begin()));
  auto be32 = [&](std::size_t at) {
    return (uint32_t{(*icon)[at]} << 24) | (uint32_t{(*icon)[at + 1]} << 16) | (uint32_t{(*icon)[at + 2]} << 8) |
           (*icon)[at + 3];
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  EXPECT_TRUE(Resources::Find("zmicon.ico"));
  EXPECT_TRUE(Resources::Find("background.png"));
  EXPECT_FALSE(Resources::Find("zmicon"));
}

class BytesStream final : public InputStream {
 public:
  explicit BytesStream(std::string text) : text_(std::move(text)) {}
  std::size_t Read(std::span<uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::copy_n(text_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

TEST(SetupTest, WriteIfChangedLeavesAnEqualFileAlone) {
  test::TempFolder temp;
  const fs::path file = temp.Write("entry.desktop", "same");
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(file, old_time);

  BytesStream same("same");
  Setup::WriteIfChanged(file, same);
  EXPECT_EQ(fs::last_write_time(file), old_time);

  BytesStream longer("same but longer");
  Setup::WriteIfChanged(file, longer);
  EXPECT_EQ(AsText(ReadFileBytes(file)), "same but longer");
  EXPECT_FALSE(fs::exists(temp / "entry.desktop.new"));

  BytesStream fresh("new");
  Setup::WriteIfChanged(temp / "missing", fresh);
  EXPECT_EQ(AsText(ReadFileBytes(temp / "missing")), "new");
}

TEST(SetupTest, MenuEntryAndIconUnderTheShortcutFolder) {
  test::TempFolder temp;
  const fs::path exe = temp / "zm dir/zelvomarun-launcher";
  testing::internal::CaptureStdout();
  Setup::MakeShortcuts(exe, "linux-x64", temp / "menu");
  const std::string said = testing::internal::GetCapturedStdout();
  const fs::path entry = temp / "menu/applications/zelvomarun.desktop";
  const fs::path icon = temp / "menu/icons/hicolor/256x256/apps/zelvomarun.png";
  EXPECT_EQ(said, "menu entry: " + entry.string() + "\n");
  EXPECT_EQ(AsText(ReadFileBytes(entry)), FirstRun::DesktopEntry(exe, icon));
  EXPECT_EQ(ReadFileBytes(icon).size(), Resources::Find("zmicon-256.png")->size());
  EXPECT_THROW(Setup::MakeShortcuts(temp / "a\nb/zelvomarun-launcher", "linux-x64", temp / "menu"), ArgumentError);
}

}  // namespace
}  // namespace zm::app
