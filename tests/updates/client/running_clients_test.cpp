#include "updates/client/running_clients.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "updates/platform/process.h"

namespace zm {
namespace {

namespace fs = std::filesystem;

// A running client needs a real executable inside the folder: a script would be reported by
// its interpreter's path. A copy of sleep serves.
class RunningClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* place : {"client/zelvomarun", "client/data/tools/helper", "client2/zelvomarun",
                              "elsewhere/zelvomarun"}) {
      fs::create_directories((root_ / place).parent_path());
      fs::copy_file("/bin/sleep", root_ / place);
    }
    fs::create_directory_symlink(root_ / "client", root_ / "link");
  }

  test::TempFolder temp_;
  fs::path root_ = fs::canonical(temp_.Path());
};

TEST_F(RunningClientsTest, ListsProcessesWhoseExecutableLiesInsideTheFolder) {
  struct Case {
    const char* intent;
    const char* started;  // relative to the root
    std::string asked;    // the folder as the caller writes it, relative to the root
    bool listed;
    bool deleteAfterStart = false;
  };
  const std::vector<Case> cases = {
      {"the client in its folder", "client/zelvomarun", "client", true},
      {"trailing slashes change nothing", "client/zelvomarun", "client///", true},
      {"any name at any depth", "client/data/tools/helper", "client", true},
      {"a sibling whose name starts with the folder's", "client2/zelvomarun", "client", false},
      {"a process outside the folder", "elsewhere/zelvomarun", "client", false},
      {"started through a link, asked through the link", "link/zelvomarun", "link", true},
      {"started directly, asked through the link", "client/zelvomarun", "link/", true},
      {"a replaced executable still counts", "client/zelvomarun", "client", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    fs::path executable = root_ / c.started;
    fs::path real = fs::canonical(executable);
    ChildProcess process = ChildProcess::Start(ProcessStart{executable, {"30"}, {}, {}});
    if (c.deleteAfterStart) fs::remove(real);

    std::vector<RunningClients::Client> clients = RunningClients::In(root_ / c.asked);
    RunningClients::Client expected{process.Pid(), real.string()};
    bool listed = std::find(clients.begin(), clients.end(), expected) != clients.end();
    EXPECT_EQ(listed, c.listed);
    for (const RunningClients::Client& client : clients) EXPECT_EQ(client.Executable.find(" (deleted)"), std::string::npos);

    process.KillTree();
    process.Wait();
    if (c.deleteAfterStart) fs::copy_file("/bin/sleep", real);
  }
}

TEST_F(RunningClientsTest, EachProcessIsListedOnceByItsId) {
  std::vector<RunningClients::Client> clients = RunningClients::In(root_ / "client");
  EXPECT_TRUE(clients.empty());
  // The test program itself, listed for its own folder: once, by its id, never as "self".
  std::vector<RunningClients::Client> self = RunningClients::In(fs::canonical("/proc/self/exe").parent_path());
  EXPECT_EQ(std::count_if(self.begin(), self.end(), [](const auto& c) { return c.Pid == ::getpid(); }), 1);
}

// The entries of other users' processes cannot be read; the scan passes over them and still
// lists what it can read. Run as root, the scan runs in a child that has become nobody, with one
// client started by root (unreadable to it) and one of its own.
TEST_F(RunningClientsTest, EntriesThatCannotBeReadAreSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a process whose entry is unreadable";
  fs::permissions(root_, fs::perms(0755));
  ChildProcess by_root = ChildProcess::Start(ProcessStart{root_ / "client/zelvomarun", {"30"}, {}, {}});
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    std::string ignored(64, '\0');
    const std::string root_entry = "/proc/" + std::to_string(by_root.Pid()) + "/exe";
    if (::readlink(root_entry.c_str(), ignored.data(), ignored.size()) >= 0 || errno != EACCES) ::_exit(11);
    int code = 0;
    try {
      ChildProcess own = ChildProcess::Start(ProcessStart{root_ / "client/zelvomarun", {"30"}, {}, {}});
      const std::vector<RunningClients::Client> clients = RunningClients::In(root_ / "client");
      const std::vector<RunningClients::Client> expected = {{own.Pid(), (root_ / "client/zelvomarun").string()}};
      if (clients != expected) code = 12;
      own.KillTree();
      own.Wait();
    } catch (...) {
      code = 13;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  by_root.KillTree();
  by_root.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become nobody; 11: the entry was readable; 12: wrong list; "
                                       "13: the scan failed";
}

}  // namespace
}  // namespace zm
