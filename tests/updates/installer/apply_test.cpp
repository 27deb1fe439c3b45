// Apply and rollback of releases staged by hand: reports, states, backups, pruning, refusals.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_release.h"
#include "support/folder_snapshot.h"
#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/folder_lock.h"
#include "updates/installer/installer.h"
#include "updates/installer/journal_runner.h"
#include "updates/json/format.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using test::FileSpec;
using test::FileSpecs;

const FileSpecs kReleaseA = {
    {"same.txt", FileSpec::File("same")},
    {"data/changed.bin", FileSpec::File("old data")},
    {"old/gone.txt", FileSpec::File("gone")},
    {"bin/game", FileSpec::Exec("game 1")},
    {"current", FileSpec::Link("data")},
};
const FileSpecs kReleaseB = {
    {"same.txt", FileSpec::File("same")},
    {"data/changed.bin", FileSpec::File("new data")},
    {"new/added.txt", FileSpec::File("added")},
    {"bin/game", FileSpec::Exec("game 2")},
    {"current", FileSpec::Link("new")},
    {"docs", FileSpec::Link("new")},
};
const FileSpecs kReleaseC = {
    {"same.txt", FileSpec::File("same")},
    {"data/changed.bin", FileSpec::File("third data")},
    {"bin/game", FileSpec::Exec("game 3")},
    {"current", FileSpec::Link("data")},
};

class ApplyTest : public ::testing::Test {
 protected:
  ApplyTest() : installer_(nullptr, "linux-x64") {
    ::umask(022);
    fs::create_directories(Folder());
  }

  fs::path Folder() const { return temp_ / "client"; }
  // Comparisons against a release go through this snapshot, which leaves out the .zm entry of the
  // client folder.
  test::TreeSnapshot Client() const { return test::SnapshotTree(Folder(), {{".zm"}, false}); }
  // An empty result means the client folder matches the release exactly, so tests compare it with
  // "".
  std::string Differences(const FileSpecs& release) const {
    return test::DescribeDifferences(test::TreeOf(release), Client());
  }

  // Checks, stages and applies one release as the road does after a successful download.
  InstallReport Update(const std::string& version, int64_t serial, const FileSpecs& files, int32_t seeds_kept = 0) {
    // The plan is built against whatever state is installed now, which is nothing on a first
    // install, so each call depends on the state left by the previous Apply.
    UpdatePlan plan = test::PlanFor(version, serial, Installer::ReadInstalled(Folder()), files);
    // This value reaches the report unchanged: the update to 2.0 below passes 3 and expects 3
    // back.
    plan.SeedsKept = seeds_kept;
    // Files must be staged before Apply, because Apply refuses a plan whose files are not staged.
    test::Stage(Folder(), plan, files);
    return installer_.Apply(Folder(), plan);
  }

  test::TempFolder temp_;
  Installer installer_;
};

