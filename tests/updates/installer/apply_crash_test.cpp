// Crash matrix: an apply and a rollback run in a child process that is killed at every change
// the journal runner makes on disk, one run per change; the parent then recovers as the next
// start would and must find the old or the new release exactly, with the backups intact.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_release.h"
#include "support/drive_image.h"
#include "support/folder_snapshot.h"
#include "support/folder_source.h"
#include "support/forked_cases.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/folder_lock.h"
#include "updates/installer/installer.h"
#include "updates/installer/staging.h"
#include "updates/journal/hook.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using test::FileSpec;
using test::FileSpecs;

const FileSpecs kOld = {
    {"same.txt", FileSpec::File("same")},
    {"data/changed.bin", FileSpec::File("old data")},
    {"data/kept.bin", FileSpec::File("kept")},     // unchanged, in a changed folder
    {"old/gone.txt", FileSpec::File("gone")},
    {"bin/game", FileSpec::Exec("game 1")},
    {"tool", FileSpec::File("tool 1")},
    {"cfg", FileSpec::File("flat config")},        // a file that becomes a folder
    {"lib", FileSpec::Link("data")},               // a link that becomes a folder
    {"share/doc.txt", FileSpec::File("doc")},      // a folder that becomes a link
    {"current", FileSpec::Link("data")},           // a link that points elsewhere
    {"alias", FileSpec::File("alias")},            // a file that becomes a link
    {"pointer", FileSpec::Link("same.txt")},       // a link that becomes a file
};
const FileSpecs kNew = {
    {"same.txt", FileSpec::File("same")},
    {"data/changed.bin", FileSpec::File("new data")},
    {"data/kept.bin", FileSpec::File("kept")},
    {"new/added.txt", FileSpec::File("added")},
    {"bin/game", FileSpec::Exec("game 2")},
    {"tool", FileSpec::Exec("tool 2")},
    {"cfg/a.ini", FileSpec::File("a=1")},
    {"lib/x.so", FileSpec::File("x")},
    {"share", FileSpec::Link("data")},
    {"current", FileSpec::Link("new")},
    {"alias", FileSpec::Link("same.txt")},
    {"pointer", FileSpec::File("pointer")},
};
// A backup of the release before the old one, which no crash may touch.
const FileSpecs kOlderBackup = {{"installed.json", FileSpec::File("{}")}, {"data/changed.bin", FileSpec::File("0.9")}};

enum class Outcome { Crashed, Finished };

// The folders the player has found the old release in.
struct StartCase {
  const char* intent;
  bool data_elsewhere;  // data/ moved to another disk, a link left in its place
};
const std::vector<StartCase> kStarts = {
    {"as the old release left it", false},
    {"with data/ moved to another disk behind a link", true},
};

class ApplyCrashTest : public ::testing::Test {
 protected:
  // Runs body on a fresh exFAT image and a fresh FAT32 one (names compared without regard to
  // case, no links, no modes), with the client folder on the drive; a fatal failure on the first
  // ends the test. Skips, saying why, where neither mounts.
  void OnCaseInsensitiveDrives(const std::function<void(test::DriveImage&, const fs::path&)>& body) {
    std::string unmounted;
    int mounted = 0;
    for (test::DriveKind kind : {test::DriveKind::ExFat, test::DriveKind::Fat32}) {
      SCOPED_TRACE(test::DriveImage::Name(kind));
      test::DriveImage image(kind, temp_.Path());
      if (!image.Mounted()) {
        unmounted += image.Why() + "\n";
        continue;
      }
      ++mounted;
      body(image, image.Root() / "client");
      if (HasFatalFailure()) return;
    }
    if (mounted == 0) GTEST_SKIP() << unmounted;
    if (!unmounted.empty()) std::cout << unmounted;
  }

  ApplyCrashTest() { ::umask(022); }

  // The folders of the cases that run in the slot of that number (RunForkedCases).
  void UseSlot(int slot) { place_ = temp_ / ("slot-" + std::to_string(slot)); }
  fs::path Folder() const { return place_ / "client"; }
  fs::path OlderBackup() const { return ClientLayout::BackupRoot(Folder()) / "0.9"; }
  test::TreeSnapshot Client() const { return test::SnapshotTree(Folder(), {{".zm"}, false}); }

