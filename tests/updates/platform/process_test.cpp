/*
 * Tests the POSIX process layer by running small /bin/sh scripts. It checks how ChildProcess
 * reports an ending, how starts fail, what the child inherits, and how waits end at a limit or a
 * stop. It also checks that a released child is still collected, and that Processes::RunCaptured
 * drains both streams and kills whole trees. Processes::Replace ends the calling process, so
 * InForkedChild runs it in a forked copy and turns that copy's end into a code. Tests that change
 * the environment, signal mask or signal actions of this process undo the change right after the
 * run, before any assertion can return early.
 */
#include "updates/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/executable.h"
#include "support/temp_folder.h"
#include "updates/common/errors.h"

namespace zm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Passes the script as the argument after -c and leaves every other field of ProcessStart empty.
ProcessStart Shell(std::string script) { return ProcessStart{"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls every 20ms for up to 3 seconds, so about 150 checks, and reports false if the process is
// still there at the end.
bool WaitUntilGone(int pid) {
  for (auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (test::ProcessGone(pid)) return true;
  return false;
}

TEST(ChildProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* intent;
    const char* script;
    ExitStatus expected;
  };
  // $$ is the shell's own id, so the signal cases make the shell kill itself; a signal ending is
  // expected as both fields, e.g. SIGTERM gives {128 + SIGTERM, SIGTERM}.
  const std::vector<Case> cases = {
      {"a clean exit", "exit 0", {0, 0}},
      {"an exit code is passed on", "exit 3", {3, 0}},
      {"a signal is reported as itself and as 128 + signal", "kill -TERM $$", {128 + SIGTERM, SIGTERM}},
      {"SIGKILL cannot be caught", "kill -KILL $$", {128 + SIGKILL, SIGKILL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    ChildProcess child = ChildProcess::Start(Shell(c.script));
    EXPECT_EQ(child.Wait(), c.expected);
    // Asked again after Wait with no time to spare, the child must return the stored ending rather
    // than nothing.
    EXPECT_EQ(child.WaitFor(0s), c.expected) << "a known end is kept";
  }
}

TEST(ChildProcessTest, StartFailuresAreProcessStartErrors) {
  test::TempFolder temp;
  std::filesystem::path plain = temp.Write("plain", "#!/bin/sh\nexit 0\n");
  ::chmod(plain.c_str(), 0644);
  std::filesystem::path script = test::WriteShellScript(temp / "script", "exit 0");
  struct Case {
    const char* intent;
    ProcessStart start;
  };
  const std::vector<Case> cases = {
      {"a missing executable", {temp / "missing", {}, {}, {}}},
      {"a file without the execute bit", {plain, {}, {}, {}}},
      {"a working folder that does not exist", {script, {}, temp / "no-such-folder", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_THROW(ChildProcess::Start(c.start), ProcessStartError);
  }
}

TEST(ChildProcessTest, StartsInTheWorkingFolderWithTheExtraVariables) {
  test::TempFolder temp;
  ::setenv("ZM_TEST_REPLACED", "old", 1);
  ProcessStart start = Shell(
      "pwd -P; printf '%s|%s|' \"$ZM_TEST_REPLACED\" \"$ZM_TEST_ADDED\"; env | grep -c '^ZM_TEST_REPLACED='");
  start.WorkingFolder = temp.Path();
  start.Environment = {{"ZM_TEST_REPLACED", "new"}, {"ZM_TEST_ADDED", "added"}};
  Processes::CapturedRun run = Processes::RunCaptured(start, test::kHungAfter);
  ::unsetenv("ZM_TEST_REPLACED");
  ASSERT_EQ(run.Exit, (ExitStatus{0, 0})) << run.Errors;
  // pwd -P prints the physical folder, so the expectation is canonicalised in case the temporary
  // path runs through a link.
  EXPECT_EQ(run.Output, std::filesystem::canonical(temp.Path()).string() + "\nnew|added|1\n");
}

// The launcher holds descriptors of its own (the folder lock, log, sockets) and the console
// blocks SIGINT; a child must see none of that.
TEST(ChildProcessTest, ChildInheritsNoDescriptorSignalMaskOrIgnoredSignal) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 are the child's standard streams anyway, so only a higher one shows a leak.
  ASSERT_GE(leaked, 3);
  sigset_t blocked, previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // Blocking in this thread's mask is what a new child would inherit across fork and exec unless
  // the launcher resets it.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  struct sigaction ignore {}, previousAction{};
  ignore.sa_handler = SIG_IGN;
  // An ignored disposition also survives exec, unlike a handler, so it has to be reset explicitly
  // for the child.
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previousAction), 0);

  // Only shell built-ins, so that /proc/self is the shell the child runs.
  std::string script = "if [ -e /proc/self/fd/" + std::to_string(leaked) +
                       " ]; then echo open; else echo closed; fi\n"
                       "while read -r name value; do case $name in SigBlk:|SigIgn:) echo $value;; esac; done "
                       "< /proc/self/status";
  Processes::CapturedRun run = Processes::RunCaptured(Shell(script), test::kHungAfter);

  ::sigaction(SIGUSR2, &previousAction, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::close(leaked);

  ASSERT_EQ(run.Exit, (ExitStatus{0, 0})) << run.Errors;
  std::istringstream lines(run.Output);
  std::string fdState, blockedMask, ignoredMask;
  // Three words in script order: the descriptor's state, then the SigBlk and SigIgn values.
  lines >> fdState >> blockedMask >> ignoredMask;
  EXPECT_EQ(fdState, "closed");
  // /proc prints these masks in hexadecimal; bit n-1 stands for signal n.
  unsigned long long blockedBits = std::stoull(blockedMask, nullptr, 16);
  unsigned long long ignoredBits = std::stoull(ignoredMask, nullptr, 16);
  EXPECT_EQ(blockedBits & (1ULL << (SIGUSR1 - 1)), 0u) << blockedMask;
  EXPECT_EQ(ignoredBits & (1ULL << (SIGUSR2 - 1)), 0u) << ignoredMask;
}

TEST(ChildProcessTest, WaitEndsAtTheLimitOrAtAStop) {
  ChildProcess child = ChildProcess::Start(Shell("sleep 30"));
  auto started = Clock::now();
  // A 200ms limit on a 30-second sleep must end with no status and not before the limit.
  EXPECT_EQ(child.WaitFor(200ms), std::nullopt);
  EXPECT_GE(Clock::now() - started, 200ms);

  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  started = Clock::now();
  // The stop comes after 100ms, so the wait must throw CancelledError long before its 30-second
  // limit.
  EXPECT_THROW(child.WaitFor(30s, stop.get_token()), CancelledError);
  EXPECT_LT(Clock::now() - started, 5s);

  // Cancelling a wait leaves the child running, so it is killed here and its end collected.
  child.KillTree();
  EXPECT_EQ(child.Wait().Signal, SIGKILL);
}

TEST(ChildProcessTest, ReleasedChildIsReapedWhenItEnds) {
  int pid = 0;
  {
    ChildProcess child = ChildProcess::Start(Shell("sleep 0.2"));
    // The pid is taken before the ChildProcess is destroyed at the end of the block while sleep
    // still runs.
    pid = child.Pid();
  }
  // A zombie keeps its /proc entry until its parent collects it.
  bool collected = false;
  for (auto end = Clock::now() + 5s; !collected && Clock::now() < end; std::this_thread::sleep_for(20ms))
    collected = !std::filesystem::exists("/proc/" + std::to_string(pid));
  EXPECT_TRUE(collected) << "left as a zombie";
}

TEST(RunCapturedTest, ReadsBothStreamsToTheEnd) {
  // More than a pipe holds on each stream, standard error first: reading one stream to its end
  // before the other would leave both sides waiting.
  Processes::CapturedRun run = Processes::RunCaptured(
      Shell("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o; exit 4"), 20s);
  // Exit is optional, and it is only empty when the run was cut short, so it is checked before
  // ->Code is read.
  ASSERT_TRUE(run.Exit);
  EXPECT_EQ(run.Exit->Code, 4);
  EXPECT_EQ(run.Output, std::string(300000, 'o'));
  EXPECT_EQ(run.Errors, std::string(300000, 'e'));
}

TEST(RunCapturedTest, LimitKillsTheChildAndWhatItStarted) {
  // The grandchild holds standard output open, so the output never ends by itself.
  auto started = Clock::now();
  // The shell prints the background sleep's id first; both sleeps outlast the 500ms limit.
  Processes::CapturedRun run = Processes::RunCaptured(Shell("sleep 30 & echo $!; sleep 30"), 500ms);
  EXPECT_LT(Clock::now() - started, 10s);
  // No exit status marks a run ended by the limit.
  EXPECT_EQ(run.Exit, std::nullopt);
  // atoi reads the leading number and stops at the newline.
  int grandchild = std::atoi(run.Output.c_str());
  ASSERT_GT(grandchild, 0) << run.Output;
  // Killing the shell alone would leave the grandchild alive.
  EXPECT_TRUE(WaitUntilGone(grandchild));
}

TEST(RunCapturedTest, StopKillsTheChild) {
  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto started = Clock::now();
  // The stop arrives after 100ms, so the throw must come long before the 30-second limit.
  EXPECT_THROW(Processes::RunCaptured(Shell("sleep 30"), 30s, stop.get_token()), CancelledError);
  EXPECT_LT(Clock::now() - started, 10s);
}

TEST(ProcessesTest, ExecutableOfAProcessThatIsGoneIsAnIoError) {
  ChildProcess child = ChildProcess::Start(Shell("exit 0"));
  int pid = child.Pid();
  // Once Wait has collected the child, the id no longer names a process.
  child.Wait();
  EXPECT_THROW(Processes::ExecutableOf(pid), IoError);
}

// Replace ends the calling process, so each case runs it in a forked child.
int InForkedChild(const std::function<int()>& body) {
  // The child hands body's result to _exit, which skips atexit handlers and the test framework's
  // teardown in the copy.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A signal ending is mapped the way a shell reports it, e.g. SIGKILL becomes 128 + SIGKILL.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ReplaceTest, RunsTheNewImageWithTheWholeEnvironmentPlusOneVariableAndNoDescriptors) {
  test::TempFolder temp;
  std::filesystem::path result = temp / "result";
  int code = InForkedChild([&result] {
    ::setenv("ZM_TEST_KEPT", "kept", 1);
    ::setenv("ZM_TEST_SET", "old", 1);
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    std::string script = "{ printf '%s|%s|' \"$ZM_TEST_KEPT\" \"$ZM_TEST_SET\"; env | grep -c '^ZM_TEST_SET=';"
                         " if [ -e /proc/self/fd/$2 ]; then echo open; else echo closed; fi; } > \"$1\"";
    // With sh -c, the word after the script is $0, so the result file is $1 and the descriptor
    // number is $2.
    Processes::Replace("/bin/sh", {"-c", script, "sh", result.string(), std::to_string(leaked)},
                       Processes::EnvironmentWith("ZM_TEST_SET", "new"));
    // Reached only if Replace returns, so a failed replace shows up as 99 instead of 0.
    return 99;
  });
  ASSERT_EQ(code, 0);
  // The kept variable shows the environment was passed whole, the count of 1 shows one entry for
  // the replaced variable, and closed shows the descriptor did not survive exec.
  EXPECT_EQ(ReadText(result), "kept|new|1\nclosed\n");
}

TEST(ReplaceTest, ReturnsTheErrorWhenTheImageCannotBeRun) {
  int code = InForkedChild([] {
    // On failure Replace returns the error number instead of ending the process; a missing path
    // must give ENOENT.
    int error = Processes::Replace("/no/such/launcher", {}, Processes::EnvironmentWith("ZM_TEST", "1"));
    return error == ENOENT ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zm
