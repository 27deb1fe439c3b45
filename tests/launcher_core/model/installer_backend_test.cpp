// The backend over the real engine, against releases published into a folder and served on
// loopback; the test thread is the model's thread and pumps a manual executor, waiting for the
// workers where a result comes from one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "launcher_core/model/installer_backend.h"
#include "launcher_core/model/launcher_view_model.h"
#include "launcher_core/tasks/executor.h"
#include "launcher_core/tasks/task.h"
#include "launcher_core/tasks/worker_pool.h"
#include "support/client_release.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "support/test_signing.h"
#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/disk/streams.h"
#include "updates/documents/server_layout.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/folder_lock.h"
#include "updates/installer/installer.h"
#include "updates/json/format.h"
#include "updates/network/http_source.h"
#include "updates/self_update/self_update.h"

namespace zm::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::FileSpec;
using test::FileSpecs;

// Binary mode keeps line ends as written, so the good-run tests can compare a mark's bytes
// exactly, including a trailing "\n" or "\r\n".
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Parent folders are made first so a test can write into state or launcher folders that do not
// exist yet. The trunc flag replaces earlier content, which matters when one mark path is reused
// across cases. The stream is a temporary, so it is closed and flushed before the next statement
// reads the file.
void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The first release has three files: an executable script, a 5000-byte world.pak and sky.pak. The
// first install test expects Added() to be 3, one per entry.
const FileSpecs kRelease1 = {
    {"zelvomarun", FileSpec::Exec("#!/bin/sh\nexit 0\n")},
    {"data/world.pak", FileSpec::File(std::string(5000, 'w'))},
    {"data/sky.pak", FileSpec::File("blue sky")},
};
// The second release keeps the script and the 5000-byte size of world.pak but changes its last
// 1000 bytes. It drops sky.pak and adds moon.pak, so an update must add, change and remove files.
const FileSpecs kRelease2 = {
    {"zelvomarun", FileSpec::Exec("#!/bin/sh\nexit 0\n")},
    {"data/world.pak", FileSpec::File(std::string(4000, 'w') + std::string(1000, 'x'))},
    {"data/moon.pak", FileSpec::File("pale moon")},
};

// Every progress report, from whichever thread.
struct Reports {
  // Guards the list because callbacks come from pool workers while the test thread reads.
  std::mutex mutex;
  std::vector<InstallProgress> all;

  // Captures this, so the Reports object must outlive every task that was given this callback.
  InstallProgressCallback Callback() {
    return [this](const InstallProgress& progress) {
      std::lock_guard lock(mutex);
      all.push_back(progress);
    };
  }
  // Returns a copy taken under the lock, so the test iterates a snapshot while a worker may still
  // be appending.
  std::vector<InstallProgress> Taken() {
    std::lock_guard lock(mutex);
    return all;
  }
};

// Members are built in declaration order: temp, then the publisher under it, the server, the
// executor and its scope, the worker pool, and the backend last. Destruction runs in reverse, so
// the backend goes first, before the pool, executor and server it uses.
class BackendTest : public ::testing::Test {
 protected:
  BackendTest() {
    ::umask(022);
    // The server serves the publisher's folder directly, so anything Publish writes is visible
    // over loopback at once.
    server.ServeFolder(publisher.Root());
    MakeBackend();
  }

  // Rebuilt with a launcher path by SelfUpdateTest and without one by the no-update test. The
  // default nullopt is what LauncherPath() later returns.
  void MakeBackend(std::optional<fs::path> launcher_path = std::nullopt) {
    // Destroys any earlier backend before building its replacement, so the old one's shutdown
    // finishes first.
    backend.reset();
    auto source = std::make_shared<HttpSource>(server.BaseUrl(), nullptr, 1ms);
    // The backend gets the shared worker pool and two callbacks. Log lines may arrive from
    // workers, hence the mutex. The remember callback records each channel version it sees and
    // returns remember_answer, which the check test expects to find logged verbatim.
    backend = std::make_unique<InstallerBackend>(
        source, "linux-x64", "1.4.0", temp / "games", std::move(launcher_path), std::vector<std::string>{"--window"},
        [this](const std::string& line) {
          std::lock_guard lock(log_mutex);
          log.push_back(line);
        },
        test::TestReleaseKeys(),
        [this](const ChannelFile& channel) -> std::optional<std::string> {
          remembered.push_back(channel.Version());
          return remember_answer;
        },
        workers);
  }

