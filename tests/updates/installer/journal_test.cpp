// The journal runner: each step's "done already" test and effect, the final writes, replays,
// recovery and the pruning of backups.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_release.h"
#include "support/folder_snapshot.h"
#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/disk/streams.h"
#include "updates/documents/path_rules.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/installer.h"
#include "updates/installer/journal_runner.h"
#include "updates/journal/paths.h"
#include "updates/json/format.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using test::FileSpec;
using test::FileSpecs;

// Runs JournalRunner through the engine of an Installer built with a null source and no release
// keys, against a client folder under temp_. Every line that the installer logs is appended to
// log_.
class JournalTest : public ::testing::Test {
 protected:
  // installer_ is declared after log_, so log_ already exists by the time the installer is
  // constructed around a lambda that writes into it.
  JournalTest()
      : installer_(nullptr, "linux-x64", std::nullopt, [this](const std::string& line) { log_.push_back(line); }) {
    ::umask(022);
    // The umask is fixed at 022 so that the modes produced by the steps do not depend on the
    // caller's environment; these modes are checked against the executable flags of the expected
    // trees.
    fs::create_directories(Backup());
    fs::create_directories(Source());
  }

  fs::path Folder() const { return temp_ / "client"; }
  // Source is the staged files of release 2.0 and Backup is the backup folder of release 1.0,
  // matching the from and to of every journal that MakeJournal builds.
  fs::path Source() const { return ClientLayout::StagingRoot(Folder()) / "2.0" / "files"; }
  fs::path Backup() const { return ClientLayout::BackupRoot(Folder()) / "1.0"; }

  // Builds a schema-1 journal from 1.0 to 2.0 over Source and Backup. The state built from
  // state_files supplies the executable flags that install steps apply. A skip list, when given,
  // is written out by the final writes of Run.
  Journal MakeJournal(std::vector<JournalStep> steps, const FileSpecs& state_files = {},
                      std::optional<std::vector<std::string>> skip = std::nullopt,
                      std::string kind = "update") const {
    return Journal(1, std::move(kind), "1.0", "2.0", Source().string(), Backup().string(), std::move(steps),
                   test::StateOf("2.0", 2, state_files, "1.0"), std::move(skip));
  }

  // Leaves out the .zm state folder, so the journal, lock and backups never show up as client
  // files.
  test::TreeSnapshot Client() const { return test::SnapshotTree(Folder(), {{".zm"}, false}); }
  test::TreeSnapshot BackupTree() const { return test::SnapshotTree(Backup(), {{}, false}); }

  test::TempFolder temp_;
  std::vector<std::string> log_;
  Installer installer_;
};

// One row of the step table: the three trees before the run, the steps, the state that decides
// executable bits, and the client and backup trees expected afterwards.
struct StepCase {
  const char* intent;
  FileSpecs client, source, backup;  // before the steps
  std::vector<JournalStep> steps;
  FileSpecs state;  // the journal state's files, for the exec flag
  FileSpecs client_after, backup_after;
  // The expected error is matched as a prefix of the thrown message (see the catch below), so any
  // detail that follows it is not compared.
  std::string error;  // the expected message; empty when the steps succeed
  std::string kind = "update";
};

// The installed.json that an update copies into the backup of the release it replaces.
FileSpec ReplacedState(const FileSpecs& files) {
  return FileSpec::File(
      std::string(AsText(Format::Write(InstalledState(1, "1.0", 1, "linux-x64", Timestamp{}, test::FileMapOf(files))))));
}

