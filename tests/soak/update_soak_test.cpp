// Crash soak of the built console launcher against nginx on 127.0.0.1: many updates (and then
// rollbacks), each run killed with SIGKILL at a random moment, each followed by the check that
// the folder holds the old release, the new one, or a journal, and by an unkilled run that must
// end with the new release exactly.
//
// Kill moments are drawn over the measured length of an unkilled run from one of three points:
// its start (start-up and check), the appearance of the release's staging folder (download and
// staging) and the appearance of the journal (its steps and the final writes, too short to be
// hit often otherwise). The phase a kill hit is told from what it left on disk. The seed is
// printed; ZM_SOAK_SEED repeats a run's choices (the timing of a loaded machine varies).

#include <sys/inotify.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_release.h"
#include "support/drive_image.h"
#include "support/executable.h"
#include "support/folder_snapshot.h"
#include "support/nginx_server.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/test_signing.h"
#include "support/text_content.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/installer.h"
#include "updates/journal/hook.h"
#include "updates/network/http_source.h"
#include "updates/platform/process.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::FileSpec;
using test::FileSpecs;

constexpr const char* kOld = "2026.1.1.1";
constexpr const char* kNew = "2026.2.1.1";
constexpr int kSlots = 6;

// The cores this case may keep busy: those that ctest holds for it (ZM_TEST_PROCESSORS, the
// number its PROCESSORS property names) when ctest runs it, never more than the process may run
// on (taskset). ctest runs other jobs beside it on the machine's other cores, and other cases of
// the soak among them: counting the whole machine, each of them sized its work for every core.
int Cores() {
  cpu_set_t set_of_cores;
  int cores = sched_getaffinity(0, sizeof set_of_cores, &set_of_cores) == 0 ? CPU_COUNT(&set_of_cores) : 2;
  if (const char* held = std::getenv("ZM_TEST_PROCESSORS"); held && std::atoi(held) > 0)
    cores = std::min(cores, std::atoi(held));
  return cores;
}

// Kills per kind: ZM_SOAK_ITERATIONS when set, else 25 for each core it may use, from 50 (a
// 2-core machine still kills 100 runs of both kinds together) to 200.
int SoakIterations() {
  if (const char* set = std::getenv("ZM_SOAK_ITERATIONS"); set && *set) return std::max(1, std::atoi(set));
  return std::clamp(25 * Cores(), 50, 200);
}

// Kills per soak of a starting folder that earlier runs or players leave: a lesser share, since
// the plain updates and rollbacks already kill every phase.
int StartingFolderIterations() { return std::max(15, SoakIterations() * 3 / 10); }

// A: text files of a few sizes, an executable, a folder. B: a third changed (patches), a sixth
// removed, new files, one large new file that makes the download last, a changed executable,
// and a file where A had the folder.
FileSpecs OldFiles() {
  FileSpecs files = {{"zelvomarun", FileSpec::Exec("#!/bin/sh\nexit 0\n")}, {"cfg/a.ini", FileSpec::File("a=1\n")}};
  for (int i = 0; i < 90; ++i)
    files.push_back({"data/f" + std::to_string(i) + ".txt", FileSpec::File(test::TextLikeContent(i, 2000 + 700 * i))});
  return files;
}

FileSpecs NewFiles() {
  FileSpecs files = {{"zelvomarun", FileSpec::Exec("#!/bin/sh\necho 2\nexit 0\n")}, {"cfg", FileSpec::File("a=2\n")}};
  for (int i = 0; i < 90; ++i) {
    if (i % 6 == 5) continue;  // removed
    std::string content = test::TextLikeContent(i, 2000 + 700 * i);
    if (i % 3 == 0) content.replace(content.size() / 2, 12, "changed in B");
    files.push_back({"data/f" + std::to_string(i) + ".txt", FileSpec::File(std::move(content))});
  }
  for (int i = 0; i < 30; ++i)
    files.push_back({"new/n" + std::to_string(i) + ".txt", FileSpec::File(test::TextLikeContent(500 + i, 30000))});
  files.push_back({"new/large.dat", FileSpec::File(test::TextLikeContent(999, 1 << 20))});
  return files;
}

