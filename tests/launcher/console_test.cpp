// Runs the built launcher (linked to trust the test key) in the console against releases from
// the test publisher, served on 127.0.0.1, and checks its lines, exit codes and the folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/console_runs.h"
#include "launcher/headless.h"
#include "launcher/program.h"
#include "launcher/resources.h"
#include "launcher_core/settings/update_address.h"
#ifdef _WIN32
#include "launcher/shortcut.h"
#endif
#include "support/executable.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "updates/disk/streams.h"
#include "updates/documents/server_layout.h"
#include "updates/installer/folder_lock.h"
#include "updates/installer/installer.h"
#include "updates/journal/hook.h"
#include "updates/platform/process.h"
#include "updates/self_update/first_run.h"

namespace fs = std::filesystem;
using testing::AllOf;
using testing::Contains;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

namespace zm::app {
namespace {

using test::FileSpec;
using test::FileSpecs;
using namespace test_console;

class ConsoleTest : public ConsoleRuns {
 protected:
  ConsoleTest() {
    server_.ServeFolder(temp_ / "server");
    url_ = server_.BaseUrl();
  }

  // A copy of the test launcher under the launcher build's own name, so that it installs and
  // updates itself.
  fs::path LauncherBuild(const std::string& folder) const {
    const fs::path exe = temp_ / folder / LauncherName();
    fs::create_directories(exe.parent_path());
    fs::copy_file(ZM_TEST_LAUNCHER_EXECUTABLE, exe);
    return exe;
  }

  // Starts the launcher with its output going to `out`; the shell hands its own process over
  // to it, so that a signal to the child reaches the launcher.
  ChildProcess StartToFile(std::vector<std::string> args, const fs::path& out) const {
    ProcessStart start = Start(std::move(args));
    start.Arguments.insert(start.Arguments.begin(), start.Executable.string());
    start.Arguments.insert(start.Arguments.begin(), {"-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>&1"});
    start.Executable = "/bin/sh";
    start.Environment.emplace_back("OUT", out.string());
    return ChildProcess::Start(start);
  }

  // Waits until the launcher's output in `out` holds a line that fits `shape` (30 s at most).
  static bool WaitForLine(const fs::path& out, std::string_view shape) {
    const auto deadline = std::chrono::steady_clock::now() + test::kHungAfter;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(out))
        for (const std::string& line : Lines(ReadText(out)))
          if (FitsShape(line, shape)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A process whose executable lies in the client folder, as a running client's does; it runs
  // until it is killed.
  ChildProcess StartClientProcess(const std::string& name) const {
    const fs::path exe = ClientFolder() / name;
    if (!fs::exists(exe)) fs::copy_file("/bin/sleep", exe);
    return ChildProcess::Start({exe, {"600"}, ClientFolder(), {}});
  }

  test::TestHttpServer server_;
};

TEST_F(ConsoleTest, AFirstInstallStartsTheClient) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}, {"data/a.txt", FileSpec::File("alpha")}});

  Processes::CapturedRun run = Run({});
  ASSERT_TRUE(run.Exit);
  EXPECT_EQ(run.Exit->Code, 0) << run.Output;
  const std::vector<std::string> said = Said(run.Output);
  ASSERT_EQ(said.size(), 3u) << run.Output;
  EXPECT_THAT(said[0], AllOf(StartsWith("update: nothing -> 2025.1.1.1, 2 files, "), EndsWith(" to download")));
  EXPECT_THAT(said[1], Fits("installed 2025.1.1.1 in #.# s: 2 added, 0 replaced, 0 removed, 0 patched"));
  EXPECT_THAT(said[2], Fits("started " + ClientName() + " 2025.1.1.1 (pid #); watching it for 60 s"));
  EXPECT_THAT(Lines(run.Output), Contains("client ran in " + ClientFolder().string()));
  EXPECT_EQ(ReadText(ClientFolder() / "data/a.txt"), "alpha");
}