TEST_F(JournalTest, StepsDoOnlyWhatIsNotDoneYet) {
  // In the "older backup" rows, a leftover backup entry blocks the spot where the aside must go.
  // In a repair it is deleted. In an update it is deleted if the replaced release's installed.json
  // does not list it; if it does list it, the entry moves beside the aside as cfg.older-N, with N
  // counting up past any names already taken.
  const std::vector<StepCase> cases = {
      {"install over a present file moves it aside and puts the new one in",
       {{"a.txt", FileSpec::File("old")}}, {{"a.txt", FileSpec::File("new")}}, {},
       {{"install", "a.txt"}}, {},
       {{"a.txt", FileSpec::File("new")}}, {{"a.txt", FileSpec::File("old")}}, ""},
      {"a crash after the move aside: the replay moves the staged file in",
       {}, {{"a.txt", FileSpec::File("new")}}, {{"a.txt", FileSpec::File("old")}},
       {{"install", "a.txt"}}, {},
       {{"a.txt", FileSpec::File("new")}}, {{"a.txt", FileSpec::File("old")}}, ""},
      {"an install that ran before changes nothing",
       {{"a.txt", FileSpec::File("new")}}, {}, {{"a.txt", FileSpec::File("old")}},
       {{"install", "a.txt"}}, {},
       {{"a.txt", FileSpec::File("new")}}, {{"a.txt", FileSpec::File("old")}}, ""},
      {"neither the staged nor the installed file: the step fails",
       {}, {}, {},
       {{"install", "dir/a.txt"}}, {},
       {}, {}, "dir/a.txt: neither the new file nor the installed one is there"},
      {"a file already in the backup under the same path is replaced by the newer one",
       {{"a.txt", FileSpec::File("current")}}, {{"a.txt", FileSpec::File("new")}},
       {{"a.txt", FileSpec::File("older")}},
       {{"install", "a.txt"}}, {},
       {{"a.txt", FileSpec::File("new")}}, {{"a.txt", FileSpec::File("current")}}, ""},
      {"an executable gets mode 0755",
       {}, {{"bin/game", FileSpec::File("elf")}}, {},
       {{"install", "bin/game"}}, {{"bin/game", FileSpec::Exec("elf")}},
       {{"bin/game", FileSpec::Exec("elf")}}, {}, ""},
      {"the replay of an executable's step sets a mode that a crash left out",
       {{"bin/game", FileSpec::File("elf")}}, {}, {},
       {{"install", "bin/game"}}, {{"bin/game", FileSpec::Exec("elf")}},
       {{"bin/game", FileSpec::Exec("elf")}}, {}, ""},
      {"a file where the new release has a folder is moved aside first",
       {{"cfg", FileSpec::File("flat config")}}, {{"cfg/a.ini", FileSpec::File("a=1")}}, {},
       {{"install", "cfg/a.ini"}}, {},
       {{"cfg/a.ini", FileSpec::File("a=1")}}, {{"cfg", FileSpec::File("flat config")}}, ""},
      {"a link where the new release has a folder is moved aside, never written through",
       {{"data/x", FileSpec::File("x")}, {"lib", FileSpec::Link("data")}},
       {{"lib/y.so", FileSpec::File("y")}}, {},
       {{"install", "lib/y.so"}}, {},
       {{"data/x", FileSpec::File("x")}, {"lib/y.so", FileSpec::File("y")}}, {{"lib", FileSpec::Link("data")}}, ""},
      {"an install at a path holding a link moves the link aside",
       {{"a.txt", FileSpec::Link("b.txt")}, {"b.txt", FileSpec::File("b")}}, {{"a.txt", FileSpec::File("a")}}, {},
       {{"install", "a.txt"}}, {},
       {{"a.txt", FileSpec::File("a")}, {"b.txt", FileSpec::File("b")}}, {{"a.txt", FileSpec::Link("b.txt")}}, ""},
      {"a link over a regular file moves the file aside",
       {{"a", FileSpec::File("file")}}, {}, {},
       {{"link", "a", "b"}}, {},
       {{"a", FileSpec::Link("b")}}, {{"a", FileSpec::File("file")}}, ""},
      {"a link that already points where it should is left alone",
       {{"a", FileSpec::Link("b")}}, {}, {},
       {{"link", "a", "b"}}, {},
       {{"a", FileSpec::Link("b")}}, {}, ""},
      {"a link pointing elsewhere is moved aside and made again; relative targets stay relative",
       {{"a", FileSpec::Link("old/target")}}, {}, {},
       {{"link", "a", "../a/new"}}, {},
       {{"a", FileSpec::Link("../a/new")}}, {{"a", FileSpec::Link("old/target")}}, ""},
      {"a link over an emptied folder removes the folder and keeps the backup folder of its files",
       {}, {}, {{"share/doc.txt", FileSpec::File("doc")}},
       {{"link", "share", "data"}}, {},
       {{"share", FileSpec::Link("data")}}, {{"share/doc.txt", FileSpec::File("doc")}}, ""},
      {"a link over a folder with the user's files merges them into the backup's folder",
       {{"share/mine.txt", FileSpec::File("user's")}}, {}, {{"share/doc.txt", FileSpec::File("doc")}},
       {{"link", "share", "data"}}, {},
       {{"share", FileSpec::Link("data")}},
       {{"share/doc.txt", FileSpec::File("doc")}, {"share/mine.txt", FileSpec::File("user's")}}, ""},
      {"backup moves a present file and passes over a missing one",
       {{"old/gone.txt", FileSpec::File("gone")}}, {}, {},
       {{"backup", "old/gone.txt"}, {"backup", "never/there.txt"}}, {},
       {}, {{"old/gone.txt", FileSpec::File("gone")}}, ""},
      {"backup leaves a real folder where a file was: a new file needed it",
       {{"cfg/a.ini", FileSpec::File("a=1")}}, {}, {{"cfg", FileSpec::File("flat config")}},
       {{"backup", "cfg"}}, {},
       {{"cfg/a.ini", FileSpec::File("a=1")}}, {{"cfg", FileSpec::File("flat config")}}, ""},
      {"an unknown step fails after the steps before it ran",
       {{"a.txt", FileSpec::File("a")}}, {}, {},
       {{"backup", "a.txt"}, {"frobnicate", "b.txt"}, {"backup", "c.txt"}}, {},
       {}, {{"a.txt", FileSpec::File("a")}}, "unknown journal step frobnicate"},
      {"an executable's flag that went takes the execute bits off the file in place",
       {{"bin/tool", FileSpec::Exec("tool")}}, {}, {},
       {{"install", "bin/tool"}}, {{"bin/tool", FileSpec::File("tool")}},
       {{"bin/tool", FileSpec::File("tool")}}, {}, ""},
      {"a staged file that the state does not mark executable goes in without execute bits",
       {}, {{"a.sh", FileSpec::Exec("echo")}}, {},
       {{"install", "a.sh"}}, {{"a.sh", FileSpec::File("echo")}},
       {{"a.sh", FileSpec::File("echo")}}, {}, ""},
      {"a staged file gone while the file in place is the old one: the step is not done",
       {{"a.txt", FileSpec::File("old")}}, {}, {},
       {{"install", "a.txt"}}, {{"a.txt", FileSpec::File("new")}},
       {{"a.txt", FileSpec::File("old")}}, {},
       "the interrupted update to 2.0 cannot be finished: a.txt is gone from its staging folder"},
      {"a repair's older backup folder where a file's aside must go is deleted",
       {{"cfg", FileSpec::File("damaged")}}, {{"cfg", FileSpec::File("flat")}},
       {{"cfg/a.ini", FileSpec::File("damaged a=1")}},
       {{"install", "cfg"}}, {},
       {{"cfg", FileSpec::File("flat")}}, {{"cfg", FileSpec::File("damaged")}}, "", "repair"},
      {"a repair's older backup file where a folder's aside must go is deleted",
       {{"cfg/a.ini", FileSpec::File("a=1")}}, {{"cfg", FileSpec::File("flat")}},
       {{"cfg", FileSpec::File("damaged flat")}},
       {{"install", "cfg"}}, {},
       {{"cfg", FileSpec::File("flat")}}, {{"cfg/a.ini", FileSpec::File("a=1")}}, "", "repair"},
      {"an older backup folder that the replaced release does not list is deleted",
       {{"cfg", FileSpec::File("flat 1")}}, {{"cfg", FileSpec::File("flat 2")}},
       {{"installed.json", ReplacedState({{"cfg", FileSpec::File("flat 1")}})}, {"cfg/a.ini", FileSpec::File("a=0")}},
       {{"install", "cfg"}}, {},
       {{"cfg", FileSpec::File("flat 2")}},
       {{"installed.json", ReplacedState({{"cfg", FileSpec::File("flat 1")}})}, {"cfg", FileSpec::File("flat 1")}}, ""},
      {"an older backup folder that a rollback restores from moves beside the aside",
       {{"cfg", FileSpec::File("flat")}}, {{"cfg", FileSpec::File("flat 2")}},
       {{"installed.json", ReplacedState({{"cfg/a.ini", FileSpec::File("a=1")}})}, {"cfg/a.ini", FileSpec::File("a=1")}},
       {{"install", "cfg"}}, {},
       {{"cfg", FileSpec::File("flat 2")}},
       {{"installed.json", ReplacedState({{"cfg/a.ini", FileSpec::File("a=1")}})}, {"cfg", FileSpec::File("flat")},
        {"cfg.older-1/a.ini", FileSpec::File("a=1")}}, ""},
      {"two older backups that would take the same name beside the aside get names of their own",
       {{"cfg", FileSpec::File("flat")}}, {{"cfg", FileSpec::File("flat 2")}},
       {{"installed.json", ReplacedState({{"cfg/a.ini", FileSpec::File("a=1")}})}, {"cfg/a.ini", FileSpec::File("a=1")},
        {"cfg.older-1/a.ini", FileSpec::File("a=0")}},
       {{"install", "cfg"}}, {},
       {{"cfg", FileSpec::File("flat 2")}},
       {{"installed.json", ReplacedState({{"cfg/a.ini", FileSpec::File("a=1")}})}, {"cfg", FileSpec::File("flat")},
        {"cfg.older-1/a.ini", FileSpec::File("a=0")}, {"cfg.older-2/a.ini", FileSpec::File("a=1")}}, ""},
      {"an older backup file where a folder of the aside must go, restored by a rollback, moves beside",
       {{"cfg/a.ini", FileSpec::File("a=1")}}, {{"cfg/a.ini", FileSpec::File("a=2")}},
       {{"installed.json", ReplacedState({{"cfg", FileSpec::File("flat")}})}, {"cfg", FileSpec::File("flat")}},
       {{"install", "cfg/a.ini"}}, {},
       {{"cfg/a.ini", FileSpec::File("a=2")}},
       {{"installed.json", ReplacedState({{"cfg", FileSpec::File("flat")}})}, {"cfg.older-1", FileSpec::File("flat")},
        {"cfg/a.ini", FileSpec::File("a=1")}}, ""},
      {"a path that leaves the folder is refused before anything moves",
       {{"a.txt", FileSpec::File("a")}}, {}, {},
       {{"backup", "../a.txt"}}, {},
       {{"a.txt", FileSpec::File("a")}}, {}, "refused path \"../a.txt\""},
  };
  for (const StepCase& row : cases) {
    SCOPED_TRACE(row.intent);
    // Each row starts from an empty client folder before the source, backup and client trees of
    // the row are written.
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    test::WriteTree(Source(), row.source);
    test::WriteTree(Backup(), row.backup);
    test::WriteTree(Folder(), row.client);
    // row.kind is "repair" only in the rows where an older backup in the way is deleted outright.
    Journal journal = MakeJournal(row.steps, row.state, std::nullopt, row.kind);
    if (row.error.empty()) {
      ASSERT_NO_THROW(JournalRunner::Execute(EngineOf(installer_), Folder(), journal));
    } else {
      try {
        JournalRunner::Execute(EngineOf(installer_), Folder(), journal);
        ADD_FAILURE() << "no error";
      } catch (const InvalidDataError& error) {
        EXPECT_EQ(std::string(error.what()).substr(0, row.error.size()), row.error);
      }
    }
    // Both trees are checked even after an error. This proves that steps before an unknown step
    // still ran, and that a refused path moved nothing.
    EXPECT_EQ(test::DescribeDifferences(test::TreeOf(row.client_after), Client()), "");
    EXPECT_EQ(test::DescribeDifferences(test::TreeOf(row.backup_after), BackupTree()), "");
  }
}

