// Repair of an installed release: which files the check finds bad, what is fetched and put back,
// links, files held by other programs, refusals, progress, and a crash matrix over the repair's
// journal. Every test starts from a release installed by the real road (check, download, apply)
// from the test publisher's server.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/client_release.h"
#include "support/folder_snapshot.h"
#include "support/folder_source.h"
#include "support/forked_cases.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "support/test_signing.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"
#include "updates/documents/server_layout.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/folder_lock.h"
#include "updates/installer/installer.h"
#include "updates/installer/journal_runner.h"
#include "updates/journal/hook.h"
#include "updates/json/format.h"
#include "updates/network/fallback_source.h"
#include "updates/network/http_source.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using test::FileSpec;
using test::FileSpecs;
using test::FolderSource;

// Every test starts from this one release, which the fixture installs.
const std::string kVersion = "2025.1.1.1";
// The check reads in pieces of this size, which is why the progress tests expect FileDone to step
// by kMiB.
constexpr int64_t kMiB = 1 << 20;

// Each byte is the low eight bits of one draw from a generator with a fixed seed, so equal seeds
// give equal text and a different seed gives a same-sized file with other content.
std::string Noise(std::size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (auto& c : text) c = static_cast<char>(random());
  return text;
}

// Two and a half read buffers: the check reads it in three pieces.
const std::string& Big() {
  // 5 MiB / 2 is 2,621,440 bytes, read as 1 MiB, 1 MiB and 0.5 MiB; it is static so the noise is
  // made only once.
  static const std::string big = Noise(5 * kMiB / 2, 7);
  return big;
}

// The seed's content is a parameter so a test can state what user.cfg should hold afterwards,
// since a repair leaves a user's edit of a seed alone.
FileSpecs Release(std::string seed = "volume=5") {
  return {
      {"bin/game", FileSpec::Exec("game binary")},
      {"data/a.pak", FileSpec::File("alpha pack")},
      {"data/b.pak", FileSpec::File("bravo pack")},
      {"data/big.pak", FileSpec::File(Big())},
      {"data/c.pak", FileSpec::File("charlie pack")},
      {"empty.txt", FileSpec::File("")},
      {"user.cfg", FileSpec::Seed(std::move(seed))},
      {"current", FileSpec::Link("data")},
  };
}
// Eight entries, minus user.cfg and current, gives the 6 in the "files checked" log lines.
constexpr int32_t kChecked = 6;  // every file but the seed and the link

// The whole file is read as raw bytes; a file that cannot be opened reads as an empty string.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The content is replaced in place, so an existing file keeps its mode bits; tests that want
// another mode set it afterwards.
void Write(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Another program that holds files under flock locks from construction to destruction.
class LockHolder {
 public:
  // The constructor forks a child that opens and locks every file, then writes one byte to
  // `ready`. The parent blocks on that byte, so the locks are held by the time the constructor
  // returns.
  LockHolder(const std::vector<fs::path>& files, int operation) {
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.string());
    int ready[2];
    int release[2];
    // O_CLOEXEC keeps these pipe ends out of any program that is exec'd later.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child closes the ends it does not use. Its read of `release` can then end only when the
    // parent closes the write end.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      for (const auto& name : names) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        // If the child exits here without writing to `ready`, the parent's read sees end of file
        // and records a failure.
        if (fd < 0 || ::flock(fd, operation) != 0) ::_exit(1);
      }
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      // The child waits until the parent closes `release_`. Its exit then closes the descriptors
      // and drops every flock.
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    // The parent keeps only the write end of `release`, because closing it is the signal for the
    // child to let go.
    release_ = release[1];
    char c = 0;
    const ssize_t n = ::read(ready[0], &c, 1);
    ::close(ready[0]);
    // A child that could not lock its files makes the test fail without aborting it, so the
    // destructor still reaps the child.
    if (n != 1) ADD_FAILURE() << "the lock holder could not lock its files";
  }
  // The destructor closes first and waits second, so once the holder's scope ends the locks are
  // gone and the child is reaped.
  ~LockHolder() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would close the same pipe and wait on the same child twice.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// Every progress report, in the order they arrived.
struct Reports {
  // The mutex guards `all`, because the callback may be called from the check's reading threads.
  std::mutex mutex;
  std::vector<InstallProgress> all;
  // `also` runs after the mutex is released, so a hook that calls Checking does not deadlock.
  std::function<void(const InstallProgress&)> also;

  InstallProgressCallback Callback() {
    return [this](const InstallProgress& progress) {
      {
        std::lock_guard lock(mutex);
        all.push_back(progress);
      }
      if (also) also(progress);
    };
  }
  // Checking copies out, under the lock, the reports of the Checking phase, optionally only those
  // for one file.
  std::vector<InstallProgress> Checking(std::optional<std::string> file = std::nullopt) {
    std::lock_guard lock(mutex);
    std::vector<InstallProgress> found;
    for (const auto& p : all)
      if (p.Phase == InstallPhase::Checking && (!file || p.File == file)) found.push_back(p);
    return found;
  }
};