TEST_F(ConsoleTest, AnUpdateByPatchThenUpToDate) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}, {"data/a.txt", FileSpec::File(std::string(4000, 'a'))}});
  ASSERT_EQ(Run({"--no-start"}).Exit->Code, 0);
  Release("2025.2.1.1", 2, {{ClientName(), Client(0)}, {"data/a.txt", FileSpec::File(std::string(4000, 'a') + "b")}},
          {"2025.1.1.1"});

  Processes::CapturedRun check = Run({"--check"});
  EXPECT_EQ(check.Exit->Code, 0);
  EXPECT_THAT(Said(check.Output), ElementsAre(StartsWith("update: 2025.1.1.1 -> 2025.2.1.1, 1 files, ")));
  EXPECT_EQ(ReadText(ClientFolder() / "data/a.txt"), std::string(4000, 'a')) << "--check changes nothing";

  Processes::CapturedRun update = Run({"--no-start"});
  EXPECT_EQ(update.Exit->Code, 0);
  EXPECT_THAT(Said(update.Output),
              ElementsAre(StartsWith("update: 2025.1.1.1 -> 2025.2.1.1, 1 files, "),
                          Fits("installed 2025.2.1.1 in #.# s: 0 added, 1 replaced, 0 removed, 1 patched")));
  EXPECT_EQ(ReadText(ClientFolder() / "data/a.txt"), std::string(4000, 'a') + "b");

  Processes::CapturedRun again = Run({"--check"});
  EXPECT_EQ(again.Exit->Code, 0);
  EXPECT_THAT(Said(again.Output), ElementsAre("2025.2.1.1 is the stable release"));
}

TEST_F(ConsoleTest, ARollbackStaysOnTheOlderReleaseAndStartsIt) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}, {"v.txt", FileSpec::File("one")}});
  ASSERT_EQ(Run({"--no-start"}).Exit->Code, 0);
  Release("2025.2.1.1", 2, {{ClientName(), Client(0)}, {"v.txt", FileSpec::File("two")}});
  ASSERT_EQ(Run({"--no-start"}).Exit->Code, 0);

  Processes::CapturedRun run = Run({"--rollback"});
  EXPECT_EQ(run.Exit->Code, 0) << run.Output;
  EXPECT_THAT(Said(run.Output),
              ElementsAre("rolled back to 2025.1.1.1", "stable is 2025.2.1.1, which this folder rolled back from; staying on 2025.1.1.1",
                          StartsWith("started " + ClientName() + " 2025.1.1.1 (pid ")));
  EXPECT_EQ(ReadText(ClientFolder() / "v.txt"), "one");

  Processes::CapturedRun later = Run({"--no-start"});
  EXPECT_THAT(Said(later.Output), ElementsAre(StartsWith("stable is 2025.2.1.1, which this folder rolled back from")));
}

TEST_F(ConsoleTest, ARepairPutsADamagedFileBack) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}, {"data/a.txt", FileSpec::File("alpha")}});
  ASSERT_EQ(Run({"--no-start"}).Exit->Code, 0);
  std::ofstream(ClientFolder() / "data/a.txt") << "damaged";

  Processes::CapturedRun run = Run({"--repair", "--no-start"});
  EXPECT_EQ(run.Exit->Code, 0) << run.Output;
  EXPECT_THAT(Said(run.Output), ElementsAre("repaired 1 files: data/a.txt", "2025.1.1.1 is the stable release"));
  EXPECT_EQ(ReadText(ClientFolder() / "data/a.txt"), "alpha");
}

TEST_F(ConsoleTest, RefusedUpdatesEndWithCode2) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}});
  {
    FolderLock lock = FolderLock::Take(ClientFolder());
    Processes::CapturedRun run = Run({"--no-start"});
    EXPECT_EQ(run.Exit->Code, 2);
    EXPECT_THAT(Said(run.Output),
                ElementsAre("update refused: " + ClientFolder().string() + ": another launcher is updating this folder"));
  }
  publisher_.WriteChannel({.version = "2025.1.1.1", .serial = 1, .platforms = {Platform()}, .sign = false});
  Processes::CapturedRun unsigned_run = Run({"--no-start"});
  EXPECT_EQ(unsigned_run.Exit->Code, 2);
  EXPECT_THAT(Said(unsigned_run.Output), ElementsAre(StartsWith("update refused: ")));
  EXPECT_FALSE(fs::exists(ClientFolder() / ClientName()));
}

