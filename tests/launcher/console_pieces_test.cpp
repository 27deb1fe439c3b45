// The console's and the setup's pieces on their own: byte texts, the progress printer's gate,
// the restart arguments, the process facts, the pictures inside, and writing only changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "launcher/headless.h"
#include "launcher/program.h"
#include "launcher/resources.h"
#include "launcher/setup.h"
#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"
#include "updates/self_update/self_update.h"

namespace fs = std::filesystem;
using testing::ElementsAre;

namespace zm::app {
namespace {

// Bytes steps by 1000 and shows one decimal below GB and two from GB on, with no larger unit. So
// 999999 prints as 1000.0 KB instead of moving up to MB, and 1250000000000 stays 1250.00 GB.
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
  {
    // The printer takes an output callback and a clock callback, so the test controls time through
    // now, which moves only inside report.
    Headless::ProgressPrinter printer([&](const std::string& line) { lines.push_back(line); }, [&] { return now; });

    // The clock advances before each report, so the gaps add up: 0.5 s, then 2.1 s in all, then
    // 1.9 s after the printed line.
    auto report = [&](int64_t done, int64_t total, std::chrono::milliseconds later) {
      now += later;
      printer.Report({.Done = done, .Total = total});
    };
    report(10, 100, std::chrono::milliseconds(500));   // too soon after the printer was made
    report(20, 100, std::chrono::milliseconds(1600));  // 2.1 s: a line
    report(30, 100, std::chrono::milliseconds(1900));  // 1.9 s after that line: nothing
    report(100, 100, std::chrono::milliseconds(10));   // finished: a line at once
    report(100, 100, std::chrono::milliseconds(10));   // and again
  }  // the printer has written every line when it is gone
  // Three lines result: the 20% report passed the 2 s gate, the 30% one was held back, and each
  // finished report printed at once, duplicate included.
  EXPECT_THAT(lines, ElementsAre("  20 B of 100 B (20%)", "  100 B of 100 B (100%)", "  100 B of 100 B (100%)"));
}

// The downloads report from their own threads; an output that blocks (a paused terminal, a
// pipe nobody reads) must hold up none of them.
TEST(ConsoleProgressTest, ABlockedOutputHoldsUpNoReport) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point now{};
  // A future rather than a latch: the MinGW build's libstdc++ can miss a latch's wake-up.
  std::promise<void> open_output;
  // The output callback runs on another thread, so the shared_future lets it wait until the test
  // opens the output.
  const std::shared_future<void> output_open = open_output.get_future().share();
  // Set if the callback ever runs on the test's own thread, which is the thread that calls Report.
  std::atomic<bool> written_while_reporting{false};
  std::vector<std::string> lines;
  const std::thread::id reporting = std::this_thread::get_id();
  {
    Headless::ProgressPrinter printer(
        [&](const std::string& line) {
          // On the reporting thread the wait below would stall the download itself.
          if (std::this_thread::get_id() == reporting) {
            written_while_reporting = true;
          } else {
            output_open.wait();
          }
          lines.push_back(line);
        },
        [&] { return now; });
    // Fifty reports 2.1 s apart each pass the gate, so while the output is held all fifty lines
    // must be kept rather than dropped.
    for (int64_t done = 1; done <= 50; ++done) {
      now += std::chrono::milliseconds(2100);
      printer.Report({.Done = done, .Total = 50});
    }
    EXPECT_FALSE(written_while_reporting) << "a report waited for the output";
    // The output is opened before the printer goes out of scope, and the printer's end then waits
    // until every held line is written.
    open_output.set_value();
  }
  ASSERT_EQ(lines.size(), 50u) << "every line comes out once the output moves again";
  EXPECT_EQ(lines.front(), "  1 B of 50 B (2%)");
  EXPECT_EQ(lines.back(), "  50 B of 50 B (100%)");
}