  // Copy under the lock, for the same cross-thread reason as Reports::Taken.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex);
    return log;
  }

  // Each call publishes the release and then a channel naming it with a fresh serial. Starting
  // from 0, the first channel gets serial 1 and the next gets 2.
  void Publish(const std::string& version, const FileSpecs& files, std::optional<std::string> notes = std::nullopt,
               std::vector<std::string> deltas_from = {}) {
    test::ReleaseSpec release;
    release.version = version;
    release.files = files;
    release.notes = std::move(notes);
    release.deltas_from = std::move(deltas_from);
    publisher.Publish(release);
    test::ChannelSpec channel;
    channel.version = version;
    channel.serial = ++serial;
    publisher.WriteChannel(channel);
  }

  // Pumps the executor until the task has finished, then hands the task back.
  template <class T>
  Task<T> Finish(Task<T> task) {
    // Task results are posted to this manual executor, so a task finishes only while the test
    // thread pumps it here. The EXPECT fails if RunUntil reports that the condition was never met.
    EXPECT_TRUE(executor.RunUntil([&] { return task.Done(); })) << "the task did not finish";
    return task;
  }
  template <class T>
  void Wait(const Task<T>& task) {
    // Same pumping as Finish, for tasks the caller keeps and inspects afterwards.
    EXPECT_TRUE(executor.RunUntil([&] { return task.Done(); })) << "the task did not finish";
  }

  // A default stop_token never stops, so the check runs to its end.
  UpdatePlan Check() { return Finish(backend->CheckAsync({})).Result(); }

  // Check, download and apply under the folder lock, as the start-up road does.
  InstallReport Update() {
    // The lock is taken before the check and held through Apply. It is released when this function
    // returns and the unique_ptr dies.
    std::unique_ptr<IFolderLock> lock = backend->OpenFolder();
    // DownloadAsync takes shared ownership of the plan, so it is built as a shared_ptr to const.
    // Apply then reads the same object.
    auto plan = std::make_shared<const UpdatePlan>(Check());
    // Only the download gets the progress callback. This is why the first-install test sees only
    // Downloading reports.
    Finish(backend->DownloadAsync(plan, reports.Callback(), {})).Result();
    return backend->Apply(*plan);
  }

  fs::path Client() const { return backend->Client(); }

  test::TempFolder temp;
  test::ReleasePublisher publisher{temp / "server"};
  test::TestHttpServer server;
  ManualExecutor executor;
  ExecutorScope scope{executor};
  // Two threads: the shutdown test blocks one of them to keep a second call queued while the other
  // downloads.
  WorkerPool workers{2};
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::vector<std::string> remembered;
  std::optional<std::string> remember_answer;
  Reports reports;
  int64_t serial = 0;
  // Declared last so it is destroyed before the pool and executor that its tasks use.
  std::unique_ptr<InstallerBackend> backend;
};

// ---- Opening the folder ----

TEST_F(BackendTest, OpenFolderCreatesTheClientFolderAndHoldsItsLock) {
  // Proves that OpenFolder itself creates the games and client folders.
  ASSERT_FALSE(fs::exists(temp / "games"));
  std::unique_ptr<IFolderLock> lock = backend->OpenFolder();
  EXPECT_TRUE(fs::is_directory(temp / "games" / "client"));
  // A direct Take on the same folder must fail while the backend's lock is alive.
  EXPECT_THROW(FolderLock::Take(Client()), UpdateRefusedException) << "the lock is held";
  EXPECT_THROW(backend->OpenFolder(), UpdateRefusedException) << "a second opening is refused";
  lock.reset();
  EXPECT_NO_THROW(FolderLock::Take(Client())) << "destroying the lock releases it";
}