TEST_F(ConsoleTest, AClientThatEndsEarlyGivesCode3AndTheRollbackHint) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}});
  ASSERT_EQ(Run({"--no-start"}).Exit->Code, 0);
  Release("2025.2.1.1", 2, {{ClientName(), Client(7)}});

  Processes::CapturedRun run = Run({"--watch", "30"});
  EXPECT_EQ(run.Exit->Code, 3) << run.Output;
  const std::vector<std::string> said = Said(run.Output);
  ASSERT_EQ(said.size(), 5u) << run.Output;
  EXPECT_EQ(said[2].substr(said[2].find(';')), "; watching it for 30 s");
  // The seconds are the watch's own time, which a loaded machine stretches past 0.
  const auto closed_with_7 = AllOf(StartsWith("the client closed after "), EndsWith(" s with code 7"));
  EXPECT_THAT(said[3], closed_with_7);
  EXPECT_EQ(said[4], "it was just updated to 2025.2.1.1; ZelvoMarun --rollback goes back to 2025.1.1.1");

  Processes::CapturedRun again = Run({});
  EXPECT_EQ(again.Exit->Code, 3);
  EXPECT_THAT(Said(again.Output).back(), closed_with_7) << "no hint without an update";
}

TEST_F(ConsoleTest, FailuresAreOneLineWithCode1) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
    const char* intent;
  };
  const std::vector<Case> cases = {
      {{"--url", "ftp://x/"}, "failed: --url ftp://x/: not an absolute http(s) URL", "a bad address, after ours"},
      {{"--install"},
       "failed: this is not a launcher build (" + LauncherName() + " next to its files)",
       "--install from a program under another name"},
      {{"--install-launcher-pack", "pack.tar.zst"},
       "failed: this is not an installed launcher (ZelvoMarun next to its files)",
       "a launcher pack for a program under another name"},
  };
  for (const Case& c : cases) {
    Processes::CapturedRun run = Run(c.args);
    EXPECT_EQ(run.Exit->Code, 1) << c.intent;
    EXPECT_THAT(Said(run.Output), ElementsAre(c.line)) << c.intent;
  }
}

TEST_F(ConsoleTest, APasswordInTheAddressIsNeverPrinted) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}});
  publisher_.WriteChannel({.version = "2025.1.1.1", .serial = 1, .platforms = {Platform()}, .sign = false});
  const std::string host = url_.substr(url_.find("//") + 2);  // "127.0.0.1:{port}/"
  struct Case {
    const char* intent;
    std::string url;
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the refusal names the source", "http://player:s3cret@" + host, 2,
       "update refused: http://player:***@" + host + ": the channel file is not signed by a Zelvo Marun release key"},
      {"the echo of an address that is not http(s)", "ftp://player:s3cret@" + host, 1,
       "failed: --url ftp://player:***@" + host + ": not an absolute http(s) URL"},
      {"the echo of an address with a query", "http://player:s3cret@" + host + "?k=1", 1,
       "failed: --url http://player:***@" + host + "?k=1: it has a query or fragment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    ProcessStart start = Start({"--no-start"});
    start.Arguments[3] = c.url;  // after "--root", the root and "--url"
    Processes::CapturedRun run = Processes::RunCaptured(start, std::chrono::seconds(60));
    ASSERT_TRUE(run.Exit);
    EXPECT_EQ(run.Exit->Code, c.code);
    EXPECT_THAT(Said(run.Output), ElementsAre(c.line));
    EXPECT_EQ((run.Output + run.Errors).find("s3cret"), std::string::npos) << run.Output << run.Errors;
  }
  EXPECT_EQ(server_.RequestsFor("channels/stable.json").at(0).Header("Authorization"), "Basic cGxheWVyOnMzY3JldA==")
      << "the request still carries the password";
}

TEST_F(ConsoleTest, AFailureLineHoldsTheWholeMessagePastANul) {
  const std::string name("a\0b", 3);
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}, {name, FileSpec::File("x")}});
  Processes::CapturedRun run = Run({"--no-start"});
  EXPECT_EQ(run.Exit->Code, 1);
  EXPECT_THAT(Said(run.Output), Contains(StartsWith("failed: refused path \"" + name + "\": ")));
}