// The journal names the staging and backup folders of another client folder by absolute path.
// Recovery must act on the same relative places inside the folder it runs on, whether or not the
// original still exists.
TEST_F(JournalTest, AJournalOfAMovedOrCopiedFolderActsOnlyInsideTheFolderItRunsOn) {
  // The journal was written in another folder; this one was moved or copied from it.
  const fs::path original = temp_ / "original" / "client";
  const fs::path original_source = ClientLayout::StagingRoot(original) / "2.0" / "files";
  const fs::path original_backup = ClientLayout::BackupRoot(original) / "1.0";
  struct Case {
    const char* intent;
    bool original_kept;
  };
  for (const Case& row : {Case{"moved: the original folder is gone", false},
                          Case{"copied: the original folder is still there", true}}) {
    SCOPED_TRACE(row.intent);
    fs::remove_all(temp_ / "original");
    fs::remove_all(Folder());
    const FileSpecs client = {{"a.txt", FileSpec::File("old")}, {"b.txt", FileSpec::File("old b")}};
    const FileSpecs staged = {{"a.txt", FileSpec::File("new")}, {"b.txt", FileSpec::File("new b")}};
    test::WriteTree(Folder(), client);
    test::WriteTree(Source(), staged);
    fs::create_directories(Backup());
    if (row.original_kept) {
      test::WriteTree(original, client);
      test::WriteTree(original_source, staged);
      fs::create_directories(original_backup);
    }
    // When the original is kept, its snapshot is taken before recovery and compared after it, to
    // prove that recovery never touched the original.
    const test::TreeSnapshot original_before =
        row.original_kept ? test::SnapshotTree(original) : test::TreeSnapshot{};
    const Journal journal(1, "update", "1.0", "2.0", original_source.string(), original_backup.string(),
                          std::vector<JournalStep>{{"install", "a.txt"}, {"install", "b.txt"}},
                          test::StateOf("2.0", 2, staged, "1.0"));
    // Writing the journal to its path mimics a crash mid-update, so Recover finds it and replays
    // it.
    WriteFileAtomic(ClientLayout::JournalPath(Folder()), Format::Write(journal));

    ASSERT_TRUE(installer_.Recover(Folder()));
    EXPECT_EQ(test::DescribeDifferences(test::TreeOf(staged), Client()), "");
    // The replaced files land in this folder's backup, not in the one named by the journal.
    EXPECT_EQ(test::DescribeDifferences(test::TreeOf(client), BackupTree()), "");
    if (row.original_kept) {
      EXPECT_EQ(test::DescribeDifferences(original_before, test::SnapshotTree(original)), "");
    }
    // The final writes took the journal's 2.0 state as the installed state.
    EXPECT_EQ(Installer::ReadInstalled(Folder())->Version(), "2.0");
  }
}