class RepairTest : public ::testing::Test {
 protected:
  // Fixing the umask makes the modes of installed files independent of the environment the tests
  // run in.
  RepairTest() {
    ::umask(022);
    server_.ServeFolder(publisher_.Root());
    test::ReleaseSpec release;
    release.version = kVersion;
    release.files = Release();
    publisher_.Publish(release);
    test::ChannelSpec channel;
    channel.version = kVersion;
    publisher_.WriteChannel(channel);
    // The install goes through the whole path (check, download, apply) over HTTP from the
    // published release.
    installer_ = MakeInstaller(std::make_shared<HttpSource>(server_.BaseUrl(), nullptr, 1ms));
    const UpdatePlan plan = installer_->CheckAsync(client_, {});
    installer_->DownloadAsync(client_, plan, {}, {});
    installer_->Apply(client_, plan);
    // installed.json is saved byte for byte so each test can confirm that a repair never rewrites
    // it.
    installed_ = ReadFileBytes(ClientLayout::InstalledPath(client_));
    // Requests and log lines made by the install are dropped, so each test sees only its own.
    server_.ClearRequests();
    Log();
  }
  // The journal hook is global to the process; clearing it keeps a test's hook from reaching the
  // next test.
  ~RepairTest() override { JournalHook::Set({}); }

  // Log lines are appended under log_mutex_, the same mutex Log() takes to drain them.
  std::unique_ptr<Installer> MakeInstaller(std::shared_ptr<IReleaseSource> source) {
    return std::make_unique<Installer>(std::move(source), "linux-x64", test::TestReleaseKeys(),
                                       [this](const std::string& line) {
                                         std::lock_guard lock(log_mutex_);
                                         log_.push_back(line);
                                       });
  }

  fs::path At(std::string_view path) const { return client_ / path; }
  // A repair stages and keeps its backups in subfolders named "repair" under the state roots.
  fs::path Staging() const { return ClientLayout::StagingRoot(client_) / "repair"; }
  fs::path Backup() const { return ClientLayout::BackupRoot(client_) / "repair"; }
  // The snapshot leaves out .zm, so the launcher's own state never counts as a difference from a
  // release tree.
  test::TreeSnapshot Client() const { return test::SnapshotTree(client_, {{".zm"}, false}); }

  std::vector<std::string> Repair(const InstallProgressCallback& progress = {}, std::stop_token token = {}) {
    return installer_->RepairAsync(client_, progress, token);
  }

  // The log lines since the last call.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    // Draining the lines empties the log, so each call returns only the lines that are new.
    return std::exchange(log_, {});
  }

  // The server paths requested since the last call.
  std::vector<std::string> Requested() {
    std::vector<std::string> paths;
    for (const auto& request : server_.Requests()) paths.push_back(request.path);
    server_.ClearRequests();
    // The paths are sorted so that a comparison does not depend on the order of parallel fetches.
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  std::vector<std::string> ObjectsOf(std::vector<std::string> paths) const {
    std::vector<std::string> objects;
    // Each expected request is the object path of the entry's content hash in the published
    // manifest, because a repair fetches whole objects.
    for (const auto& path : paths) objects.push_back(Format::ObjectPath(publisher_.EntryOf(kVersion, path).Sha256().Hex()));
    std::sort(objects.begin(), objects.end());
    return objects;
  }

  // The folder and its state are as the install left them, apart from `release`'s differences.
  void ExpectInstalled(const FileSpecs& release = Release()) {
    // Four checks in a row: the files match the release, installed.json is unchanged, and no
    // journal or repair staging is left.
    EXPECT_EQ(test::DescribeDifferences(test::TreeOf(release), Client()), "");
    EXPECT_EQ(ReadFileBytes(ClientLayout::InstalledPath(client_)), installed_) << "installed.json changed";
    EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(client_)));
    EXPECT_FALSE(fs::exists(Staging()));
  }

  test::TempFolder temp_;
  // temp_ is declared first because members are initialized in declaration order, and client_ and
  // publisher_ are built from it.
  fs::path client_ = temp_ / "client";
  test::ReleasePublisher publisher_{temp_ / "server"};
  test::TestHttpServer server_;
  std::unique_ptr<Installer> installer_;
  Bytes installed_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(RepairTest, DamagedAndMissingFilesAreFetchedAsObjectsAndPutBackThroughTheJournal) {
  // "BRAVO PACK" has the same 10 bytes of length as "bravo pack", so only its hash shows the
  // damage.
  Write(At("data/b.pak"), "BRAVO PACK");  // right size, wrong content
  fs::remove(At("data/c.pak"));
  // Wrong size, and under another program's exclusive lock: judged by its length alone, so the
  // lock never shows.
  Write(At("bin/game"), "game");
  fs::permissions(At("bin/game"), fs::perms(0644));
  // user.cfg is a seed, so the edit must survive the repair and is expected in the final tree.
  Write(At("user.cfg"), "volume=9");  // a seed is the user's own
  std::vector<std::string> repaired;
  {
    LockHolder holder({At("bin/game")}, LOCK_EX);
    repaired = Repair();
  }

  // The edited seed is not listed as repaired.
  EXPECT_THAT(repaired, ElementsAre("bin/game", "data/b.pak", "data/c.pak"));
  ExpectInstalled(Release("volume=9"));
  // Only the three objects are requested, with no channel or manifest fetch in between.
  EXPECT_EQ(Requested(), ObjectsOf({"bin/game", "data/b.pak", "data/c.pak"}));
  EXPECT_THAT(Log(), ElementsAre("repair: 6 files checked, 3 to fetch"));
  // The damaged copies are kept; the missing file left nothing to keep.
  EXPECT_EQ(test::DescribeDifferences(
                test::TreeOf({{"bin/game", FileSpec::File("game")}, {"data/b.pak", FileSpec::File("BRAVO PACK")}}),
                test::SnapshotTree(Backup(), {{}, false})),
            "");
  // Taking the lock afterwards succeeds, which shows the repair released it when it finished.
  EXPECT_TRUE(FolderLock::Take(client_).Held()) << "the repair kept the folder lock";
}

