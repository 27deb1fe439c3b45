// The Windows branches of the engine's platform calls, under wine or on Windows itself: paths the
// Windows file system cannot hold, the folder lock against another process, files that another
// process holds open, the child processes and the running-client scan.
//
// Several cases need a second process. The test program starts itself for that, with a filter
// that runs one of the WindowsChild cases below and an environment variable that tells it what
// to hold; without the variable those cases skip.
#ifdef _WIN32

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/executable.h"
#include "support/temp_folder.h"
#include "updates/client/running_clients.h"
#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/documents/path_rules.h"
#include "updates/installer/folder_lock.h"
#include "updates/journal/paths.h"
#include "updates/platform/files.h"
#include "updates/platform/process.h"
#include "updates/platform/user_folders.h"
#include "updates/platform/windows_text.h"
#include "updates/self_update/first_run.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using namespace std::chrono_literals;

fs::path ThisProgram() {
  wchar_t name[MAX_PATH * 4];
  DWORD length = ::GetModuleFileNameW(nullptr, name, MAX_PATH * 4);
  return fs::path(std::wstring(name, length));
}

// What a helper process does: hold the folder lock of a folder, or a file open for writing
// without sharing, until it is killed. It writes a mark file once it holds it.
constexpr const char* kHoldVariable = "ZM_TEST_HOLD";
constexpr const char* kMarkVariable = "ZM_TEST_MARK";

ProcessStart Helper(const std::string& test, const std::string& what, const fs::path& mark, const fs::path& program = ThisProgram()) {
  ProcessStart start;
  start.Executable = program;
  start.Arguments = {"--gtest_filter=WindowsChild." + test};
  start.Environment = {{kHoldVariable, what}, {kMarkVariable, mark.string()}};
  return start;
}

void WaitForMark(const fs::path& mark) {
  for (int i = 0; i < 400 && !fs::exists(mark); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(mark)) << "the helper process never got hold of it";
}

void Mark() {
  std::ofstream(Sys::PathOf(*Sys::Variable(kMarkVariable))) << "held";
}

TEST(WindowsChild, HoldsFolderLock) {
  std::optional<std::string> folder = Sys::Variable(kHoldVariable);
  if (!folder) GTEST_SKIP() << "runs only as a helper process";
  FolderLock lock = FolderLock::Take(Sys::PathOf(*folder));
  Mark();
  std::this_thread::sleep_for(120s);
}