#ifndef _WIN32  // a shell and SIGINT
TEST_F(ConsoleTest, CtrlCDuringADownloadStopsTheRun) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}, {"big.bin", FileSpec::File(std::string(100000, 'x'))}});
  const std::string object = Format::ObjectPath(publisher_.EntryOf("2025.1.1.1", "big.bin", Platform()).Sha256().Hex());
  // The download stalls for longer than the test waits: only Ctrl+C can end the run in time.
  server_.SetFault(object, {.stall_before_body = 2 * test::kHungAfter});

  const fs::path out = temp_ / "out.txt";
  ChildProcess launcher = StartToFile({}, out);

  const auto deadline = std::chrono::steady_clock::now() + test::kHungAfter;
  while (server_.RequestsFor(object).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(server_.RequestsFor(object).empty()) << "the download never began";
  ASSERT_EQ(::kill(launcher.Pid(), SIGINT), 0);

  std::optional<ExitStatus> status = launcher.WaitFor(test::kHungAfter);
  ASSERT_TRUE(status) << "Ctrl+C did not stop the run";
  EXPECT_EQ(*status, (ExitStatus{1, 0}));
  const std::vector<std::string> said = Said(ReadText(out));
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "stopped; a cut download continues at the next start");
  EXPECT_FALSE(fs::exists(ClientFolder() / ClientName())) << "nothing was installed";
}

// Under ulimit -f a write beyond the limit would end the process by SIGXFSZ without a word; the
// launcher ignores the signal, so the write fails and its line names the file and the limit.
TEST_F(ConsoleTest, AFileBeyondTheSizeLimitIsNamedInsteadOfASilentEnd) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}, {"big.bin", FileSpec::File(std::string(1 << 20, 'x'))}});
  ProcessStart start = Start({"--no-start"});
  start.Arguments.insert(start.Arguments.begin(), start.Executable.string());
  start.Arguments.insert(start.Arguments.begin(), {"-c", "ulimit -f 256; exec \"$0\" \"$@\""});
  start.Executable = "/bin/sh";
  const Processes::CapturedRun run = Processes::RunCaptured(start, test::kHungAfter);
  ASSERT_TRUE(run.Exit) << "the launcher did not end";
  EXPECT_EQ(*run.Exit, (ExitStatus{1, 0})) << run.Output;
  EXPECT_THAT(Said(run.Output),
              Contains(AllOf(StartsWith("failed: "),
                             HasSubstr(": the file passes the size limit of this system or drive (File too large)"))));
}

#endif

#ifndef _WIN32  // a desktop entry and its icon: the Linux menu
TEST_F(ConsoleTest, InstallPutsTheLauncherInPlaceWithItsMenuEntry) {
  const fs::path exe = LauncherBuild("download");
  const fs::path target = temp_ / "installed";
  const fs::path shortcuts = temp_ / "menu";

  Processes::CapturedRun run = Run({"--install", "--root", target.string(), "--shortcuts", shortcuts.string()}, exe);
  EXPECT_EQ(run.Exit->Code, 0) << run.Output;
  const fs::path entry = shortcuts / "applications/zelvomarun.desktop";
  const std::vector<std::string> said = Said(run.Output);
  ASSERT_EQ(said.size(), 3u) << run.Output;
  EXPECT_THAT(said[0], StartsWith(target.string() + ": "));
  EXPECT_EQ(said[1], "menu entry: " + entry.string());
  EXPECT_EQ(said[2], "installed launcher: " + (target / "zelvomarun-launcher").string());

  EXPECT_TRUE(fs::exists(target / "zelvomarun-launcher"));
  EXPECT_THAT(ReadText(entry), HasSubstr("Exec=\"" + (target / "zelvomarun-launcher").string() + "\""));
  const Bytes icon = ReadFileBytes(shortcuts / "icons/hicolor/256x256/apps/zelvomarun.png");
  const std::optional<ByteView> built_in = Resources::Find("zmicon-256.png");
  ASSERT_TRUE(built_in);
  EXPECT_TRUE(std::equal(icon.begin(), icon.end(), built_in->begin(), built_in->end()));

  if (fs::exists("/usr/bin/desktop-file-validate")) {
    ProcessStart validate{"/usr/bin/desktop-file-validate", {entry.string()}, {}, {}};
    Processes::CapturedRun checked = Processes::RunCaptured(validate, test::kHungAfter);
    ASSERT_TRUE(checked.Exit);
    EXPECT_EQ(checked.Exit->Code, 0) << checked.Output << checked.Errors;
  }

  // Run again from the installed copy: it is the installed launcher, and nothing is rewritten.
  const auto written = fs::last_write_time(entry);
  Processes::CapturedRun here =
      Run({"--install", "--root", target.string(), "--shortcuts", shortcuts.string()}, target / "zelvomarun-launcher");
  EXPECT_EQ(here.Exit->Code, 0) << here.Output;
  EXPECT_THAT(Said(here.Output).front(), HasSubstr("this is the installed launcher"));
  EXPECT_EQ(fs::last_write_time(entry), written);
}