// The .git folder is made inside the client folder before any lock exists. The refusal must come
// before the lock file is created, which the next check confirms.
TEST_F(BackendTest, OpenFolderRefusesAGitCheckoutBeforeTakingTheLock) {
  fs::create_directories(temp / "games" / "client" / ".git");
  EXPECT_THROW(backend->OpenFolder(), UpdateRefusedException);
  // No state folder at all means the lock was never attempted.
  EXPECT_FALSE(fs::exists(Installer::StatePath(Client()))) << "no lock file was made";
}

// Simulates an update from 1.0 to 2.0 that stopped mid-way. The tree is still at 1.0, the staged
// copy holds the new a.txt, a backup folder exists, and a journal lists the steps and the final
// 2.0 state.
TEST_F(BackendTest, OpenFolderFinishesAnInterruptedJournal) {
  const fs::path client = Client();
  test::InstallTree(client, "1.0", 1, {{"a.txt", FileSpec::File("old")}});
  const fs::path staged = ClientLayout::StagingRoot(client) / "2.0" / "files";
  const fs::path backup = ClientLayout::BackupRoot(client) / "1.0";
  test::WriteTree(staged, {{"a.txt", FileSpec::File("new")}});
  fs::create_directories(backup);
  const FileSpecs now = {{"a.txt", FileSpec::File("new")}};
  Journal journal(1, "update", "1.0", "2.0", staged.string(), backup.string(),
                  std::vector<JournalStep>{{"backup", "a.txt"}, {"install", "a.txt"}},
                  test::StateOf("2.0", 2, now, "1.0"), std::nullopt);
  // Written atomically so the journal on disk is whole, as a real interrupted update would leave
  // it.
  WriteFileAtomic(ClientLayout::JournalPath(client), Format::Write(journal));

  // Opening the folder must replay the journal: it is removed afterwards, a.txt becomes "new" and
  // the installed version reads 2.0.
  std::unique_ptr<IFolderLock> lock = backend->OpenFolder();
  EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(client)));
  EXPECT_EQ(ReadText(client / "a.txt"), "new");
  EXPECT_EQ(backend->ReadInstalled(client)->Version(), "2.0");
  EXPECT_THAT(Log(), Contains("finishing the interrupted update to 2.0"));
}

// A state folder holding a journal cut off mid-JSON makes recovery throw InvalidDataError.
TEST_F(BackendTest, AFailedRecoveryLeavesTheFolderUnlocked) {
  fs::create_directories(Installer::StatePath(Client()));
  WriteFileAtomic(ClientLayout::JournalPath(Client()), AsBytes("{\"kind\": "));
  EXPECT_THROW(backend->OpenFolder(), InvalidDataError);
  // Even after that failure no lock may remain, so a fresh Take succeeds.
  EXPECT_NO_THROW(FolderLock::Take(Client()));
}

// The old lock is kept alive across the root change.
TEST_F(BackendTest, ANewInstallRootCountsAtTheNextCallWhileAnEarlierLockKeepsGuardingTheOldFolder) {
  std::unique_ptr<IFolderLock> old_lock = backend->OpenFolder();
  const fs::path old_client = Client();
  // The new root applies from the next call: Client() and a second OpenFolder use it.
  backend->SetInstallRoot(temp / "elsewhere");
  EXPECT_EQ(backend->InstallRoot(), temp / "elsewhere");
  EXPECT_EQ(Client(), temp / "elsewhere" / "client");
  std::unique_ptr<IFolderLock> new_lock = backend->OpenFolder();
  EXPECT_TRUE(fs::is_directory(temp / "elsewhere" / "client"));
  // The lock on the old folder still holds after the root moved.
  EXPECT_THROW(FolderLock::Take(old_client), UpdateRefusedException);
  // Nothing has been started, so the backend counts no running client.
  EXPECT_EQ(backend->RunningClients(), 0);
}

// ---- Check, download, apply ----

