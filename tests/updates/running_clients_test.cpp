#include "updates/running_clients.h"

#include <unistd.h>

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

}  // namespace
}  // namespace zm