#else  // the Windows setup: the windowless build is its executable alone, the links are shell links

TEST_F(ConsoleTest, InstallPutsTheLauncherInPlaceWithShortcuts) {
  const fs::path exe = LauncherBuild("download");
  ASSERT_EQ(FirstRun::LauncherFiles(Platform()), std::vector<std::string>{LauncherName()})
      << "a build without the window ships no toolkit files beside the launcher";
  const fs::path target = temp_ / "installed";
  const fs::path shortcuts = temp_ / "menu";
  const fs::path installed = target / LauncherName();
  const fs::path links[] = {shortcuts / "Desktop" / "Zelvo Marun.lnk", shortcuts / "Programs" / "Zelvo Marun.lnk"};

  Processes::CapturedRun run = Run({"--install", "--root", target.string(), "--shortcuts", shortcuts.string()}, exe);
  EXPECT_EQ(run.Exit->Code, 0) << run.Output;
  EXPECT_THAT(Said(run.Output),
              ElementsAre(target.string() + ": no launcher is installed", "shortcut: " + links[0].string(),
                          "shortcut: " + links[1].string(), "installed launcher: " + installed.string()));
  EXPECT_EQ(ReadFileBytes(installed), ReadFileBytes(exe));
  for (const fs::path& link : links) EXPECT_EQ(Shortcut::Read(link).Target, installed) << link;

  // Run again from the installed copy: it is the installed launcher, stays where it is and
  // makes its links again.
  Processes::CapturedRun here =
      Run({"--install", "--root", target.string(), "--shortcuts", shortcuts.string()}, installed);
  EXPECT_EQ(here.Exit->Code, 0) << here.Output;
  EXPECT_THAT(Said(here.Output),
              ElementsAre(target.string() + ": this is the installed launcher", "shortcut: " + links[0].string(),
                          "shortcut: " + links[1].string(), "installed launcher: " + installed.string()));
}

#endif

TEST_F(ConsoleTest, ALauncherPackIsPutInPlaceAndRestarted) {
  const fs::path exe = LauncherBuild("launcher");
  publisher_.PublishLauncher("9.0.0", {{LauncherName(), NewLauncher()}}, Platform());
  const fs::path pack = publisher_.PathOf("launcher/9.0.0/" + Platform() + ".tar.zst");

  ProcessStart start;
  start.Executable = exe;
  start.Arguments = {"--install-launcher-pack", pack.string()};
  Processes::CapturedRun run = Processes::RunCaptured(start, test::kHungAfter);
  ASSERT_TRUE(run.Exit);
  EXPECT_EQ(run.Exit->Code, 0) << run.Output << run.Errors;
  EXPECT_THAT(Lines(run.Output), ElementsAre("installed 1 launcher files from " + pack.string() + "; restarting",
                                             "new launcher [local] --version"));
}