TEST_F(BackendTest, AFirstInstallThenAnUpdateGoThroughTheEngine) {
  Publish("2025.1.10.1", kRelease1, "First light.");
  InstallReport first = Update();
  EXPECT_EQ(first.Version(), "2025.1.10.1");
  EXPECT_EQ(first.Added(), 3);
  EXPECT_EQ(ReadText(Client() / "data/sky.pak"), "blue sky");
  EXPECT_EQ(backend->ReadInstalled(Client())->Version(), "2025.1.10.1");
  std::vector<InstallProgress> progress = reports.Taken();
  ASSERT_FALSE(progress.empty());
  // Every report comes from the download phase, since Update passes the callback only to
  // DownloadAsync.
  for (const InstallProgress& p : progress) EXPECT_EQ(p.Phase, InstallPhase::Downloading);

  // A second check against the same channel finds nothing newer.
  UpdatePlan again = Check();
  EXPECT_TRUE(again.UpToDate);

  // The second release is published with a delta from the first.
  Publish("2025.2.20.1", kRelease2, std::nullopt, {"2025.1.10.1"});
  // Marks the first release as a good run before updating, so the following check can show the
  // update clears the mark.
  backend->MarkGoodRun(Client(), "2025.1.10.1");
  InstallReport second = Update();
  EXPECT_EQ(second.Version(), "2025.2.20.1");
  EXPECT_EQ(second.From(), "2025.1.10.1");
  EXPECT_EQ(ReadText(Client() / "data/moon.pak"), "pale moon");
  EXPECT_FALSE(fs::exists(Client() / "data/sky.pak"));
  EXPECT_FALSE(fs::exists(InstallerBackend::GoodRunPath(Client()))) << "a new release starts without a good run";
  // After the update, the release before becomes the rollback target.
  EXPECT_EQ(backend->RollbackTarget(Client()), "2025.1.10.1");
}

TEST_F(BackendTest, AStoppedTokenGivesACancelledTaskWithoutAskingTheServer) {
  Publish("2025.1.10.1", kRelease1);
  // The token is stopped before the call is made, so the check must end cancelled with no request
  // to the server.
  std::stop_source stopped;
  stopped.request_stop();
  Task<UpdatePlan> check = Finish(backend->CheckAsync(stopped.get_token()));
  EXPECT_THROW(check.Result(), CancelledError);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(BackendTest, ATaskFinishesOnTheCallersExecutor) {
  Publish("2025.1.10.1", kRelease1);
  // Polls up to 200 times at 10ms for two server requests. It then sleeps another 100ms so the
  // worker has had time to finish, yet the task must still be pending until Wait pumps the
  // executor.
  Task<UpdatePlan> check = backend->CheckAsync({});
  // The worker finishes the engine call, but the task completes only when the test thread pumps.
  for (int i = 0; i < 200 && server.Requests().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(check.Done());
  Wait(check);
  EXPECT_EQ(check.Result().Channel.Version(), "2025.1.10.1");
}

TEST_F(BackendTest, ACheckRemembersTheAnnouncedAddressAndLogsOnlyWhatTheCallbackSays) {
  struct Case {
    const char* intent;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {"nothing to say: no line", std::nullopt},
      {"a saved address: exactly its line", "update address https://next.example.test/ saved"},
  };
  Publish("2025.1.10.1", kRelease1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    remembered.clear();
    remember_answer = c.answer;
    const std::size_t before = Log().size();
    Check();
    EXPECT_THAT(remembered, ElementsAre("2025.1.10.1")) << "called once with the verified channel";
    std::vector<std::string> lines = Log();
    // Drops the lines logged before this case, so only this check's lines are examined.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.answer) {
      EXPECT_THAT(lines, Contains(*c.answer));
    } else {
      for (const std::string& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("update address")));
    }
  }
}

TEST_F(BackendTest, NotesComeFromTheChannelThatNamesThem) {
  Publish("2025.1.10.1", kRelease1, "First light.");
  ChannelFile with_notes = Check().Channel;
  EXPECT_EQ(Finish(backend->ReadNotesAsync(with_notes, {})).Result(), "First light.");
  Publish("2025.2.20.1", kRelease2);
  ChannelFile without = Check().Channel;
  EXPECT_EQ(Finish(backend->ReadNotesAsync(without, {})).Result(), std::nullopt);
}

// ---- Good-run mark ----