TEST_F(ApplyTest, FirstInstallBacksUpIntoBeforeInstallAndCannotBeRolledBack) {
  InstallReport report = Update("1.0", 1, kReleaseA);
  // All five entries of kReleaseA count as added, in the slot where the update to 2.0 later
  // reports 3. Nothing is replaced, removed or kept.
  EXPECT_EQ(report, InstallReport("1.0", std::nullopt, false, 5, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(Differences(kReleaseA), "");

  std::optional<InstalledState> state = Installer::ReadInstalled(Folder());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Version(), "1.0");
  EXPECT_EQ(state->Platform(), "linux-x64");
  EXPECT_EQ(state->Files(), test::FileMapOf(kReleaseA));
  EXPECT_FALSE(state->Previous());
  EXPECT_TRUE(fs::is_directory(ClientLayout::BackupRoot(Folder()) / "before-install"));
  // A first install still creates the before-install backup, but that backup holds no
  // installed.json because no earlier state existed.
  EXPECT_FALSE(fs::exists(ClientLayout::BackupRoot(Folder()) / "before-install" / "installed.json"));
  // A successful apply removes its own staging folder.
  EXPECT_FALSE(fs::exists(ClientLayout::StagingRoot(Folder()) / "1.0"));

  // The only backup is before-install, which has no state to return to, so the rollback is refused
  // with the version in the message.
  try {
    installer_.Rollback(Folder());
    FAIL() << "a first install was rolled back";
  } catch (const InvalidOperationError& error) {
    EXPECT_EQ(error.what(), Folder().string() + ": no backup of the release before 1.0");
  }
}

TEST_F(ApplyTest, UpdateReportsWhatItChangedAndKeepsTheOldFilesInTheBackup) {
  Update("1.0", 1, kReleaseA);
  // The raw bytes of the 1.0 state are kept so they can be compared byte for byte with the copy
  // the update puts in the backup.
  const Bytes old_state = ReadFileBytes(ClientLayout::InstalledPath(Folder()));

  InstallReport report = Update("2.0", 2, kReleaseB, 3);
  // Replaced: data/changed.bin, bin/game. Added: new/added.txt and the links current and docs.
  // Removed: old/gone.txt. Seeds kept come from the plan.
  EXPECT_EQ(report, InstallReport("2.0", "1.0", false, 3, 2, 1, 3, 0, 0, 0));
  EXPECT_EQ(Differences(kReleaseB), "");

  std::optional<InstalledState> state = Installer::ReadInstalled(Folder());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Version(), "2.0");
  EXPECT_EQ(state->Serial(), 2);
  EXPECT_EQ(state->Previous(), "1.0");
  EXPECT_EQ(state->Files(), test::FileMapOf(kReleaseB));

  const fs::path backup = ClientLayout::BackupRoot(Folder()) / "1.0";
  EXPECT_EQ(ReadFileBytes(backup / "installed.json"), old_state);
  // The backup holds only entries that the update replaced, removed or relinked. same.txt is
  // identical in both releases, so it is not backed up, and installed.json is checked separately
  // above.
  test::TreeSnapshot kept = test::SnapshotTree(backup, {{"installed.json"}, false});
  EXPECT_EQ(test::DescribeDifferences(test::TreeOf({{"data/changed.bin", FileSpec::File("old data")},
                                                    {"old/gone.txt", FileSpec::File("gone")},
                                                    {"bin/game", FileSpec::Exec("game 1")},
                                                    {"current", FileSpec::Link("data")}}),
                                      kept),
            "");
  // After the update, the backup named after the left version becomes the rollback target.
  EXPECT_EQ(Installer::RollbackTarget(Folder()), "1.0");
}

TEST_F(ApplyTest, AFileThatIsNotStagedStopsTheApplyBeforeAnythingChanges) {
  struct Case {
    const char* intent;
    std::string staged;  // content written for data/changed.bin; "-" writes nothing
  };
  // The three rows cover a missing file, a file of the right size with wrong content ("NEW DATA"
  // and "new data" are both 8 bytes, so a size check alone would pass), and a 3-byte truncated
  // file. All three must give the same refusal.
  const std::vector<Case> cases = {
      {"missing", "-"},
      {"same size, other content", "NEW DATA"},
      {"cut short", "new"},
  };
  Update("1.0", 1, kReleaseA);
  // This snapshot has no exclusions, so any change to the installer's own files would also show as
  // a difference.
  const test::TreeSnapshot before = test::SnapshotTree(Folder(), {});
  for (const Case& row : cases) {
    SCOPED_TRACE(row.intent);
    // Each row plans and stages afresh, because the previous row removed its staging folder.
    UpdatePlan plan = test::PlanFor("2.0", 2, Installer::ReadInstalled(Folder()), kReleaseB);
    test::Stage(Folder(), plan, kReleaseB);
    const fs::path staged = ClientLayout::StagingRoot(Folder()) / "2.0" / "files" / "data/changed.bin";
    fs::remove(staged);
    if (row.staged != "-") test::WriteTree(staged.parent_path(), {{"changed.bin", FileSpec::File(row.staged)}});
    try {
      installer_.Apply(Folder(), plan);
      ADD_FAILURE() << "applied";
    } catch (const InvalidOperationError& error) {
      EXPECT_STREQ(error.what(), "data/changed.bin is not downloaded; download before applying");
    }
    // Staging is removed before comparing, so any difference left can only come from the refused
    // Apply.
    fs::remove_all(ClientLayout::StagingRoot(Folder()) / "2.0");
    EXPECT_EQ(test::DescribeDifferences(before, test::SnapshotTree(Folder(), {})), "");
  }
}

TEST_F(ApplyTest, UpdatesKeepTheNewBackupTheNewestOtherAndRepair) {
  Update("1.0", 1, kReleaseA);
  Update("2.0", 2, kReleaseB);
  // repair is created by hand to show that pruning leaves it alone.
  fs::create_directories(ClientLayout::BackupRoot(Folder()) / "repair");
  Update("3.0", 3, kReleaseC);
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(ClientLayout::BackupRoot(Folder())))
    left.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  // After the third update, before-install is gone. What is left is 2.0 (written by this update),
  // 1.0 (the newest other backup) and repair.
  EXPECT_EQ(left, (std::vector<std::string>{"1.0", "2.0", "repair"}));
}

