// Runs the built launcher with command lines a user might type.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "launcher/command_line.h"
#include "support/executable.h"
#include "updates/platform/process.h"

namespace zm::app {
namespace {

// Starts the built launcher with these arguments and returns what it printed, what it wrote to
// standard error and how it exited, with test::kHungAfter passed as RunCaptured's time limit.
Processes::CapturedRun RunLauncher(std::vector<std::string> args) {
  ProcessStart start;
  start.Executable = ZM_LAUNCHER_EXECUTABLE;
  start.Arguments = std::move(args);
  return Processes::RunCaptured(start, test::kHungAfter);
}

TEST(LauncherExecutableTest, AnInvalidCommandLinePrintsTheUsageAndItsExitCode) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* intent;
  };
  // Every case prints the usage on standard output and nothing on standard error. Only the exit
  // code differs: 0 when --help or -h comes first, and 1 otherwise. For example, {"--check",
  // "--help"} gives 1.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "asked for help"},
      {{"-h", "--check"}, 0, "-h first"},
      {{"--check", "--help"}, 1, "help asked too late"},
      {{"--root"}, 1, "a missing value"},
      {{"--check=1"}, 1, "a joined value"},
      {{"--help", "--window"}, 0, "help comes before the window, which does not open"},
  };
  for (const Case& c : cases) {
    Processes::CapturedRun run = RunLauncher(c.args);
    // ASSERT stops the case when Exit is empty, so Code is never read from a run that has no exit.
    ASSERT_TRUE(run.Exit) << c.intent;
    EXPECT_EQ(run.Exit->Code, c.exit_code) << c.intent;
    EXPECT_EQ(run.Output, Headless::Usage() + "\n") << c.intent;
    EXPECT_EQ(run.Errors, "") << c.intent;
  }
}

TEST(LauncherExecutableTest, VersionPrintsTheProjectVersion) {
  Processes::CapturedRun run = RunLauncher({"--version"});
  ASSERT_TRUE(run.Exit);
  EXPECT_EQ(run.Exit->Code, 0);
  // Exactly ZM_PROJECT_VERSION and one line feed; any extra text fails.
  EXPECT_EQ(run.Output, std::string(ZM_PROJECT_VERSION) + "\n");
}

}  // namespace
}  // namespace zm::app