TEST_F(BackendTest, TheGoodRunMarkIsReadTrimmedAndWrittenWhole) {
  struct Case {
    const char* intent;
    std::optional<std::string> content;  // none: no mark
    std::optional<std::string> read;
  };
  // Cases cover a missing mark, a line end, white space at both ends (trimmed), and an empty file.
  // The empty file reads as an empty string, not nullopt.
  const std::vector<Case> cases = {
      {"no mark", std::nullopt, std::nullopt},
      {"a version with a line end", "2025.1.10.1\n", "2025.1.10.1"},
      {"white space at both ends", " \t2025.1.10.1 \r\n", "2025.1.10.1"},
      {"an empty mark", "", ""},
  };
  const fs::path client = Client();
  fs::create_directories(Installer::StatePath(client));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Removed before each case so the no-mark case really finds no file.
    fs::remove(InstallerBackend::GoodRunPath(client));
    if (c.content) WriteText(InstallerBackend::GoodRunPath(client), *c.content);
    EXPECT_EQ(backend->LastGoodRun(client), c.read);
  }

  // The prior content is longer than the new version, so a leftover tail would show if MarkGoodRun
  // did not replace the whole file.
  WriteText(InstallerBackend::GoodRunPath(client), "10.20.30-long\n");
  backend->MarkGoodRun(client, "2025.3.1.1");
  EXPECT_EQ(ReadText(InstallerBackend::GoodRunPath(client)), "2025.3.1.1") << "the whole content, no line end";
  EXPECT_EQ(backend->LastGoodRun(client), "2025.3.1.1");
}

TEST_F(BackendTest, AMarkThatCannotBeReadOrWrittenIsNoFailure) {
  const fs::path client = Client();
  // A folder at the mark's path makes both reading and writing fail. Reading gives nullopt, and
  // writing logs exactly one line instead of throwing.
  fs::create_directories(InstallerBackend::GoodRunPath(client));  // a folder where the file belongs
  EXPECT_EQ(backend->LastGoodRun(client), std::nullopt);
  EXPECT_NO_THROW(backend->MarkGoodRun(client, "2025.1.10.1"));
  const fs::path mark = InstallerBackend::GoodRunPath(client);
  std::vector<std::string> lines = Log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("could not write " + mark.string() + ": "));
}

TEST_F(BackendTest, ApplyWithoutAMarkCompletes) {
  Publish("2025.1.10.1", kRelease1);
  ASSERT_FALSE(fs::exists(InstallerBackend::GoodRunPath(Client())));
  EXPECT_EQ(Update().Version(), "2025.1.10.1");
}

// ---- Rollback and repair ----

TEST_F(BackendTest, RollbackGoesBackToTheReleaseBeforeAndLeavesTheMark) {
  Publish("2025.1.10.1", kRelease1);
  Update();
  Publish("2025.2.20.1", kRelease2, std::nullopt, {"2025.1.10.1"});
  Update();
  // Marks the newer release after two updates, to show a rollback leaves the mark untouched.
  backend->MarkGoodRun(Client(), "2025.2.20.1");

  Task<std::string> rollback = Finish(backend->RollbackAsync(Client()));
  EXPECT_EQ(rollback.Result(), "2025.1.10.1");
  EXPECT_EQ(backend->ReadInstalled(Client())->Version(), "2025.1.10.1");
  EXPECT_EQ(ReadText(Client() / "data/sky.pak"), "blue sky");
  EXPECT_EQ(backend->LastGoodRun(Client()), "2025.2.20.1");
  // After rolling back, the next check skips the release that was rolled away from.
  EXPECT_TRUE(Check().Skipped) << "the release left is skipped";
}

TEST_F(BackendTest, RepairFetchesTheDamagedFilesAgain) {
  Publish("2025.1.10.1", kRelease1);
  Update();
  // One file is altered and one deleted, so repair must find both. They are expected back in this
  // order.
  WriteText(Client() / "data/sky.pak", "grey sky");
  fs::remove(Client() / "data/world.pak");
  Reports repair_reports;
  Task<std::vector<std::string>> repair = Finish(backend->RepairAsync(repair_reports.Callback(), {}));
  EXPECT_THAT(repair.Result(), ElementsAre("data/sky.pak", "data/world.pak"));
  EXPECT_EQ(ReadText(Client() / "data/sky.pak"), "blue sky");
  EXPECT_FALSE(repair_reports.Taken().empty());
}

