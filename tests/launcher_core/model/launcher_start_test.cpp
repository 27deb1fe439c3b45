// The start-up road: check, self-update, clients prompt and poll, download, apply, and how each
// failure and a closing window end it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <semaphore>

#include "model_fixture.h"

namespace zm::core::fakes {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Each test builds the model itself, after it sets up the installed state it needs. road holds the
// start task.
class StartTest : public ModelTest {
 protected:
  // A release installed in the folder before the model is built.
  void InstalledBefore(const std::string& version) { backend.installed[Client()] = MakeInstalled(version); }

  // The road up to the check's answer.
  void Checked(const UpdatePlan& plan, bool notes = true) {
    // Sets up the road up to the check's answer: the folder opens and the check returns the plan.
    // Pass notes as false when the case never fetches notes or sets them up itself.
    backend.ExpectOpenFolder();
    backend.check.Return(plan);
    if (notes) backend.notes.Return(std::nullopt);
  }

  Task<void> road;
};

// Start roads that end without downloading: one up to date, and one whose channel release was
// rolled back on this PC and stays skipped.
TEST_F(StartTest, EndsThatDoNotDownload) {
  struct Case {
    const char* intent;
    PlanShape plan;
    bool notes;  // the news panel fetches the notes of the channel's release
    std::string ready;
    std::string news_title;
  };
  const std::vector<Case> cases = {
      {"up to date", {.version = "1.2.0", .installed = "1.2.0", .up_to_date = true}, true,
       "[Ready] Up to date \u00b7 Release 1.2.0", "What's new in 1.2.0"},
      {"a release rolled back on this PC stays skipped; its notes are not fetched",
       {.version = "1.3.0", .installed = "1.2.0", .skipped = true}, false,
       "[Ready] Staying on 1.2.0 \u00b7 1.3.0 was rolled back on this PC; a newer release installs as usual",
       "What's new in 1.2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    log.clear();
    // Every case starts from 1.2.0 installed and a freshly built model.
    InstalledBefore("1.2.0");
    Make();
    Checked(MakePlan(c.plan), c.notes);
    road = model->StartAsync();
    // The model is busy from the moment StartAsync returns until the road ends.
    EXPECT_TRUE(model->Busy());
    Pump();
    EXPECT_TRUE(road.Done());
    EXPECT_THAT(TakeLog(), ElementsAre(kChecking, c.ready));
    EXPECT_FALSE(model->Busy());
    EXPECT_FALSE(model->ShowProgress());
    // The road ends with no hold on the folder lock.
    EXPECT_EQ(backend.lock->Held, 0) << "the lock is released";
    EXPECT_EQ(model->NewsTitle(), c.news_title);
    backend.Verify();
  }
}

// Each case downloads and applies a plan. It then checks the status texts and their counts, the
// progress fields at half way, the lock and the news title.
TEST_F(StartTest, AnUpdateShowsItsProgressAndCounts) {
  struct Case {
    const char* intent;
    PlanShape plan;
    InstallReport report;
    std::vector<std::string> lines;
  };
  // Sizes read as 1500 → "1.5 KB", 2'500'000 → "2.5 MB" and 2'500'000'000 → "2.50 GB". A first
  // install counts packs when the plan has any, and files otherwise. The Ready line adds patched
  // and kept counts only when the report has them.
  const std::vector<Case> cases = {
      {"an update of one file, nothing patched or kept",
       {.version = "1.3.0", .installed = "1.2.0", .fetch = 1, .bytes = 1500},
       MakeReport("1.3.0", 1, 0, 0),
       {kChecking, "[Downloading] Downloading 1.3.0 \u00b7 1 file, 1.5 KB", "[Installing] Installing \u00b7 1 file",
        "[Ready] Updated to 1.3.0 \u00b7 1 added, 0 replaced, 0 removed"}},
      {"patched files and kept own files are named",
       {.version = "1.3.0", .installed = "1.2.0", .fetch = 4, .bytes = 2'500'000},
       MakeReport("1.3.0", 1, 3, 2, 2, 1),
       {kChecking, "[Downloading] Downloading 1.3.0 \u00b7 4 files, 2.5 MB", "[Installing] Installing \u00b7 4 files",
        "[Ready] Updated to 1.3.0 \u00b7 1 added, 3 replaced, 2 removed, 1 patched; 2 of your own files kept"}},
      {"a first install counts its packs",
       {.version = "1.3.0", .fetch = 40, .packs = 2, .bytes = 2'500'000'000},
       MakeReport("1.3.0", 40, 0, 0),
       {kChecking, "[Downloading] Installing Zelvo Marun 1.3.0 \u00b7 2 packs, 2.50 GB",
        "[Installing] Installing \u00b7 40 files", "[Ready] Installed 1.3.0 \u00b7 40 added, 0 replaced, 0 removed"}},
      {"a first install without packs counts files",
       {.version = "1.3.0", .fetch = 1, .bytes = 10},
       MakeReport("1.3.0", 1, 0, 0),
       {kChecking, "[Downloading] Installing Zelvo Marun 1.3.0 \u00b7 1 file, 10 B",
        "[Installing] Installing \u00b7 1 file", "[Ready] Installed 1.3.0 \u00b7 1 added, 0 replaced, 0 removed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    log.clear();
    backend.installed.clear();
    // A first install has no installed release, so the folder is left empty before Make.
    if (c.plan.installed) InstalledBefore(*c.plan.installed);
    Make();
    Checked(MakePlan(c.plan));
    auto download = backend.download.Hold();
    road = model->StartAsync();
    Pump();
    ASSERT_TRUE(download->Called);
    EXPECT_TRUE(model->ShowProgress());
    // The folder lock stays held while the download runs.
    EXPECT_EQ(backend.lock->Held, 1);
    // News follows the channel's release on an update, and shows a welcome on a first install.
    EXPECT_EQ(model->NewsTitle(), c.plan.installed ? "What's new in 1.3.0" : "Welcome to Zelvo Marun");

    // Half of the plan's bytes and 5 of 10 bytes of the current file give 50% overall and 50 for
    // the file; with 1500 bytes that is 750 of 1500.
    download->Progress({InstallPhase::Downloading, c.plan.bytes / 2, c.plan.bytes, "data/new0.pak", 5, 10});
    model->Tick();
    EXPECT_EQ(model->Percent(), "50%");
    EXPECT_EQ(model->FileName(), "data/new0.pak");
    EXPECT_DOUBLE_EQ(model->FileProgress(), 50);

    // The installed state becomes 1.3.0 before the apply ends, so the model reads that release
    // afterwards.
    backend.installed[Client()] = MakeInstalled("1.3.0");
    backend.ExpectApply({.Report = c.report});
    download->Succeed();
    // The apply runs off the executor, so the test pumps until the road reports done.
    PumpUntil([&] { return road.Done(); });
    EXPECT_THAT(TakeLog(), ElementsAreArray(c.lines));
    EXPECT_EQ(model->VersionText(), "1.3.0");
    EXPECT_FALSE(model->ShowProgress());
    EXPECT_FALSE(model->Busy());
    EXPECT_EQ(backend.lock->Held, 0);
    backend.Verify();
  }
}

// Failures at each step of the start road. Each case checks its lines, its prompt, the news title,
// whether Play stays possible, and that the lock is released.
TEST_F(StartTest, FailuresAndHowTheyAreShown) {
  enum class Where { OpenFolder, Check, Download, Apply };
  struct Case {
    const char* intent;
    std::optional<std::string> installed;
    Where where;
    std::exception_ptr error;
    std::vector<std::string> lines;  // after the Checking line (and the download's)
    bool prompt;
    std::string news_title;
  };
  // Wraps an exception object into the exception_ptr the table stores.
  auto error = [](auto e) { return std::make_exception_ptr(e); };
  // Reading the table: a refusal never goes offline. An unreachable server with a release
  // installed ends in an Offline line and no prompt. A stalled download reads as unreachable too.
  // Every other failure ends in a Failed line and a Try again prompt.
  const std::vector<Case> cases = {
      {"another launcher holds the folder, with a release installed", "1.2.0", Where::OpenFolder,
       error(UpdateRefusedException("another launcher is using this folder")),
       {"[Refused] Update refused \u00b7 1.2.0 still starts",
        "? The update was refused: another launcher is using this folder. Nothing was downloaded and nothing on "
        "this PC changed. Play starts 1.2.0. [Try again]"},
       true, "What's new in 1.2.0"},
      {"a refusal with nothing installed", std::nullopt, Where::Check,
       error(UpdateRefusedException("the channel is older than the installed release")),
       {"[Refused] Update refused \u00b7 Nothing is installed",
        "? The update was refused: the channel is older than the installed release. Nothing was downloaded and "
        "nothing on this PC changed. [Try again]"},
       true, "Welcome to Zelvo Marun"},
      {"the server unreachable with a release installed: no prompt", "1.2.0", Where::Check,
       error(HttpRequestError("could not resolve updates.example.test")),
       {"[Offline] Could not reach the update server \u00b7 Playing 1.2.0; the launcher checks again at the next "
        "start (could not resolve updates.example.test)"},
       false, "What's new in 1.2.0"},
      {"the server unreachable with nothing installed", std::nullopt, Where::Check,
       error(TimeoutError("GET channels/stable.json: no answer within 120 s")),
       {"[Failed] Could not reach the update server \u00b7 GET channels/stable.json: no answer within 120 s",
        "? Could not reach the update server: GET channels/stable.json: no answer within 120 s [Try again]"},
       true, "Welcome to Zelvo Marun"},
      {"a download that stalls on every attempt: unreachable, not stopped", "1.2.0", Where::Download,
       error(TimeoutError("GET objects/ab/abcd: no data for 60 s")),
       {"[Offline] Could not reach the update server \u00b7 Playing 1.2.0; the launcher checks again at the next "
        "start (GET objects/ab/abcd: no data for 60 s)"},
       false, "What's new in 1.2.0"},
      {"a download that does not match", "1.2.0", Where::Download,
       error(InvalidDataError("data/new0.pak does not match the signed release")),
       {"[Failed] A download did not match the signed release \u00b7 data/new0.pak does not match the signed release",
        "? A download did not match the signed release: data/new0.pak does not match the signed release [Try "
        "again]"},
       true, "What's new in 1.3.0"},
      {"any other failure of the apply", "1.2.0", Where::Apply, error(IoError("no space left on device")),
       {"[Failed] The update failed \u00b7 no space left on device",
        "? The update failed: no space left on device [Try again]"},
       true, "What's new in 1.3.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    log.clear();
    backend.installed.clear();
    if (c.installed) InstalledBefore(*c.installed);
    Make();
    // The folder open fails only in the OpenFolder case. A nullptr error lets it succeed.
    backend.ExpectOpenFolder(c.where == Where::OpenFolder ? c.error : nullptr);
    if (c.where == Where::Check) backend.check.Throw(c.error);
    // Relies on the enumerator order: both Download and Apply need a check that returns a plan
    // needing one file.
    if (c.where >= Where::Download) {
      backend.check.Return(MakePlan({.version = "1.3.0", .installed = c.installed, .fetch = 1, .bytes = 10}));
      backend.notes.Return(std::nullopt);
    }
    if (c.where == Where::Download) backend.download.Throw(c.error);
    if (c.where == Where::Apply) {
      backend.download.Return();
      backend.ExpectApply({.Error = c.error});
    }
    road = model->StartAsync();
    PumpUntil([&] { return road.Done(); });
    std::vector<std::string> lines = TakeLog();
    // Drops the Checking line, plus the Downloading and Installing lines for the later steps, so
    // the rest can be compared with the case's lines.
    lines.erase(lines.begin());  // Checking
    if (c.where >= Where::Download) lines.erase(lines.begin());  // Downloading
    if (c.where == Where::Apply) lines.erase(lines.begin());  // Installing
    EXPECT_THAT(lines, ElementsAreArray(c.lines));
    EXPECT_EQ(model->HasPrompt(), c.prompt);
    EXPECT_FALSE(model->Busy());
    EXPECT_FALSE(model->ShowProgress());
    EXPECT_EQ(backend.lock->Held, 0);
    EXPECT_EQ(model->NewsTitle(), c.news_title);
    // Play stays possible exactly when a release was installed before the failure.
    EXPECT_EQ(model->CanPlay(), c.installed.has_value());
    // Answers the Try again prompt so the road's waiter finishes before the next case.
    if (c.prompt) model->Choose("dismissed");
    Pump();
    backend.Verify();
  }
}

// Answering retry to the failure prompt runs the whole road again, starting from a new Checking
// line.
TEST_F(StartTest, TryAgainChecksAgain) {
  Make();
  backend.ExpectOpenFolder();
  backend.check.Throw(IoError("disk full"));
  road = model->StartAsync();
  Pump();
  ASSERT_TRUE(model->HasPrompt());
  TakeLog();

  Checked(MakePlan({.version = "1.2.0", .installed = "1.2.0", .up_to_date = true}));
  Answer("retry");
  Pump();
  EXPECT_THAT(TakeLog(), ElementsAre("> retry", kChecking, "[Ready] Up to date \u00b7 Release 1.2.0"));
}

// The error is set only while Make reads the installed state and then removed. It surfaces as the
// first road's failure, with a Try again prompt.
TEST_F(StartTest, AnInstalledStateThatCannotBeReadIsTheFirstRoadsFailure) {
  backend.installed_error = std::make_exception_ptr(IoError("installed.json: permission trouble"));
  Make();
  backend.installed_error = nullptr;
  road = model->StartAsync();
  Pump();
  EXPECT_THAT(TakeLog(), ElementsAre(kChecking, "[Failed] The update failed \u00b7 installed.json: permission trouble",
                                     "? The update failed: installed.json: permission trouble [Try again]"));
}

// A second StartAsync while the first is busy comes back already finished and logs nothing more.
TEST_F(StartTest, DoesNothingWhileBusy) {
  Make();
  backend.ExpectOpenFolder();
  auto check = backend.check.Hold();
  road = model->StartAsync();
  Task<void> second = model->StartAsync();
  EXPECT_TRUE(second.Done());
  EXPECT_THAT(TakeLog(), ElementsAre(kChecking));
  check->Cancelled();
  model->Close();
}

// Notes from an older load that arrive after a later load won are dropped. The news panel keeps
// the later text.
TEST_F(StartTest, NotesOfTheChannelFillTheNewsPanelUnlessALaterLoadWon) {
  InstalledBefore("1.2.0");
  Make();
  backend.ExpectOpenFolder();
  backend.check.Return(MakePlan({.version = "1.3.0", .installed = "1.2.0", .fetch = 1, .bytes = 10}));
  auto notes = backend.notes.Hold();
  // Offline with a release installed: the failure handler loads the installed release's notes.
  backend.download.Throw(HttpRequestError("connection refused"));
  road = model->StartAsync();
  Pump();
  EXPECT_EQ(model->NewsTitle(), "What's new in 1.2.0");
  notes->Succeed(std::string("# Big release\n- **new** map"));
  Pump();
  // The held notes for the channel arrive after that load, so the panel keeps "Release 1.2.0.".
  EXPECT_EQ(model->NewsText(), "Release 1.2.0.") << "the older load's notes arrive too late";

  Checked(MakePlan({.version = "1.2.0", .installed = "1.2.0", .up_to_date = true}), false);
  backend.notes.Return(std::string("# Big release\n- **new** map"));
  road = model->StartAsync();
  Pump();
  // Notes are turned from markdown into plain text: "# Big release" becomes "Big release", and "-
  // **new** map" becomes "• new map".
  EXPECT_EQ(model->NewsText(), "Big release\n\u2022 new map");
}

// ---- Clients running ----

class ClientsTest : public StartTest {
 protected:
  // Two clients are running and the plan needs a download. Each test therefore begins with the
  // road waiting on the clients prompt while it holds the folder lock.
  void SetUp() override {
    InstalledBefore("1.2.0");
    backend.clients = 2;
    Make();
    Checked(MakePlan({.version = "1.3.0", .installed = "1.2.0", .fetch = 1, .bytes = 1500}));
    road = model->StartAsync();
    Pump();
  }

  const std::string kPrompt =
      "? 1.3.0 is ready (1.5 KB to download). 2 clients are running from this folder. The download starts when "
      "they are closed. [Update when closed / Play without updating]";

  // Sets up the download and apply that follow once the clients close.
  void ExpectUpdate() {
    backend.download.Return();
    backend.ExpectApply({.Report = MakeReport("1.3.0", 1, 0, 0)});
  }
};

// The poll answers the prompt by itself, as "clients-closed", as soon as no client is left. The
// download then runs.
TEST_F(ClientsTest, ThePollAnswersWhenTheClientsClose) {
  EXPECT_THAT(TakeLog(), ElementsAre(kChecking, "[ClientsRunning] Update ready \u00b7 2 clients are running from this folder",
                                     kPrompt));
  EXPECT_EQ(backend.lock->Held, 1) << "the lock is held while the prompt waits";
  // Advancing 2 s runs the poll while both clients still run, so the prompt stays up.
  executor.AdvanceBy(std::chrono::seconds(2));
  EXPECT_TRUE(model->HasPrompt()) << "the clients still run";

  backend.clients = 0;
  ExpectUpdate();
  executor.AdvanceBy(std::chrono::seconds(2));
  EXPECT_FALSE(model->HasPrompt());
  PumpUntil([&] { return road.Done(); });
  std::vector<std::string> lines = TakeLog();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "> clients-closed");
  EXPECT_EQ(lines[1], "[Downloading] Downloading 1.3.0 \u00b7 1 file, 1.5 KB");
  EXPECT_EQ(lines.back(), "[Ready] Updated to 1.3.0 \u00b7 1 added, 0 replaced, 0 removed");
}

// After Wait, the status shows the wait. A change in the running count logs nothing, and the
// download starts when the count reaches zero.
TEST_F(ClientsTest, WaitShowsTheWaitAndDownloadsWhenTheyClose) {
  TakeLog();
  Answer("wait");
  Pump();
  EXPECT_THAT(TakeLog(), ElementsAre("> wait", "[WaitingForClients] Waiting for the clients to close \u00b7 2 clients "
                                               "are running; the download starts when they are closed"));
  backend.clients = 1;
  executor.AdvanceBy(std::chrono::seconds(2));
  EXPECT_THAT(TakeLog(), IsEmpty());

  backend.clients = 0;
  ExpectUpdate();
  executor.AdvanceBy(std::chrono::seconds(2));
  PumpUntil([&] { return road.Done(); });
  EXPECT_EQ(TakeLog().front(), "[Downloading] Downloading 1.3.0 \u00b7 1 file, 1.5 KB");
}

// The second action of the prompt, kept from before the poll ended, does nothing when used
// afterwards.
TEST_F(ClientsTest, AnAnswerAfterThePollEndedIsIgnored) {
  auto stale = model->Prompt()->Actions()[1];
  backend.clients = 0;
  auto download = backend.download.Hold();
  executor.AdvanceBy(std::chrono::seconds(2));
  ASSERT_TRUE(download->Called);
  TakeLog();
  // The poll already answered the prompt and the download is under way, so this stale command logs
  // nothing.
  stale.Command().Execute();
  EXPECT_THAT(TakeLog(), IsEmpty());
  // Close, then cancel the held download, to unwind the road.
  model->Close();
  download->Cancelled();
}

// Skip releases the folder lock, shows that 1.3.0 waits, and plays the installed 1.2.0 right away.
TEST_F(ClientsTest, SkipReleasesTheFolderAndPlays) {
  TakeLog();
  backend.ExpectStartClient(4242);
  auto watch = backend.watch.Hold();
  Answer("skip");
  Pump();
  EXPECT_THAT(TakeLog(),
              ElementsAre("> skip",
                          "[Ready] 1.3.0 waits \u00b7 It is downloaded the next time the launcher starts with no client open",
                          "[Launching] Starting Zelvo Marun \u00b7 client/zelvomarun (1.2.0)",
                          "[Running] Zelvo Marun 1.2.0 is running \u00b7 Process 4242; watching its first 60 s"));
  // The backend records the lock count at the moment the client starts. It must be zero.
  EXPECT_EQ(backend.lock_held_at_start_client, 0) << "the client starts with the folder unlocked";
  EXPECT_FALSE(model->Busy());
  watch->Succeed(LaunchWatch{4242, false, std::nullopt, std::chrono::seconds(60)});
  Pump();
  EXPECT_TRUE(road.Done());
}

// Built without the fixture. With nothing installed and a client running, the clients prompt has
// one action only, "Update when closed".
TEST(ClientsPromptTest, NothingInstalledOffersOnlyTheWait) {
  ManualExecutor executor;
  ExecutorScope scope(executor);
  FakeLauncherBackend backend(executor);
  WorkerPool workers(1);
  backend.clients = 1;
  LauncherViewModel model(backend, executor, workers);
  backend.ExpectOpenFolder();
  backend.check.Return(MakePlan({.version = "1.3.0", .fetch = 1, .bytes = 10}));
  backend.notes.Return(std::nullopt);
  Task<void> road = model.StartAsync();
  // RunAll stands in for the fixture's Pump in this standalone test.
  executor.RunAll();
  ASSERT_TRUE(model.HasPrompt());
  ASSERT_EQ(model.Prompt()->Actions().size(), 1u);
  EXPECT_EQ(model.Prompt()->Actions()[0].Label(), "Update when closed");
  model.Close();
  executor.RunAll();
  backend.Verify();
}

// A client started while the download ran makes the road wait before the apply. It installs once
// the poll finds no client left.
TEST_F(StartTest, AClientStartedDuringTheDownloadDelaysTheApply) {
  InstalledBefore("1.2.0");
  Make();
  Checked(MakePlan({.version = "1.3.0", .installed = "1.2.0", .fetch = 1, .bytes = 10}));
  auto download = backend.download.Hold();
  road = model->StartAsync();
  Pump();
  backend.clients = 1;
  download->Succeed();
  Pump();
  // The Waiting line names one running client and says it was started meanwhile.
  EXPECT_EQ(TakeLog().back(),
            "[WaitingForClients] Waiting for the clients to close \u00b7 1 client is running; a client was started "
            "meanwhile; installing when it is closed");
  backend.clients = 0;
  backend.ExpectApply({.Report = MakeReport("1.3.0", 1, 0, 0)});
  executor.AdvanceBy(std::chrono::seconds(2));
  PumpUntil([&] { return road.Done(); });
  EXPECT_EQ(TakeLog().back(), "[Ready] Updated to 1.3.0 \u00b7 1 added, 0 replaced, 0 removed");
}

// ---- Launcher self-update ----

class SelfUpdateTest : public StartTest {
 protected:
  void SetUp() override {
    InstalledBefore("1.2.0");
    // A launcher update to 1.5.0 of 2'000'000 bytes, shown as "2.0 MB". It is set before Make so
    // the model sees it.
    backend.launcher_update = LauncherUpdate{"1.5.0", FileRef("launcher/1.5.0/linux-x64.tar.zst", "ab", 2'000'000)};
    Make();
    // Counts each exit request the model raises.
    model->ExitRequested.Subscribe([this] { ++exit_requests; });
    Checked(MakePlan({.version = "1.2.0", .installed = "1.2.0", .up_to_date = true}));
  }
  int exit_requests = 0;
};

// A finished self-update starts the new launcher in place of this one with the folder unlocked,
// and asks once to exit.
TEST_F(SelfUpdateTest, HandsOverToTheNewLauncherAndAsksToExit) {
  auto update = backend.self_update.Hold();
  backend.ExpectStartInstead();
  road = model->StartAsync();
  Pump();
  ASSERT_TRUE(update->Called);
  EXPECT_TRUE(model->ShowProgress());
  update->Progress({InstallPhase::Downloading, 1'000'000, 2'000'000, "linux-x64.tar.zst", 1'000'000, 2'000'000});
  model->Tick();
  EXPECT_EQ(model->Percent(), "50%");
  update->Succeed();
  Pump();
  EXPECT_TRUE(road.Done());
  EXPECT_THAT(TakeLog(), ElementsAre(kChecking, "[SelfUpdating] Updating the launcher to 1.5.0 \u00b7 2.0 MB",
                                     "[Restarting] Restarting the launcher \u00b7 Launcher 1.5.0"));
  EXPECT_THAT(backend.started_instead, ElementsAre("1.5.0"));
  // The backend records the lock count when the new launcher starts. It must be zero so that
  // launcher can take the folder.
  EXPECT_EQ(backend.lock_held_at_start_instead, 0) << "the new launcher must be able to take the folder";
  EXPECT_EQ(exit_requests, 1);
}

// An IoError in the launcher download logs one plain line. The road then goes on to its usual
// Ready line, and no exit is requested.
TEST_F(SelfUpdateTest, AFailedLauncherDownloadIsOneLineAndTheRoadGoesOn) {
  backend.self_update.Throw(IoError("connection reset by peer"));
  road = model->StartAsync();
  Pump();
  EXPECT_THAT(TakeLog(), ElementsAre(kChecking, "[SelfUpdating] Updating the launcher to 1.5.0 \u00b7 2.0 MB",
                                     "launcher update failed: connection reset by peer",
                                     "[Ready] Up to date \u00b7 Release 1.2.0"));
  EXPECT_EQ(exit_requests, 0);
}

// An error of another type fails the whole road. The third line is its Failed status, and the
// prompt is answered to end the road.
TEST_F(SelfUpdateTest, OtherLauncherFailuresFailTheRoad) {
  backend.self_update.Throw(InvalidOperationError("not a launcher build"));
  road = model->StartAsync();
  Pump();
  EXPECT_EQ(TakeLog().at(2), "[Failed] The update failed \u00b7 not a launcher build");
  model->Choose("dismissed");
}

// With no launcher path, the self-update step is skipped entirely.
TEST_F(SelfUpdateTest, NoLauncherPathMeansNoSelfUpdate) {
  backend.launcher_path.reset();
  road = model->StartAsync();
  Pump();
  EXPECT_THAT(TakeLog(), ElementsAre(kChecking, "[Ready] Up to date \u00b7 Release 1.2.0"));
}

// ---- Closing the window ----

TEST_F(StartTest, ClosingTheWindowEndsEachStepQuietly) {
  // reach drives the road to one step and returns what ends that step once its token has stopped.
  struct Case {
    const char* intent;
    // Drives the road to the step and returns how that step ends once its token has stopped.
    std::function<std::function<void()>()> reach;
  };
  const std::vector<Case> cases = {
      {"during the check",
       [this] {
         // The check is held, so the road waits inside it when the window closes.
         backend.ExpectOpenFolder();
         auto check = backend.check.Hold();
         road = model->StartAsync();
         Pump();
         return std::function<void()>([check] { check->Cancelled(); });
       }},
      {"during the self-update",
       [this] {
         // A small launcher update makes the road enter the self-update step before the check's
         // plan is used.
         backend.launcher_update = LauncherUpdate{"1.5.0", FileRef("l.tar.zst", "ab", 10)};
         Checked(MakePlan({.version = "1.3.0", .installed = "1.2.0", .fetch = 1, .bytes = 10}));
         auto update = backend.self_update.Hold();
         road = model->StartAsync();
         Pump();
         return std::function<void()>([update] { update->Cancelled(); });
       }},
      {"while the clients prompt waits",
       [this] {
         backend.clients = 1;
         Checked(MakePlan({.version = "1.3.0", .installed = "1.2.0", .fetch = 1, .bytes = 10}));
         road = model->StartAsync();
         Pump();
         // Nothing is held here. Closing the window unwinds the prompt and the poll on its own.
         return std::function<void()>([] {});
       }},
      {"while waiting for the clients",
       [this] {
         backend.clients = 1;
         Checked(MakePlan({.version = "1.3.0", .installed = "1.2.0", .fetch = 1, .bytes = 10}));
         road = model->StartAsync();
         Pump();
         // Answering Wait moves the road from the prompt into the wait for clients.
         Answer("wait");
         Pump();
         return std::function<void()>([] {});
       }},
      {"during the download",
       [this] {
         Checked(MakePlan({.version = "1.3.0", .installed = "1.2.0", .fetch = 1, .bytes = 10}));
         auto download = backend.download.Hold();
         road = model->StartAsync();
         Pump();
         return std::function<void()>([download] { download->Cancelled(); });
       }},
      {"during the apply, which runs to its end",
       [this] {
         Checked(MakePlan({.version = "1.3.0", .installed = "1.2.0", .fetch = 1, .bytes = 10}));
         backend.download.Return();
         // Gate holds the apply on its worker until finish releases it. Started is released by the
         // worker, so the test knows the apply is running before it closes.
         auto gate = std::make_shared<std::binary_semaphore>(0);
         auto started = std::make_shared<std::binary_semaphore>(0);
         backend.ExpectApply({.Report = MakeReport("1.3.0", 1, 0, 0), .Gate = gate, .Started = started});
         road = model->StartAsync();
         Pump();
         // A guard against a hang only: the worker opens it as soon as it runs.
         EXPECT_TRUE(started->try_acquire_for(std::chrono::minutes(2))) << "the apply did not start";
         // The apply runs to its end after Close; releasing the gate lets it finish.
         return std::function<void()>([gate] { gate->release(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Resets the backend to 1.2.0 installed, no clients and no launcher update, then rebuilds the
    // model, so each case reaches its own step.
    backend.installed.clear();
    backend.clients = 0;
    backend.launcher_update.reset();
    InstalledBefore("1.2.0");
    Make();
    std::function<void()> finish = c.reach();
    EXPECT_FALSE(road.Done());
    // Every step in the table runs with the folder lock held.
    EXPECT_EQ(backend.lock->Held, 1);
    model->Close();
    // Log and change notices are cleared just after Close, so only what the road does while it
    // ends is checked.
    log.clear();
    changes.clear();
    finish();
    PumpUntil([&] { return road.Done(); });
    // Advancing 10 s fires any poll still scheduled; it must add nothing to the log.
    executor.AdvanceBy(std::chrono::seconds(10));
    // Closing ends the road quietly, not as a failed task, and leaves the lock released.
    EXPECT_FALSE(road.Failed());
    EXPECT_THAT(log, IsEmpty());
    EXPECT_THAT(changes, IsEmpty());
    EXPECT_EQ(backend.lock->Held, 0);
    backend.Verify();
  }
}

}  // namespace
}  // namespace zm::core::fakes
