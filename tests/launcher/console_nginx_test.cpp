// Runs the built launcher in the console as a user would, against releases from the test
// publisher served by nginx on 127.0.0.1: the real server's ranges, keep-alive and headers
// rather than the in-process test server's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "launcher/console_runs.h"
#include "support/nginx_server.h"

using testing::ElementsAre;
using testing::MatchesRegex;
using testing::StartsWith;

namespace zm::app {
namespace {

using test::FileSpec;
using namespace test_console;

// Builds on ConsoleRuns, which publishes releases and passes url_ as --url on every Run; Serve
// must come after the first Release and before any Run.
class ConsoleNginxTest : public ConsoleRuns {
 protected:
  // nginx is started once the first release is published, so that it serves an existing folder.
  void Serve() {
    // The server lives as long as the fixture. url_ is read from it, so a Run before Serve would
    // pass an empty --url.
    nginx_ = std::make_unique<test::NginxServer>(publisher_.Root());
    url_ = nginx_->BaseUrl();
  }

  std::unique_ptr<test::NginxServer> nginx_;
};

TEST_F(ConsoleNginxTest, InstallUpdateByPatchCheckAndRollback) {
  ZM_SKIP_WITHOUT_NGINX();
  // The second release appends one byte to this text and names the first release as a delta
  // source, so its update reports the file as both replaced and patched.
  const std::string old_text(4000, 'a');
  Release("2025.1.1.1", 1, {{"zelvomarun", Client(0)}, {"data/a.txt", FileSpec::File(old_text)}});
  Serve();

  Processes::CapturedRun install = Run({"--headless", "--no-start"});
  EXPECT_EQ(install.Exit->Code, 0) << install.Output;
  EXPECT_THAT(Said(install.Output),
              ElementsAre(MatchesRegex("update: nothing -> 2025\\.1\\.1\\.1, 2 files, [0-9]+ B to download"),
                          MatchesRegex("installed 2025\\.1\\.1\\.1 in [0-9]+\\.[0-9] s: 2 added, 0 replaced, 0 removed, 0 patched")));
  EXPECT_EQ(ReadText(ClientFolder() / "data/a.txt"), old_text);

  // The trailing list gives the earlier version as a delta source, and that is what makes the
  // update below a patch.
  Release("2025.2.1.1", 2, {{"zelvomarun", Client(0)}, {"data/a.txt", FileSpec::File(old_text + "b")}},
          {"2025.1.1.1"});
  Processes::CapturedRun check = Run({"--headless", "--check"});
  // --check ends with code 0 even while an update is pending.
  EXPECT_EQ(check.Exit->Code, 0) << check.Output;
  EXPECT_THAT(Said(check.Output), ElementsAre(StartsWith("update: 2025.1.1.1 -> 2025.2.1.1, 1 files, ")));
  EXPECT_EQ(ReadText(ClientFolder() / "data/a.txt"), old_text) << "--check changes nothing";

  Processes::CapturedRun update = Run({"--headless", "--no-start"});
  EXPECT_EQ(update.Exit->Code, 0) << update.Output;
  EXPECT_THAT(Said(update.Output),
              ElementsAre(StartsWith("update: 2025.1.1.1 -> 2025.2.1.1, 1 files, "),
                          MatchesRegex("installed 2025\\.2\\.1\\.1 in .* s: 0 added, 1 replaced, 0 removed, 1 patched")));
  EXPECT_EQ(ReadText(ClientFolder() / "data/a.txt"), old_text + "b");

  // With nothing to do, the run prints only the line naming the stable release.
  Processes::CapturedRun up_to_date = Run({"--headless", "--no-start"});
  EXPECT_EQ(up_to_date.Exit->Code, 0) << up_to_date.Output;
  EXPECT_THAT(Said(up_to_date.Output), ElementsAre("2025.2.1.1 is the stable release"));

  // The rollback restores the previous install and records the newer release as one the folder
  // rolled back from, so the same run already declines to update again.
  Processes::CapturedRun rollback = Run({"--headless", "--rollback", "--no-start"});
  EXPECT_EQ(rollback.Exit->Code, 0) << rollback.Output;
  EXPECT_THAT(Said(rollback.Output),
              ElementsAre("rolled back to 2025.1.1.1",
                          "stable is 2025.2.1.1, which this folder rolled back from; staying on 2025.1.1.1"));
  EXPECT_EQ(ReadText(ClientFolder() / "data/a.txt"), old_text);

  // A later plain run still skips that release; its line is checked only by prefix.
  Processes::CapturedRun later = Run({"--headless", "--no-start"});
  EXPECT_EQ(later.Exit->Code, 0) << later.Output;
  EXPECT_THAT(Said(later.Output), ElementsAre(StartsWith("stable is 2025.2.1.1, which this folder rolled back from")));
  EXPECT_EQ(ReadText(ClientFolder() / "data/a.txt"), old_text) << "the skipped release stays skipped";
}

// Installs, overwrites one client file by hand, then expects --repair to detect the changed
// content, fetch the file again and name it before the usual up-to-date line.
TEST_F(ConsoleNginxTest, ARepairFetchesADamagedFileAgain) {
  ZM_SKIP_WITHOUT_NGINX();
  Release("2025.1.1.1", 1, {{"zelvomarun", Client(0)}, {"data/a.txt", FileSpec::File("alpha")}});
  Serve();
  ASSERT_EQ(Run({"--headless", "--no-start"}).Exit->Code, 0);
  // The ofstream is a temporary, so the file is closed and flushed before the repair run starts.
  std::ofstream(ClientFolder() / "data/a.txt") << "damaged";

  Processes::CapturedRun run = Run({"--headless", "--repair", "--no-start"});
  EXPECT_EQ(run.Exit->Code, 0) << run.Output;
  EXPECT_THAT(Said(run.Output), ElementsAre("repaired 1 files: data/a.txt", "2025.1.1.1 is the stable release"));
  EXPECT_EQ(ReadText(ClientFolder() / "data/a.txt"), "alpha");
}

}  // namespace
}  // namespace zm::app