// ---- Launcher self-update ----

class SelfUpdateTest : public BackendTest {
 protected:
  // Writes an old launcher file, rebuilds the backend with its path, and publishes launcher 1.5.0.
  // A channel offering it for linux-x64 then sits next to the first client release.
  SelfUpdateTest() {
    WriteText(LauncherFolder() / "zelvomarun-launcher", "old launcher");
    MakeBackend(LauncherFolder() / "zelvomarun-launcher");
    files = {{"zelvomarun-launcher", FileSpec::Exec("new launcher")}, {"libzm.so", FileSpec::File("library")}};
    ref = publisher.PublishLauncher("1.5.0", files);
    test::ReleaseSpec release;
    release.version = "2025.1.10.1";
    release.files = kRelease1;
    publisher.Publish(release);
    test::ChannelSpec channel;
    channel.version = "2025.1.10.1";
    channel.launcher = LauncherRelease("1.5.0", FileRefMap({{"linux-x64", ref}}));
    publisher.WriteChannel(channel);
  }

  fs::path LauncherFolder() const { return temp / "launcher"; }
  // The work folder holding this version's part file and finished archive.
  fs::path VersionFolder() const { return SelfUpdate::WorkFolder(LauncherFolder()) / "1.5.0"; }

  FileSpecs files;
  FileRef ref;
};

TEST_F(SelfUpdateTest, TheLauncherBuildIsDownloadedWithProgressAndPutInPlace) {
  struct Case {
    const char* intent;
    int64_t part = 0;       // bytes of a part file that a cut download left
    bool archive = false;   // the verified archive is there already
  };
  const std::vector<Case> cases = {
      {"a fresh download reports increments up to the archive size", 0, false},
      {"a resumed download reports the part file's bytes first", 40, false},
      {"a verified archive is reused without a report", 0, true},
  };
  const Bytes archive = ReadFileBytes(publisher.PathOf(ref.Path()));
  // The resumed case writes the first 40 bytes as a part file, so the archive must be larger than
  // that.
  ASSERT_GT(static_cast<int64_t>(archive.size()), 40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Each case starts from an empty work folder and the old launcher content.
    fs::remove_all(SelfUpdate::WorkFolder(LauncherFolder()));
    WriteText(LauncherFolder() / "zelvomarun-launcher", "old launcher");
    if (c.part > 0)
      WriteText(VersionFolder() / "launcher.tar.zst.part",
                std::string(reinterpret_cast<const char*>(archive.data()), static_cast<std::size_t>(c.part)));
    if (c.archive)
      WriteText(VersionFolder() / "launcher.tar.zst",
                std::string(reinterpret_cast<const char*>(archive.data()), archive.size()));
    log.clear();

    UpdatePlan plan = Check();
    std::optional<LauncherUpdate> update = backend->PickLauncherUpdate(plan.Channel);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(update->Version, "1.5.0");
    Reports progress;
    Finish(backend->SelfUpdateAsync(*update, progress.Callback(), {})).Result();

    EXPECT_EQ(ReadText(LauncherFolder() / "zelvomarun-launcher"), "new launcher");
    EXPECT_EQ(ReadText(LauncherFolder() / "libzm.so"), "library");
    EXPECT_THAT(Log(), Contains("launcher 1.4.0 -> 1.5.0"));
    std::vector<InstallProgress> reports_seen = progress.Taken();
    if (c.archive) {
      EXPECT_TRUE(reports_seen.empty());
      continue;
    }
    ASSERT_FALSE(reports_seen.empty());
    // Every report describes the single archive: its size as both totals, a file name, and no file
    // counts. Done must rise strictly, start at the part size when resuming, and end at the full
    // size.
    const int64_t size = ref.Size();
    if (c.part > 0) {
      EXPECT_EQ(reports_seen.front().Done, c.part);
    }
    int64_t previous = 0;
    for (const InstallProgress& p : reports_seen) {
      EXPECT_EQ(p.Phase, InstallPhase::Downloading);
      EXPECT_EQ(p.Total, size);
      EXPECT_EQ(p.FileTotal, size);
      EXPECT_EQ(p.File, "linux-x64.tar.zst");
      EXPECT_EQ(p.FileDone, p.Done);
      EXPECT_EQ(p.Files, 0);
      EXPECT_EQ(p.FilesTotal, 0);
      EXPECT_GT(p.Done, previous) << "a running total of the increments";
      previous = p.Done;
    }
    EXPECT_EQ(reports_seen.back().Done, size);
  }
}