TEST_F(RepairTest, AFolderThatMatchesNeedsNothingAndChangesNothing) {
  // The missing seed is not reported as damage, because seeds are never checked.
  fs::remove(At("user.cfg"));  // seeds are never checked, not even for being there
  {
    // Readers that share the files do not stand in the check's way.
    LockHolder holder({At("data/a.pak"), At("data/big.pak")}, LOCK_SH);
    // Shared flocks held by another process do not block the check's reads, so nothing is reported
    // in use.
    EXPECT_THAT(Repair(), IsEmpty());
  }
  FileSpecs release = Release();
  std::erase_if(release, [](const auto& item) { return item.first == "user.cfg"; });
  ExpectInstalled(release);
  EXPECT_THAT(Log(), ElementsAre("repair: 6 files checked, 0 to fetch"));
  EXPECT_THAT(Requested(), IsEmpty());
  // When nothing needs mending, not even a backup folder is made.
  EXPECT_FALSE(fs::exists(Backup()));
}

TEST_F(RepairTest, ALinkThatPointsElsewhereIsMadeAnewWithoutAFetch) {
  struct Case {
    const char* intent;
    std::function<void(const fs::path&)> damage;
    test::TreeNode::Kind kept;  // what the backup holds afterwards
  };
  const std::vector<Case> cases = {
      {"the link points at another target",
       [](const fs::path& at) {
         fs::remove(at);
         fs::create_symlink("bin", at);
       },
       test::TreeNode::Kind::Link},
      {"a regular file stands in its place",
       [](const fs::path& at) {
         fs::remove(at);
         Write(at, "not a link");
       },
       test::TreeNode::Kind::File},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.intent);
    row.damage(At("current"));
    bool staged = false;
    // At the journal's first change the staging files folder must already exist, even though
    // nothing is fetched for a link.
    JournalHook::Set([&](int64_t change) {
      if (change == 1) staged = fs::is_directory(Staging() / "files");
    });
    EXPECT_THAT(Repair(), ElementsAre("current"));
    JournalHook::Set({});
    EXPECT_TRUE(staged) << "the journal's source folder was not there";
    ExpectInstalled();
    EXPECT_THAT(Requested(), IsEmpty());
    EXPECT_THAT(Log(), ElementsAre("repair: 6 files checked, 0 to fetch"));
    // The backup keeps whatever stood in the link's place, with its kind: a link in the first row,
    // a file in the second.
    EXPECT_EQ(test::SnapshotTree(Backup()).at("current").kind, row.kept);
  }
  // A missing link is made anew in the same way.
  fs::remove(At("current"));
  EXPECT_THAT(Repair(), ElementsAre("current")) << "a missing link";
  ExpectInstalled();
}