TEST_F(ApplyTest, RollbackRestoresThePreviousReleaseAndSkipsTheOneItLeft) {
  Update("1.0", 1, kReleaseA);
  Update("2.0", 2, kReleaseB);
  Update("3.0", 3, kReleaseC);

  // Rollback returns the version it restored.
  EXPECT_EQ(installer_.Rollback(Folder()), "2.0");
  EXPECT_EQ(Differences(kReleaseB), "");
  // The skipped list records the release that was left. The second rollback below appends to it,
  // giving {"3.0", "2.0"}.
  EXPECT_EQ(ClientLayout::ReadSkipped(Folder()), std::vector<std::string>{"3.0"});
  std::optional<InstalledState> state = Installer::ReadInstalled(Folder());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Version(), "2.0");
  EXPECT_EQ(state->Previous(), "1.0") << "the restored release keeps its own previous release";
  EXPECT_FALSE(fs::exists(ClientLayout::BackupRoot(Folder()) / "2.0")) << "the backup restored from is consumed";
  EXPECT_FALSE(fs::exists(ClientLayout::StagingRoot(Folder()) / "rolled-back-3.0"));
  EXPECT_EQ(Installer::RollbackTarget(Folder()), "1.0");

  EXPECT_EQ(installer_.Rollback(Folder()), "1.0");
  EXPECT_EQ(Differences(kReleaseA), "");
  EXPECT_EQ(ClientLayout::ReadSkipped(Folder()), (std::vector<std::string>{"3.0", "2.0"}));
  // The 1.0 backup was consumed by the rollback and before-install had been pruned, so no target
  // remains and a third rollback throws.
  EXPECT_EQ(Installer::RollbackTarget(Folder()), std::nullopt);
  EXPECT_THROW(installer_.Rollback(Folder()), InvalidOperationError);
}

TEST_F(ApplyTest, RollbackOfAnUpdateThatChangedOnlyTheVersionRunsAnEmptyJournal) {
  Update("1.0", 1, kReleaseA);
  // 1.1 has exactly the files of 1.0, so its backup holds a state but no files, and rolling back
  // only restores the version.
  Update("1.1", 2, kReleaseA);
  EXPECT_EQ(installer_.Rollback(Folder()), "1.0");
  EXPECT_EQ(Differences(kReleaseA), "");
  EXPECT_EQ(Installer::ReadInstalled(Folder())->Version(), "1.0");
  EXPECT_FALSE(fs::exists(ClientLayout::StagingRoot(Folder()) / "rolled-back-1.1"));
  EXPECT_EQ(ClientLayout::ReadSkipped(Folder()), std::vector<std::string>{"1.1"});
}

// The first refusal is that nothing is installed, and that check comes before the lock is taken.
TEST_F(ApplyTest, RollbackRefusalsComeInOrderAndReleaseTheLock) {
  try {
    installer_.Rollback(Folder());
    FAIL() << "rolled back nothing";
  } catch (const InvalidOperationError& error) {
    EXPECT_EQ(error.what(), Folder().string() + ": nothing is installed");
  }
  // Taking the lock succeeds here, which shows that the refused rollback did not leave it held.
  EXPECT_NO_THROW(FolderLock::Take(Folder())) << "the lock is released after a failure";

  Update("1.0", 1, kReleaseA);
  Update("2.0", 2, kReleaseB);
  {
    FolderLock held = FolderLock::Take(Folder());
    EXPECT_THROW(installer_.Rollback(Folder()), UpdateRefusedException);
    fs::create_directories(Folder() / ".git");
    // Both the lock and .git are present here, yet the message names the git checkout, so that
    // check comes before the lock check.
    try {
      installer_.Rollback(Folder());
      FAIL() << "rolled back a git checkout";
    } catch (const UpdateRefusedException& refused) {
      EXPECT_NE(std::string(refused.what()).find("git checkout"), std::string::npos) << refused.what();
    }
    // .git is removed so that the final rollback is not refused.
    fs::remove(Folder() / ".git");
  }
  EXPECT_EQ(Differences(kReleaseB), "");
  EXPECT_EQ(installer_.Rollback(Folder()), "1.0");
}