// What a killed run left, told from the disk alone.
enum class Phase { BeforeStaging, Download, Staged, Journal, FinalWrites, Finished };

struct SoakKind;

class UpdateSoakTest : public testing::Test {
 public:
  // Where a kill moment is measured from: the start of the run, or the moment a name appears in
  // a folder (below the client folder).
  struct Trigger {
    fs::path folder;
    std::string name;
  };
  struct Run {
    bool killed = false;
    std::optional<ExitStatus> exit;
    std::string output;
    std::optional<Clock::time_point> triggered_at;  // when watched: the name appeared
    Clock::time_point ended;
  };
  struct Tally {
    std::mutex mutex;
    int killed = 0;
    int bad = 0;
    std::map<Phase, int> phases;
    std::vector<std::string> failures;
    void Fail(std::string text) {
      std::lock_guard lock(mutex);
      ++bad;
      if (failures.size() < 10) failures.push_back(std::move(text));
    }
  };

 protected:
  static void SetUpTestSuite() {
    const char* seed = std::getenv("ZM_SOAK_SEED");
    seed_ = seed ? std::strtoull(seed, nullptr, 10) : std::random_device{}();
  }

  void SetUp() override {
    ZM_SKIP_WITHOUT_NGINX();
    ::umask(022);
    publisher_.Publish({.version = kOld, .files = OldFiles(), .packs = 1});
    publisher_.WriteChannel({.version = kOld, .serial = 1});
    nginx_ = std::make_unique<test::NginxServer>(publisher_.Root());
    Run install = Launch(Template("a"), {}, {});
    ASSERT_TRUE(install.exit && install.exit->Code == 0) << install.output;
    old_tree_ = Tree(Template("a"));

    publisher_.Publish({.version = kNew, .files = NewFiles(), .deltas_from = {kOld}});
    publisher_.WriteChannel({.version = kNew, .serial = 2});
  }

  fs::path Template(const std::string& name) const { return Base() / ("template-" + name); }
  // Where the templates and the runs lie: the temporary folder, or a drive image.
  fs::path Base() const { return base_.empty() ? temp_.Path() : base_; }
  static fs::path Client(const fs::path& root) { return root / "client"; }
  static test::TreeSnapshot Tree(const fs::path& root) {
    return test::SnapshotTree(Client(root), {{".zm"}, false});
  }
  static std::string Installed(const fs::path& root) {
    std::optional<InstalledState> state = Installer::ReadInstalled(Client(root));
    return state ? state->Version() : "nothing";
  }
  static bool HasJournal(const fs::path& root) { return fs::exists(ClientLayout::JournalPath(Client(root))); }

  Trigger Journal() const { return {".zm", "journal.json"}; }
  Trigger Staging() const { return {".zm/staging", kNew}; }

  // Runs the launcher on root; with a kill moment, SIGKILLs it then unless it ended before.
  Run Launch(const fs::path& root, std::vector<std::string> extra,
             std::optional<std::chrono::microseconds> kill_after, std::optional<Trigger> trigger = {}) const {
    fs::create_directories(Client(root) / ".zm" / "staging");
    ProcessStart start;
    start.Executable = "/bin/sh";
    const fs::path log = root / "run.log";
    start.Arguments = {"-c", "exec \"$0\" \"$@\" >\"" + log.string() + "\" 2>&1", ZM_TEST_LAUNCHER_EXECUTABLE,
                       "--root", root.string(), "--url", nginx_->BaseUrl(), "--headless", "--no-start",
                       "--no-self-update"};
    start.Arguments.insert(start.Arguments.end(), extra.begin(), extra.end());
    start.WorkingFolder = root;
    // Leak checks at exit would add half a second to every run; the console tests keep them.
    start.Environment = {{"HOME", (root / "home").string()}, {"ASAN_OPTIONS", "detect_leaks=0"}};

    int watch = -1;
    if (trigger) {
      watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      ::inotify_add_watch(watch, (Client(root) / trigger->folder).c_str(), IN_MOVED_TO | IN_CREATE);
    }
    Run run;
    ChildProcess child = ChildProcess::Start(start);
    const Clock::time_point began = Clock::now();
    if (kill_after) {
      Clock::time_point at = began + *kill_after;
      if (trigger) {
        run.triggered_at = WaitForName(watch, Client(root) / trigger->folder / trigger->name, trigger->name, child);
        at = *run.triggered_at + *kill_after;
      }
      run.exit = child.WaitFor(at - Clock::now());
      if (!run.exit) {
        child.KillTree();
        run.killed = true;
        run.exit = child.Wait();
      }
    } else {
      run.exit = child.WaitFor(test::kHungAfter);
      if (!run.exit) child.KillTree();  // a hang: reported as a run that did not finish
    }
    run.ended = Clock::now();
    if (watch >= 0) ::close(watch);
    run.output = ReadText(log);
    return run;
  }