TEST(WindowsChild, HoldsFileOpen) {
  std::optional<std::string> file = Sys::Variable(kHoldVariable);
  if (!file) GTEST_SKIP() << "runs only as a helper process";
  HANDLE handle = ::CreateFileW(Sys::PathOf(*file).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  Mark();
  std::this_thread::sleep_for(120s);
  ::CloseHandle(handle);
}

TEST(WindowsChild, Sleeps) {
  if (!Sys::Variable(kHoldVariable)) GTEST_SKIP() << "runs only as a helper process";
  Mark();
  std::this_thread::sleep_for(120s);
}

// Ends the helper with everything it started, whatever the test's outcome.
struct Killed {
  ChildProcess& child;
  ~Killed() {
    child.KillTree();
    child.WaitFor(10s);
  }
};

TEST(WindowsPathRulesTest, RefusesWhatTheWindowsFileSystemCannotHold) {
  struct Case {
    std::vector<std::string> paths;
    const char* intent;
  };
  const std::vector<Case> cases = {
      {{"Data/a.txt", "data/A.TXT"}, "two files that differ only by case land on one file"},
      {{"bin/Zelvo.exe", "BIN/zelvo.EXE"}, "the clash is found below a folder too"},
      {{"data", "DATA/a.txt"}, "a file where another path needs a folder of the same name"},
      {{"nul"}, "a device name is no file at all"},
      {{"assets/Lpt1.txt"}, "a device name with an extension is still the device"},
      {{"CONIN$.dat"}, "the console input device"},
      {{"com9 .x"}, "trailing spaces before the dot do not hide a device"},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(PathRules::CheckSet(c.paths), InvalidDataError) << c.intent;
  }
  // The names a client may carry although they look alike.
  for (std::string ok : {"COM0", "COM10", "console", "x/.con"}) EXPECT_FALSE(PathRules::Problem(ok)) << ok;
}

TEST(WindowsPathRulesTest, ResolvesUtf8ReleasePathsToTheSameWideNames) {
  TempFolder root;
  const fs::path resolved = PathRules::Resolve(root.Path(), "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt");
  EXPECT_EQ(resolved.filename().wstring(), L"\u65e5\u672c.txt");
  EXPECT_EQ(resolved.parent_path().filename().wstring(), L"caf\u00e9");
  fs::create_directories(resolved.parent_path());
  WriteFileAtomic(resolved, AsBytes(std::string("x")));
  EXPECT_TRUE(fs::exists(root.Path() / L"caf\u00e9" / L"\u65e5\u672c.txt"));
}

TEST(WindowsFolderLockTest, ALockHeldByAnotherProcessRefusesTheUpdate) {
  TempFolder root;
  const fs::path folder = root.Path() / "client";
  ChildProcess helper = ChildProcess::Start(Helper("HoldsFolderLock", folder.string(), root.Path() / "mark"));
  Killed killed{helper};
  WaitForMark(root.Path() / "mark");
  try {
    FolderLock::Take(folder);
    ADD_FAILURE() << "the second launcher got the lock";
  } catch (const UpdateRefusedException& refused) {
    EXPECT_EQ(std::string(refused.what()), folder.string() + ": another launcher is updating this folder");
  }
  helper.KillTree();
  helper.WaitFor(10s);
  // The lock ends with the process that held it.
  EXPECT_TRUE(FolderLock::Take(folder).Held());
}

TEST(WindowsFolderLockTest, ASecondTakeInTheSameProcessIsRefused) {
  TempFolder root;
  FolderLock first = FolderLock::Take(root.Path());
  EXPECT_THROW(FolderLock::Take(root.Path()), UpdateRefusedException);
  first.Dispose();
  EXPECT_TRUE(FolderLock::Take(root.Path()).Held());
}

TEST(WindowsFilesTest, ReplacingAFileThatAnotherProcessHoldsOpenFailsAndKeepsIt) {
  TempFolder root;
  const fs::path held = root.Path() / "installed.json";
  WriteFileAtomic(held, AsBytes(std::string("old")));
  ChildProcess helper = ChildProcess::Start(Helper("HoldsFileOpen", held.string(), root.Path() / "mark"));
  Killed killed{helper};
  WaitForMark(root.Path() / "mark");

  // Either error kind is the system's word for it; the old file stays and no .new is left.
  bool refused = false;
  try {
    WriteFileAtomic(held, AsBytes(std::string("new")));
  } catch (const IoError&) {
    refused = true;
  } catch (const AccessDeniedError&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(fs::exists(root.Path() / "installed.json.new"));
  // A reader is refused while another program writes the file: the repair counts it in use.
  EXPECT_EQ(Sys::Open(held, Sys::kRead), -1);
  EXPECT_EQ(errno, EBUSY);

  helper.KillTree();
  helper.WaitFor(10s);
  WriteFileAtomic(held, AsBytes(std::string("new")));
  EXPECT_EQ(ReadFileIfExists(held), Bytes({'n', 'e', 'w'}));
}

// A file that another program holds open without sharing: the line says who holds it and what
// to do, with the system's own words beside it, and names the file with Windows separators only.
TEST(WindowsFilesTest, AFileThatAnotherProgramHoldsIsNamedWithWhatToDo) {
  TempFolder root;
  const fs::path held = JournalFiles::Root(root.Path()).Resolve("data/held.bin");
  EXPECT_EQ(held.string().find('/'), std::string::npos) << held.string();
  EXPECT_EQ(PathRules::Resolve(root.Path(), "data/held.bin"), held);
  fs::create_directories(held.parent_path());
  WriteFileAtomic(held, AsBytes(std::string("old")));
  ChildProcess helper = ChildProcess::Start(Helper("HoldsFileOpen", held.string(), root.Path() / "mark"));
  Killed killed{helper};
  WaitForMark(root.Path() / "mark");

  try {
    ReadFileIfExists(held);
    ADD_FAILURE() << "read a file that another program holds";
  } catch (const IoError& error) {
    const std::string message = error.Message();
    EXPECT_TRUE(message.starts_with(held.string() + ": another program holds this file open; close it and try again ("))
        << message;
    EXPECT_NE(message.find("(Windows error 32))"), std::string::npos) << message;
  }
}

TEST(WindowsFilesTest, RenamesReplaceOrRefuseAsAsked) {
  TempFolder root;
  const fs::path a = root.Path() / "a", b = root.Path() / "b";
  WriteFileAtomic(a, AsBytes(std::string("a")));
  WriteFileAtomic(b, AsBytes(std::string("b")));
  EXPECT_EQ(Sys::RenameNoReplace(a, b), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Sys::Rename(a, b), 0);
  EXPECT_EQ(ReadFileIfExists(b), Bytes({'a'}));
  EXPECT_FALSE(fs::exists(a));
}

TEST(WindowsProcessTest, ArgumentsAndEnvironmentReachTheChildUnchanged) {
  // The child is this program again: it writes the arguments it got, split from its command
  // line as the C runtime splits it, into a file (its environment tells it where).
  struct Case {
    std::vector<std::string> arguments;
    const char* intent;
  };
  const std::vector<Case> cases = {
      {{"plain"}, "nothing to quote"},
      {{"with space", ""}, "a space and an empty argument"},
      {{"say \"hi\""}, "inner quotes"},
      {{"C:\\dir\\", "a\\\\b"}, "trailing and doubled backslashes"},
      {{"caf\xC3\xA9 \xE6\x97\xA5"}, "text beyond ASCII"},
  };
  TempFolder root;
  for (const Case& c : cases) {
    ProcessStart start = Helper("EchoesItsArguments", "echo", root.Path() / "echo.txt");
    start.Arguments.insert(start.Arguments.end(), c.arguments.begin(), c.arguments.end());
    Processes::CapturedRun run = Processes::RunCaptured(start, test::kHungAfter);
    ASSERT_TRUE(run.Exit) << c.intent;
    std::ifstream in(root.Path() / "echo.txt", std::ios::binary);
    std::string echoed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string wanted;
    for (const std::string& argument : c.arguments) wanted += "[" + argument + "]";
    EXPECT_EQ(echoed, wanted) << c.intent;
  }
}

TEST(WindowsChild, EchoesItsArguments) {
  if (!Sys::Variable(kHoldVariable)) GTEST_SKIP() << "runs only as a helper process";
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::string text;
  for (int i = 2; i < count; ++i) text += "[" + Sys::Utf8Of(arguments[i]) + "]";  // after the filter
  ::LocalFree(arguments);
  std::ofstream(Sys::PathOf(*Sys::Variable(kMarkVariable)), std::ios::binary) << text;
}

TEST(WindowsProcessTest, WaitsEndAtTheLimitAtAStopAndAtTheEnd) {
  TempFolder root;
  ChildProcess child = ChildProcess::Start(Helper("Sleeps", "sleep", root.Path() / "mark"));
  Killed killed{child};
  EXPECT_FALSE(child.WaitFor(200ms));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_THROW(child.Wait(stop.get_token()), CancelledError);
  child.KillTree();
  std::optional<ExitStatus> status = child.WaitFor(10s);
  ASSERT_TRUE(status);
  EXPECT_NE(status->Code, 0);
}

TEST(WindowsProcessTest, AMissingExecutableIsAStartError) {
  TempFolder root;
  ProcessStart start;
  start.Executable = root.Path() / "Zelvo.exe";
  EXPECT_THROW(ChildProcess::Start(start), ProcessStartError);
}

TEST(WindowsRunningClientsTest, FindsProcessesInsideTheFolderOnly) {
  TempFolder root;
  const fs::path client = root.Path() / "client";
  const fs::path sibling = root.Path() / "client2";
  fs::create_directories(client / "bin");
  fs::create_directories(sibling);
  fs::copy_file(ThisProgram(), client / "bin" / "Zelvo.exe");
  fs::copy_file(ThisProgram(), sibling / "Zelvo.exe");
  ChildProcess inside = ChildProcess::Start(Helper("Sleeps", "sleep", root.Path() / "mark1", client / "bin" / "Zelvo.exe"));
  Killed killed_inside{inside};
  ChildProcess beside = ChildProcess::Start(Helper("Sleeps", "sleep", root.Path() / "mark2", sibling / "Zelvo.exe"));
  Killed killed_beside{beside};
  WaitForMark(root.Path() / "mark1");
  WaitForMark(root.Path() / "mark2");

  for (const fs::path& folder : {client, fs::path(client.wstring() + L"\\"), fs::path(client.wstring() + L"/")}) {
    std::vector<RunningClients::Client> found = RunningClients::In(folder);
    ASSERT_EQ(found.size(), 1u) << folder.string();
    EXPECT_EQ(found[0].Pid, inside.Pid());
  }
}

TEST(WindowsUserFoldersTest, TheSystemNamesTheUsersFolders) {
  for (Sys::UserFolder folder : {Sys::UserFolder::LocalAppData, Sys::UserFolder::Desktop, Sys::UserFolder::Programs})
    EXPECT_TRUE(Sys::UserFolderPath(folder).is_absolute());
}

// The Windows window is drawn with the system's own API and ships no toolkit libraries: the first
// run must not ask for any, or it could never install.
TEST(WindowsFirstRunTest, TheExecutableAloneIsInstalledAndThenFoundTheSame) {
  EXPECT_EQ(FirstRun::LauncherFiles("win-x64"), std::vector<std::string>{"ZelvoMarun.exe"});
  TempFolder temp;
  temp.Write("download/ZelvoMarun.exe", "launcher build");
  const fs::path installed = FirstRun::Install(temp / "download", temp / "home", "win-x64");
  ASSERT_TRUE(fs::is_regular_file(installed));
  EXPECT_TRUE(fs::equivalent(installed, temp / "home" / "ZelvoMarun.exe"));
  EXPECT_TRUE(FirstRun::SameFiles(temp / "download", temp / "home", "win-x64"));
}

}  // namespace
}  // namespace zm

#endif  // _WIN32