  fs::path OtherDisk() const { return place_ / "disk"; }

  // The old release installed after 0.9, whose backup is kept.
  void InstallOld(const StartCase& start = kStarts[0]) {
    fs::remove_all(Folder());
    fs::remove_all(OtherDisk());
    fs::create_directories(OtherDisk());
    test::InstallTree(Folder(), "1.0", 1, kOld, "0.9");
    test::WriteTree(OlderBackup(), kOlderBackup);
    if (start.data_elsewhere) {
      fs::rename(Folder() / "data", OtherDisk() / "data");
      fs::create_directory_symlink(OtherDisk() / "data", Folder() / "data");
    }
  }

  // The plan the check makes: a link that the apply replaces hides nothing, so every file of
  // the new release below it is fetched.
  UpdatePlan StageNew(const StartCase& start = kStarts[0]) {
    UpdatePlan plan = test::PlanFor("2.0", 2, Installer::ReadInstalled(Folder()), kNew);
    if (start.data_elsewhere) {
      for (const auto& [path, entry] : plan.Files)
        if (path.starts_with("data/") && !entry.IsLink()) plan.Fetch.Set(path, entry);
    }
    test::Stage(Folder(), plan, kNew);
    return plan;
  }

  test::TreeSnapshot Disk() const { return test::SnapshotTree(OtherDisk(), {{}, false}); }

  // Runs body in a child that dies by SIGKILL right after the journal runner's change number
  // `crash_at`; Finished when the body ended first (with an error too, where `may_fail`).
  static Outcome RunKilledAt(int64_t crash_at, const std::function<void()>& body, bool may_fail = false) {
    pid_t pid = ::fork();
    if (pid == 0) {
      JournalHook::Set([crash_at](int64_t change) {
        if (change == crash_at) ::kill(::getpid(), SIGKILL);
      });
      try {
        body();
      } catch (...) {
        ::_exit(3);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Outcome::Crashed;
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || (may_fail && WEXITSTATUS(status) == 3)))
        << "the child failed; status " << status;
    return Outcome::Finished;
  }

  // What the next start does: take the lock and finish a cut-off journal.
  void Reopen() {
    FolderLock lock = FolderLock::Take(Folder());
    installer_.Recover(Folder());
  }

  void ExpectOlderBackupIntact() const {
    EXPECT_EQ(test::DescribeDifferences(test::TreeOf(kOlderBackup), test::SnapshotTree(OlderBackup(), {{}, false})),
              "");
  }

  test::TempFolder temp_;
  fs::path place_ = temp_.Path();
  Installer installer_{nullptr, "linux-x64"};
};

// What a case of a matrix found after the recovery.
enum Seen { kOldSeen, kNewSeen };

int Count(const std::vector<int>& seen, int value) { return static_cast<int>(std::count(seen.begin(), seen.end(), value)); }

TEST_F(ApplyCrashTest, AnApplyKilledAtAnyChangeRecoversToTheOldOrTheNewRelease) {
  const test::TreeSnapshot new_tree = test::TreeOf(kNew);
  for (const StartCase& start : kStarts) {
    SCOPED_TRACE(start.intent);
    const std::vector<int> seen = test::RunForkedCases(
        [&](int64_t crash_at, int slot, test::ForkedCase& result) {
          SCOPED_TRACE("killed after change " + std::to_string(crash_at));
          UseSlot(slot);
          InstallOld(start);
          const test::TreeSnapshot old_tree = Client();
          const test::TreeSnapshot disk = Disk();
          const UpdatePlan plan = StageNew(start);
          ASSERT_EQ(test::DescribeDifferences(old_tree, Client()), "");

          Outcome outcome = RunKilledAt(crash_at, [&] { installer_.Apply(Folder(), plan); });
          result.last = outcome == Outcome::Finished;
          Reopen();
          const test::TreeSnapshot now = Client();
          ExpectOlderBackupIntact();
          if (now == old_tree) {
            result.value = kOldSeen;
            EXPECT_EQ(Installer::ReadInstalled(Folder())->Version(), "1.0");
            // The staged files are still there: the apply simply runs again.
            installer_.Apply(Folder(), plan);
            EXPECT_EQ(test::DescribeDifferences(new_tree, Client()), "");
          } else {
            result.value = kNewSeen;
            EXPECT_EQ(test::DescribeDifferences(new_tree, now), "");
            EXPECT_EQ(Installer::ReadInstalled(Folder())->Version(), "2.0");
          }
          EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(Folder())));
          EXPECT_EQ(test::DescribeDifferences(disk, Disk()), "") << "nothing is moved through the player's link";
          // The backup of the old release is whole: rolling back gives the old release exactly.
          EXPECT_EQ(installer_.Rollback(Folder()), "1.0");
          EXPECT_EQ(test::DescribeDifferences(old_tree, Client()), "");
          EXPECT_EQ(test::DescribeDifferences(disk, Disk()), "");
          ExpectOlderBackupIntact();
        },
        1000);
    EXPECT_GE(Count(seen, kOldSeen), 1);
    EXPECT_GT(Count(seen, kNewSeen), 20) << "the apply of this release makes many changes";
  }
}