TEST_F(ConsoleTest, ASelfUpdateRestartsTheNewBuildWithoutRepeatingARollback) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}});
  ASSERT_EQ(Run({"--no-start"}).Exit->Code, 0);
  Release("2025.2.1.1", 2, {{ClientName(), Client(0)}});
  ASSERT_EQ(Run({"--no-start"}).Exit->Code, 0);
  const FileRef archive =
      publisher_.PublishLauncher("9.0.0", {{LauncherName(), NewLauncher()}}, Platform());
  publisher_.WriteChannel({.version = "2025.2.1.1", .serial = 2, .platforms = {Platform()},
                           .launcher = LauncherRelease("9.0.0", FileRefMap{{Platform(), archive}})});
  const fs::path exe = LauncherBuild("launcher");

  Processes::CapturedRun check = Run({"--check"}, exe);
  EXPECT_EQ(check.Exit->Code, 0);
  EXPECT_THAT(Said(check.Output), ElementsAre("launcher: 1.0.0 -> 9.0.0, " + Headless::Bytes(archive.Size()),
                                              "2025.2.1.1 is the stable release"));

  Processes::CapturedRun run = Run({"--rollback", "--no-start"}, exe);
  EXPECT_EQ(run.Exit->Code, 0) << run.Output;
  EXPECT_THAT(Said(run.Output),
              ElementsAre("rolled back to 2025.1.1.1", StartsWith("launcher: 1.0.0 -> 9.0.0, "),
                          "launcher 9.0.0 is in place; restarting it",
                          "new launcher [9.0.0] --root " + Root().string() + " --url " + server_.BaseUrl() +
                              " --no-start"));
  EXPECT_EQ(ReadText(exe), NewLauncher().content);
}


// A Ctrl+C while the journal runs: the apply takes no stop token and finishes, and the step ends
// with the stop, so the start step never follows.
TEST_F(ConsoleTest, CtrlCDuringTheApplyLetsItFinishAndStartsNoClient) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}, {"data/a.txt", FileSpec::File("alpha")}});
  const core::UpdateAddress address = core::UpdateAddress::Choose(url_, std::nullopt);
  Installer installer(address.Source(), Platform(), Program::TrustedKeys(), {}, 8);
  std::stop_source run;
  // The journal's first change on disk stands for the moment the key is pressed.
  JournalHook::Set([&run](int64_t) { run.request_stop(); });

  testing::internal::CaptureStdout();
  EXPECT_THROW(Headless::UpdateAsync(installer, address, ClientFolder(), {}, run.get_token()), CancelledError);
  JournalHook::Set({});
  EXPECT_THAT(Said(testing::internal::GetCapturedStdout()),
              ElementsAre(StartsWith("update: nothing -> 2025.1.1.1, "),
                          Fits("installed 2025.1.1.1 in #.# s: 2 added, 0 replaced, 0 removed, 0 patched")));
  EXPECT_EQ(ReadText(ClientFolder() / "data/a.txt"), "alpha") << "the apply ran to its end";
  EXPECT_NO_THROW(FolderLock::Take(ClientFolder())) << "the folder lock was released";

  Processes::CapturedRun next = Run({"--no-start"});
  EXPECT_EQ(next.Exit->Code, 0);
  EXPECT_THAT(Said(next.Output), ElementsAre("2025.1.1.1 is the stable release"));
}

// The client started by the console sees neither of the variables the launcher speaks to its
// own copies through.
TEST_F(ConsoleTest, TheHandOverVariablesAreClearedBeforeAnythingStarts) {
  Release("2025.1.1.1", 1,
          {{ClientName(), FileSpec::Exec("#!/bin/sh\necho \"variables [${ZM_LAUNCHER_UPDATED-unset}] "
                                         "[${ZM_LAUNCHER_INSTALLED-unset}]\"\n")}});
  Processes::CapturedRun run =
      Run({"--watch", "5"}, ZM_TEST_LAUNCHER_EXECUTABLE, {{"ZM_LAUNCHER_UPDATED", "5.0.0"}, {"ZM_LAUNCHER_INSTALLED", "1"}});
  EXPECT_EQ(run.Exit->Code, 0) << run.Output;
  EXPECT_THAT(Lines(run.Output), Contains("variables [unset] [unset]"));
}