#ifndef _WIN32  // a pipe in place of standard output
// The console's own printer over standard output: a full pipe that nobody reads yet blocks the
// output, while reports from several download threads all go through.
TEST(ConsoleProgressTest, AFullStandardOutputHoldsUpNoDownloadThread) {
  // ends[0] is the read end of the pipe and ends[1] the write end.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // Fill the pipe, so that the next write to it blocks until the reader below takes bytes.
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, '.');
  int64_t filled = 0;
  // Nonblocking writes go on until one fails, and the byte count lets the filler be cut off the
  // captured output later.
  for (ssize_t n; (n = ::write(ends[1], filler.data(), filler.size())) > 0;) filled += n;
  // The write end is made blocking again, so that the printer's writes stall on the full pipe.
  ASSERT_EQ(::fcntl(ends[1], F_SETFL, 0), 0);
  // Flushing first keeps anything buffered for the old standard output out of the pipe.
  std::fflush(stdout);
  // A duplicate of the original standard output is kept so it can be restored afterwards.
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_EQ(::dup2(ends[1], STDOUT_FILENO), STDOUT_FILENO);

  std::string output;
  {
    InstallProgressCallback progress = Headless::Progress();
    std::vector<std::thread> downloads;
    // Four threads with 25 finished reports each make 100 lines, and every report has to return
    // while the pipe is still full.
    for (int worker = 0; worker < 4; ++worker)
      downloads.emplace_back([&progress] {
        // Finished reports, each a line at once, past the 2 s gate.
        for (int i = 0; i < 25; ++i) progress({.Phase = InstallPhase::Downloading, .Done = 100, .Total = 100});
      });
    for (std::thread& download : downloads) download.join();  // every report returned

    // The pipe is drained only now. The reader stops at end of file, which comes once stdout is
    // pointed back at the saved descriptor and ends[1] is closed below.
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
    });
    // Dropping the last copy of the callback destroys the printer, whose held lines reach the pipe
    // as the reader drains it.
    progress = nullptr;  // the printer writes what it holds and ends
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(ends[1]);
    reader.join();
  }
  ::close(ends[0]);
  ASSERT_GE(output.size(), static_cast<size_t>(filled));
  // The filler was written first, so the printer's output is whatever follows the filled bytes.
  const std::string printed = output.substr(static_cast<size_t>(filled));
  std::string expected;
  // Four threads times 25 reports give 100 lines; they are identical, so their order does not
  // matter.
  for (int i = 0; i < 100; ++i) expected += "  100 B of 100 B (100%)\n";
  EXPECT_EQ(printed, expected);
}
#endif

// A checking report adds file counts to the byte counts, so 1500 of 3000 gives 50%. A total of
// zero counts as 100% rather than dividing by zero.
TEST(ConsoleProgressTest, LineForms) {
  EXPECT_EQ(Headless::ProgressPrinter::Line(
                {.Phase = InstallPhase::Checking, .Done = 1500, .Total = 3000, .Files = 2, .FilesTotal = 9}),
            "  checked 2 of 9 files, 1.5 KB of 3.0 KB (50%)");
  EXPECT_EQ(Headless::ProgressPrinter::Line({.Done = 0, .Total = 0}), "  0 B of 0 B (100%)");
}

// The self-update restart drops --rollback and --repair, but not an option's value that looks like
// them, and gives --headless when nothing is left. The pack restart drops each
// --install-launcher-pack with its value and gives --version when nothing is left.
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

// A Ctrl+C while the self-update moves the new build in: the move finishes (the next start runs
// the new build) and the run ends instead of restarting, since the restarted launcher would go
// on to start the client.
TEST(ConsoleSelfUpdateTest, ACtrlCDuringTheReplacementLetsItFinishAndRestartsNothing) {
  test::TempFolder temp;
  const std::string name = SelfUpdate::ExecutableName(Program::Platform);
  // Were it started in this process's place, the new build would end the test with code 1.
  const std::string new_build = "#!/bin/sh\nexit 1\n";
  temp.Write("launcher/" + name, "old build");
  temp.Write("launcher/libold.so", "old");
  temp.Write("unpacked/" + name, new_build);
  temp.Write("unpacked/libnew.so", "new");
  std::stop_source run;
  // The stop is requested before the call, standing for a Ctrl+C that arrives during the
  // replacement.
  run.request_stop();

  testing::internal::CaptureStdout();
  // The unpacked files are still moved over the launcher folder, then CancelledError is thrown
  // instead of starting the new build.
  EXPECT_THROW(Headless::PutInPlaceAndRestart(temp / "launcher" / name, temp / "unpacked", "9.0.0",
                                              std::vector<std::string>{"--no-start"}, run.get_token()),
               CancelledError);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no line says it restarts";
  EXPECT_EQ(AsText(ReadFileBytes(temp / "launcher" / name)), new_build);
  // The new library is in place as well, so the whole unpacked folder was moved and not only the
  // executable.
  EXPECT_EQ(AsText(ReadFileBytes(temp / "launcher/libnew.so")), "new");
}