TEST_F(RepairTest, FilesHeldByAnotherProgramStopTheRepairBeforeAnyFetch) {
  struct Case {
    const char* intent;
    std::vector<std::string> held;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one file: the singular wording",
       {"data/a.pak"},
       "1 file is in use by another program and could not be checked (data/a.pak); close it and repair again"},
      {"two files, named in ordinal order, while a damaged file waits",
       {"data/b.pak", "bin/game"},
       "2 files are in use by another program and could not be checked (bin/game, data/b.pak); close it and "
       "repair again"},
      {"five files: the first three and an ellipsis",
       {"empty.txt", "data/c.pak", "data/big.pak", "data/a.pak", "bin/game"},
       "5 files are in use by another program and could not be checked (bin/game, data/a.pak, data/big.pak, …); "
       "close it and repair again"},
  };
  // data/c.pak stays damaged throughout, to show that a refused repair leaves damage untouched.
  Write(At("data/c.pak"), "CHARLIE PACK");
  for (const Case& row : cases) {
    SCOPED_TRACE(row.intent);
    std::vector<fs::path> files;
    std::vector<std::string> lines;
    for (const auto& path : row.held) {
      files.push_back(At(path));
      // Each held file gets its own log line, giving both the relative and the absolute path.
      lines.push_back("repair: cannot read " + path + ": " + At(path).string() + ": locked by another program");
    }
    LockHolder holder(files, LOCK_EX);
    try {
      Repair();
      ADD_FAILURE() << "the repair went on";
    } catch (const FilesInUseException& error) {
      // The message counts the files, names at most three in sorted order, and ends with an
      // ellipsis when there are more.
      EXPECT_EQ(error.what(), row.message);
      std::vector<std::string> sorted = row.held;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(error.Files(), sorted);
    }
    // The lines are compared unordered because the files are checked in parallel.
    EXPECT_THAT(Log(), UnorderedElementsAreArray(lines));
    EXPECT_THAT(Requested(), IsEmpty());
    EXPECT_FALSE(fs::exists(Staging()));
    EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(client_)));
  }
  EXPECT_EQ(Read(At("data/c.pak")), "CHARLIE PACK") << "the damaged file was touched";
  // Once the holder's scope has ended, the same folder repairs normally.
  EXPECT_THAT(Repair(), ElementsAre("data/c.pak")) << "once the program is closed";
  ExpectInstalled();
}

TEST_F(RepairTest, AFileThatCannotBeOpenedIsReportedAsInUse) {
  // Root can read a file with mode 000, so the failure this test needs would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000";
  fs::permissions(At("data/a.pak"), fs::perms::none);
  try {
    Repair();
    ADD_FAILURE() << "the repair went on";
  } catch (const FilesInUseException& error) {
    // A file that cannot be opened stops the repair as if it were in use, and its log line carries
    // the system's reason.
    EXPECT_THAT(error.Files(), ElementsAre("data/a.pak"));
  }
  EXPECT_THAT(Log(), ElementsAre("repair: cannot read data/a.pak: " + At("data/a.pak").string() + ": Permission denied"));
  // The mode is restored so the temporary folder can be cleaned up.
  fs::permissions(At("data/a.pak"), fs::perms(0644));
}

