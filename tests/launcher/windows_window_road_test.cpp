// The win-x64 launcher executable as a player meets it, on the X display that CTest starts:
// double-clicked in an empty download folder it installs itself, its installed copy opens the
// window with no console window left, installs the release from its saved address (the HTTPS
// server CTest starts), shows Ready and starts the client on Play. From a shell, the same
// executable is a console program whose lines and exit code reach the shell.
#include <windows.h>
#include <shlobj.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "launcher/console_runs.h"
#include "launcher/windows_window_runs.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "updates/disk/streams.h"
#include "updates/platform/process.h"

namespace fs = std::filesystem;

namespace zm::app {
namespace {

using namespace test_console;
using namespace test_window;
using testing::HasSubstr;

fs::path KnownFolder(const KNOWNFOLDERID& id) {
  PWSTR path = nullptr;
  fs::path folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &path))) folder = path;
  ::CoTaskMemFree(path);
  return folder;
}

// The launcher appends to its log while the test reads it: the file is opened so that the
// launcher may go on writing and rotating it meanwhile. A reader that shares no writing, as the
// engine's own reads do, would meet the launcher's open file, and the launcher, meeting such a
// reader, would drop its line.
std::string LogOf(const fs::path& file) {
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
    throw std::runtime_error(file.string() + ": cannot be read (Windows error " + std::to_string(error) + ")");
  }
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (::ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  ::CloseHandle(handle);
  return text;
}

// Waits for `text` in the file the launcher appends its lines to, at most a minute.
bool WaitForLine(const fs::path& file, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (LogOf(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The visible top-level windows of processes other than `pid`, by class name.
std::vector<std::string> OtherWindows(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<std::string> found;
  } search{pid, {}};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner != search->pid && ::IsWindowVisible(window)) {
          wchar_t name[128] = {};
          ::GetClassNameW(window, name, 128);
          search->found.push_back(Sys::Utf8Of(name));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

TEST(WindowsWindowRoadTest, ADoubleClickInstallsTheLauncherWhoseWindowInstallsTheReleaseAndPlays) {
  const char* https = std::getenv("ZM_TEST_HTTPS_DIR");
  if (https == nullptr || *https == '\0') GTEST_SKIP() << "ZM_TEST_HTTPS_DIR names no server (run through ctest)";
  test::OpenDesktopQuietly();
  test::TempFolder temp;
  // Served at https://localhost:{port}/{this test's folder name}/.
  const std::string name = temp.Path().filename().string();
  const fs::path served = fs::path(https) / "www" / name;
  test::ReleasePublisher publisher(served);
  publisher.Publish({.version = "2025.6.1.1", .files = {{ClientName(), Client(0)}}, .platform = Platform()});
  publisher.WriteChannel({.version = "2025.6.1.1", .serial = 1, .platforms = {Platform()}});
  const std::string port = ReadText(fs::path(https) / "port");
  const std::string url = "https://localhost:" + std::string(port.substr(0, port.find_first_of("\r\n"))) + "/" + name + "/";

  // What a player has: an empty download folder with the launcher in it, nothing installed but
  // the address this launcher is to use.
  const fs::path installed = KnownFolder(FOLDERID_LocalAppData) / "ZelvoMarun";
  fs::remove_all(installed);
  fs::create_directories(installed);
  std::ofstream(installed / "launcher.json", std::ios::binary) << "{\"updateUrl\": \"" << url << "\"}\n";
  const fs::path download = temp / "Downloads";
  fs::create_directories(download);
  fs::copy_file(ZM_TEST_LAUNCHER_EXECUTABLE, download / LauncherName());

  // A double-click: no arguments, the folder of the file, and a console of its own.
  STARTUPINFOW start{};
  start.cb = sizeof(start);
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + (download / LauncherName()).wstring() + L"\"";
  ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                               download.wstring().c_str(), &start, &process));
  ::CloseHandle(process.hThread);
  EXPECT_EQ(::WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0) << "the setup did not end";
  DWORD setup_code = 99;
  ::GetExitCodeProcess(process.hProcess, &setup_code);
  ::CloseHandle(process.hProcess);
  EXPECT_EQ(setup_code, 0u);
  EXPECT_TRUE(fs::exists(installed / LauncherName()));
  EXPECT_TRUE(fs::exists(KnownFolder(FOLDERID_Desktop) / "Zelvo Marun.lnk"));

  const fs::path log = installed / "launcher.log";
  ASSERT_TRUE(WaitForLine(log, "[Ready]")) << LogOf(log);
  HWND window = ::FindWindowW(win32::kWindowClass, win32::kWindowTitle);
  ASSERT_NE(window, nullptr);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  HANDLE launcher = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  ASSERT_NE(launcher, nullptr);
  // The model logs every status it shows as "[{phase}] {status} · {detail}": the window shows
  // the same status and detail.
  const std::string text = LogOf(log);
  const std::size_t at = text.rfind("[Ready] ") + 8;
  std::string line = text.substr(at, text.find('\n', at) - at);
  if (line.ends_with('\r')) line.pop_back();
  const std::size_t dot = line.find(" \u00b7 ");
  const std::string status = line.substr(0, dot);
  const std::string detail = dot == std::string::npos ? "" : line.substr(dot + 4);
  ASSERT_TRUE(PumpUntil([&] { return TextOf(ElementOf(window, win32::Status)) == status; }))
      << TextOf(ElementOf(window, win32::Status)) << " is not " << status;
  EXPECT_EQ(TextOf(ElementOf(window, win32::Detail)), detail);
  EXPECT_EQ(TextOf(ElementOf(window, win32::VersionText)), "2025.6.1.1");
  EXPECT_THAT(OtherWindows(pid), testing::IsEmpty()) << "a window beside the launcher's (its console?)";
  EXPECT_TRUE(::IsWindowEnabled(ElementOf(window, win32::Play)));
  EXPECT_TRUE(fs::exists(installed / "client" / ClientName()));

  ::SendMessageW(ElementOf(window, win32::Play), BM_CLICK, 0, 0);
  EXPECT_TRUE(WaitForLine(log, "[Launching]")) << LogOf(log);

  ::PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(::WaitForSingleObject(launcher, 60000), WAIT_OBJECT_0) << "the window did not end";
  DWORD code = 99;
  ::GetExitCodeProcess(launcher, &code);
  ::CloseHandle(launcher);
  EXPECT_EQ(code, 0u);
  fs::remove_all(installed);
  fs::remove_all(served);
}

// From cmd the launcher is a console program: cmd waits for it, shows what it prints and takes
// its exit code (a program of the window subsystem would be neither waited for nor heard).
TEST(WindowsWindowRoadTest, FromAShellTheLauncherPrintsThereAndItsExitCodeReachesTheShell) {
  test::OpenDesktopQuietly();
  const fs::path cmd = KnownFolder(FOLDERID_System) / "cmd.exe";
  struct Case {
    const char* intent;
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"a version question", {"--version"}, 0, ZM_PROJECT_VERSION},
      {"an unknown option: the usage text and exit code 1", {"--no-such-option"}, 1, "--headless"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    ProcessStart start;
    start.Executable = cmd;
    start.Arguments = {"/c", fs::path(ZM_TEST_LAUNCHER_EXECUTABLE).string()};
    start.Arguments.insert(start.Arguments.end(), c.args.begin(), c.args.end());
    const Processes::CapturedRun run = Processes::RunCaptured(start, std::chrono::seconds(60));
    ASSERT_TRUE(run.Exit);
    EXPECT_EQ(run.Exit->Code, c.code);
    EXPECT_THAT(run.Output, HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace zm::app