TEST_F(ApplyCrashTest, ARollbackKilledAtAnyChangeRecoversToOneOfTheTwoReleases) {
  const test::TreeSnapshot new_tree = test::TreeOf(kNew);
  for (const StartCase& start : kStarts) {
    SCOPED_TRACE(start.intent);
    const std::vector<int> seen = test::RunForkedCases(
        [&](int64_t crash_at, int slot, test::ForkedCase& result) {
          SCOPED_TRACE("killed after change " + std::to_string(crash_at));
          UseSlot(slot);
          InstallOld(start);
          const test::TreeSnapshot old_tree = Client();
          const test::TreeSnapshot disk = Disk();
          installer_.Apply(Folder(), StageNew(start));
          ASSERT_EQ(test::DescribeDifferences(new_tree, Client()), "");

          Outcome outcome = RunKilledAt(crash_at, [&] { installer_.Rollback(Folder()); });
          result.last = outcome == Outcome::Finished;
          Reopen();
          const test::TreeSnapshot now = Client();
          ExpectOlderBackupIntact();
          if (now == new_tree) {
            result.value = kNewSeen;
            EXPECT_EQ(Installer::ReadInstalled(Folder())->Version(), "2.0");
            EXPECT_EQ(installer_.Rollback(Folder()), "1.0");
            EXPECT_EQ(test::DescribeDifferences(old_tree, Client()), "");
          } else {
            result.value = kOldSeen;
            EXPECT_EQ(test::DescribeDifferences(old_tree, now), "");
          }
          EXPECT_EQ(test::DescribeDifferences(disk, Disk()), "") << "nothing is moved through the player's link";
          std::optional<InstalledState> state = Installer::ReadInstalled(Folder());
          ASSERT_TRUE(state);
          EXPECT_EQ(state->Version(), "1.0");
          EXPECT_EQ(state->Previous(), "0.9");
          EXPECT_EQ(ClientLayout::ReadSkipped(Folder()), std::vector<std::string>{"2.0"});
          EXPECT_EQ(Installer::RollbackTarget(Folder()), "0.9");
        },
        1000);
    EXPECT_GE(Count(seen, kNewSeen), 1);
    EXPECT_GT(Count(seen, kOldSeen), 20);
  }
}

// What happened to the folder between the killed run and the next start.
enum class Afterwards { Moved, Copied, StagingDeleted };