TEST_F(JournalTest, AJournalFolderOutsideTheFolderAndNotInAStateFolderIsRefused) {
  test::WriteTree(Folder(), {{"a.txt", FileSpec::File("old")}});
  const fs::path elsewhere = temp_ / "elsewhere";
  test::WriteTree(elsewhere, {{"a.txt", FileSpec::File("new")}});
  struct Case {
    const char* intent;
    std::string source, backup;
    std::string error;
  };
  // The second backup contains .zm/backup in its text, but temp_/x/.zm/backup/../../../elsewhere
  // resolves step by step through temp_/x/.zm, temp_/x and temp_ to temp_/elsewhere, which lies
  // outside any state folder.
  const std::vector<Case> cases = {
      {"a source of its own", elsewhere.string(), Backup().string(),
       "the journal's source folder " + elsewhere.string() + " lies outside"},
      {"a backup that climbs out of a state folder", Source().string(),
       (temp_ / "x" / ".zm" / "backup" / ".." / ".." / ".." / "elsewhere").string(), "the journal's backup folder"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.intent);
    const Journal journal(1, "update", "1.0", "2.0", row.source, row.backup,
                          std::vector<JournalStep>{{"install", "a.txt"}}, test::StateOf("2.0", 2, {}));
    try {
      JournalRunner::Execute(EngineOf(installer_), Folder(), journal);
      ADD_FAILURE() << "no error";
    } catch (const InvalidDataError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, row.error.size()), row.error);
    }
    // A refused journal changes nothing in the client folder, and nothing is taken from the folder
    // outside it.
    EXPECT_EQ(test::DescribeDifferences(test::TreeOf({{"a.txt", FileSpec::File("old")}}), Client()), "");
    EXPECT_TRUE(fs::exists(elsewhere / "a.txt"));
  }
}