TEST(ProgramTest, LauncherBuildAndVersion) {
  // Only a path whose file name is exactly the launcher build's name counts as self-updatable; any
  // other name, or no path, gives nullopt.
  EXPECT_EQ(Program::SelfUpdatableOf(fs::path("/opt/zm/zelvomarun-launcher")), fs::path("/opt/zm/zelvomarun-launcher"));
  EXPECT_EQ(Program::SelfUpdatableOf(fs::path("/opt/zm/zelvomarun-launcher-testkey")), std::nullopt);
  EXPECT_EQ(Program::SelfUpdatableOf(fs::path("/opt/zm/ZelvoMarun.exe")), std::nullopt);
  EXPECT_EQ(Program::SelfUpdatableOf(std::nullopt), std::nullopt);
  // The version is three dot-separated numbers.
  EXPECT_THAT(Program::Version(), testing::MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+"));
}

TEST(ProgramTest, InstallRoot) {
  test::TempFolder temp;
  const fs::path launcher = temp / "launcher";
  fs::create_directories(launcher);
  const fs::path cwd = fs::current_path();

  // The install root is taken from --root first, then from launcher.json's InstallFolder in the
  // launcher folder, then from the launcher folder itself. A relative --root is made absolute
  // against the current folder and normalized, which drops its trailing slash.
  EXPECT_EQ(Program::InstallRootIn({}, launcher), launcher) << "the launcher's own folder";
  EXPECT_EQ(Program::InstallRootIn({{"root", "games/zm/"}}, launcher), cwd / "games/zm") << "relative --root";
  temp.Write("launcher/launcher.json", R"({"InstallFolder": "/srv/zm"})");
  EXPECT_EQ(Program::InstallRootIn({}, launcher), fs::path("/srv/zm")) << "launcher.json's folder";
  // /a/./b/../c normalizes to /a/c: the dot goes, and b/.. cancel out.
  EXPECT_EQ(Program::InstallRootIn({{"root", "/a/./b/../c"}}, launcher), fs::path("/a/c")) << "--root wins";
  // An empty --root is refused with ArgumentError rather than falling back.
  EXPECT_THROW(Program::InstallRootIn({{"root", ""}}, launcher), ArgumentError);
}

// What the window mode's backend and model get from the command line and the process facts.
TEST(ProgramTest, WindowSettingsFromTheCommandLine) {
  test::TempFolder temp;
  const fs::path launcher = temp / "launcher";
  fs::create_directories(launcher);
  const fs::path self = launcher / "zelvomarun-launcher";
  struct Case {
    const char* intent;
    std::vector<std::string> args;
    Options options;
    bool updated;
    fs::path root;
    std::optional<fs::path> launcher_path;
    std::chrono::seconds watch;
  };
  // LauncherPath is the program path only when self-update may run, so --no-self-update or having
  // just updated gives nullopt. RestartArgs are always the arguments as given, and a --watch that
  // is not a number gives 60.
  const std::vector<Case> cases = {
      {"no arguments: no restart arguments", {}, {}, false, launcher, self, std::chrono::seconds(60)},
      {"--window --no-self-update: self-update off, the options kept for a restart",
       {"--window", "--no-self-update"}, {{"window", ""}, {"no-self-update", ""}}, false, launcher, std::nullopt,
       std::chrono::seconds(60)},
      {"just updated: no second self-update", {"--window"}, {{"window", ""}}, true, launcher, std::nullopt,
       std::chrono::seconds(60)},
      {"--watch and --root", {"--window", "--watch", "120", "--root", "/srv/zm"},
       {{"window", ""}, {"watch", "120"}, {"root", "/srv/zm"}}, false, "/srv/zm", self, std::chrono::seconds(120)},
      {"a --watch that is no number", {"--window", "--watch", "soon"}, {{"window", ""}, {"watch", "soon"}}, false,
       launcher, self, std::chrono::seconds(60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // self is passed as the program path and launcher as its folder, so in every row the model's
    // launcher folder and default install folder are that folder.
    const Program::WindowSettings settings = Program::WindowSettingsOf(c.args, c.options, self, launcher, c.updated);
    EXPECT_EQ(settings.InstallRoot, c.root);
    EXPECT_EQ(settings.LauncherPath, c.launcher_path);
    EXPECT_EQ(settings.RestartArgs, c.args);
    EXPECT_EQ(settings.Model.WatchTime, c.watch);
    EXPECT_EQ(settings.Model.LauncherFolder, launcher);
    EXPECT_EQ(settings.Model.DefaultInstallFolder, launcher);
  }
  EXPECT_EQ(Program::WindowSettingsOf({}, {}, std::nullopt, launcher, false).LauncherPath, std::nullopt)
      << "a program under another name never updates itself";
  // With --url set, the chosen address's source describes itself as exactly that URL.
  EXPECT_EQ(Program::ChooseUpdateAddress({{"url", "http://127.0.0.1:9/"}}, {}).Source()->Describe(),
            "http://127.0.0.1:9/")
      << "--url is the source the backend reads from";
}

// Checks the PNG signature, then the IHDR width and height, which are stored big-endian at offsets
// 16 and 20.
TEST(ResourcesTest, TheIconIsA256PixelPng) {
  const std::optional<ByteView> icon = Resources::Find("zmicon-256.png");
  ASSERT_TRUE(icon);
  // At least 24 bytes are needed so that both 4-byte reads at 16 and 20 stay in range.
  ASSERT_GT(icon->size(), 24u);
  const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), icon->begin()));
  // Joins four bytes with the most significant byte first.
  auto be32 = [&](std::size_t at) {
    return (uint32_t{(*icon)[at]} << 24) | (uint32_t{(*icon)[at + 1]} << 16) | (uint32_t{(*icon)[at + 2]} << 8) |
           (*icon)[at + 3];
  };
  EXPECT_EQ(be32(16), 256u);
  EXPECT_EQ(be32(20), 256u);
  EXPECT_TRUE(Resources::Find("zmicon.ico"));
  EXPECT_TRUE(Resources::Find("background.png"));
  // Lookup is by the exact name, so a name without its extension finds nothing.
  EXPECT_FALSE(Resources::Find("zmicon"));
}