  // The moment the name appeared (now when the child ended first, or hung).
  static Clock::time_point WaitForName(int watch, const fs::path& path, const std::string& name, ChildProcess& child) {
    const Clock::time_point give_up = Clock::now() + test::kHungAfter;
    alignas(inotify_event) char buffer[4096];
    while (Clock::now() < give_up) {
      pollfd fd{watch, POLLIN, 0};
      ::poll(&fd, 1, 20);
      for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(p);
          if (event->len > 0 && std::string(event->name) == name) return Clock::now();
          p += sizeof(inotify_event) + event->len;
        }
      if (fs::exists(path) || child.WaitFor(std::chrono::nanoseconds(0))) return Clock::now();
    }
    return Clock::now();
  }

  static std::string ReadText(const fs::path& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "re")) {
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
      std::fclose(file);
    }
    return text;
  }

  // A kill between the journal's deletion and the staging clean-up leaves the emptied staging
  // folders of that version behind, which the next download of another version removes.
  static bool HoldsFiles(const fs::path& folder) {
    if (!fs::exists(folder)) return false;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (!entry.is_directory()) return true;
    return false;
  }

  static void CopyTree(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // Lengths of an unkilled run: in all, and from each trigger's moment to its end.
  struct Lengths {
    std::chrono::microseconds run;
    std::vector<std::chrono::microseconds> after;
  };
  Lengths Measure(const fs::path& from, const fs::path& root, std::vector<std::string> extra,
                  const std::vector<Trigger>& triggers) {
    CopyTree(from, root);
    const Clock::time_point began = Clock::now();
    Run plain = Launch(root, extra, {});
    Lengths lengths{std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began), {}};
    EXPECT_TRUE(plain.exit && plain.exit->Code == 0) << plain.output;
    for (const Trigger& trigger : triggers) {
      CopyTree(from, root);
      Run watched = Launch(root, extra, test::kHungAfter, trigger);
      EXPECT_FALSE(watched.killed);
      // With a quarter more, so that some kills land after the end, as a slower run would have it.
      const auto tail = std::chrono::duration_cast<std::chrono::microseconds>(watched.ended - *watched.triggered_at);
      lengths.after.push_back(std::max(std::chrono::microseconds(1000), tail * 5 / 4));
    }
    return lengths;
  }

  // Runs the iterations of one kind on kSlots threads, each in a root of its own, and reports.
  void Soak(const SoakKind& kind, int iterations, const test::TreeSnapshot& new_tree);
  // Updates from the template of that name, each killed once and then run to the end, which must
  // leave new_tree.
  SoakKind UpdateKind(const char* name, std::string from_template, const test::TreeSnapshot& new_tree) const;

  test::TempFolder temp_;
  fs::path base_;
  test::ReleasePublisher publisher_{temp_ / "server"};
  std::unique_ptr<test::NginxServer> nginx_;
  test::TreeSnapshot old_tree_;
  static inline uint64_t seed_ = 0;
};