TEST_F(ApplyTest, RollbackFirstFinishesAnInterruptedJournal) {
  Update("1.0", 1, kReleaseA);
  // An update to 2.0 cut off right after its journal was written.
  UpdatePlan plan = test::PlanFor("2.0", 2, Installer::ReadInstalled(Folder()), kReleaseB);
  test::Stage(Folder(), plan, kReleaseB);
  // This is the state the interrupted update would have installed: version 2.0, serial 2, previous
  // release 1.0.
  InstalledState state(1, "2.0", 2, "linux-x64", Timestamp::UtcNow(), plan.Files, "1.0");
  fs::create_directories(ClientLayout::BackupRoot(Folder()) / "1.0");
  // The 1.0 state is copied into the backup as the update would have done before writing its
  // journal.
  fs::copy_file(ClientLayout::InstalledPath(Folder()), ClientLayout::BackupRoot(Folder()) / "1.0" / "installed.json");
  std::vector<JournalStep> steps;
  // The steps are one install per fetched path, then a backup of old/gone.txt, the only path
  // kReleaseB drops, then both link changes of kReleaseB.
  for (const auto& [path, entry] : plan.Fetch) steps.emplace_back("install", path);
  steps.emplace_back("backup", "old/gone.txt");
  steps.emplace_back("link", "current", "new");
  steps.emplace_back("link", "docs", "new");
  Journal journal(1, "update", "1.0", "2.0", (ClientLayout::StagingRoot(Folder()) / "2.0" / "files").string(),
                  (ClientLayout::BackupRoot(Folder()) / "1.0").string(), steps, state);
  // The state folder is created before the journal is written into the installer's state.
  fs::create_directories(Installer::StatePath(Folder()));
  JournalRunner::WriteAtomic(ClientLayout::JournalPath(Folder()), Format::Write(journal));

  // The rollback first completes the journal to 2.0 and then rolls back from it, which is why 2.0,
  // not 1.0, ends up in the skipped list.
  EXPECT_EQ(installer_.Rollback(Folder()), "1.0");
  EXPECT_EQ(Differences(kReleaseA), "");
  EXPECT_EQ(ClientLayout::ReadSkipped(Folder()), std::vector<std::string>{"2.0"});
}

TEST_F(ApplyTest, AnExecFlagThatAloneChangesSetsTheModeAndARollbackGivesItBack) {
  // bin/game gains the exec flag and run.sh loses it, while contents stay equal.
  const FileSpecs before = {{"bin/game", FileSpec::File("game")}, {"run.sh", FileSpec::Exec("run")},
                            {"data.bin", FileSpec::File("data")}};
  const FileSpecs after = {{"bin/game", FileSpec::Exec("game")}, {"run.sh", FileSpec::File("run")},
                           {"data.bin", FileSpec::File("data")}};
  Update("1.0", 1, before);
  const InstallReport report = Update("1.1", 2, after);
  // With only modes changing, every count is zero, yet the folder must still end up with the new
  // modes.
  EXPECT_EQ(report, InstallReport("1.1", "1.0", false, 0, 0, 0, 0, 0, 0, 0)) << "nothing was fetched or replaced";
  EXPECT_EQ(Differences(after), "");

  // The rollback must restore both exec flags even though no file content was backed up.
  EXPECT_EQ(installer_.Rollback(Folder()), "1.0");
  EXPECT_EQ(Differences(before), "");
}

// A publisher may go back to an older version under a higher serial; the folder takes it as any
// update, and going forward again reuses the backup folder named after the version it leaves.
TEST_F(ApplyTest, APublishersDowngradeIsAnUpdateAndTheBackupsOfOneVersionNeverMix) {
  Update("1.0", 1, kReleaseA);
  Update("2.0", 2, kReleaseB);
  // Serial 3 is higher than 2, so going back to 1.0 is planned and applied like any other update.
  Update("1.0", 3, kReleaseA);  // the downgrade
  EXPECT_EQ(Differences(kReleaseA), "");
  EXPECT_EQ(Installer::ReadInstalled(Folder())->Previous(), "2.0");
  EXPECT_EQ(Installer::RollbackTarget(Folder()), "2.0");

  // Forward again: backup/1.0 held 1.0's files from the first update and takes them again.
  Update("2.0", 4, kReleaseB);
  EXPECT_EQ(Differences(kReleaseB), "");
  EXPECT_EQ(installer_.Rollback(Folder()), "1.0");
  EXPECT_EQ(Differences(kReleaseA), "");
  std::optional<InstalledState> state = Installer::ReadInstalled(Folder());
  ASSERT_TRUE(state);
  // Serial 3 shows that the state restored is the one saved when leaving the downgrade, not the
  // one from the first 1.0 install.
  EXPECT_EQ(state->Serial(), 3) << "the state of the downgrade, not of the first 1.0";
  EXPECT_EQ(state->Previous(), "2.0");
}

}  // namespace
}  // namespace zm