TEST_F(SelfUpdateTest, NoLauncherUpdateWhenTheChannelOffersNothingNewer) {
  // Without a launcher path there is no executable to replace or hand over to.
  MakeBackend(std::nullopt);
  EXPECT_EQ(backend->LauncherPath(), std::nullopt);
  test::ChannelSpec channel;
  channel.version = "2025.1.10.1";
  channel.serial = 2;
  // The channel offers 1.4.0, the same as the backend's own version, with an explicit serial of 2,
  // so no update is picked.
  channel.launcher = LauncherRelease("1.4.0", FileRefMap({{"linux-x64", publisher.PublishLauncher("1.4.0", files)}}));
  publisher.WriteChannel(channel);
  EXPECT_EQ(backend->PickLauncherUpdate(Check().Channel), std::nullopt);
  EXPECT_THROW(backend->StartInstead(LauncherUpdate{"1.5.0", ref}), InvalidOperationError)
      << "no executable to hand over to";
}

// ---- The client and its watch ----

TEST_F(BackendTest, AStartedClientIsWatched) {
  struct Case {
    const char* intent;
    std::string script;
    bool early;
    std::optional<int32_t> code;
    bool crashed;
  };
  // Early cases exit within a 10s window and report their code, with a non-zero code counted as a
  // crash. The last case sleeps past a 300ms window, giving no code and no early exit.
  const std::vector<Case> cases = {
      {"a crash inside the window", "exit 3", true, 3, true},
      {"a clean end inside the window", "exit 0", true, 0, false},
      {"still running when the window ends", "exec sleep 5 >/dev/null 2>&1", false, std::nullopt, false},
  };
  const fs::path executable = Client() / "zelvomarun";
  // The client that outlives its watch lets go of the test's output, which ctest would wait for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    WriteText(executable, "#!/bin/sh\n" + c.script + "\n");
    // Makes the script executable each time it is rewritten, since the file is replaced per case.
    fs::permissions(executable, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    std::unique_ptr<IClientRun> run = backend->StartClient();
    EXPECT_GT(run->Pid(), 0);
    EXPECT_TRUE(fs::exists(Client() / ".zm" / "launch")) << "a fresh launch token";
    Task<LaunchWatch> watch = Finish(run->WatchAsync(c.early ? 10s : 300ms, {}));
    const LaunchWatch& result = watch.Result();
    EXPECT_EQ(result.Pid, run->Pid());
    EXPECT_EQ(result.ExitedEarly, c.early);
    EXPECT_EQ(result.ExitCode, c.code);
    EXPECT_EQ(result.Crashed(), c.crashed);
    // A second WatchAsync on the same run throws.
    EXPECT_THROW(run->WatchAsync(1s, {}), InvalidOperationError) << "one watch per run";
  }
}

// The first part stops the watch's own token and expects a cancelled result. The second destroys a
// run whose client sleeps 5s and expects the destruction to finish in under 5s.
TEST_F(BackendTest, AStoppedWatchEndsCancelledAndDestroyingARunStopsItsWatch) {
  const fs::path executable = Client() / "zelvomarun";
  WriteText(executable, "#!/bin/sh\nexec sleep 5 >/dev/null 2>&1\n");
  fs::permissions(executable, fs::perms::owner_all);

  std::stop_source stop;
  std::unique_ptr<IClientRun> run = backend->StartClient();
  Task<LaunchWatch> watch = run->WatchAsync(60s, stop.get_token());
  stop.request_stop();
  Wait(watch);
  EXPECT_THROW(watch.Result(), CancelledError);

  std::unique_ptr<IClientRun> second = backend->StartClient();
  Task<LaunchWatch> abandoned = second->WatchAsync(60s, {});
  const auto before = std::chrono::steady_clock::now();
  second.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the watch thread stopped at once";
  Wait(abandoned);
  EXPECT_THROW(abandoned.Result(), CancelledError);
}

