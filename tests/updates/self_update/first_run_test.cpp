/*
 * Tests the first-run logic that picks where a downloaded launcher belongs, decides whether to
 * install it, start an installed one or run in place, and then installs it and writes a desktop
 * entry. The folder helpers are checked against explicit paths and scoped environment variables.
 * Plan is driven by tables whose arrange steps lay out files in a fresh folder, with a stub that
 * counts version questions. AskVersion runs real shell scripts to show how a printed version is
 * read, trimmed, refused and timed out. The Install and desktop-entry tests check the copied
 * files, modes, the staging folder, the move order and the exact entry text.
 */
#include "updates/self_update/first_run.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/executable.h"
#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/platform/process.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempFolder;

constexpr std::string_view kLinux = "linux-x64";
constexpr std::string_view kWindows = "win-x64";
// The desktop-entry checker; the escaping test runs it only when this file exists.
constexpr const char* kValidator = "/usr/bin/desktop-file-validate";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the permission and special bits, following links; a failed stat gives 0, which never
// matches an expected mode such as 0755.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedVariable {
 public:
  // A null value removes the variable for the scope. The old value is kept as a copy because the
  // pointer getenv returns may not survive a later setenv.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Restores the old value, or removes the variable when it did not exist before.
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(FirstRunFolderTest, DefaultFolderFollowsThePlatformName) {
  struct Case {
    const char* intent;
    std::string_view platform;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"linux installs under the user's data folder", kLinux, "/home/ann/.local/share/zelvomarun"},
      {"windows installs under local application data", kWindows, "/appdata/Local/ZelvoMarun"},
      {"any other platform name takes the home folder", "linux-arm64", "/home/ann/.local/share/zelvomarun"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // The home and data folders are passed in, so the answers do not depend on the environment
    // running the test.
    EXPECT_EQ(FirstRun::DefaultFolder(c.platform, "/home/ann", "/appdata/Local"), c.expected);
  }
}

TEST(FirstRunFolderTest, DefaultFolderReadsTheHomeButNotTheDataHomeVariable) {
  {
    ScopedVariable home("HOME", "/home/bea");
    // XDG_DATA_HOME points elsewhere, so a matching answer shows the folder is built from HOME
    // alone.
    ScopedVariable data("XDG_DATA_HOME", "/elsewhere");
    EXPECT_EQ(FirstRun::DefaultFolder(kLinux), fs::path("/home/bea/.local/share/zelvomarun"));
  }
  {
    // With HOME empty the folder must still be absolute; only the suffix is checked because the
    // account's home differs between machines.
    ScopedVariable home("HOME", "");
    fs::path folder = FirstRun::DefaultFolder(kLinux);
    EXPECT_TRUE(folder.is_absolute()) << "an empty HOME falls back to the account's home: " << folder;
    EXPECT_TRUE(folder.string().ends_with("/.local/share/zelvomarun")) << folder;
  }
  {
    ScopedVariable data("LOCALAPPDATA", "/appdata/Local");
    EXPECT_EQ(FirstRun::DefaultFolder(kWindows), fs::path("/appdata/Local/ZelvoMarun"));
  }
  {
    // With LOCALAPPDATA unset there is nothing to build a Windows folder from, so an error is
    // expected instead.
    ScopedVariable data("LOCALAPPDATA", nullptr);
    EXPECT_THROW(FirstRun::DefaultFolder(kWindows), InvalidOperationError)
        << "never an install folder relative to wherever the launcher was started";
  }
}