TEST_F(RepairTest, WhatIsNoRegularFileOrCannotBeLookedAtIsDamaged) {
  struct Case {
    const char* intent;
    std::string path;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      // Opening a FIFO waits for a writer, and reading a device never ends: neither is read.
      {"a FIFO in place of the empty file", "empty.txt",
       [](const fs::path& at) {
         fs::remove(at);
         ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
       }},
      {"a link to an endless device in place of the empty file", "empty.txt",
       [](const fs::path& at) {
         fs::remove(at);
         fs::create_symlink("/dev/zero", at);
       }},
      {"a file below a folder that became a link to itself", "bin/game",
       [](const fs::path& at) {
         fs::remove_all(at.parent_path());
         // bin becomes a link named bin that points to itself, so resolving bin/game loops.
         fs::create_symlink(at.parent_path().filename(), at.parent_path());
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.intent);
    // The backup is cleared so that each row starts without the damaged copy the row before left
    // there.
    fs::remove_all(Backup());
    row.damage(At(row.path));
    // In each case the odd entry is judged damaged without being read, and its object is fetched.
    EXPECT_THAT(Repair(), ElementsAre(row.path));
    ExpectInstalled();
    EXPECT_EQ(Requested(), ObjectsOf({row.path}));
    EXPECT_THAT(Log(), ElementsAre("repair: 6 files checked, 1 to fetch"));
  }
}

TEST_F(RepairTest, AFileThatGrowsWhileItIsReadIsDamagedAndReadOnlyOneBytePastItsSize) {
  int64_t total = 0;
  for (const auto& [path, spec] : Release())
    if (!spec.link && !spec.seed) total += static_cast<int64_t>(spec.content.size());
  Reports reports;
  bool grown = false;
  reports.also = [&](const InstallProgress& p) {
    // Called on the reading thread after its first read: the rest of the file is read after this.
    if (p.Phase != InstallPhase::Checking || p.File != "data/big.pak" || p.FileDone != kMiB || grown) return;
    grown = true;
    // Appending 4 MiB makes the file longer than its recorded size while it is being read.
    std::ofstream(At("data/big.pak"), std::ios::binary | std::ios::app) << Noise(4 * kMiB, 3);
  };
  EXPECT_THAT(Repair(reports.Callback()), ElementsAre("data/big.pak"));
  ASSERT_TRUE(grown);
  int64_t most = 0;
  for (const auto& p : reports.Checking()) most = std::max(most, p.Done);
  // The reader asks for one byte past the recorded size to detect growth, so the peak Done is
  // total + 1 and not more.
  EXPECT_EQ(most, total + 1) << "the bytes checked pass the total by the one byte read past the size";
  ExpectInstalled();
}

TEST_F(RepairTest, ARepairWhoseFetchFailsHalfwayIsResumedByTheNextRun) {
  // The replacement has the right size but other noise, so the file must be hashed to find it
  // damaged.
  Write(At("data/big.pak"), Noise(Big().size(), 99));  // right size, wrong content
  const FileEntry big = publisher_.EntryOf(kVersion, "data/big.pak");
  const std::string object = Format::ObjectPath(big.Sha256().Hex());
  // Every attempt of the first run breaks off after 256 KiB; the next run's server is sound.
  constexpr int64_t kPiece = 256 << 10;
  // Every attempt of the first run is cut off after 256 KiB, and each later attempt resumes where
  // the last one stopped.
  server_.SetFault(object, test::HttpFault{.times = HttpSource::MaxAttempts, .cut_after_bytes = kPiece});
  const test::TreeSnapshot damaged = Client();
  EXPECT_THROW(Repair(), HttpRequestError);
  // A failed fetch leaves the folder as it was and writes no journal, but keeps the .part file for
  // the next run.
  EXPECT_EQ(test::DescribeDifferences(damaged, Client()), "") << "a failed fetch changed the folder";
  EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(client_)));
  const fs::path part = Staging() / "download" / (big.Sha256().Hex() + ".zst.part");
  ASSERT_TRUE(fs::exists(part));
  // The partial download holds MaxAttempts pieces of 256 KiB, which stays below the object's
  // compressed size Z.
  const int64_t have = HttpSource::MaxAttempts * kPiece;
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(part)), have);
  ASSERT_LT(have, big.Z());
  server_.ClearRequests();
  Log();

  const int64_t before = EngineOf(*installer_).Downloaded();
  EXPECT_THAT(Repair(), ElementsAre("data/big.pak"));
  const auto requests = server_.RequestsFor(object);
  ASSERT_EQ(requests.size(), 1u);
  // The next run makes a single request, and its Range starts at the bytes already kept.
  EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(have) + "-");
  // The engine's download counter grows only by the remainder, Z minus what was kept.
  EXPECT_EQ(EngineOf(*installer_).Downloaded() - before, big.Z() - have);
  ExpectInstalled();
}

TEST_F(RepairTest, TheCheckReportsEveryReadAndEndsWithTheWholeTotal) {
  std::string flipped = Big();
  // Flipping one bit in the second MiB keeps the size, so all three reads happen and the hash
  // tells the damage.
  flipped[kMiB + 5] ^= 1;
  Write(At("data/big.pak"), flipped);
  // "short" has the wrong length, so data/a.pak is judged by size alone.
  Write(At("data/a.pak"), "short");  // wrong size: never read
  int64_t total = 0;
  for (const auto& [path, spec] : Release())
    if (!spec.link && !spec.seed) total += static_cast<int64_t>(spec.content.size());
  const int64_t big = static_cast<int64_t>(Big().size());
  const int64_t size_a = publisher_.EntryOf(kVersion, "data/a.pak").Size();

  Reports reports;
  EXPECT_THAT(Repair(reports.Callback()), ElementsAre("data/a.pak", "data/big.pak"));

  ASSERT_FALSE(reports.all.empty());
  // The first report announces the whole total and the six files before any byte is read.
  EXPECT_EQ(reports.all.front(), (InstallProgress{InstallPhase::Checking, 0, total, std::nullopt, 0, 0, 0, kChecked}));
  const std::vector<InstallProgress> checking = reports.Checking();
  for (const auto& p : checking) {
    EXPECT_EQ(p.Total, total);
    EXPECT_EQ(p.FilesTotal, kChecked);
    EXPECT_LE(p.Done, total);
    EXPECT_LE(p.FileDone, p.FileTotal);
  }
  // One file is read by one thread, so its reports arrive in order: three reads, then the end.
  std::vector<int64_t> big_done;
  for (const auto& p : reports.Checking("data/big.pak")) big_done.push_back(p.FileDone);
  // The reads come as 1 MiB, 2 MiB, then the last half MiB reaching the full size, and then the
  // file's closing report at the same count.
  EXPECT_THAT(big_done, ElementsAre(kMiB, 2 * kMiB, big, big));
  const std::vector<InstallProgress> short_file = reports.Checking("data/a.pak");
  // A file of the wrong size gives one report with FileDone equal to FileTotal, so its bytes still
  // count toward the total.
  ASSERT_EQ(short_file.size(), 1u) << "a file of the wrong size was read";
  EXPECT_EQ(short_file[0].FileDone, size_a);
  EXPECT_EQ(short_file[0].FileTotal, size_a);
  const auto last = std::find_if(checking.begin(), checking.end(),
                                 [](const InstallProgress& p) { return p.Files == kChecked; });
  ASSERT_NE(last, checking.end());
  // The report where Files reaches six has Done equal to the total, so the meter ends full even
  // when files were skipped.
  EXPECT_EQ(last->Done, total);

  // The check is over before the fetch starts; the fetch's meter ends at its own total.
  const auto first_download = std::find_if(reports.all.begin(), reports.all.end(), [](const InstallProgress& p) {
    return p.Phase == InstallPhase::Downloading;
  });
  ASSERT_NE(first_download, reports.all.end());
  EXPECT_TRUE(std::none_of(first_download, reports.all.end(),
                           [](const InstallProgress& p) { return p.Phase == InstallPhase::Checking; }));
  const int64_t z =
      publisher_.EntryOf(kVersion, "data/a.pak").Z() + publisher_.EntryOf(kVersion, "data/big.pak").Z();
  // The last report belongs to the download, with done and total both the sum of the two objects'
  // compressed sizes.
  EXPECT_EQ(reports.all.back(), (InstallProgress{InstallPhase::Downloading, z, z, std::nullopt, 0, 0, 0, 0}));
  ExpectInstalled();
}