// An in-memory InputStream over a string. Each Read hands out up to buffer.size() bytes and
// returns 0 once everything has been read.
class BytesStream final : public InputStream {
 public:
  explicit BytesStream(std::string text) : text_(std::move(text)) {}
  std::size_t Read(std::span<uint8_t> buffer) override {
    // at_ never passes text_.size(), so the subtraction cannot wrap.
    const std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::copy_n(text_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

// WriteIfChanged compares the stream with the file. Equal content leaves the file untouched,
// modification time included; different content replaces it and leaves no .new file behind; a
// missing file is created.
TEST(SetupTest, WriteIfChangedLeavesAnEqualFileAlone) {
  test::TempFolder temp;
  const fs::path file = temp.Write("entry.desktop", "same");
  // The time is set an hour back, so any rewrite would show up as a changed time.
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

// MakeShortcuts writes the desktop entry and the icon under the given folder in the applications
// and hicolor layout and prints one line naming the entry. A program path containing a newline is
// refused with ArgumentError.
TEST(SetupTest, MenuEntryAndIconUnderTheShortcutFolder) {
  test::TempFolder temp;
  // The folder name holds a space; the entry is compared with DesktopEntry built for the same
  // path.
  const fs::path exe = temp / "zm dir/zelvomarun-launcher";
  testing::internal::CaptureStdout();
  Setup::MakeShortcuts(exe, "linux-x64", temp / "menu");
  const std::string said = testing::internal::GetCapturedStdout();
  const fs::path entry = temp / "menu/applications/zelvomarun.desktop";
  const fs::path icon = temp / "menu/icons/hicolor/256x256/apps/zelvomarun.png";
  EXPECT_EQ(said, "menu entry: " + entry.string() + "\n");
  EXPECT_EQ(AsText(ReadFileBytes(entry)), FirstRun::DesktopEntry(exe, icon));
  // The written icon is checked by size against the embedded 256-pixel picture.
  EXPECT_EQ(ReadFileBytes(icon).size(), Resources::Find("zmicon-256.png")->size());
  EXPECT_THROW(Setup::MakeShortcuts(temp / "a\nb/zelvomarun-launcher", "linux-x64", temp / "menu"), ArgumentError);
}

}  // namespace
}  // namespace zm::app