TEST_F(JournalTest, FinalWritesNameTheNewStateAndRemoveTheJournalAndTheStagedRelease) {
  test::WriteTree(Source(), {{"a.txt", FileSpec::File("new")}});
  Journal journal = MakeJournal({{"install", "a.txt"}}, {{"a.txt", FileSpec::File("new")}});
  // Run does the steps and then the final writes. Execute, used above, does the steps only.
  JournalRunner::Run(EngineOf(installer_), Folder(), journal);

  EXPECT_EQ(Installer::ReadInstalled(Folder()), journal.State());
  EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(Folder())));
  EXPECT_FALSE(fs::exists(ClientLayout::SkipPath(Folder()))) << "only a journal with a skip list writes skip.json";
  EXPECT_FALSE(fs::exists(ClientLayout::StagingRoot(Folder()) / "2.0"));
  // No .new file may remain in the state folder after the final writes.
  for (const fs::directory_entry& entry : fs::directory_iterator(Installer::StatePath(Folder())))
    EXPECT_NE(entry.path().extension(), ".new") << entry.path();
}

TEST_F(JournalTest, OnlyAnUpdateRemovesTheStagedRelease) {
  // A rollback journal with a skip list: its final writes record the skipped versions and keep the
  // staged release folder.
  Journal journal = MakeJournal({}, {}, std::vector<std::string>{"3.0"}, "rollback");
  fs::create_directories(Folder());
  JournalRunner::Run(EngineOf(installer_), Folder(), journal);
  EXPECT_TRUE(fs::exists(Source()));
  EXPECT_EQ(ClientLayout::ReadSkipped(Folder()), std::vector<std::string>{"3.0"});
}