TEST_F(ApplyCrashTest, AnApplyKilledAtAnyChangeThenMovedCopiedOrRobbedOfItsStagingEndsInOneRelease) {
  // The new release on a server, so that a repair can fetch what a deleted staging folder lost;
  // the plan carries the published entries, as a check would.
  test::ReleasePublisher publisher(temp_ / "server");
  publisher.Publish({.version = "2.0", .files = kNew});
  Installer repairer(std::make_shared<test::FolderSource>(publisher.Root()), "linux-x64");
  const auto published_plan = [&] {
    UpdatePlan plan = StageNew();
    for (const auto& [path, entry] : test::FileMapOf(kNew))
      if (!entry.IsLink()) plan.Files.Set(path, publisher.EntryOf("2.0", path));
    std::vector<std::string> fetched;
    for (const auto& [path, entry] : plan.Fetch) fetched.push_back(path);
    for (const std::string& path : fetched) plan.Fetch.Set(path, publisher.EntryOf("2.0", path));
    return plan;
  };
  const test::TreeSnapshot old_tree = test::TreeOf(kOld);
  const test::TreeSnapshot new_tree = test::TreeOf(kNew);
  struct Case {
    const char* intent;
    Afterwards afterwards;
  };
  for (const Case& row : {Case{"moved to another folder", Afterwards::Moved},
                          Case{"copied, and the copy started", Afterwards::Copied},
                          Case{"its staging folder deleted", Afterwards::StagingDeleted}}) {
    SCOPED_TRACE(row.intent);
    enum { kFinished, kUnfinished };
    const std::vector<int> seen = test::RunForkedCases(
        [&](int64_t crash_at, int slot, test::ForkedCase& result) {
          SCOPED_TRACE("killed after change " + std::to_string(crash_at));
          UseSlot(slot);
          const fs::path elsewhere = place_ / "elsewhere" / "client";
          fs::remove_all(elsewhere.parent_path());
          InstallOld();
          const UpdatePlan plan = published_plan();
          const Outcome outcome = RunKilledAt(crash_at, [&] { installer_.Apply(Folder(), plan); });
          result.last = outcome == Outcome::Finished;

          fs::path at = Folder();
          test::TreeSnapshot original;
          if (row.afterwards == Afterwards::StagingDeleted) {
            fs::remove_all(ClientLayout::StagingRoot(Folder()));
          } else {
            fs::create_directories(elsewhere.parent_path());
            if (row.afterwards == Afterwards::Moved) {
              fs::rename(Folder(), elsewhere);
            } else {
              fs::copy(Folder(), elsewhere, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
              original = test::SnapshotTree(Folder());
            }
            at = elsewhere;
          }

          bool unfinished = false;
          {
            FolderLock lock = FolderLock::Take(at);
            try {
              installer_.Recover(at);
            } catch (const UnfinishedJournalError&) {
              unfinished = true;
            }
          }
          result.value = unfinished ? kUnfinished : kFinished;
          if (unfinished) {
            EXPECT_EQ(Installer::ReadInstalled(at)->Version(), "1.0") << "the new release was reported";
            repairer.RepairAsync(at, {}, {});
            EXPECT_EQ(test::DescribeDifferences(new_tree, test::SnapshotTree(at, {{".zm"}, false})), "");
          }
          const test::TreeSnapshot now = test::SnapshotTree(at, {{".zm"}, false});
          const std::string version = Installer::ReadInstalled(at)->Version();
          EXPECT_EQ(test::DescribeDifferences(now == old_tree ? old_tree : new_tree, now), "");
          EXPECT_EQ(version, now == old_tree ? "1.0" : "2.0");
          EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(at)));
          if (row.afterwards == Afterwards::Copied) {
            EXPECT_EQ(test::DescribeDifferences(original, test::SnapshotTree(Folder())), "") << "the original changed";
          }
          if (version == "2.0") {
            EXPECT_EQ(installer_.Rollback(at), "1.0");
            EXPECT_EQ(test::DescribeDifferences(old_tree, test::SnapshotTree(at, {{".zm"}, false})), "");
          }
          EXPECT_EQ(test::DescribeDifferences(test::TreeOf(kOlderBackup),
                                              test::SnapshotTree(ClientLayout::BackupRoot(at) / "0.9", {{}, false})),
                    "");
        },
        1000);
    if (row.afterwards == Afterwards::StagingDeleted) {
      EXPECT_GT(Count(seen, kUnfinished), 5);
    }
  }
}

