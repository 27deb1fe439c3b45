// Window mode's start-up errors, from the built launcher: no window, the message on standard
// error and in launcher.log after the start line, and exit code 1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "launcher/console_runs.h"
#include "support/temp_folder.h"
#include "updates/platform/process.h"

namespace zm::app {
namespace {

using namespace test_console;

struct StartError {
  const char* intent;
  std::vector<std::string> args;
  std::string message;
  std::string display = "";  // DISPLAY for the run; empty names none
};

class WindowStartTest : public testing::TestWithParam<StartError> {};

void PrintTo(const StartError& error, std::ostream* out) { *out << error.intent; }

TEST_P(WindowStartTest, EndsInOrderWithItsMessageAndOne) {
  const StartError& error = GetParam();
  test::TempFolder temp;
  // A copy of its own, so that launcher.log lands in this test's folder.
  const std::filesystem::path launcher = temp / "bin" / "zelvomarun-launcher-testkey";
  std::filesystem::create_directories(launcher.parent_path());
  std::filesystem::copy_file(ZM_TEST_LAUNCHER_EXECUTABLE, launcher);

  ProcessStart start;
  start.Executable = launcher;
  start.Arguments = error.args;
  start.WorkingFolder = temp.Path();
  // No display that answers, so that a start that got past its errors could not open a window
  // either.
  start.Environment = {{"HOME", (temp / "home").string()}, {"DISPLAY", error.display}, {"WAYLAND_DISPLAY", ""},
                       {"QT_QPA_PLATFORM", ""}};
  const Processes::CapturedRun run = Processes::RunCaptured(start, test::kHungAfter, {});
  ASSERT_TRUE(run.Exit);
  EXPECT_EQ(run.Exit->Code, 1);
  const std::vector<std::string> expected = {"launcher 1.0.0 (linux-x64) started", "failed: " + error.message};
  EXPECT_EQ(Lines(run.Errors), expected);
  EXPECT_EQ(run.Output, "");

  std::vector<std::string> logged;
  for (const std::string& line : Lines(ReadText(temp / "bin" / "launcher.log")))
    logged.push_back(line.substr(line.find(' ', line.find(' ', line.find(' ') + 1) + 1) + 1));
  EXPECT_EQ(logged, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, WindowStartTest,
    testing::Values(
        StartError{"an address that is not http(s)", {"--window", "--url", "ftp://example.test/"},
                   "--url ftp://example.test/: not an absolute http(s) URL"},
        StartError{"an empty install root", {"--window", "--root", ""}, "--root: an empty folder name"},
        StartError{"no display to open the window on",
                   {"--window", "--root", "games", "--url", "http://127.0.0.1:9/"},
                   "no display to open the window on (DISPLAY is not set)"},
        StartError{"no arguments choose the window too (this build is no launcher build: no setup)",
                   {},
                   "no display to open the window on (DISPLAY is not set)"},
        // No X server listens on display 59999 (no /tmp/.X11-unix/X59999); Qt would abort.
        StartError{"a display that is named but does not answer",
                   {"--window", "--root", "games", "--url", "http://127.0.0.1:9/"},
                   "no display to open the window on (DISPLAY :59999 cannot be reached)", ":59999"}),
    [](const testing::TestParamInfo<StartError>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace zm::app