TEST_F(JournalTest, ReplayingAFinishedJournalChangesNothing) {
  test::WriteTree(Folder(), {{"a.txt", FileSpec::File("old")}, {"gone.txt", FileSpec::File("gone")}});
  test::WriteTree(Source(), {{"a.txt", FileSpec::File("new")}});
  Journal journal = MakeJournal({{"install", "a.txt"}, {"backup", "gone.txt"}, {"link", "l", "a.txt"}},
                                {{"a.txt", FileSpec::File("new")}, {"l", FileSpec::Link("a.txt")}},
                                std::vector<std::string>{"3.0"}, "rollback");
  JournalRunner::Run(EngineOf(installer_), Folder(), journal);
  const test::TreeSnapshot client = Client();
  const test::TreeSnapshot backup = BackupTree();
  const Bytes installed = ReadFileBytes(ClientLayout::InstalledPath(Folder()));
  const Bytes skip = ReadFileBytes(ClientLayout::SkipPath(Folder()));

  // A crash after the final writes but before the journal's deletion.
  WriteFileAtomic(ClientLayout::JournalPath(Folder()), Format::Write(journal));
  EXPECT_TRUE(installer_.Recover(Folder()));
  // Recovery logs exactly one line, naming the kind and target of the journal it finishes.
  EXPECT_EQ(log_, std::vector<std::string>{"finishing the interrupted rollback to 2.0"});
  EXPECT_EQ(test::DescribeDifferences(client, Client()), "");
  EXPECT_EQ(test::DescribeDifferences(backup, BackupTree()), "");
  // The final writes are redone with the same bytes, and the journal is deleted afterwards.
  EXPECT_EQ(ReadFileBytes(ClientLayout::InstalledPath(Folder())), installed);
  EXPECT_EQ(ReadFileBytes(ClientLayout::SkipPath(Folder())), skip);
  EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(Folder())));
}

TEST_F(JournalTest, AFailedStepLeavesTheJournalForTheNextRecovery) {
  fs::create_directories(Folder());
  Journal journal = MakeJournal({{"install", "a.txt"}});
  // The step has neither a staged nor an installed a.txt, so it fails. The journal stays, and
  // installed.json is not written.
  EXPECT_THROW(JournalRunner::Run(EngineOf(installer_), Folder(), journal), InvalidDataError);
  ASSERT_TRUE(fs::exists(ClientLayout::JournalPath(Folder())));
  EXPECT_FALSE(fs::exists(ClientLayout::InstalledPath(Folder())));
  // Each recovery replays the same journal and fails the same way until it can finish.
  EXPECT_THROW(installer_.Recover(Folder()), InvalidDataError) << "fails the same way until it can finish";

  test::WriteTree(Source(), {{"a.txt", FileSpec::File("new")}});
  EXPECT_TRUE(installer_.Recover(Folder()));
  EXPECT_EQ(test::DescribeDifferences(test::TreeOf({{"a.txt", FileSpec::File("new")}}), Client()), "");
  // Once the journal is gone, Recover returns false to report that there was nothing to finish.
  EXPECT_FALSE(installer_.Recover(Folder())) << "nothing left to finish";
}