// The drives players carry their games on compare names without regard to case and keep no
// modes: a release that renames a folder and files by case alone (beside a removal, an addition
// in a new folder and a file that becomes a folder), killed at every change on an exFAT and a
// FAT32 image, must end in exactly one of the two releases under its own spelling, and the
// rollback must give back the old one under the old spelling. The drive is remounted between
// the kill and the next start, as a drive is after a power cut: exfat-fuse answers a look-up of
// a name that went away under another spelling as if it were still there until it is remounted.
TEST_F(ApplyCrashTest, ACaseOnlyRenameOnAnExFatOrFat32DriveKilledAtAnyChangeEndsInOneRelease) {
  const FileSpecs old_files = {{"Tex/A.txt", FileSpec::File("A's bytes")},
                               {"Tex/Same.txt", FileSpec::File("same")},
                               {"README.TXT", FileSpec::File("read me 1")},
                               {"data/x.bin", FileSpec::File("x 1")},
                               {"old/gone.txt", FileSpec::File("gone")},
                               {"cfg", FileSpec::File("flat config")}};
  const FileSpecs new_files = {{"tex/a.txt", FileSpec::File("B's bytes")},
                               {"tex/same.txt", FileSpec::File("same")},
                               {"readme.txt", FileSpec::File("read me 2")},
                               {"data/x.bin", FileSpec::File("x 2")},
                               {"new/added.txt", FileSpec::File("added")},
                               {"cfg/a.ini", FileSpec::File("a=1")}};
  const test::Contents old_contents = test::ContentsOf(old_files);
  const test::Contents new_contents = test::ContentsOf(new_files);
  OnCaseInsensitiveDrives([&](test::DriveImage& image, const fs::path& folder) {
    const auto contents = [&] { return test::ContentsOf(test::SnapshotTree(folder, {{".zm"}, false})); };
    Installer installer(nullptr, "linux-x64");
    int old_seen = 0;
    int new_seen = 0;
    for (int64_t crash_at = 1;; ++crash_at) {
      ASSERT_LT(crash_at, 1000) << "the apply never finished";
      SCOPED_TRACE("killed after change " + std::to_string(crash_at));
      fs::remove_all(folder);
      test::InstallTree(folder, "1.0", 1, old_files);
      const UpdatePlan plan = test::PlanFor("2.0", 2, Installer::ReadInstalled(folder), new_files);
      test::Stage(folder, plan, new_files);

      const Outcome outcome = RunKilledAt(crash_at, [&] { installer.Apply(folder, plan); });
      ASSERT_TRUE(image.Remount()) << image.Why();
      {
        // A new start knows nothing of the drive: it probes it again.
        Installer next(nullptr, "linux-x64");
        FolderLock lock = FolderLock::Take(folder);
        next.Recover(folder);
      }
      if (contents() == old_contents) {
        ++old_seen;
        installer.Apply(folder, plan);
      } else {
        ++new_seen;
      }
      EXPECT_EQ(contents(), new_contents);
      EXPECT_EQ(Installer::ReadInstalled(folder)->Version(), "2.0");
      EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(folder)));
      EXPECT_EQ(installer.Rollback(folder), "1.0");
      EXPECT_EQ(contents(), old_contents);
      if (outcome == Outcome::Finished) break;
    }
    EXPECT_GE(old_seen, 1);
    EXPECT_GT(new_seen, 5);
  });
}