// One kind of soak: the runs it kills, how it tells the phase a kill hit, and what must follow.
struct SoakKind {
  const char* name;
  std::string from_template;
  std::vector<std::string> args;
  // Kill moments: from the start of the run (no trigger), or from a trigger's moment, each with
  // its share of the iterations (in percent).
  std::vector<std::pair<std::optional<UpdateSoakTest::Trigger>, int>> moments;
  std::vector<std::pair<Phase, const char*>> phase_names;
  std::function<Phase(const fs::path& root)> phase;
  // The arguments of the unkilled run after a kill that left this phase.
  std::function<std::vector<std::string>(Phase)> next_args;
  // What the folder must hold after that run, and the extra check of its state files.
  const test::TreeSnapshot* final_tree;
  std::string final_version;
  // A folder that a killed run may also leave: the starting folder of a kind that starts in the
  // new release (a repair of damaged files).
  const test::TreeSnapshot* start_tree = nullptr;
};

void UpdateSoakTest::Soak(const SoakKind& kind, int iterations, const test::TreeSnapshot& new_tree) {
  std::vector<Trigger> triggers;
  for (const auto& [trigger, share] : kind.moments)
    if (trigger) triggers.push_back(*trigger);
  const Lengths lengths = Measure(Template(kind.from_template), Base() / (std::string(kind.name) + "-measured"),
                                  kind.args, triggers);
  std::printf("%s: seed %llu (ZM_SOAK_SEED repeats it); an unkilled run takes %lld ms", kind.name,
              static_cast<unsigned long long>(seed_), static_cast<long long>(lengths.run.count() / 1000));
  for (std::size_t t = 0; t < triggers.size(); ++t)
    std::printf(", %lld ms after %s", static_cast<long long>(lengths.after[t].count() / 1000),
                triggers[t].name.c_str());
  std::printf("\n");

  Tally tally;
  std::atomic<int> next{0};
  std::vector<std::jthread> threads;
  for (int slot = 0; slot < kSlots; ++slot)
    threads.emplace_back([&, slot] {
      const fs::path root = Base() / kind.name / ("slot-" + std::to_string(slot));
      for (int i; (i = next++) < iterations;) {
        std::mt19937_64 rng(seed_ * 1000003 + i);
        CopyTree(Template(kind.from_template), root);
        // Pick the kind of moment by its share, then the moment over its measured span. The
        // first iterations kill at the very moment of each trigger instead: a phase as short as
        // the journal's is then hit however few iterations a small machine runs.
        int pick = static_cast<int>(rng() % 100);
        std::size_t m = 0, t = 0;
        for (; m + 1 < kind.moments.size() && pick >= kind.moments[m].second; ++m) {
          pick -= kind.moments[m].second;
          if (kind.moments[m].first) ++t;
        }
        const bool at_trigger = static_cast<std::size_t>(i) < triggers.size();
        if (at_trigger) {
          t = static_cast<std::size_t>(i);
          std::size_t seen = 0;  // triggered moments before m
          for (m = 0; !(kind.moments[m].first && seen++ == t); ++m) {
          }
        }
        const std::optional<Trigger>& trigger = kind.moments[m].first;
        const auto span = trigger ? lengths.after[t] : lengths.run;
        const std::chrono::microseconds moment(
            at_trigger ? 0 : std::uniform_int_distribution<int64_t>(0, span.count())(rng));
        Run killed = Launch(root, kind.args, moment, trigger);

        const Phase phase = kind.phase(root);
        const std::string installed = Installed(root);
        if (killed.killed) {
          std::lock_guard lock(tally.mutex);
          ++tally.killed;
          ++tally.phases[phase];
        }
        const std::string where = std::string(kind.name) + " iteration " + std::to_string(i) + " (phase " +
                                  std::to_string(int(phase)) + ", " + std::to_string(moment.count()) + " us after " +
                                  (trigger ? trigger->name : "the start") + ")";
        if (phase != Phase::Journal) {
          const test::TreeSnapshot tree = Tree(root);
          const bool ok = (installed == kOld && tree == old_tree_) || (installed == kNew && tree == new_tree) ||
                          (kind.start_tree && installed == kNew && tree == *kind.start_tree);
          if (!ok) {
            tally.Fail(where + ": installed " + installed + " but the folder differs:\n" +
                       test::DescribeDifferences(installed == kNew ? new_tree : old_tree_, tree));
            continue;
          }
        }
        if (!killed.killed && !(killed.exit && killed.exit->Code == 0)) {
          tally.Fail(where + ": the unkilled run failed:\n" + killed.output);
          continue;
        }

        Run after = Launch(root, kind.next_args(phase), {});
        const test::TreeSnapshot tree = Tree(root);
        if (!after.exit || after.exit->Code != 0 || Installed(root) != kind.final_version || tree != *kind.final_tree ||
            HasJournal(root) || HoldsFiles(ClientLayout::StagingRoot(Client(root)) / kNew))
          tally.Fail(where + ": the next run did not finish:\n" + after.output +
                     test::DescribeDifferences(*kind.final_tree, tree));
        else if (kind.final_version == kOld &&
                 ClientLayout::ReadSkipped(Client(root)) != std::vector<std::string>{kNew})
          tally.Fail(where + ": the rolled-back release is not skipped");
      }
    });
  threads.clear();

  std::printf("%s: %d iterations, %d runs killed, %d ended before the kill, %d ended in neither release\n",
              kind.name, iterations, tally.killed, iterations - tally.killed, tally.bad);
  for (const auto& [phase, name] : kind.phase_names) std::printf("  killed %s: %d\n", name, tally.phases[phase]);
  for (const std::string& failure : tally.failures) std::printf("  FAILED: %s\n", failure.c_str());
  EXPECT_EQ(tally.bad, 0);
  EXPECT_GT(tally.phases[Phase::Journal], 0) << "no kill hit the journal";
}

