// Play with its launch watch, good-run mark and rollback offer; Repair with its Stop prompt;
// Rollback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_fixture.h"

namespace zm::core::fakes {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The opening status line of every Play road in this suite, where release 1.3.0 is installed in
// the fixture's client folder.
const std::string kLaunching = "[Launching] Starting Zelvo Marun \u00b7 client/zelvomarun (1.3.0)";
// The line logged once the client starts as process 4242, the pid each ExpectStartClient(4242)
// hands back. Tests that start another pid or release spell out their own line.
const std::string kRunning = "[Running] Zelvo Marun 1.3.0 is running \u00b7 Process 4242; watching its first 60 s";

// Each test begins with release 1.3.0 installed and a model built over it. The Play task is kept
// in road so it outlives the calls that drive it and can be checked with Done later.
class PlayTest : public ModelTest {
 protected:
  void SetUp() override {
    // The entry is set before Make so the built model sees 1.3.0 as installed. Tests that need
    // another state change it and call Make again.
    backend.installed[Client()] = MakeInstalled("1.3.0");
    Make();
  }

  // The watched client crashes early and the test chooses the rollback it offers; the
  // rollback is held until the test ends it.
  template <class Watch>
  auto CrashAndChooseRollback(Watch& watch) {
    // Process 4242 exits with code 1 after 400 ms, an early crash. With a rollback target and no
    // good run of 1.3.0, this offers the rollback prompt, as the first test's table shows.
    watch->Succeed(LaunchWatch{4242, true, 1, milliseconds(400)});
    Pump();
    // Drops the crash lines so the caller's next TakeLog starts with the answer.
    TakeLog();
    // The rollback is held before the answer, so it stays pending. The caller can then check Busy
    // and rolled_back, and end it with Succeed.
    auto rollback = backend.rollback.Hold();
    Answer("rollback");
    Pump();
    return rollback;
  }