TEST_F(JournalTest, AJournalThatCannotBeReadStaysInPlace) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"kind\": "},
      {"a journal without steps or state", "{\"schema\": 1, \"kind\": \"update\", \"to\": \"2.0\"}"},
  };
  // Neither a parse error nor missing fields lead to the journal's deletion. Recover throws
  // InvalidDataError and leaves the file where it was.
  for (const auto& [intent, text] : cases) {
    SCOPED_TRACE(intent);
    // The state folder is created first so the journal file can be written into it.
    fs::create_directories(Installer::StatePath(Folder()));
    WriteFileAtomic(ClientLayout::JournalPath(Folder()), AsBytes(text));
    EXPECT_THROW(installer_.Recover(Folder()), InvalidDataError);
    EXPECT_TRUE(fs::exists(ClientLayout::JournalPath(Folder())));
  }
}

// JournalFiles::Root resolves paths against a fixed root and must give the same path, or the same
// error text, as PathRules::Resolve. This covers roots with a trailing slash, dot segments, a
// relative root and "/", and paths with "..", ".", a double slash, an absolute path, an empty path
// and "con.txt".
TEST(JournalRootTest, ResolvesExactlyAsThePathRulesDo) {
  const std::vector<std::string> roots = {"/tmp/zm/client", "/tmp/zm/client/", "/tmp/zm/./x/../client", "relative/root",
                                          "/"};
  const std::vector<std::string> paths = {"a", "a/b/c.txt", "../x", "a/./b", "a//b", "/abs", "", "a/..", "con.txt"};
  for (const std::string& root : roots) {
    const JournalFiles::Root fast(root);
    for (const std::string& path : paths) {
      SCOPED_TRACE(root + " + " + path);
      std::string expected;
      std::string actual;
      try {
        expected = PathRules::Resolve(root, path).string();
      } catch (const InvalidDataError& error) {
        expected = std::string("error: ") + error.what();
      }
      try {
        actual = fast.Resolve(path).string();
      } catch (const InvalidDataError& error) {
        actual = std::string("error: ") + error.what();
      }
      EXPECT_EQ(actual, expected);
    }
  }
}

struct PruneCase {
  const char* intent;
  // Ages are given in minutes before a single "now", and become each entry's last write time.
  std::vector<std::pair<std::string, int>> backups;  // name, age in minutes
  std::string keep;
  std::vector<std::string> left;
};

// PruneBackups keeps the folder it is given, the newest other backup folder and "repair", and
// never touches plain files. In the first row A is 30 minutes old and B is 20, so B is newer and
// stays, A goes, and repair stays even at 90 minutes.
TEST_F(JournalTest, PruneKeepsTheNewBackupTheNewestOtherAndRepair) {
  const std::vector<PruneCase> cases = {
      {"an update from C to D keeps C and the newer of A and B",
       {{"A", 30}, {"B", 20}, {"C", 10}, {"repair", 90}}, "C", {"B", "C", "repair"}},
      {"the kept folder stays even when it is the oldest",
       {{"A", 30}, {"B", 20}, {"C", 40}}, "C", {"B", "C"}},
      {"one other backup stays",
       {{"before-install", 30}, {"A", 5}}, "A", {"A", "before-install"}},
      {"a file in the backup root is not a backup and stays",
       {{"A", 30}, {"B", 20}, {"C", 10}, {"notes.txt", 50}}, "C", {"B", "C", "notes.txt"}},
  };
  // now is read once, so every row's ages are measured from the same instant.
  const auto now = fs::file_time_type::clock::now();
  for (const PruneCase& row : cases) {
    SCOPED_TRACE(row.intent);
    fs::remove_all(ClientLayout::BackupRoot(Folder()));
    for (const auto& [name, age] : row.backups) {
      fs::path path = ClientLayout::BackupRoot(Folder()) / name;
      // Names ending in .txt become plain files in the backup root. Every other name becomes a
      // folder holding an installed.json.
      if (name.ends_with(".txt"))
        temp_.Write(fs::relative(path, temp_.Path()).string(), "file");
      else
        temp_.Write(fs::relative(path / "installed.json", temp_.Path()).string(), "{}");
      // The time is set only after the contents are written, since creating installed.json inside
      // the folder would otherwise move the folder's time back to the present.
      fs::last_write_time(path, now - std::chrono::minutes(age));
    }
    JournalRunner::PruneBackups(Folder(), ClientLayout::BackupRoot(Folder()) / row.keep);
    std::vector<std::string> left;
    for (const fs::directory_entry& entry : fs::directory_iterator(ClientLayout::BackupRoot(Folder())))
      left.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before they are compared
    // with the row's sorted list.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, row.left);
  }
}

}  // namespace
}  // namespace zm