TEST_F(RepairTest, AStopDuringTheCheckEndsTheRepairWithNothingFetched) {
  Write(At("data/b.pak"), "BRAVO PACK");
  std::stop_source stop;
  Reports reports;
  reports.also = [&](const InstallProgress& p) {
    // The stop is requested at the report after big.pak's first read.
    if (p.File == "data/big.pak" && p.FileDone == kMiB) stop.request_stop();
  };
  EXPECT_THROW(Repair(reports.Callback(), stop.get_token()), CancelledError);
  // The read that saw the stop was the last: what follows is only the file's closing report.
  const int64_t big = static_cast<int64_t>(Big().size());
  for (const auto& p : reports.Checking("data/big.pak"))
    EXPECT_TRUE(p.FileDone == kMiB || p.FileDone == big) << "read on after the stop: " << p.FileDone;
  EXPECT_THAT(Requested(), IsEmpty());
  // The summary line is never logged because the check did not finish.
  EXPECT_THAT(Log(), IsEmpty());
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_TRUE(FolderLock::Take(client_).Held()) << "the repair kept the folder lock";
}

TEST_F(RepairTest, RefusalsComeBeforeTheCheck) {
  struct Case {
    const char* intent;
    std::function<void()> prepare;
    std::function<bool(const std::exception&)> kind;
    std::string message;  // a part of the message
  };
  // The held lock lives outside the rows so that each row's undo step can release it.
  std::optional<FolderLock> held;
  const std::vector<Case> cases = {
      {"another launcher holds the folder",
       [&] { held.emplace(FolderLock::Take(client_)); },
       [](const std::exception& e) { return dynamic_cast<const UpdateRefusedException*>(&e) != nullptr; },
       client_.string() + ": another launcher is updating this folder"},
      {"a git checkout",
       [&] { fs::create_directory(At(".git")); },
       [](const std::exception& e) { return dynamic_cast<const UpdateRefusedException*>(&e) != nullptr; },
       "is a git checkout"},
      {"nothing installed",
       [&] { fs::remove(ClientLayout::InstalledPath(client_)); },
       [](const std::exception& e) { return dynamic_cast<const InvalidOperationError*>(&e) != nullptr; },
       client_.string() + ": nothing is installed"},
      {"an installed path that climbs out of the folder",
       [&] {
         FileMap files;
         // The entry's path leads out of the client folder, and the repair must refuse it before
         // touching the file outside.
         files.Set("../outside.txt", FileEntry(4, std::string(64, 'a'), 4));
         JournalRunner::WriteAtomic(
             ClientLayout::InstalledPath(client_),
             Format::Write(InstalledState(1, kVersion, 1, "linux-x64", Timestamp::UtcNow(), files)));
         Write(temp_ / "outside.txt", "mine");
       },
       [](const std::exception& e) { return dynamic_cast<const InvalidDataError*>(&e) != nullptr; },
       "../outside.txt"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.intent);
    // installed.json is saved before each row and written back afterwards, so every row starts
    // from the same state.
    const Bytes state = ReadFileBytes(ClientLayout::InstalledPath(client_));
    row.prepare();
    try {
      Repair();
      ADD_FAILURE() << "the repair went on";
    } catch (const std::exception& error) {
      EXPECT_TRUE(row.kind(error)) << error.what();
      EXPECT_THAT(error.what(), HasSubstr(row.message));
    }
    EXPECT_THAT(Requested(), IsEmpty());
    // Undo for the next row.
    held.reset();
    fs::remove_all(At(".git"));
    JournalRunner::WriteAtomic(ClientLayout::InstalledPath(client_), state);
  }
  // The file outside the folder keeps its content, which shows the refused path was never written.
  EXPECT_EQ(Read(temp_ / "outside.txt"), "mine");
}

