#include "updates/client/client_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/executable.h"
#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/installer/installer.h"
#include "updates/installer/journal_runner.h"

// The error that a folder's fsync gives in place of its own while a test sets it (0: none): the
// file systems that cannot sync a folder are not at hand, so this program stands in for them.
// Files sync as usual.
std::atomic<int> folder_sync_error{0};

extern "C" int fsync(int fd) {
  struct stat info {};
  const int injected = folder_sync_error.load();
  if (injected != 0 && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    errno = injected;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace zm {
namespace {

using namespace std::chrono_literals;

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ClientLauncherTest : public ::testing::Test {
 protected:
  void WriteClient(std::string_view body) { test::WriteShellScript(client_ / "zelvomarun", body); }

  test::TempFolder temp_;
  std::filesystem::path client_ = temp_ / "client";
};

TEST(ClientLauncherNamesTest, ExecutableNameByPlatform) {
  struct Case {
    const char* intent;
    const char* platform;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"the Windows build", "win-x64", "Zelvo.exe"},
      {"the Linux build", "linux-x64", "zelvomarun"},
      {"the platform name is compared exactly", "Win-X64", "zelvomarun"},
      {"any other platform takes the Linux name", "mac-arm64", "zelvomarun"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_EQ(ClientLauncher::ExecutableName(c.platform), c.name);
  }
  EXPECT_EQ(ClientLauncher::TokenPath("/games/client"), std::filesystem::path("/games/client/.zm/launch"));
}

// A client that waits at a gate (a named pipe in its folder) until the watch's stopwatch is
// first read, and the readings of that stopwatch. So the client is started before the watch
// and ends only after the watch has started, however late a loaded machine runs the watch.
class GatedWatch {
 public:
  explicit GatedWatch(const std::filesystem::path& client) {
    const std::filesystem::path gate = client / "gate";
    if (::mkfifo(gate.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
    // Read and write: the open does not wait for the client, and the client's read of a second
    // line waits for as long as the test holds the gate.
    gate_ = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    if (gate_ < 0) throw std::system_error(errno, std::generic_category(), "open gate");
  }
  ~GatedWatch() { ::close(gate_); }
  GatedWatch(const GatedWatch&) = delete;
  GatedWatch& operator=(const GatedWatch&) = delete;

  ClientLauncher::WatchClock Clock() {
    return [this] {
      readings_.push_back(std::chrono::steady_clock::now());
      if (readings_.size() == 1 && ::write(gate_, "go\n", 3) != 3) ADD_FAILURE() << "the gate did not open";
      return readings_.back();
    };
  }
  const std::vector<std::chrono::steady_clock::time_point>& Readings() const { return readings_; }

 private:
  int gate_ = -1;
  std::vector<std::chrono::steady_clock::time_point> readings_;
};

TEST_F(ClientLauncherTest, WatchTellsAnEarlyEndAndACrash) {
  struct Case {
    const char* intent;
    const char* afterGate;  // what the client does once the watch has started
    std::chrono::milliseconds window;
    bool exitedEarly;
    std::optional<int32_t> exitCode;
    bool crashed;
  };
  const std::vector<Case> cases = {
      {"an exit with 1 is a crash", "exit 1", 60s, true, 1, true},
      {"an exit with 0 is no crash", "exit 0", 60s, true, 0, false},
      {"a client killed by a signal is a crash", "kill -KILL $$", 60s, true, 128 + 9, true},
      {"a client still running when the window ends is no crash", "read never < gate", 500ms, false,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    WriteClient(std::string("read go < gate\n") + c.afterGate);
    GatedWatch gated(client_);
    ChildProcess process = ClientLauncher::Start(client_, "linux-x64");
    LaunchWatch watch = ClientLauncher::WatchAsync(process, c.window, {}, gated.Clock());
    EXPECT_EQ(watch.Pid, process.Pid());
    EXPECT_EQ(watch.ExitedEarly, c.exitedEarly);
    EXPECT_EQ(watch.ExitCode, c.exitCode);
    EXPECT_EQ(watch.Crashed(), c.crashed);
    ASSERT_EQ(gated.Readings().size(), 2u);
    EXPECT_EQ(watch.Ran, gated.Readings()[1] - gated.Readings()[0]) << "from the watch's start to its end";
    if (!c.exitedEarly) {
      EXPECT_GE(watch.Ran, c.window);
    }
    process.KillTree();
    process.Wait();
    std::filesystem::remove(client_ / "gate");
  }
}

TEST(LaunchWatchTest, MissingExitCodeCountsAsNotZero) {
  EXPECT_TRUE((LaunchWatch{1, true, std::nullopt, 0s}.Crashed()));
  EXPECT_FALSE((LaunchWatch{1, false, std::nullopt, 0s}.Crashed()));
}

TEST_F(ClientLauncherTest, ClientGetsTheTokenOfTheLaunchFileAndRunsInItsFolder) {
  WriteClient("printf %s \"$ZM_LAUNCH\" > seen-token; pwd -P > seen-folder");
  ASSERT_FALSE(std::filesystem::exists(client_ / ".zm"));

  std::vector<std::string> tokens;
  for (int start = 0; start < 2; ++start) {
    ChildProcess process = ClientLauncher::Start(client_, "linux-x64");
    ASSERT_EQ(process.Wait().Code, 0);
    std::string seen = ReadText(client_ / "seen-token");
    EXPECT_TRUE(std::regex_match(seen, std::regex("[0-9a-f]{32}"))) << seen;
    EXPECT_EQ(ReadText(ClientLauncher::TokenPath(client_)), seen);
    EXPECT_EQ(ReadText(client_ / "seen-folder"), std::filesystem::canonical(client_).string() + "\n");
    tokens.push_back(seen);
  }
  EXPECT_NE(tokens[0], tokens[1]) << "every start draws a fresh token";

  struct stat info {};
  ASSERT_EQ(::stat(ClientLauncher::TokenPath(client_).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "only the owner may read the token";
  EXPECT_FALSE(std::filesystem::exists(client_ / ".zm" / "launch.new"));
}

TEST_F(ClientLauncherTest, MissingClientIsAStartErrorAfterTheTokenIsWritten) {
  std::filesystem::create_directories(client_);
  EXPECT_THROW(ClientLauncher::Start(client_, "linux-x64"), ProcessStartError);
  EXPECT_EQ(ReadText(ClientLauncher::TokenPath(client_)).size(), 32u);
  EXPECT_THROW(ClientLauncher::Start(client_, "win-x64"), ProcessStartError) << "Zelvo.exe is not there";
}

TEST_F(ClientLauncherTest, TokenThatCannotBeWrittenStartsNothing) {
  WriteClient("touch started");
  temp_.Write("client/.zm", "a file where the folder belongs");
  EXPECT_THROW(ClientLauncher::Start(client_, "linux-x64"), IoError);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(std::filesystem::exists(client_ / "started"));
}

// Starting the client and writing a state document treat a folder that cannot be synced alike:
// a file system that has no such sync is no failure, a disk that fails is one.
TEST_F(ClientLauncherTest, AFolderSyncThatTheFileSystemCannotDoIsNoFailure) {
  struct Case {
    const char* intent;
    int error;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"a file system that cannot sync a folder", EINVAL, false},
      {"a read-only mount that still took the rename", EROFS, false},
      {"a disk error", EIO, true},
  };
  WriteClient("exit 0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    folder_sync_error = c.error;
    if (c.fails) {
      EXPECT_THROW(ClientLauncher::Start(client_, "linux-x64"), IoError);
      EXPECT_THROW(JournalRunner::WriteAtomic(client_ / "state.json", AsBytes("{}")), IoError);
    } else {
      EXPECT_NO_THROW(ClientLauncher::Start(client_, "linux-x64").Wait());
      EXPECT_NO_THROW(JournalRunner::WriteAtomic(client_ / "state.json", AsBytes("{}")));
    }
    folder_sync_error = 0;
    EXPECT_EQ(ReadText(ClientLauncher::TokenPath(client_)).size(), 32u) << "the token is in place either way";
  }
}

TEST_F(ClientLauncherTest, CallersStopEndsTheWatchAndLeavesTheClient) {
  WriteClient("sleep 30");
  ChildProcess process = ClientLauncher::Start(client_, "linux-x64");

  std::stop_source stop;
  std::jthread stopper([&stop] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  EXPECT_THROW(ClientLauncher::WatchAsync(process, 30s, stop.get_token()), CancelledError);
  EXPECT_EQ(process.WaitFor(0s), std::nullopt) << "the client keeps running";

  // A stop and the end of the window together: the stop wins.
  EXPECT_THROW(ClientLauncher::WatchAsync(process, 0s, stop.get_token()), CancelledError);

  process.KillTree();
  process.Wait();
}

}  // namespace
}  // namespace zm