// What a self-update left beside a launcher build goes at its next start: older and equal
// versions, the setup and pack copies, set-aside files; a newer download stays to be resumed.
// A program under another name cleans nothing.
TEST_F(ConsoleTest, ALauncherBuildCleansUpAfterASelfUpdateAtStart) {
  struct Case {
    const char* intent;
    bool launcher_build;
    std::vector<std::string> left;  // what stays of .zm-launcher
    bool aside_gone;
  };
  const std::vector<Case> cases = {
      {"a launcher build", true, {"9.0.0"}, true},
      {"a program under another name", false, {"0.9.0", "1.0.0", "9.0.0", "aside.txt", "local", "setup"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    const fs::path folder = temp_ / (c.launcher_build ? "build" : "other");
    const fs::path exe =
        folder / (c.launcher_build ? LauncherName()
                                   : "zm-copy" + fs::path(ZM_TEST_LAUNCHER_EXECUTABLE).extension().string());
    fs::create_directories(folder);
    fs::copy_file(ZM_TEST_LAUNCHER_EXECUTABLE, exe);
    const fs::path work = folder / ".zm-launcher";
    for (const char* sub : {"0.9.0", "1.0.0", "9.0.0", "setup", "local"}) fs::create_directories(work / sub / "files");
    std::ofstream(work / "aside.txt") << "old-launcher.old\n";
    std::ofstream(folder / "old-launcher.old") << "set aside";

    Processes::CapturedRun run = Run({"--version"}, exe);
    EXPECT_EQ(run.Exit->Code, 0);
    EXPECT_THAT(Lines(run.Output), ElementsAre(Program::Version()));
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(work)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(fs::exists(folder / "old-launcher.old"), !c.aside_gone);
  }
}

// After a self-update restart the new process does not update itself again; an empty
// ZM_LAUNCHER_UPDATED counts as absent.
TEST_F(ConsoleTest, ARestartedLauncherDoesNotUpdateItselfAgain) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}});
  ASSERT_EQ(Run({"--no-start"}).Exit->Code, 0);
  const FileRef archive = publisher_.PublishLauncher("9.0.0", {{LauncherName(), NewLauncher()}}, Platform());
  publisher_.WriteChannel({.version = "2025.1.1.1", .serial = 1, .platforms = {Platform()},
                           .launcher = LauncherRelease("9.0.0", FileRefMap{{Platform(), archive}})});
  const fs::path exe = LauncherBuild("launcher");
  const std::string own = ReadText(exe);

  struct Case {
    const char* intent;
    std::string updated;  // ZM_LAUNCHER_UPDATED at start
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"after a restart into another version", "9.0.0",
       {"this launcher is 1.0.0 after updating to 9.0.0; not updating again", "2025.1.1.1 is the stable release"}},
      {"after a launcher pack", "local",
       {"this launcher is 1.0.0 after updating to local; not updating again", "2025.1.1.1 is the stable release"}},
      {"after a restart into this very version", "1.0.0", {"2025.1.1.1 is the stable release"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    Processes::CapturedRun run = Run({"--no-start"}, exe, {{"ZM_LAUNCHER_UPDATED", c.updated}});
    EXPECT_EQ(run.Exit->Code, 0) << run.Output;
    EXPECT_EQ(Said(run.Output), c.said);
    EXPECT_EQ(ReadText(exe), own) << "the launcher was not replaced";
  }

  Processes::CapturedRun empty = Run({"--check"}, exe, {{"ZM_LAUNCHER_UPDATED", ""}});
  EXPECT_THAT(Said(empty.Output), ElementsAre("launcher: 1.0.0 -> 9.0.0, " + Headless::Bytes(archive.Size()),
                                              "2025.1.1.1 is the stable release"))
      << "an empty value is no update";
}