TEST_F(RepairTest, AnUnsettledSavedAddressIsSettledBeforeTheFetch) {
  // The saved address has no channel: the default one serves the fetch.
  auto saved = std::make_shared<HttpSource>(server_.BaseUrl() + "gone/", nullptr, 1ms);
  // The saved address is tried first. Because it has no channel, the fallback must settle as the
  // current source before any object is fetched.
  auto fallback = std::make_shared<FallbackSource>(
      saved, std::make_shared<HttpSource>(server_.BaseUrl(), nullptr, 1ms));
  installer_ = MakeInstaller(fallback);
  Write(At("data/b.pak"), "BRAVO PACK");

  EXPECT_THAT(Repair(), ElementsAre("data/b.pak"));
  EXPECT_TRUE(fallback->Settled());
  EXPECT_EQ(fallback->Current(), fallback->Fallback());
  const std::vector<std::string> requested = Requested();
  EXPECT_THAT(requested, Contains("gone/" + Format::ChannelPath("stable")));
  EXPECT_THAT(requested, Contains(ObjectsOf({"data/b.pak"}).front()));
  // From the saved address only channel paths may be requested; every object comes from the
  // fallback.
  for (const auto& path : requested)
    EXPECT_TRUE(!path.starts_with("gone/") || path.starts_with("gone/channels/")) << path << " from the saved address";
  ExpectInstalled();
}

// Modes that contradict the exec flags are put right by changing the mode alone, so the second
// repair finds nothing left.
TEST_F(RepairTest, AFileWhoseModeContradictsItsExecFlagGetsItBackWithoutAFetch) {
  fs::permissions(At("bin/game"), fs::perms(0644));
  fs::permissions(At("data/a.pak"), fs::perms(0755));
  EXPECT_THAT(Repair(), ElementsAre("bin/game", "data/a.pak"));
  ExpectInstalled();
  EXPECT_THAT(Requested(), IsEmpty());
  EXPECT_THAT(Repair(), IsEmpty()) << "nothing is left to mend";
}