SoakKind UpdateSoakTest::UpdateKind(const char* name, std::string from_template,
                                    const test::TreeSnapshot& new_tree) const {
  return SoakKind{
      .name = name,
      .from_template = std::move(from_template),
      .args = {},
      .moments = {{std::nullopt, 15}, {Staging(), 50}, {Journal(), 35}},
      .phase_names = {{Phase::BeforeStaging, "at start-up or check (nothing staged)"},
                      {Phase::Download, "during the download"},
                      {Phase::Staged, "with everything staged, before the journal"},
                      {Phase::Journal, "with the journal in place"},
                      {Phase::FinalWrites, "after the journal, before the staging clean-up"},
                      {Phase::Finished, "after the update was complete"}},
      .phase =
          [](const fs::path& root) {
            const fs::path staging = ClientLayout::StagingRoot(Client(root)) / kNew;
            if (HasJournal(root)) return Phase::Journal;
            if (Installed(root) == kNew) return fs::exists(staging) ? Phase::FinalWrites : Phase::Finished;
            if (fs::exists(staging / "download")) return Phase::Download;
            return fs::exists(staging) ? Phase::Staged : Phase::BeforeStaging;
          },
      .next_args = [](Phase) { return std::vector<std::string>{}; },
      .final_tree = &new_tree,
      .final_version = kNew,
  };
}

TEST_F(UpdateSoakTest, KilledUpdatesLeaveOneReleaseAndTheNextRunFinishes) {
  // The template of B, made by an unkilled update, is what every finished update must equal.
  CopyTree(Template("a"), Template("b"));
  Run update = Launch(Template("b"), {}, {});
  ASSERT_TRUE(update.exit && update.exit->Code == 0) << update.output;
  ASSERT_EQ(Installed(Template("b")), kNew);
  const test::TreeSnapshot new_tree = Tree(Template("b"));
  ASSERT_NE(new_tree, old_tree_);

  Soak(UpdateKind("updates", "a", new_tree), SoakIterations(), new_tree);
}

// A few runs on an exFAT image, the file system of many a player's stick: names compared without
// regard to case, no links, no modes.
TEST_F(UpdateSoakTest, KilledUpdatesOnAnExFatDriveLeaveOneRelease) {
  test::DriveImage image(test::DriveKind::ExFat, temp_.Path(), int64_t{512} << 20);
  if (!image.Mounted()) GTEST_SKIP() << image.Why();
  const fs::path installed_here = Template("a");
  base_ = image.Root();
  CopyTree(installed_here, Template("a"));
  old_tree_ = Tree(Template("a"));
  CopyTree(Template("a"), Template("b"));
  Run update = Launch(Template("b"), {}, {});
  ASSERT_TRUE(update.exit && update.exit->Code == 0) << update.output;
  ASSERT_EQ(Installed(Template("b")), kNew);
  const test::TreeSnapshot new_tree = Tree(Template("b"));

  Soak(UpdateKind("exfat-updates", "a", new_tree), std::max(10, SoakIterations() / 10), new_tree);
  base_.clear();
}