  Task<void> road;
};

// A table of watch outcomes. For each one, it checks the lines after Launching and Running and
// whether 1.3.0 is marked as a good run. A run counts as good when it lasts the whole 60 s window
// or closes with code 0.
TEST_F(PlayTest, TheWatchDecidesBetweenAGoodRunACrashAndTheRollbackOffer) {
  struct Case {
    const char* intent;
    LaunchWatch watch;
    std::optional<std::string> backup;    // the rollback target
    std::optional<std::string> good_run;  // the mark before the run
    std::vector<std::string> after;       // lines after Launching and Running
    // Whether the run should be recorded in backend.marked as a good run of 1.3.0.
    bool marked;
  };
  // Worked texts: 400 ms reads "1 second", and 5700 ms reads "5 seconds". A good-run mark of 1.2.0
  // still offers the rollback, because the mark names another release. A mark of 1.3.0 turns the
  // same crash into a plain Crashed line with the Repair hint.
  const std::vector<Case> cases = {
      {"running through the whole window", {4242, false, std::nullopt, seconds(60)}, "1.2.0", std::nullopt,
       {"[Ready] Zelvo Marun 1.3.0 is running \u00b7 Process 4242"}, true},
      {"closed with code 0", {4242, true, 0, seconds(3)}, "1.2.0", std::nullopt,
       {"[Ready] Zelvo Marun closed \u00b7 Release 1.3.0"}, true},
      {"an early crash of a fresh release with a backup offers the rollback", {4242, true, 1, milliseconds(400)},
       "1.2.0", std::nullopt,
       {"[Crashed] Zelvo Marun closed unexpectedly \u00b7 Right after the update to 1.3.0",
        "? Zelvo Marun closed 1 second after starting, right after updating to 1.3.0. The previous release is "
        "still on this PC. [Roll back to 1.2.0 / Start again]"},
       false},
      {"seconds are cut, and more than one reads plural", {4242, true, 3, milliseconds(5700)}, "1.2.0", "1.2.0",
       {"[Crashed] Zelvo Marun closed unexpectedly \u00b7 Right after the update to 1.3.0",
        "? Zelvo Marun closed 5 seconds after starting, right after updating to 1.3.0. The previous release is "
        "still on this PC. [Roll back to 1.2.0 / Start again]"},
       false},
      {"a release that once ran well is not offered a rollback", {4242, true, 1, milliseconds(400)}, "1.2.0", "1.3.0",
       {"[Crashed] Zelvo Marun closed unexpectedly \u00b7 After 1 s, with code 1. Repair files checks every file."},
       false},
      {"without a backup there is nothing to roll back to", {4242, true, 139, seconds(2)}, std::nullopt,
       std::nullopt,
       {"[Crashed] Zelvo Marun closed unexpectedly \u00b7 After 2 s, with code 139. Repair files checks every file."},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Clears everything one case could leave for the next. The rollback target and good run are
    // then set before Make, so the rebuilt model starts from this case's state.
    log.clear();
    backend.marked.clear();
    backend.good_runs.clear();
    backend.rollback_targets.clear();
    if (c.backup) backend.rollback_targets[Client()] = *c.backup;
    if (c.good_run) backend.good_runs[Client()] = *c.good_run;
    Make();
    // Registers the start expectation that backend.Verify checks at the end of the case.
    backend.ExpectStartClient(4242);
    // The watch is held so both opening lines can be checked before the outcome arrives.
    auto watch = backend.watch.Hold();
    road = model->PlayAsync();
    EXPECT_THAT(TakeLog(), ElementsAre(kLaunching, kRunning));
    EXPECT_FALSE(model->Busy()) << "the buttons work while the client runs";
    // Ends the held watch with this case's outcome; Pump then runs the model's reaction on the
    // executor.
    watch->Succeed(c.watch);
    Pump();
    EXPECT_THAT(TakeLog(), ElementsAreArray(c.after));
    if (c.marked) {
      EXPECT_THAT(backend.marked, ElementsAre(std::pair(Client(), std::string("1.3.0"))));
    } else {
      EXPECT_THAT(backend.marked, IsEmpty());
    }
    // Answers any rollback prompt so the Play road ends before the next case rebuilds the model.
    if (model->HasPrompt()) model->Choose("dismissed");
    Pump();
    backend.Verify();
  }
}

// Two guards. With nothing installed, PlayAsync comes back already finished. While a start road
// holds the check, the Play command logs nothing.
TEST_F(PlayTest, DoesNothingWithNothingInstalledOrWhileBusy) {
  backend.installed.clear();
  Make();
  road = model->PlayAsync();
  // Done at once: no client was started, and no start expectation was set.
  EXPECT_TRUE(road.Done());

  backend.installed[Client()] = MakeInstalled("1.3.0");
  Make();
  backend.ExpectOpenFolder();
  // Holding the check keeps the start road busy while the Play command is tried.
  auto check = backend.check.Hold();
  Task<void> start = model->StartAsync();
  TakeLog();
  model->PlayCommand().Execute();
  EXPECT_THAT(TakeLog(), IsEmpty());
  // Cancelling the held check and closing the model unwinds the start road before the fixture
  // tears down.
  check->Cancelled();
  model->Close();
}

TEST_F(PlayTest, AClientThatDoesNotStartIsAFailure) {
  // The start itself throws. The error text lands in a Failed line that points to Repair files.
  backend.ExpectStartClientFails(std::make_exception_ptr(ProcessStartError("client/zelvomarun is missing")));
  road = model->PlayAsync();
  EXPECT_THAT(TakeLog(), ElementsAre(kLaunching, "[Failed] Zelvo Marun did not start \u00b7 client/zelvomarun is "
                                                 "missing. Repair files checks every file."));
  EXPECT_FALSE(model->Busy());
  // A failed start leaves no retry prompt, unlike a failed start road.
  EXPECT_FALSE(model->HasPrompt()) << "no retry prompt: the buttons stay";
}

// A Play watch that fails must not clear the Busy flag of a start road begun after it.
TEST_F(PlayTest, AWatchThatFailsLeavesTheBusyOfALaterRoadAlone) {
  backend.ExpectStartClient(4242);
  auto watch = backend.watch.Hold();
  road = model->PlayAsync();
  backend.ExpectOpenFolder();
  auto check = backend.check.Hold();
  Task<void> start = model->StartAsync();
  // Busy here comes from the check held by StartAsync, not from Play.
  ASSERT_TRUE(model->Busy());
  watch->Fail(IoError("waitpid failed"));
  Pump();
  EXPECT_TRUE(model->Busy()) << "Busy belongs to the check";
  // A failed watch reads the same as a start that did not happen.
  EXPECT_EQ(TakeLog().back(), "[Failed] Zelvo Marun did not start \u00b7 waitpid failed. Repair files checks every file.");
  check->Cancelled();
  model->Close();
}

// The good-run mark goes to the folder the client started from, even if the install root changes
// before the watch ends.
TEST_F(PlayTest, TheMarkStaysWithTheFolderTheClientRanFrom) {
  const std::filesystem::path started_in = Client();
  backend.ExpectStartClient(4242);
  auto watch = backend.watch.Hold();
  road = model->PlayAsync();
  // The install root changes only after the client started. The mark below must still name
  // started_in.
  backend.install_root = "/elsewhere";  // the user saved another install folder meanwhile
  watch->Succeed(LaunchWatch{4242, false, std::nullopt, seconds(60)});
  Pump();
  EXPECT_THAT(backend.marked, ElementsAre(std::pair(started_in, std::string("1.3.0"))));
}

// The Ready line after a good run appears only if no other status was shown during the run. The
// mark is still written.
TEST_F(PlayTest, AReadyStatusOnlyWhenNothingElseWasShownMeanwhile) {
  backend.ExpectStartClient(4242);
  auto watch = backend.watch.Hold();
  road = model->PlayAsync();
  // Any status shown during the run stops the watch's Ready line from appearing.
  model->Show(Phase::Ready, Tone::Warn, "Something else", "");
  TakeLog();
  watch->Succeed(LaunchWatch{4242, true, 0, seconds(5)});
  Pump();
  EXPECT_THAT(TakeLog(), IsEmpty());
  EXPECT_EQ(backend.marked.size(), 1u) << "the good run is marked all the same";
}

// Choosing the rollback after an early crash restores 1.2.0 and then plays it right away, inside
// the same road.
TEST_F(PlayTest, RollingBackAfterACrashThenPlays) {
  backend.rollback_targets[Client()] = "1.2.0";
  backend.ExpectStartClient(4242);
  auto watch = backend.watch.Hold();
  road = model->PlayAsync();
  auto rollback = CrashAndChooseRollback(watch);
  EXPECT_THAT(TakeLog(), ElementsAre("> rollback", "[RollingBack] Rolling back \u00b7 To 1.2.0, from the backup on this PC"));
  // The model stays busy while the held rollback runs.
  EXPECT_TRUE(model->Busy());
  EXPECT_THAT(backend.rolled_back, ElementsAre(Client()));

  // The installed state becomes 1.2.0 before the rollback ends, so the model reloads that release.
  // Pid 4343 tells the second launch apart from the crashed one.
  backend.installed[Client()] = MakeInstalled("1.2.0");
  backend.ExpectStartClient(4343);
  auto second = backend.watch.Hold();
  // Ending the rollback yields the Ready line, then a new Launching and Running pair for 1.2.0.
  rollback->Succeed(std::string("1.2.0"));
  Pump();
  EXPECT_THAT(TakeLog(), ElementsAre("[Ready] Back on 1.2.0 \u00b7 1.3.0 is skipped on this PC until a newer release",
                                     "[Launching] Starting Zelvo Marun \u00b7 client/zelvomarun (1.2.0)",
                                     "[Running] Zelvo Marun 1.2.0 is running \u00b7 Process 4343; watching its first 60 s"));
  // The version text and the news title both follow the rolled-back release.
  EXPECT_EQ(model->VersionText(), "1.2.0");
  EXPECT_EQ(model->NewsTitle(), "What's new in 1.2.0");
  second->Succeed(LaunchWatch{4343, false, std::nullopt, seconds(60)});
  Pump();
  // The road ends only when the second launch's watch ends.
  EXPECT_TRUE(road.Done());
}

// The rollback after a crash applies to the folder and release the client started from. When the
// install root has changed meanwhile, no Play follows it.
TEST_F(PlayTest, TheRollbackOfferStaysWithTheFolderAndReleaseTheClientRanFrom) {
  struct Case {
    const char* intent;
    std::optional<std::string> other;  // what the newly saved install folder holds
  };
  const std::vector<Case> cases = {
      {"the new folder holds another release", "2.0.0"},
      {"the new folder holds nothing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    backend.install_root = "/games/zm";
    backend.rolled_back.clear();
    Make();
    const std::filesystem::path started_in = Client();
    backend.rollback_targets[started_in] = "1.2.0";
    backend.ExpectStartClient(4242);
    auto watch = backend.watch.Hold();
    road = model->PlayAsync();

    // While the client runs, the user saves another install folder; its check is refused.
    const std::filesystem::path other = "/elsewhere";
    // The new folder's client either holds the given release or holds nothing; a nullopt entry
    // stands for nothing installed.
    backend.installed[other / "client"] = c.other ? std::optional(MakeInstalled(*c.other)) : std::nullopt;
    backend.ExpectOpenFolder();
    // The check of the new folder throws a refusal. Saving then starts a road that ends without
    // downloading and leaves the model idle before the crash arrives.
    backend.check.Throw(UpdateRefusedException("refused for the test"));
    // Opens the settings, enters the other folder and saves it, as a user would.
    model->SettingsCommand().Execute();
    model->SetInstallFolder(other.string());
    model->SaveSettingsCommand().Execute();
    Pump();
    // The backend's root now points at the other folder. Only the rollback below still targets
    // started_in.
    ASSERT_EQ(backend.install_root, other);
    ASSERT_FALSE(model->Busy());

    // The crash still comes from the watch of the client started in the first folder.
    auto rollback = CrashAndChooseRollback(watch);
    // Only started_in is rolled back, never the newly saved folder.
    EXPECT_THAT(backend.rolled_back, ElementsAre(started_in));
    rollback->Succeed(std::string("1.2.0"));
    Pump();
    EXPECT_THAT(TakeLog(), ElementsAre("> rollback", "[RollingBack] Rolling back \u00b7 To 1.2.0, from the backup on this PC",
                                       "[Ready] Back on 1.2.0 \u00b7 1.3.0 is skipped on this PC until a newer release"))
        << "no Play: the install folder now holds another client";
    // value_or picks the new folder's release, or "not installed" when that folder holds nothing.
    EXPECT_EQ(model->VersionText(), c.other.value_or("not installed")) << "the model keeps showing the new folder";
    EXPECT_TRUE(road.Done());
    EXPECT_FALSE(model->Busy());
    backend.Verify();
  }
}

TEST_F(PlayTest, AFailedRollbackDoesNotPlay) {
  backend.rollback_targets[Client()] = "1.2.0";
  backend.ExpectStartClient(4242);
  // Return finishes the watch as soon as it is called, so a single Pump reaches the rollback
  // prompt.
  backend.watch.Return(LaunchWatch{4242, true, 1, milliseconds(400)});
  road = model->PlayAsync();
  Pump();
  // The rollback throws. The error text ends the road in a Failed line, and no client is started.
  backend.rollback.Throw(IoError("the backup is damaged"));
  Answer("rollback");
  Pump();
  EXPECT_EQ(TakeLog().back(), "[Failed] The rollback failed \u00b7 the backup is damaged");
  EXPECT_FALSE(model->Busy());
  EXPECT_TRUE(road.Done());
}

// Answering retry to the crash prompt starts the client again. A second expectation with pid 4242
// makes the Launching and Running lines repeat.
TEST_F(PlayTest, StartAgainPlaysOnceMore) {
  backend.rollback_targets[Client()] = "1.2.0";
  backend.ExpectStartClient(4242);
  backend.watch.Return(LaunchWatch{4242, true, 1, milliseconds(400)});
  road = model->PlayAsync();
  Pump();
  TakeLog();
  backend.ExpectStartClient(4242);
  backend.watch.Return(LaunchWatch{4242, false, std::nullopt, seconds(60)});
  Answer("retry");
  Pump();
  EXPECT_THAT(TakeLog(), ElementsAre("> retry", kLaunching, kRunning,
                                     "[Ready] Zelvo Marun 1.3.0 is running \u00b7 Process 4242"));
}

// Closing the model while a client is watched ends the road with no log line, no change notice and
// no good-run mark.
TEST_F(PlayTest, ClosingDuringTheWatchEndsQuietly) {
  backend.ExpectStartClient(4242);
  auto watch = backend.watch.Hold();
  road = model->PlayAsync();
  model->Close();
  TakeLog();
  changes.clear();
  // Close requests a stop on the token the watch was handed, so a pending watch can end early.
  EXPECT_TRUE(watch->Token.stop_requested()) << "the watch was handed the model's token";
  // The watch then ends as cancelled. Nothing it would have logged or marked may appear.
  watch->Cancelled();
  Pump();
  EXPECT_TRUE(road.Done());
  EXPECT_THAT(log, IsEmpty());
  EXPECT_THAT(changes, IsEmpty());
  EXPECT_THAT(backend.marked, IsEmpty());
}

// ---- Repair ----

class RepairTest : public PlayTest {
 protected:
  // The first status line of every Repair over the installed 1.3.0.
  const std::string kChecking = "[Repairing] Checking files \u00b7 Re-hashing 3 files of 1.3.0";
  // The prompt that stays up while a repair runs. Its only action is Stop.
  const std::string kStopPrompt =
      "? Repair checks every file against the release and fetches the missing or changed ones. Your own settings "
      "are kept. [Stop]";
};

// Each repair outcome, success or error, gives one status line. It also dismisses the Stop prompt,
// logged as "> dismissed", and clears Busy and the progress bar.
TEST_F(RepairTest, OutcomesAndTheirTexts) {
  struct Case {
    const char* intent;
    std::vector<std::string> repaired;
    std::exception_ptr error;
    std::vector<std::string> after;
  };
  // Five repaired files name only the first three, followed by an ellipsis. An error shows its own
  // what() text after "Repair failed".
  const std::vector<Case> cases = {
      {"an intact installation", {}, nullptr,
       {"[Ready] Every file matches the release \u00b7 Release 1.3.0", "> dismissed"}},
      {"one file repaired", {"data/a.pak"}, nullptr, {"[Ready] Repaired 1 file \u00b7 data/a.pak", "> dismissed"}},
      {"five files name the first three",
       {"data/a.pak", "data/b.pak", "data/c.pak", "data/d.pak", "bin/current"},
       nullptr,
       {"[Ready] Repaired 5 files \u00b7 data/a.pak, data/b.pak, data/c.pak, \u2026", "> dismissed"}},
      {"files that another program holds", {}, std::make_exception_ptr(FilesInUseException({"data/a.pak"})),
       {"[Failed] Repair failed \u00b7 " + std::string(FilesInUseException({"data/a.pak"}).what()), "> dismissed"}},
      {"a download that ran out of time", {}, std::make_exception_ptr(TimeoutError("GET objects/ab/abcd: no data for 60 s")),
       {"[Failed] Repair failed \u00b7 GET objects/ab/abcd: no data for 60 s", "> dismissed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    log.clear();
    // Holding the repair keeps it pending while the opening lines and Busy are checked.
    auto repair = backend.repair.Hold();
    road = model->RepairAsync();
    EXPECT_THAT(TakeLog(), ElementsAre(kChecking, kStopPrompt));
    EXPECT_TRUE(model->Busy());
    EXPECT_TRUE(model->ShowProgress());
    if (c.error) {
      // Error cases end the held repair through its Done source with the case's exception; the
      // others succeed with the list of repaired files.
      repair->Done.TrySetException(c.error);
    } else {
      repair->Succeed(c.repaired);
    }
    Pump();
    EXPECT_TRUE(road.Done());
    EXPECT_THAT(TakeLog(), ElementsAreArray(c.after));
    EXPECT_FALSE(model->HasPrompt());
    EXPECT_FALSE(model->Busy());
    EXPECT_FALSE(model->ShowProgress());
  }
}

// During the check phase, progress changes only the counts text. The first download report also
// sets a Repairing status, logged once.
TEST_F(RepairTest, ProgressShowsTheCheckThenTheDownload) {
  auto repair = backend.repair.Hold();
  road = model->RepairAsync();
  TakeLog();
  // A checking report of 20 of 30 bytes and 2 of 3 files gives "2 of 3 files · 20 B of 30 B".
  repair->Progress({InstallPhase::Checking, 20, 30, "data/file1.pak", 10, 10, 2, 3});
  // Tick brings the latest report into the view's texts; the report alone does not.
  model->Tick();
  EXPECT_EQ(model->BytesText(), "2 of 3 files \u00b7 20 B of 30 B");
  EXPECT_THAT(TakeLog(), IsEmpty()) << "the check's reports leave the status alone";

  // The download phase reports 0 of 1500 bytes, shown as 1.5 KB in both the status and the counts
  // text.
  repair->Progress({InstallPhase::Downloading, 0, 1500, "data/file1.pak", 0, 1500});
  model->Tick();
  // A second Tick with the same report must not log the status again.
  model->Tick();
  EXPECT_THAT(TakeLog(), ElementsAre("[Repairing] Repairing files \u00b7 Fetching the missing and changed files, 1.5 KB"));
  EXPECT_EQ(model->BytesText(), "0 B of 1.5 KB");
  repair->Succeed(std::vector<std::string>{"data/file1.pak"});
  Pump();
}

TEST_F(RepairTest, StopCancelsTheRepair) {
  // After Stop, whatever cancellation ends the repair reads as stopped: a time limit that ran out
  // as the player pressed Stop ended the same download, and no file was changed either way.
  struct Case {
    const char* intent;
    std::exception_ptr end;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"the stop ends the repair", std::make_exception_ptr(CancelledError()),
       "[Ready] Repair stopped \u00b7 No file was changed"},
      {"a time-out ends it first", std::make_exception_ptr(TimeoutError("GET objects/ab/abcd: no data for 60 s")),
       "[Ready] Repair stopped \u00b7 No file was changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    log.clear();
    auto repair = backend.repair.Hold();
    road = model->RepairAsync();
    TakeLog();
    Answer("stop");
    // The Stop answer does not cancel synchronously. The waiter resumes on the executor, so the
    // token stops only after Pump.
    EXPECT_FALSE(repair->Token.stop_requested()) << "the answer resumes its waiter later, on the executor";
    Pump();
    ASSERT_TRUE(repair->Token.stop_requested());
    // The repair then ends with the case's error, either a cancellation or a time-out. Both read
    // as stopped.
    repair->Done.TrySetException(c.end);
    Pump();
    EXPECT_THAT(TakeLog(), ElementsAre("> stop", c.shown));
    EXPECT_FALSE(model->Busy());
    EXPECT_TRUE(road.Done());
  }
}

// With a client running from the folder, Repair refuses at once. It dismisses an earlier prompt
// and leaves a Ready line that names the running count.
TEST_F(RepairTest, RunningClientsComeFirst) {
  // An unrelated prompt is already up, so the test can see Repair dismiss it.
  Task<std::string> old = model->Ask(Tone::Bad, "Old", {{"retry", "Try again", true}});
  TakeLog();
  backend.clients = 1;
  road = model->RepairAsync();
  // The old prompt is dismissed first, then the refusal is shown, and the model is not left busy.
  EXPECT_THAT(TakeLog(), ElementsAre("> dismissed", "[Ready] Close Zelvo Marun first \u00b7 1 client is running from this folder"));
  EXPECT_FALSE(model->Busy());
}

// Closing the model during a repair ends the road with no log line and no change notice.
TEST_F(RepairTest, ClosingDuringTheRepairEndsQuietly) {
  auto repair = backend.repair.Hold();
  road = model->RepairAsync();
  model->Close();
  TakeLog();
  changes.clear();
  // Close stops the repair's token because the repair's source is linked to the model's.
  ASSERT_TRUE(repair->Token.stop_requested()) << "the repair's source is linked to the model's";
  repair->Cancelled();
  Pump();
  EXPECT_TRUE(road.Done());
  EXPECT_THAT(log, IsEmpty());
  EXPECT_THAT(changes, IsEmpty());
}

// Ending the repair removes only its own Stop prompt. A question asked after it stays up, and its
// task stays pending.
TEST_F(RepairTest, ARepairDismissesOnlyItsOwnStopPrompt) {
  auto repair = backend.repair.Hold();
  road = model->RepairAsync();
  Task<std::string> other = model->Ask(Tone::Warn, "Another question", {{"wait", "Wait", true}});
  TakeLog();
  // An empty list of repaired files means every file matched.
  repair->Succeed(std::vector<std::string>{});
  Pump();
  EXPECT_THAT(TakeLog(), ElementsAre("[Ready] Every file matches the release \u00b7 Release 1.3.0"));
  EXPECT_TRUE(model->HasPrompt());
  EXPECT_FALSE(other.Done());
}

}  // namespace
}  // namespace zm::core::fakes