TEST_F(RepairTest, ARepairKilledAtAnyChangeOfItsJournalIsFinishedByTheNextStart) {
  installer_ = MakeInstaller(std::make_shared<FolderSource>(publisher_.Root()));
  const test::TreeSnapshot repaired = test::TreeOf(Release());
  // The installed folder's path is kept because client_ is pointed at each slot's copy below.
  const fs::path installed = client_;
  enum { kDamagedSeen, kRepairedSeen };
  const std::vector<int> seen = test::RunForkedCases(
      [&](int64_t crash_at, int slot, test::ForkedCase& result) {
        SCOPED_TRACE("killed after change " + std::to_string(crash_at));
        // Each slot repairs a copy of the installed folder, over and over.
        client_ = temp_ / ("slot-" + std::to_string(slot)) / "client";
        if (!fs::exists(client_)) {
          fs::create_directories(client_.parent_path());
          // copy_symlinks copies "current" as a link rather than as the folder it points to.
          fs::copy(installed, client_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        fs::remove_all(Staging());
        fs::remove_all(Backup());
        // Each run applies the same four damages again: two contents, one missing file and one
        // link that points elsewhere.
        Write(At("bin/game"), "GAME BINARY");
        fs::permissions(At("bin/game"), fs::perms(0644));
        Write(At("data/b.pak"), "BRAVO PACK");
        fs::remove(At("data/c.pak"));
        fs::remove(At("current"));
        fs::create_symlink("bin", At("current"));
        const test::TreeSnapshot damaged = Client();
        ASSERT_NE(damaged, repaired);

        const pid_t pid = ::fork();
        if (pid == 0) {
          // In the child, the hook kills the process at the chosen journal change, so the repair
          // stops at that exact step.
          JournalHook::Set([crash_at](int64_t change) {
            if (change == crash_at) ::kill(::getpid(), SIGKILL);
          });
          try {
            Repair();
          } catch (...) {
            ::_exit(3);
          }
          ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that was not killed must have finished its repair cleanly; result.last then
        // records that this crash point was past every change.
        const bool crashed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (!crashed) {
          ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed; status " << status;
        }
        result.last = !crashed;

        {
          // The next start: take the lock and finish a cut-off journal.
          FolderLock lock = FolderLock::Take(client_);
          installer_->Recover(client_);
        }
        const test::TreeSnapshot now = Client();
        // If recovery undid everything, a new repair mends all four entries; either way the folder
        // must end up as the release.
        if (now == damaged) {
          result.value = kDamagedSeen;
          EXPECT_THAT(Repair(), ElementsAre("bin/game", "data/b.pak", "data/c.pak", "current"));
        } else {
          result.value = kRepairedSeen;
        }
        EXPECT_EQ(test::DescribeDifferences(repaired, Client()), "");
        EXPECT_EQ(ReadFileBytes(ClientLayout::InstalledPath(client_)), installed_);
        EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(client_)));
        // Both paths keep the damaged copies in the backup.
        EXPECT_EQ(Read(Backup() / "data/b.pak"), "BRAVO PACK");
        EXPECT_EQ(Read(Backup() / "bin/game"), "GAME BINARY");
      },
      200);
  // At least one crash point must undo the repair and more than five must finish it, so both ways
  // of recovering are exercised.
  EXPECT_GE(std::count(seen.begin(), seen.end(), kDamagedSeen), 1);
  EXPECT_GT(std::count(seen.begin(), seen.end(), kRepairedSeen), 5) << "the repair's journal makes several changes";
}

// An update killed while its journal ran, whose staging folder was then deleted to free space:
// the journal cannot be finished, the folder holds neither release, and no start may pass it
// for the new one. A repair fetches what is missing and ends in the new release, with the old
// one whole in its backup.
TEST_F(RepairTest, AnUpdateWhoseStagingWasDeletedIsRefusedUntilARepairFinishesIt) {
  const std::string next = "2025.2.1.1";
  FileSpecs release_b = {
      {"bin/game", FileSpec::Exec("game binary 2")},
      {"data/a.pak", FileSpec::File("alpha pack 2")},
      {"data/b.pak", FileSpec::File("bravo pack")},
      {"data/big.pak", FileSpec::File(Big())},
      {"data/d.pak", FileSpec::File("delta pack")},
      {"empty.txt", FileSpec::File("")},
      {"user.cfg", FileSpec::Seed("volume=5")},
      {"current", FileSpec::Link("bin")},
  };
  publisher_.Publish({.version = next, .files = release_b, .deltas_from = {kVersion}});
  publisher_.WriteChannel({.version = next, .serial = 2});
  installer_ = MakeInstaller(std::make_shared<FolderSource>(publisher_.Root()));
  const UpdatePlan plan = installer_->CheckAsync(client_, {});
  installer_->DownloadAsync(client_, plan, {}, {});

  // Killed after the first file of the update went in.
  const pid_t pid = ::fork();
  if (pid == 0) {
    JournalHook::Set([](int64_t change) {
      // Change 4 falls after the first file of the update has gone in, so the folder holds neither
      // release whole.
      if (change == 4) ::kill(::getpid(), SIGKILL);
    });
    installer_->Apply(client_, plan);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the apply was not killed";
  // With the staging removed, the journal can no longer be finished from local files.
  fs::remove_all(ClientLayout::StagingRoot(client_));

  {
    FolderLock lock = FolderLock::Take(client_);
    try {
      installer_->Recover(client_);
      ADD_FAILURE() << "finished over old files";
    } catch (const UnfinishedJournalError& error) {
      // Recovery refuses rather than finishing over old files, and its message points to a repair.
      EXPECT_THAT(error.what(), HasSubstr("the interrupted update to " + next + " cannot be finished: "));
      EXPECT_THAT(error.what(), HasSubstr("a repair fetches what is missing"));
    }
  }
  // installed.json still names the old release, and the journal stays so the next step can see it.
  EXPECT_EQ(ReadFileBytes(ClientLayout::InstalledPath(client_)), installed_) << "the new release was reported";
  EXPECT_TRUE(fs::exists(ClientLayout::JournalPath(client_)));

  Log();
  // The repair fetches what is missing and ends in the new release, with no journal or staging
  // left behind.
  Repair();
  EXPECT_EQ(test::DescribeDifferences(test::TreeOf(release_b), Client()), "");
  EXPECT_EQ(Installer::ReadInstalled(client_)->Version(), next);
  EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(client_)));
  EXPECT_FALSE(fs::exists(Staging()));
  EXPECT_THAT(Repair(), IsEmpty()) << "a second repair finds nothing";

  // Rolling back restores the old release whole from its backup.
  EXPECT_EQ(installer_->Rollback(client_), kVersion);
  EXPECT_EQ(test::DescribeDifferences(test::TreeOf(Release()), Client()), "");
}

}  // namespace
}  // namespace zm