// The player has moved data/ to another disk and left a link: the update replaces the link
// with a real folder holding all of B's data, and the other disk stays as the player left it.
TEST_F(UpdateSoakTest, KilledUpdatesOfAFolderMovedBehindALinkLeaveOneRelease) {
  CopyTree(Template("a"), Template("b"));
  Run update = Launch(Template("b"), {}, {});
  ASSERT_TRUE(update.exit && update.exit->Code == 0) << update.output;
  const test::TreeSnapshot new_tree = Tree(Template("b"));

  CopyTree(Template("a"), Template("linked"));
  const fs::path disk = temp_ / "disk";
  fs::create_directories(disk);
  fs::rename(Client(Template("linked")) / "data", disk / "data");
  fs::create_directory_symlink(disk / "data", Client(Template("linked")) / "data");
  const test::TreeSnapshot disk_tree = test::SnapshotTree(disk);
  old_tree_ = Tree(Template("linked"));  // the old release as this folder holds it

  Soak(UpdateKind("linked-updates", "linked", new_tree), StartingFolderIterations(), new_tree);
  EXPECT_EQ(test::DescribeDifferences(disk_tree, test::SnapshotTree(disk)), "");
}

TEST_F(UpdateSoakTest, KilledRollbacksLeaveOneReleaseAndTheNextRunFinishes) {
  CopyTree(Template("a"), Template("b"));
  Run update = Launch(Template("b"), {}, {});
  ASSERT_TRUE(update.exit && update.exit->Code == 0) << update.output;
  const test::TreeSnapshot new_tree = Tree(Template("b"));

  const SoakKind kind{
      .name = "rollbacks",
      .from_template = "b",
      .args = {"--rollback"},
      .moments = {{std::nullopt, 50}, {Journal(), 50}},
      .phase_names = {{Phase::BeforeStaging, "before the rollback's journal"},
                      {Phase::Journal, "with the journal in place"},
                      {Phase::FinalWrites, "after the journal, before the backup was removed"},
                      {Phase::Finished, "after the rollback was complete"}},
      .phase =
          [](const fs::path& root) {
            if (HasJournal(root)) return Phase::Journal;
            if (Installed(root) == kNew) return Phase::BeforeStaging;
            return fs::exists(ClientLayout::BackupRoot(Client(root)) / kOld) ? Phase::FinalWrites : Phase::Finished;
          },
      // A run killed before its rollback began asks for it again; any later kill leaves a journal
      // or the old release, which a plain start keeps (the new one is skipped now).
      .next_args =
          [](Phase phase) {
            return phase == Phase::BeforeStaging ? std::vector<std::string>{"--rollback"} : std::vector<std::string>{};
          },
      .final_tree = &old_tree_,
      .final_version = kOld,
  };
  Soak(kind, SoakIterations(), new_tree);
}