// A client running from the folder: --play-anyway starts another on the installed release; else
// the console waits, and a client that starts during the download holds the apply back.
TEST_F(ConsoleTest, RunningClientsHoldTheUpdateBackOrPlayAnyway) {
  Release("2025.1.1.1", 1, {{ClientName(), Client(0)}, {"v.txt", FileSpec::File("one")}});
  ASSERT_EQ(Run({"--no-start"}).Exit->Code, 0);
  // A file of its own, so that the update fetches it whole (no patch).
  Release("2025.2.1.1", 2, {{ClientName(), Client(0)}, {"v.txt", FileSpec::File("one")}, {"w.txt", FileSpec::File("two")}});
  ChildProcess first = StartClientProcess("helper");

  Processes::CapturedRun anyway = Run({"--play-anyway"});
  EXPECT_EQ(anyway.Exit->Code, 0) << anyway.Output;
  EXPECT_THAT(Said(anyway.Output),
              ElementsAre(StartsWith("update: 2025.1.1.1 -> 2025.2.1.1, "),
                          "1 client(s) running from this folder; starting another on 2025.1.1.1 without updating",
                          Fits("started " + ClientName() + " 2025.1.1.1 (pid #); watching it for 60 s")));
  EXPECT_FALSE(fs::exists(ClientFolder() / "w.txt"));

  const std::string object = Format::ObjectPath(publisher_.EntryOf("2025.2.1.1", "w.txt", Platform()).Sha256().Hex());
  server_.SetFault(object, {.held = true});
  const fs::path out = temp_ / "out.txt";
  ChildProcess launcher = StartToFile({"--no-start"}, out);
  ASSERT_TRUE(WaitForLine(out, "1 client(s) running from this folder (pid " + std::to_string(first.Pid()) +
                                   "); the download starts when they are closed (Ctrl+C stops)"))
      << ReadText(out);
  first.KillTree();
  first.Wait();

  const auto deadline = std::chrono::steady_clock::now() + test::kHungAfter;
  while (server_.RequestsFor(object).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(server_.RequestsFor(object).empty()) << "the download never began: " << ReadText(out);
  ChildProcess second = StartClientProcess("helper");
  server_.ReleaseHeld();
  ASSERT_TRUE(WaitForLine(out, "a client was started meanwhile; installing when it is closed")) << ReadText(out);
  EXPECT_FALSE(fs::exists(ClientFolder() / "w.txt")) << "nothing is installed while it runs";
  second.KillTree();
  second.Wait();

  std::optional<ExitStatus> status = launcher.WaitFor(test::kHungAfter);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{0, 0})) << ReadText(out);
  EXPECT_THAT(Said(ReadText(out)).back(), Fits("installed 2025.2.1.1 in #.# s: 1 added, 0 replaced, 0 removed, 0 patched"));
  EXPECT_EQ(ReadText(ClientFolder() / "w.txt"), "two");
}

// The double-click of a freshly downloaded launcher: it installs itself into the per-user
// folder, makes the menu entry and the icon, and the installed copy takes over in its place,
// started without arguments in its own folder, and opens the window (here: says that there is
// no display).
TEST_F(ConsoleTest, ADoubleClickInstallsTheLauncherAndTheInstalledCopyTakesOver) {
  const fs::path exe = LauncherBuild("download");
  const fs::path home = temp_ / "home";
  const fs::path installed = home / ".local/share/zelvomarun";
  ProcessStart start{exe, {}, temp_ / "download", {{"HOME", home.string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                                                   {"QT_QPA_PLATFORM", ""}}};
  Processes::CapturedRun run = Processes::RunCaptured(start, test::kHungAfter);
  ASSERT_TRUE(run.Exit);
  EXPECT_EQ(run.Exit->Code, 1) << run.Output << run.Errors;
  EXPECT_THAT(Lines(run.Errors), ElementsAre("launcher 1.0.0 (linux-x64) started",
                                             "failed: no display to open the window on (DISPLAY is not set)"));
  EXPECT_EQ(ReadFileBytes(installed / LauncherName()), ReadFileBytes(exe));
  EXPECT_THAT(ReadText(home / ".local/share/applications/zelvomarun.desktop"),
              HasSubstr("Exec=\"" + (installed / LauncherName()).string() + "\""));
  EXPECT_TRUE(fs::exists(home / ".local/share/icons/hicolor/256x256/apps/zelvomarun.png"));
  // The window's log lies beside the copy that opened it: the installed one.
  EXPECT_THAT(ReadText(installed / "launcher.log"), HasSubstr("launcher 1.0.0 (linux-x64) started"));
  EXPECT_FALSE(fs::exists(temp_ / "download/launcher.log"));

  // A launcher build beside a client folder of its own runs where it is: nothing is installed
  // and its own window opens.
  const fs::path portable = LauncherBuild("portable");
  fs::create_directories(temp_ / "portable/client");
  fs::remove_all(home);
  start.Executable = portable;
  start.WorkingFolder = temp_ / "portable";
  Processes::CapturedRun here = Processes::RunCaptured(start, test::kHungAfter);
  ASSERT_TRUE(here.Exit);
  EXPECT_EQ(here.Exit->Code, 1) << here.Output << here.Errors;
  EXPECT_THAT(ReadText(temp_ / "portable/launcher.log"), HasSubstr("launcher 1.0.0 (linux-x64) started"));
  EXPECT_FALSE(fs::exists(installed)) << "nothing was installed";
}

}  // namespace
}  // namespace zm::app