// Going back on a journal with links that the drive cannot make is a run of its own that a
// crash can cut off: the journal is killed at every change of its apply, then the start that
// goes back on it (told that the drive holds no links) is killed at every change of its own, and
// the start after that must find exactly the folder as it was before the journal. A journal cut
// off after its last step is simply finished. For an update and for a first install into a
// folder that held a file of the player's own at a release path.
TEST_F(ApplyCrashTest, GoingBackOnAJournalWithLinksKilledAtAnyChangeEndsInTheFolderAsItWasBefore) {
  const FileSpecs old_files = {{"a.txt", FileSpec::File("a 1")},
                               {"data/x.bin", FileSpec::File("x 1")},
                               {"gone.txt", FileSpec::File("gone")},
                               {"cfg", FileSpec::File("flat config")}};
  const FileSpecs linked = {{"a.txt", FileSpec::File("a 2")},
                            {"data/x.bin", FileSpec::File("x 2")},
                            {"data/current", FileSpec::Link("x.bin")},
                            {"cfg/a.ini", FileSpec::File("a=1")},
                            {"new/added.txt", FileSpec::File("added")},
                            {"latest", FileSpec::Link("a.txt")}};
  const FileSpecs own = {{"a.txt", FileSpec::File("the player's own")}};
  struct Case {
    const char* intent;
    bool first_install;
  };
  for (const Case& row : {Case{"an update", false}, Case{"a first install", true}}) {
    SCOPED_TRACE(row.intent);
    const FileSpecs& before = row.first_install ? own : old_files;
    const auto start = [&] {
      fs::remove_all(Folder());
      if (row.first_install) {
        test::WriteTree(Folder(), own);
      } else {
        test::InstallTree(Folder(), "1.0", 1, old_files);
      }
      const UpdatePlan plan = test::PlanFor("2.0", 2, Installer::ReadInstalled(Folder()), linked);
      test::Stage(Folder(), plan, linked);
      return plan;
    };
    const auto no_links = [&](Installer& installer) {
      DriveTraits traits = EngineOf(installer).Drive(Folder());
      traits.symlinks = false;
      EngineOf(installer).AssumeDrive(Folder(), traits);
    };
    int gone_back = 0;
    for (int64_t apply_at = 1;; ++apply_at) {
      ASSERT_LT(apply_at, 1000) << "the apply never finished";
      SCOPED_TRACE("the apply killed after change " + std::to_string(apply_at));
      const UpdatePlan plan = start();
      const Outcome applied = RunKilledAt(apply_at, [&] { installer_.Apply(Folder(), plan); });
      const fs::path cut = temp_ / "cut";
      fs::remove_all(cut);
      fs::copy(Folder(), cut, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      const bool journal_left = fs::exists(ClientLayout::JournalPath(Folder()));
      // Cut off after its last link was made, the journal has nothing left that the drive cannot
      // hold: it is finished.
      bool links_made = true;
      for (const auto& [path, entry] : test::FileMapOf(linked))
        if (entry.Link()) links_made = links_made && fs::is_symlink(fs::symlink_status(Folder() / path));
      for (int64_t back_at = 1;; ++back_at) {
        ASSERT_LT(back_at, 1000) << "going back never finished";
        SCOPED_TRACE("going back killed after change " + std::to_string(back_at));
        fs::remove_all(Folder());
        fs::copy(cut, Folder(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const Outcome back = RunKilledAt(back_at, [&] {
          Installer next(nullptr, "linux-x64");
          no_links(next);
          FolderLock lock = FolderLock::Take(Folder());
          next.Recover(Folder());
        });
        Installer after(nullptr, "linux-x64");
        no_links(after);
        {
          FolderLock lock = FolderLock::Take(Folder());
          after.Recover(Folder());
        }
        EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(Folder())));
        if (links_made) {
          EXPECT_EQ(test::DescribeDifferences(test::TreeOf(linked), Client()), "");
          break;
        }
        EXPECT_EQ(test::DescribeDifferences(test::TreeOf(before), Client()), "");
        if (row.first_install) {
          EXPECT_FALSE(Installer::ReadInstalled(Folder()));
        } else {
          EXPECT_EQ(Installer::ReadInstalled(Folder())->Version(), "1.0");
        }
        for (const auto& [path, entry] : plan.Fetch)
          EXPECT_TRUE(Staging::Verified(ClientLayout::StagingRoot(Folder()) / "2.0" / "files" / path, entry))
              << path << " is back in its staging folder";
        if (back == Outcome::Finished) break;
        if (journal_left) ++gone_back;
      }
      if (applied == Outcome::Finished) break;
    }
    EXPECT_GT(gone_back, 20);
  }
}

TEST_F(ApplyCrashTest, AJournalWithLinksIsLeftAsItIsWhenTheReleaseBeforeItNeedsLinksToo) {
  InstallOld();
  const UpdatePlan plan = StageNew();
  const test::TreeSnapshot old_tree = Client();
  // Killed once the journal is on disk, before any step.
  ASSERT_EQ(RunKilledAt(2, [&] { installer_.Apply(Folder(), plan); }), Outcome::Crashed);
  ASSERT_TRUE(fs::exists(ClientLayout::JournalPath(Folder())));
  Installer next(nullptr, "linux-x64");
  DriveTraits traits = EngineOf(next).Drive(Folder());
  traits.symlinks = false;
  EngineOf(next).AssumeDrive(Folder(), traits);
  FolderLock lock = FolderLock::Take(Folder());
  try {
    next.Recover(Folder());
    ADD_FAILURE() << "the journal was finished or gone back on";
  } catch (const UpdateRefusedException& refused) {
    EXPECT_EQ(std::string(refused.what()), Folder().string() +
                                               ": this drive cannot hold symbolic links, and the interrupted update to"
                                               " 2.0 has one at alias, and release 1.0 before it has one at current");
  }
  EXPECT_EQ(test::DescribeDifferences(old_tree, Client()), "");
  EXPECT_TRUE(fs::exists(ClientLayout::JournalPath(Folder())));
}

// A journal that still has to make links where the drive holds none, as a launcher that did not
// refuse such a release leaves it: killed at every change of its apply, or stopped by the first
// link that the drive would not make. The next start goes back to the old release exactly, says
// so, and puts what the journal had put in back into its staging folder; a later release
// without links installs. On exFAT and FAT32 images, remounted after the kill.
TEST_F(ApplyCrashTest, AJournalWithLinksOnAnExFatOrFat32DriveGoesBackToTheOldReleaseAndALaterOneInstalls) {
  const FileSpecs old_files = {{"Tex/A.txt", FileSpec::File("A's bytes")},
                               {"README.TXT", FileSpec::File("read me 1")},
                               {"old/gone.txt", FileSpec::File("gone")},
                               {"cfg", FileSpec::File("flat config")},
                               {"bin/game", FileSpec::File("game 1")}};
  const FileSpecs linked = {{"tex/a.txt", FileSpec::File("B's bytes")},
                            {"readme.txt", FileSpec::File("read me 2")},
                            {"cfg/a.ini", FileSpec::File("a=1")},
                            {"bin/game", FileSpec::File("game 2")},
                            {"bin/current", FileSpec::Link("game")},
                            {"cfg", FileSpec::File("flat config")}};
  const FileSpecs later = {{"tex/a.txt", FileSpec::File("C's bytes")},
                           {"readme.txt", FileSpec::File("read me 3")},
                           {"bin/game", FileSpec::File("game 3")}};
  OnCaseInsensitiveDrives([&](test::DriveImage& image, const fs::path& folder) {
    const auto contents = [&] { return test::ContentsOf(test::SnapshotTree(folder, {{".zm"}, false})); };
    int gone_back = 0;
    for (int64_t crash_at = 1;; ++crash_at) {
      ASSERT_LT(crash_at, 1000) << "the apply never ended";
      SCOPED_TRACE("killed after change " + std::to_string(crash_at));
      fs::remove_all(folder);
      test::InstallTree(folder, "1.0", 1, old_files);
      const UpdatePlan plan = test::PlanFor("2.0", 2, Installer::ReadInstalled(folder), linked);
      test::Stage(folder, plan, linked);

      const Outcome outcome = RunKilledAt(
          crash_at,
          [&] {
            Installer older(nullptr, "linux-x64");
            DriveTraits taken = EngineOf(older).Drive(folder);
            taken.symlinks = true;
            EngineOf(older).AssumeDrive(folder, taken);
            older.Apply(folder, plan);
          },
          true);
      const bool journal_left = fs::exists(ClientLayout::JournalPath(folder));
      ASSERT_TRUE(image.Remount()) << image.Why();

      std::vector<std::string> lines;
      Installer next(nullptr, "linux-x64", std::nullopt, [&](const std::string& line) { lines.push_back(line); });
      {
        FolderLock lock = FolderLock::Take(folder);
        EXPECT_EQ(next.Recover(folder), journal_left);
      }
      EXPECT_EQ(contents(), test::ContentsOf(old_files));
      EXPECT_EQ(Installer::ReadInstalled(folder)->Version(), "1.0");
      EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(folder)));
      if (journal_left) {
        ++gone_back;
        EXPECT_EQ(lines, std::vector<std::string>{folder.string() +
                                                  ": this drive cannot hold symbolic links, and the interrupted update"
                                                  " to 2.0 has one at bin/current; going back to release 1.0"});
        for (const auto& [path, entry] : plan.Fetch)
          EXPECT_TRUE(Staging::Verified(ClientLayout::StagingRoot(folder) / "2.0" / "files" / path, entry))
              << path << " is back in its staging folder";
      }

      const UpdatePlan next_plan = test::PlanFor("3.0", 3, Installer::ReadInstalled(folder), later);
      test::Stage(folder, next_plan, later);
      {
        FolderLock lock = FolderLock::Take(folder);
        next.Apply(folder, next_plan);
      }
      EXPECT_EQ(contents(), test::ContentsOf(later));
      EXPECT_EQ(next.Rollback(folder), "1.0");
      EXPECT_EQ(contents(), test::ContentsOf(old_files));
      if (outcome == Outcome::Finished) break;
    }
    EXPECT_GT(gone_back, 5);
  });
}

}  // namespace
}  // namespace zm