// Starting folders that earlier runs and players leave: an update cut off in its journal in
// another folder whose copy is started here (the journal names the other folder's staging and
// backup), and the same with the staging folder deleted to free space, which only a repair can
// finish. Every killed run is followed by one that must end in the new release, and the folder
// the copies came from never changes.
TEST_F(UpdateSoakTest, KilledRunsOnCopiesOfAFolderCutOffInItsJournalEndInTheNewRelease) {
  CopyTree(Template("a"), Template("b"));
  Run update = Launch(Template("b"), {}, {});
  ASSERT_TRUE(update.exit && update.exit->Code == 0) << update.output;
  const test::TreeSnapshot new_tree = Tree(Template("b"));

  // The cut: the engine of this process stops the journal after a few of its changes, as a
  // kill would, and leaves the journal in place.
  CopyTree(Template("a"), Template("cut"));
  {
    Installer installer(std::make_shared<HttpSource>(nginx_->BaseUrl()), "linux-x64", test::TestReleaseKeys());
    const UpdatePlan plan = installer.CheckAsync(Client(Template("cut")), {});
    installer.DownloadAsync(Client(Template("cut")), plan, {}, {});
    JournalHook::Set([](int64_t change) {
      if (change == 12) throw std::runtime_error("cut off");
    });
    EXPECT_THROW(installer.Apply(Client(Template("cut")), plan), std::runtime_error);
    JournalHook::Set({});
  }
  ASSERT_TRUE(HasJournal(Template("cut")));
  CopyTree(Template("cut"), Template("cut-unstaged"));
  fs::remove_all(ClientLayout::StagingRoot(Client(Template("cut-unstaged"))));
  const test::TreeSnapshot cut = test::SnapshotTree(Template("cut"));

  const auto phase = [](const fs::path& root) {
    if (HasJournal(root)) return Phase::Journal;
    return Installed(root) == kNew ? Phase::Finished : Phase::BeforeStaging;
  };
  const std::vector<std::pair<Phase, const char*>> phase_names = {
      {Phase::Journal, "with a journal in place"},
      {Phase::Finished, "after the release was complete"},
      {Phase::BeforeStaging, "back in the old release"}};
  const SoakKind copies{
      .name = "copies",
      .from_template = "cut",
      .args = {},
      .moments = {{std::nullopt, 100}},
      .phase_names = phase_names,
      .phase = phase,
      .next_args = [](Phase) { return std::vector<std::string>{}; },
      .final_tree = &new_tree,
      .final_version = kNew,
  };
  Soak(copies, StartingFolderIterations(), new_tree);
  const SoakKind unstaged{
      .name = "unstaged",
      .from_template = "cut-unstaged",
      .args = {"--repair"},
      .moments = {{std::nullopt, 100}},
      .phase_names = phase_names,
      .phase = phase,
      .next_args = [](Phase) { return std::vector<std::string>{"--repair"}; },
      .final_tree = &new_tree,
      .final_version = kNew,
  };
  Soak(unstaged, StartingFolderIterations(), new_tree);
  EXPECT_EQ(test::DescribeDifferences(cut, test::SnapshotTree(Template("cut"))), "");
}

// The new release turned A's folder cfg into a file; an earlier repair of A kept a damaged
// cfg/a.ini in the repair backup. Repairs of a damaged cfg, killed at any moment, must end in
// the release.
TEST_F(UpdateSoakTest, KilledRepairsOverAnOlderBackupFolderEndInTheRelease) {
  CopyTree(Template("a"), Template("b"));
  Run update = Launch(Template("b"), {}, {});
  ASSERT_TRUE(update.exit && update.exit->Code == 0) << update.output;
  const test::TreeSnapshot new_tree = Tree(Template("b"));

  CopyTree(Template("b"), Template("b-damaged"));
  test::WriteTree(ClientLayout::BackupRoot(Client(Template("b-damaged"))) / "repair",
                  {{"cfg/a.ini", FileSpec::File("a=X\n")}});
  {
    const fs::path cfg = Client(Template("b-damaged")) / "cfg";
    fs::remove(cfg);
    test::WriteTree(cfg.parent_path(), {{"cfg", FileSpec::File("a=X\n")}});
  }
  const test::TreeSnapshot damaged = Tree(Template("b-damaged"));
  ASSERT_NE(damaged, new_tree);

  const SoakKind kind{
      .name = "repairs",
      .from_template = "b-damaged",
      .args = {"--repair"},
      .moments = {{std::nullopt, 50}, {Journal(), 50}},
      .phase_names = {{Phase::BeforeStaging, "before the repair's journal"},
                      {Phase::Journal, "with the journal in place"},
                      {Phase::Finished, "after the repair was complete"}},
      .phase =
          [&new_tree](const fs::path& root) {
            if (HasJournal(root)) return Phase::Journal;
            return Tree(root) == new_tree ? Phase::Finished : Phase::BeforeStaging;
          },
      .next_args = [](Phase) { return std::vector<std::string>{"--repair"}; },
      .final_tree = &new_tree,
      .final_version = kNew,
      .start_tree = &damaged,
  };
  Soak(kind, StartingFolderIterations(), new_tree);
}

}  // namespace
}  // namespace zm