TEST_F(BackendTest, AMissingClientIsAStartError) {
  // The client folder exists but holds no executable, so starting it must throw ProcessStartError.
  fs::create_directories(Client());
  EXPECT_THROW(backend->StartClient(), ProcessStartError);
}

// ---- Shutdown ----

TEST_F(BackendTest, DestroyingTheBackendStopsItsRunningDownloadAndCancelsQueuedCalls) {
  Publish("2025.1.10.1", kRelease1);
  std::unique_ptr<IFolderLock> lock = backend->OpenFolder();
  auto plan = std::make_shared<const UpdatePlan>(Check());
  test::HttpFault stall;
  // Every object the plan fetches gets a 20s stall before its body, so the download is still
  // running when the backend is destroyed.
  stall.stall_before_body = 20s;
  for (const auto& [path, entry] : plan->Fetch) server.SetFault(Format::ObjectPath(entry.Sha256().Hex()), stall);
  server.ClearRequests();

  // One pool thread downloads; the other is held so that the notes read stays queued.
  std::binary_semaphore gate(0);
  // Occupies one of the two pool threads until the gate opens. The notes read posted later
  // therefore cannot run and stays queued.
  workers.Post([&gate] { gate.acquire(); });
  Task<void> download = backend->DownloadAsync(plan, reports.Callback(), {});
  // The requests reach the server without posting anything, so wait for them outside the executor.
  for (int i = 0; i < 500 && server.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(server.Requests().empty());
  Task<std::optional<std::string>> notes = backend->ReadNotesAsync(plan->Channel, {});

  const auto before = std::chrono::steady_clock::now();
  // Destruction must take under 10s, well below the 20s stall, so it stops the download rather
  // than waiting it out.
  backend.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "the download was stopped, not waited out";
  // Frees the blocked worker only after the backend is gone, so the queued notes read can only end
  // cancelled.
  gate.release();
  Wait(download);
  Wait(notes);
  EXPECT_THROW(download.Result(), CancelledError);
  EXPECT_THROW(notes.Result(), CancelledError);
  // This lock came from the destroyed backend and is released only now.
  lock.reset();
}

// ---- The model over this backend ----

TEST_F(BackendTest, TheModelInstallsAFirstReleaseEndToEnd) {
  Publish("2025.1.10.1", kRelease1, "First light.");
  // The model runs over the real backend, using this fixture's executor and pool.
  LauncherViewModel model(*backend, executor, workers, LauncherOptions{}, [] { return 0.0; });
  std::vector<std::string> lines;
  model.Log.Subscribe([&lines](const std::string& line) { lines.push_back(line); });

  Task<void> start = Finish(model.StartAsync());
  start.Result();
  EXPECT_EQ(model.Phase(), Phase::Ready);
  EXPECT_EQ(model.Status(), "Installed 2025.1.10.1");
  ASSERT_TRUE(model.Installed().has_value());
  EXPECT_EQ(model.Installed()->Version(), "2025.1.10.1");
  EXPECT_TRUE(model.CanPlay());
  EXPECT_EQ(ReadText(Client() / "data/sky.pak"), "blue sky");
  // After the start-up road finishes, no lock remains, so a direct Take succeeds.
  EXPECT_NO_THROW(FolderLock::Take(Client())) << "the road gave the lock back";
  EXPECT_THAT(lines, Contains(HasSubstr("[Checking] Checking for updates")));
  EXPECT_THAT(lines, Contains(HasSubstr("[Ready] Installed 2025.1.10.1")));
}

}  // namespace
}  // namespace zm::core