TEST(FirstRunFolderTest, SameFolderComparesFullPathsExactly) {
  TempFolder temp;
  const fs::path here = temp / "a";
  struct Case {
    const char* intent;
    fs::path a;
    fs::path b;
    bool same;
  };
  // temp/a is never created, so these rows show that SameFolder resolves separators and dot
  // segments without the paths existing.
  const std::vector<Case> cases = {
      {"a trailing separator does not count", here, here.string() + "/", true},
      {"dot segments are resolved", here, temp.Path() / "b" / ".." / "a" / ".", true},
      {"a relative path is taken against the working folder", fs::current_path() / "x", "x", true},
      {"case counts on every platform", here, temp / "A", false},
      {"a folder inside is another folder", here, here / "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_EQ(FirstRun::SameFolder(c.a, c.b), c.same);
  }
}

TEST(FirstRunFolderTest, LauncherFilesStartWithTheExecutableAndMissingKeepsTheirOrder) {
  // Index 0 is the executable; the Plan and Install tests rely on that position.
  EXPECT_EQ(FirstRun::LauncherFiles(kLinux), std::vector<std::string>{"zelvomarun-launcher"})
      << "the system's toolkit is not shipped beside the launcher";
  EXPECT_EQ(FirstRun::LauncherFiles(kWindows), std::vector<std::string>{"ZelvoMarun.exe"})
      << "the window is drawn with the system's own API: no library beside it";

  TempFolder temp;
  fs::create_directories(temp / "here" / "ZelvoMarun.exe");  // a folder is not the file
  // Missing lists names that are absent, or present as something other than a file, in
  // LauncherFiles order.
  EXPECT_EQ(FirstRun::Missing(temp / "here", kWindows), (std::vector<std::string>{"ZelvoMarun.exe"}));
  temp.Write("here/zelvomarun-launcher", "launcher");
  // Linux needs only the executable, so writing that one file leaves nothing missing.
  EXPECT_TRUE(FirstRun::Missing(temp / "here", kLinux).empty());
}

TEST(FirstRunFolderTest, ProblemNamesGitCheckoutsAndFiles) {
  TempFolder temp;
  temp.Write("checkout/.git/HEAD", "ref: refs/heads/main\n");
  // Here .git is a file inside the client folder rather than a folder in the top folder.
  temp.Write("client-checkout/client/.git", "gitdir: ../../elsewhere\n");
  temp.Write("plain-file", "not a folder");
  // This folder has a client folder but no .git, so it must raise no problem.
  fs::create_directories(temp / "fine" / "client");
  struct Case {
    const char* intent;
    fs::path folder;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"a .git folder in the folder", temp / "checkout",
       (temp / "checkout").string() + " is a git checkout; the launcher is never installed into one"},
      {"a .git file in its client folder (a worktree)", temp / "client-checkout",
       (temp / "client-checkout").string() + " is a git checkout; the launcher is never installed into one"},
      {"a file where the folder should be", temp / "plain-file", (temp / "plain-file").string() + " is a file"},
      {"a folder with a client and no .git", temp / "fine", std::nullopt},
      {"a folder that does not exist yet", temp / "nothing" / "here", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_EQ(FirstRun::Problem(c.folder), c.problem);
  }
}

// A downloaded launcher in `download` and the install folder below `home`, both inside root_,
// which a table moves to a fresh folder for every case.
class FirstRunPlanTest : public ::testing::Test {
 public:  // the table's arrange steps work on the fixture from outside
  fs::path Here() const { return root_ / "download"; }
  // The Linux layout under a home folder inside root_, the same shape DefaultFolder builds from a
  // home.
  fs::path Target() const { return root_ / "home" / ".local" / "share" / "zelvomarun"; }

  // Writes each launcher file with content naming the file and the build, so two builds differ
  // byte for byte while one build written twice is identical; the equal-version rows rely on this.
  void PutBuild(const fs::path& folder, std::string_view platform, std::string_view build) {
    for (const std::string& name : FirstRun::LauncherFiles(platform)) {
      fs::create_directories(folder);
      std::ofstream(folder / name, std::ios::binary) << name << " of build " << build;
    }
  }

  TempFolder temp_;
  // Starts at the temp folder; DecidesByFolderVersionAndFiles moves it to a fresh subfolder for
  // each case.
  fs::path root_ = temp_.Path();
};

TEST_F(FirstRunPlanTest, DecidesByFolderVersionAndFiles) {
  using Arrange = std::function<void(FirstRunPlanTest&)>;
  struct Case {
    const char* intent;
    std::string_view platform;
    Arrange arrange;
    std::optional<std::string> answer;  // what the installed launcher says
    std::string version;                // this launcher's version
    bool force;
    FirstRunAction action;
    // The installed version Plan reports; it is none when the stub was not asked or when either
    // version was unusable for comparison.
    std::optional<std::string> installed;
    std::string reason;
    // How many times the version stub must run; 0 where Plan must decide without starting the
    // installed launcher.
    int asks;
  };
  auto build_here = [](FirstRunPlanTest& t) { t.PutBuild(t.Here(), kLinux, "A"); };
  auto same_build = [](FirstRunPlanTest& t) {
    t.PutBuild(t.Here(), kLinux, "A");
    t.PutBuild(t.Target(), kLinux, "A");
  };
  // Same version number but different bytes; used both for reinstalling at an equal version and
  // for the version-order rows.
  auto other_build = [](FirstRunPlanTest& t) {
    t.PutBuild(t.Here(), kLinux, "A");
    t.PutBuild(t.Target(), kLinux, "B");
  };
  // Rows whose download folder holds a client folder or a launcher.json run in place without
  // asking, unless force is set, in which case Plan plans an install instead.
  const std::vector<Case> cases = {
      {"a fresh download with nothing installed", kLinux, build_here, std::nullopt, "1.0.5", false,
       FirstRunAction::Install, std::nullopt, "no launcher is installed", 0},
      {"an install folder without the executable is not asked", kLinux,
       [](FirstRunPlanTest& t) {
         t.PutBuild(t.Here(), kLinux, "A");
         fs::create_directories(t.Target() / "client");
         fs::create_directories(t.Target() / "zelvomarun-launcher" / "inside");
       },
       "1.0.5", "1.0.5", false, FirstRunAction::Install, std::nullopt, "no launcher is installed", 0},
      {"the equal build is installed", kLinux, same_build, "1.0.5", "1.0.5", false, FirstRunAction::StartInstalled,
       "1.0.5", "this build is installed", 1},
      {"an equal version with other bytes is installed again", kLinux, other_build, "1.0.5", "1.0.5", false,
       FirstRunAction::Install, "1.0.5", "the installed files differ from this build", 1},
      {"an equal windows version whose executable has other bytes", kWindows,
       [](FirstRunPlanTest& t) {
         t.PutBuild(t.Here(), kWindows, "A");
         t.PutBuild(t.Target(), kWindows, "B");
       },
       "1.0.5", "1.0.5", false, FirstRunAction::Install, "1.0.5", "the installed files differ from this build", 1},
      {"an equal windows build", kWindows,
       [](FirstRunPlanTest& t) {
         t.PutBuild(t.Here(), kWindows, "A");
         t.PutBuild(t.Target(), kWindows, "A");
       },
       "1.0.5", "1.0.5", false, FirstRunAction::StartInstalled, "1.0.5", "this build is installed", 1},
      {"an older download hands over to the newer installed launcher", kLinux, other_build, "1.0.6", "1.0.5", false,
       FirstRunAction::StartInstalled, "1.0.6", "the installed launcher 1.0.6 is newer", 1},
      {"a newer download replaces the older installed launcher", kLinux, other_build, "1.0.4", "1.0.5", false,
       FirstRunAction::Install, "1.0.4", "the installed launcher 1.0.4 is older", 1},
      {"versions compare as numbers, not as texts", kLinux, other_build, "1.0.10", "1.0.9", false,
       FirstRunAction::StartInstalled, "1.0.10", "the installed launcher 1.0.10 is newer", 1},
      {"minor outranks build", kLinux, other_build, "1.1.0", "1.0.99", false, FirstRunAction::StartInstalled, "1.1.0",
       "the installed launcher 1.1.0 is newer", 1},
      {"an installed launcher that says nothing is overwritten", kLinux, same_build, std::nullopt, "1.0.5", false,
       FirstRunAction::Install, std::nullopt, "the installed launcher does not say its version", 1},
      {"an answer that is not x.y.z", kLinux, same_build, "1.0", "1.0.5", false, FirstRunAction::Install, std::nullopt,
       "the installed launcher does not say its version", 1},
      {"this launcher's own version is not x.y.z", kLinux, same_build, "1.0.5", "1.0.5.0", false,
       FirstRunAction::Install, std::nullopt, "the installed launcher does not say its version", 1},
      {"a download unpacked into a folder with a client stays", kLinux,
       [](FirstRunPlanTest& t) {
         t.PutBuild(t.Here(), kLinux, "A");
         fs::create_directories(t.Here() / "client");
       },
       std::nullopt, "1.0.5", false, FirstRunAction::RunHere, std::nullopt,
       "this folder is a launcher folder of its own", 0},
      {"a download beside a launcher.json stays", kLinux,
       [](FirstRunPlanTest& t) {
         t.PutBuild(t.Here(), kLinux, "A");
         std::ofstream(t.Here() / "launcher.json") << "{}";
       },
       std::nullopt, "1.0.5", false, FirstRunAction::RunHere, std::nullopt,
       "this folder is a launcher folder of its own", 0},
      {"force plans a launcher folder of its own all the same", kLinux,
       [](FirstRunPlanTest& t) {
         t.PutBuild(t.Here(), kLinux, "A");
         fs::create_directories(t.Here() / "client");
       },
       std::nullopt, "1.0.5", true, FirstRunAction::Install, std::nullopt, "no launcher is installed", 0},
      {"a launcher folder of its own stays even when the target could not take it", kLinux,
       [](FirstRunPlanTest& t) {
         t.PutBuild(t.Here(), kLinux, "A");
         fs::create_directories(t.Here() / "client");
         // A .git under the target would be a problem, but running in place is decided first, so
         // no error is raised.
         fs::create_directories(t.Target() / ".git");
       },
       std::nullopt, "1.0.5", false, FirstRunAction::RunHere, std::nullopt,
       "this folder is a launcher folder of its own", 0},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Each row gets its own root so one arrangement never leaks into the next; Here and Target
    // follow root_.
    root_ = temp_ / ("case-" + std::to_string(++number));
    c.arrange(*this);
    int asks = 0;
    fs::path asked;
    // Records the path it was asked about and returns the row's answer.
    FirstRun::VersionAsk ask = [&](const fs::path& exe) {
      ++asks;
      asked = exe;
      return c.answer;
    };
    FirstRunPlan plan = FirstRun::Plan(Here(), Target(), c.platform, c.version, ask, c.force);
    // The plan's folder is the full Target path in every row.
    EXPECT_EQ(plan, (FirstRunPlan{c.action, Target(), c.installed, c.reason}));
    EXPECT_EQ(asks, c.asks);
    if (asks > 0) {
      // The stub must receive the installed executable, which is the first launcher file under the
      // target.
      EXPECT_EQ(asked, Target() / FirstRun::LauncherFiles(c.platform)[0]);
    }
  }
}

TEST_F(FirstRunPlanTest, RunningFromTheInstallFolderItselfRunsHere) {
  PutBuild(Target(), kLinux, "A");
  fs::create_directories(Target() / "client");  // an install folder holds a client too
  int asks = 0;
  auto ask = [&](const fs::path&) -> std::optional<std::string> {
    ++asks;
    return "9.9.9";
  };
  // Three spellings of the target: plain, with a trailing separator, and through client/.. — each
  // must count as the same folder, even with force set.
  for (const fs::path& here : {Target(), fs::path(Target().string() + "/"), Target() / "client" / ".."}) {
    SCOPED_TRACE(here.string());
    FirstRunPlan plan = FirstRun::Plan(here, Target(), kLinux, "1.0.5", ask, true);
    // The reported version is this launcher's own, and the stub is never called.
    EXPECT_EQ(plan, (FirstRunPlan{FirstRunAction::RunHere, Target(), "1.0.5", "this is the installed launcher"}));
  }
  EXPECT_EQ(asks, 0);
}

TEST_F(FirstRunPlanTest, TheTargetBecomesAFullPath) {
  PutBuild(Here(), kLinux, "A");
  // An empty VersionAsk is passed; with nothing installed, Plan is expected not to call it.
  FirstRunPlan plan = FirstRun::Plan(Here(), Target().string() + "/./", kLinux, "1.0.5", {}, false);
  // The trailing /./ is resolved away in the plan's folder.
  EXPECT_EQ(plan.Folder, Target());
}

TEST_F(FirstRunPlanTest, ATargetThatCannotTakeTheLauncherIsRefused) {
  struct Case {
    const char* intent;
    std::string relative;  // written below the target
    std::string message_end;
  };
  const std::vector<Case> cases = {
      {"a git checkout", ".git/HEAD", " is a git checkout; the launcher is never installed into one"},
      {"a checkout in the client folder", "client/.git/HEAD",
       " is a git checkout; the launcher is never installed into one"},
      {"a file in place of the folder", "", " is a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Clears the home tree between rows, so one row's file or .git cannot affect the next.
    fs::remove_all(temp_ / "home");
    PutBuild(Here(), kLinux, "A");
    // An empty relative path writes a file where the install folder itself should be.
    if (c.relative.empty())
      temp_.Write("home/.local/share/zelvomarun", "a file");
    else
      temp_.Write("home/.local/share/zelvomarun/" + c.relative, "x");
    // Given with a trailing separator: the message names the full path without it.
    try {
      FirstRun::Plan(Here(), Target().string() + "/", kLinux, "1.0.5", {}, false);
      ADD_FAILURE() << "no error";
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(std::string(e.what()), Target().string() + c.message_end);
    }
  }
}

TEST_F(FirstRunPlanTest, TheInstalledLauncherIsAskedForReal) {
  PutBuild(Here(), kLinux, "A");
  // A real script that prints the version padded with a space, a tab and CR LF line ends, which
  // shows that Plan and AskVersion work together.
  test::WriteShellScript(Target() / "zelvomarun-launcher", "printf ' \\t1.0.6\\r\\n\\n'");
  // The script ends at once, so the 20-second limit only guards against a hang.
  auto ask = [](const fs::path& exe) { return FirstRun::AskVersion(exe, 20s); };
  FirstRunPlan plan = FirstRun::Plan(Here(), Target(), kLinux, "1.0.5", ask, false);
  EXPECT_EQ(plan, (FirstRunPlan{FirstRunAction::StartInstalled, Target(), "1.0.6",
                                "the installed launcher 1.0.6 is newer"}));
}

TEST(FirstRunAskTest, ReadsTheVersionTheLauncherPrints) {
  TempFolder temp;
  // canonical resolves any links in the temp path, so the pwd -P comparison in the third row can
  // match.
  const fs::path folder = fs::canonical(temp.Path());
  struct Case {
    const char* intent;
    std::string body;
    std::optional<std::string> expected;
  };
  // The rows show that an answer counts only when standard output holds a single line of x.y.z
  // once the white space around it is trimmed.
  const std::vector<Case> cases = {
      {"a plain version line", "echo 1.0.6", "1.0.6"},
      {"white space and line ends around it are trimmed", "printf ' \\t\\r\\n2.10.300\\r\\n\\n'", "2.10.300"},
      {"started with --version, the variable and its own folder",
       "[ \"$#\" = 1 ] && [ \"$1\" = --version ] && [ \"$ZM_LAUNCHER_INSTALLED\" = 1 ] && [ \"$(pwd -P)\" = '" +
           folder.string() + "' ] && echo 3.4.5",
       "3.4.5"},
      {"a flood on standard error does not stall the read",
       "head -c 1000000 /dev/zero >&2; echo 1.2.3; head -c 1000000 /dev/zero >&2", "1.2.3"},
      {"garbage", "echo 'Zelvo Marun launcher 1.0.6'", std::nullopt},
      {"two parts only", "echo 1.0", std::nullopt},
      {"four parts", "echo 1.0.6.0", std::nullopt},
      {"two lines", "echo 1.0.6; echo 1.0.7", std::nullopt},
      {"the version on standard error only", "echo 1.0.6 >&2", std::nullopt},
      {"nothing at all", "exit 0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // The same path is rewritten for each row, so every script starts from the same folder under
    // the same name.
    const fs::path exe = test::WriteShellScript(folder / "zelvomarun-launcher", c.body);
    EXPECT_EQ(FirstRun::AskVersion(exe, 20s), c.expected);
  }
}

TEST(FirstRunAskTest, ALauncherThatCannotStartGivesNone) {
  TempFolder temp;
  // A script without the execute bit.
  const fs::path plain = temp.Write("plain", "#!/bin/sh\necho 1.0.6\n");
  ::chmod(plain.c_str(), 0644);
  const fs::path broken = test::WriteShellScript(temp / "broken", "echo 1.0.6");
  // The file keeps its execute bit but now names an interpreter that does not exist, so starting
  // it fails.
  std::ofstream(broken, std::ios::binary | std::ios::trunc) << "#!/no/such/interpreter\n";
  // A missing path, a file that cannot be executed, a broken interpreter and a folder must all
  // give none rather than throw.
  for (const fs::path& exe : {temp / "missing", plain, broken, temp.Path()}) {
    SCOPED_TRACE(exe.string());
    EXPECT_EQ(FirstRun::AskVersion(exe, 5s), std::nullopt);
  }
}

TEST(FirstRunAskTest, ALauncherThatHangsIsKilledWithItsChildrenAtTheLimit) {
  TempFolder temp;
  const fs::path pid_file = temp / "grandchild.pid";
  // The version is printed, but the launcher never ends, and a child of its own holds the output.
  const fs::path exe = test::WriteShellScript(
      temp / "zelvomarun-launcher", "sleep 300 &\necho $! > '" + pid_file.string() + "'\necho 1.0.6\nsleep 300");
  // The timing shows AskVersion waits until the 500 ms limit and then returns promptly, not after
  // the 300-second sleeps.
  Clock::time_point start = Clock::now();
  // The version was printed, yet a launcher that does not exit in time gives none.
  EXPECT_EQ(FirstRun::AskVersion(exe, 500ms), std::nullopt);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 10s);

  // The background sleep's process id is written before the version is printed, so the file is
  // complete well before the limit ends.
  const std::string pid_text = ReadText(pid_file);
  ASSERT_FALSE(pid_text.empty());
  const int pid = std::stoi(pid_text);
  bool gone = false;
  // Polls every 20 ms for up to five seconds, since a killed process may take a moment to
  // disappear.
  for (auto end = Clock::now() + 5s; !gone && Clock::now() < end; std::this_thread::sleep_for(20ms))
    gone = test::ProcessGone(pid);
  EXPECT_TRUE(gone) << "the launcher's own child outlived the limit";
}

// A downloaded launcher in `download`, installed into `target`.
class FirstRunInstallTest : public ::testing::Test {
 protected:
  fs::path Here() const { return temp_ / "download"; }
  fs::path Target() const { return temp_ / "home" / ".local" / "share" / "zelvomarun"; }
  // The staging folder Install copies into before moving files into place; a completed install
  // removes it.
  fs::path Setup() const { return Target() / ".zm-launcher" / "setup"; }

  // Creates the parent folders, writes the content and sets an exact mode, so the mode Install
  // produces can be told apart from the source's.
  void PutFile(const fs::path& path, const std::string& content, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, mode);
  }

  TempFolder temp_;
};

TEST_F(FirstRunInstallTest, CopiesTheLauncherIntoANewFolderWithItsMode) {
  const std::string build(100000, 'L');  // more than one copy buffer
  // The source has mode 0700 but the copy must be 0755, so Install sets the mode instead of
  // copying it.
  PutFile(Here() / "zelvomarun-launcher", build, fs::perms(0700));
  temp_.Write("download/launcher.log", "not a launcher file");

  fs::path exe = FirstRun::Install(Here(), Target(), kLinux);

  EXPECT_EQ(exe, Target() / "zelvomarun-launcher");
  EXPECT_EQ(ReadText(exe), build);
  EXPECT_EQ(ModeOf(exe), 0755u);
  EXPECT_FALSE(fs::exists(Setup())) << "the setup folder goes at the end";
  EXPECT_FALSE(fs::exists(Target() / "launcher.log")) << "only the launcher's files are copied";
  EXPECT_EQ(ReadText(Here() / "zelvomarun-launcher"), build) << "the download stays as it was";
}

TEST_F(FirstRunInstallTest, ReplacesAnInstalledBuildAndAStaleSetupFolder) {
  PutFile(Here() / "zelvomarun-launcher", "new build", fs::perms(0755));
  PutFile(Target() / "zelvomarun-launcher", "old build", fs::perms(0700));
  // Leftovers from an interrupted install must not block a new one, and the client folder beside
  // them must survive.
  temp_.Write("home/.local/share/zelvomarun/.zm-launcher/setup/left/over", "from a cut install");
  temp_.Write("home/.local/share/zelvomarun/client/zelvomarun", "the client");

  // The target is given with a trailing separator.
  fs::path exe = FirstRun::Install(Here(), fs::path(Target().string() + "/"), kLinux);

  EXPECT_EQ(exe, Target() / "zelvomarun-launcher") << "a full path without the trailing separator";
  EXPECT_EQ(ReadText(exe), "new build");
  EXPECT_EQ(ModeOf(exe), 0755u);
  EXPECT_FALSE(fs::exists(Setup()));
  EXPECT_EQ(ReadText(Target() / "client" / "zelvomarun"), "the client");
}

TEST_F(FirstRunInstallTest, WindowsFilesAreCopiedAndTheExecutableMovesLast) {
  const std::vector<std::string> files = FirstRun::LauncherFiles(kWindows);
  // Each file's content names the file, so the checks below show which file landed where.
  for (const std::string& name : files) PutFile(Here() / name, "new " + name, fs::perms(0644));
  // A folder where the executable goes makes its move fail, which shows what moved before it.
  temp_.Write("home/.local/share/zelvomarun/" + files[0] + "/blocker", "x");

  EXPECT_THROW(FirstRun::Install(Here(), Target(), kWindows), IoError);

  // Every file after the first is already in the target, which shows the executable is moved last.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_EQ(ReadText(Target() / files[i]), "new " + files[i]);
  EXPECT_EQ(ReadText(Setup() / files[0]), "new " + files[0]) << "a failure leaves the setup folder";

  // Removing the blocker lets a second Install run through and clear the setup folder.
  fs::remove_all(Target() / files[0]);
  EXPECT_EQ(FirstRun::Install(Here(), Target(), kWindows), Target() / files[0]);
  for (const std::string& name : files) EXPECT_EQ(ReadText(Target() / name), "new " + name);
  EXPECT_FALSE(fs::exists(Setup()));
}

TEST_F(FirstRunInstallTest, ACopyThatDoesNotEndAtTheSourcesLengthFailsAndLeavesTheInstalledBuild) {
  // A file whose length says 0 while reads give more: what was copied does not end where the
  // source says it does.
  fs::create_directories(Here());
  fs::create_symlink("/proc/self/status", Here() / "zelvomarun-launcher");
  PutFile(Target() / "zelvomarun-launcher", "installed build", fs::perms(0755));
  try {
    FirstRun::Install(Here(), Target(), kLinux);
    ADD_FAILURE() << "no error";
  } catch (const IoError& e) {
    // The error names the staged copy, and the installed build is untouched because nothing was
    // moved.
    EXPECT_EQ(std::string(e.what()), (Setup() / "zelvomarun-launcher").string() + ": the copy is cut short");
  }
  EXPECT_EQ(ReadText(Target() / "zelvomarun-launcher"), "installed build");
}

TEST_F(FirstRunInstallTest, RefusesBeforeTouchingAnything) {
  struct Case {
    const char* intent;
    std::string_view platform;
    std::vector<std::string> present;  // launcher files in the download
    std::string git_entry;             // below the target, when not empty
    std::string message;               // with {target} standing for the target's path
  };
  const std::vector<Case> cases = {
      {"a windows download without its executable", kWindows, {}, "",
       "ZelvoMarun.exe missing next to the launcher: unpack the whole download first"},
      {"a download without the executable", kLinux, {}, "",
       "zelvomarun-launcher missing next to the launcher: unpack the whole download first"},
      {"missing files are told before a bad target", kLinux, {}, ".git",
       "zelvomarun-launcher missing next to the launcher: unpack the whole download first"},
      {"a git checkout", kLinux, {"zelvomarun-launcher"}, "client/.git",
       "{target} is a git checkout; the launcher is never installed into one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Resets the download and home folders for each row.
    fs::remove_all(Here());
    fs::remove_all(temp_ / "home");
    fs::create_directories(Here());
    for (const std::string& name : c.present) PutFile(Here() / name, name, fs::perms(0755));
    if (!c.git_entry.empty()) fs::create_directories(Target() / c.git_entry);
    std::string expected = c.message;
    // Replaces the 8-character {target} prefix with the target's path.
    if (expected.starts_with("{target}")) expected = Target().string() + expected.substr(8);
    try {
      FirstRun::Install(Here(), Target(), c.platform);
      // The rows expect either InvalidDataError or InvalidOperationError, so both are caught and
      // only the message is compared.
      ADD_FAILURE() << "no error";
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    // No .zm-launcher folder means Install refused before writing anything.
    EXPECT_FALSE(fs::exists(Target() / ".zm-launcher"));
  }
}

TEST(FirstRunDesktopEntryTest, EscapesEveryPathForItsKey) {
  struct Case {
    const char* intent;
    fs::path exe;
    fs::path icon;
    std::string exec, path, icon_value;  // the three lines' values as they must appear
  };
  // Exec is quoted, and inside the quotes $, ", ` and backslash each gain a backslash; then every
  // backslash in every value is doubled, and Exec alone doubles %. So back\slash becomes
  // back\\slash after quoting and back\\\\slash after doubling, while Path gets only back\\slash.
  const std::vector<Case> cases = {
      {"plain paths pass as they are, inside quotes for Exec",
       "/home/ann/.local/share/zelvomarun/zelvomarun-launcher",
       "/home/ann/.local/share/icons/hicolor/256x256/apps/zelvomarun.png",
       R"("/home/ann/.local/share/zelvomarun/zelvomarun-launcher")", "/home/ann/.local/share/zelvomarun",
       "/home/ann/.local/share/icons/hicolor/256x256/apps/zelvomarun.png"},
      {"a space, a $ and a %: the $ quoted (and the quote doubled), the % doubled in Exec only",
       "/home/a b/$HOME%u/zelvomarun-launcher", "/home/a b/$HOME%u/icon.png",
       R"("/home/a b/\\$HOME%%u/zelvomarun-launcher")", "/home/a b/$HOME%u", "/home/a b/$HOME%u/icon.png"},
      {"a backslash is quoted for Exec, then every backslash doubled",
       R"(/srv/back\slash/zelvomarun-launcher)", R"(/srv/back\slash/icon.png)",
       R"("/srv/back\\\\slash/zelvomarun-launcher")", R"(/srv/back\\slash)", R"(/srv/back\\slash/icon.png)"},
      {"double quotes and backticks are quoted, single quotes left alone",
       R"(/srv/it's "q" `x`/zelvomarun-launcher)", R"(/srv/"q"/icon.png)",
       R"("/srv/it's \\"q\\" \\`x\\`/zelvomarun-launcher")", R"(/srv/it's "q" `x`)", R"(/srv/"q"/icon.png)"},
      {"non-ASCII letters stay as UTF-8", "/home/zoë/zelvomarun-launcher", "/home/zoë/i.png",
       R"("/home/zoë/zelvomarun-launcher")", "/home/zoë", "/home/zoë/i.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    const std::string expected = "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=Zelvo Marun\n"
                                 "Comment=Keeps the Zelvo Marun client up to date and starts it\n"
                                 "Exec=" + c.exec + "\n"
                                 "Path=" + c.path + "\n"
                                 "Icon=" + c.icon_value + "\n"
                                 "Terminal=false\n"
                                 "Categories=Game;\n";
    // Path is the executable's folder; Path and Icon get only the backslash doubling.
    const std::string entry = FirstRun::DesktopEntry(c.exe, c.icon);
    EXPECT_EQ(entry, expected);
    // The desktop's own checker, where it is installed, reads the escapes as the menus do.
    if (fs::exists(kValidator)) {
      TempFolder temp;
      const fs::path file = temp.Write("zelvomarun.desktop", entry);
      // Runs the validator with a bound on how long it may hang; any complaint changes the exit
      // status, and its output and errors are then printed.
      Processes::CapturedRun run = Processes::RunCaptured({kValidator, {file.string()}, {}, {}}, test::kHungAfter);
      EXPECT_EQ(run.Exit, (ExitStatus{0, 0})) << run.Output << run.Errors;
    }
  }
  // Used on its own, DesktopEntryValue only doubles backslashes: one becomes two and two become
  // four.
  EXPECT_EQ(FirstRun::DesktopEntryValue(R"(a\b\\c)"), R"(a\\b\\\\c)");
}

TEST(FirstRunDesktopEntryTest, AControlCharacterInAPathIsRefused) {
  struct Case {
    const char* intent;
    std::string exe;
    std::string icon;
    std::string named;  // the path the message names
  };
  // The rows cover C0 controls, DEL and a two-byte UTF-8 C1 control; the message names the
  // offending path in full, raw character included.
  const std::vector<Case> cases = {
      {"a line feed would start a key of its own", "/srv/a\nExec=rm/zelvomarun-launcher", "/srv/i.png",
       "/srv/a\nExec=rm/zelvomarun-launcher"},
      {"a tab in the icon path", "/srv/zelvomarun-launcher", "/srv/\ti.png", "/srv/\ti.png"},
      {"DEL", "/srv/\x7f/zelvomarun-launcher", "/srv/i.png", "/srv/\x7f/zelvomarun-launcher"},
      {"a C1 control (U+0085, next line)", "/srv/\xC2\x85/zelvomarun-launcher", "/srv/i.png",
       "/srv/\xC2\x85/zelvomarun-launcher"},
      {"both: the executable is named first", "/srv/\r/zelvomarun-launcher", "/srv/\r/i.png",
       "/srv/\r/zelvomarun-launcher"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    try {
      FirstRun::DesktopEntry(c.exe, c.icon);
      ADD_FAILURE() << "no error";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), c.named + ": a control character in a path");
    }
  }
  // U+00A0 is encoded as C2 A0 and shares its lead byte with U+0085, so the check must look at the
  // whole character, not just the lead byte.
  EXPECT_NO_THROW(FirstRun::DesktopEntry("/srv/\xC2\xA0/zelvomarun-launcher", "/srv/i.png"))
      << "a no-break space is not a control character";
}

}  // namespace
}  // namespace zm
