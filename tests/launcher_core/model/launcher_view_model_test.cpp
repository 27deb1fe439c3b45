// The model's state, notifications, prompt protocol, error predicates, settings panel and
// progress block.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "launcher_core/settings/launcher_settings.h"
#include "model_fixture.h"
#include "support/temp_folder.h"

namespace zm::core::fakes {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Turns an answer into its result, or "<pending>" while the task is not done, so one EXPECT_EQ
// covers both states; Result is read only after Done.
std::string Answered(const Task<std::string>& answer) { return answer.Done() ? answer.Result() : "<pending>"; }

// With a 1.3.0 client installed, a freshly made model is idle, says "Starting", shows both version
// texts, allows play and has no prompt.
TEST_F(ModelTest, StartsWithTheInitialSurface) {
  backend.installed[Client()] = MakeInstalled("1.3.0");
  Make();
  EXPECT_EQ(model->Status(), "Starting");
  EXPECT_EQ(model->Phase(), Phase::Idle);
  EXPECT_EQ(model->NewsTitle(), "What's new");
  EXPECT_EQ(model->VersionText(), "1.3.0");
  EXPECT_EQ(model->LauncherVersionText(), "Launcher 1.4.0");
  EXPECT_TRUE(model->CanPlay());
  EXPECT_FALSE(model->HasPrompt());
}

// With nothing in backend.installed, the version reads "not installed" and play and repair are
// off, but settings can still be opened.
TEST_F(ModelTest, NothingInstalledDisablesPlayAndRepair) {
  Make();
  EXPECT_EQ(model->VersionText(), "not installed");
  EXPECT_FALSE(model->CanPlay());
  EXPECT_FALSE(model->CanRepair());
  EXPECT_TRUE(model->CanOpenSettings());
}

// Show writes one log line, "[Phase] status · detail", and keeps the " · " even when the detail is
// empty. A tone change raises Tone, then IsOk, IsWarn and IsBad together.
TEST_F(ModelTest, ShowLogsOneStatusLineAndRaisesOnlyWhatChanged) {
  Make();
  model->Show(Phase::Ready, Tone::Ok, "Up to date", "");
  EXPECT_THAT(TakeLog(), ElementsAre("[Ready] Up to date \u00b7 "));
  EXPECT_THAT(changes, ElementsAre("Phase", "Tone", "IsOk", "IsWarn", "IsBad", "Status"));

  // Only the detail differs from the previous call, so only Detail is raised and the log repeats
  // the whole status line.
  changes.clear();
  model->Show(Phase::Ready, Tone::Ok, "Up to date", "Release 1.3.0");
  EXPECT_THAT(changes, ElementsAre("Detail")) << "an unchanged tone raises nothing, not even IsOk";
  EXPECT_THAT(TakeLog(), ElementsAre("[Ready] Up to date \u00b7 Release 1.3.0"));
}

// SetInstalled raises Installed and the three button flags even when the value is the same.
// VersionText is raised only when its text changes: 1.3.0 to 1.3.0 does not change it, while
// nullopt gives "not installed".
TEST_F(ModelTest, SetInstalledAlwaysRaisesTheStateAndTheButtons) {
  backend.installed[Client()] = MakeInstalled("1.3.0");
  Make();
  model->SetInstalled(MakeInstalled("1.3.0"));
  EXPECT_THAT(changes, ElementsAre("Installed", "CanPlay", "CanRepair", "CanOpenSettings"));
  changes.clear();
  model->SetInstalled(std::nullopt);
  EXPECT_THAT(changes, ElementsAre("Installed", "VersionText", "CanPlay", "CanRepair", "CanOpenSettings"));
}

// ---- Prompts ----

TEST_F(ModelTest, AskShowsThePromptAndChooseAnswersItAfterAPost) {
  Make();
  // The log lists the labels, not the ids, in their given order; the first action is the primary
  // one.
  Task<std::string> answer = model->Ask(Tone::Warn, "Update now?", {{"wait", "Later", true}, {"skip", "No", false}});
  EXPECT_THAT(TakeLog(), ElementsAre("? Update now? [Later / No]"));
  ASSERT_TRUE(model->HasPrompt());
  EXPECT_TRUE(model->Prompt()->Actions()[0].Primary());

  changes.clear();
  // After Answer, the log shows the chosen id behind "> ", the prompt is cleared, and the task
  // already holds the id.
  Answer("skip");
  EXPECT_THAT(TakeLog(), ElementsAre("> skip"));
  EXPECT_THAT(changes, ElementsAre("Prompt", "HasPrompt"));
  EXPECT_EQ(Answered(answer), "skip") << "the completion holds the id at once";
}

TEST_F(ModelTest, PromptProtocolEdgeCases) {
  Make();
  // A second prompt replaces the first, which is answered "dismissed" without a line.
  Task<std::string> first = model->Ask(Tone::Normal, "First", {{"retry", "Again", true}});
  // Copies the first prompt's action before the second Ask replaces it, so its command can still
  // be run afterwards.
  auto stale = model->Prompt()->Actions()[0];
  // Replacing the first prompt completes its task with "dismissed". That dismissal adds no "> "
  // line to the log.
  Task<std::string> second = model->Ask(Tone::Bad, "Second", {{"stop", "Stop", false}});
  EXPECT_EQ(Answered(first), "dismissed");
  EXPECT_THAT(TakeLog(), ElementsAre("? First [Again]", "? Second [Stop]"));

  // A button of the replaced prompt answers nothing.
  stale.Command().Execute();
  // Running the stale action's command logs nothing and leaves the second answer pending.
  EXPECT_THAT(TakeLog(), IsEmpty());
  EXPECT_EQ(Answered(second), "<pending>");

  // Any id is accepted by Choose.
  model->Choose("whatever");
  // "whatever" is not among the prompt's ids, yet it is logged, becomes the answer, and clears the
  // prompt.
  EXPECT_THAT(TakeLog(), ElementsAre("> whatever"));
  EXPECT_EQ(Answered(second), "whatever");
  EXPECT_FALSE(model->HasPrompt());

  // Without a pending answer Choose does nothing.
  changes.clear();
  // The prompt was already answered, so this Choose neither logs anything nor raises any change.
  model->Choose("retry");
  EXPECT_THAT(TakeLog(), IsEmpty());
  EXPECT_THAT(changes, IsEmpty());
}

// Close completes the pending answer with "window-closed" but leaves the prompt visible. A second
// Close and a later Answer change nothing: no log lines and no notifications.
TEST_F(ModelTest, CloseAnswersThePendingPromptAndLeavesItOnScreen) {
  Make();
  Task<std::string> answer = model->Ask(Tone::Normal, "Stop?", {{"stop", "Stop", false}});
  TakeLog();
  changes.clear();
  model->Close();
  EXPECT_EQ(Answered(answer), "window-closed");
  EXPECT_TRUE(model->HasPrompt());
  model->Close();
  Answer("stop");
  EXPECT_EQ(Answered(answer), "window-closed");
  EXPECT_THAT(TakeLog(), IsEmpty());
  EXPECT_THAT(changes, IsEmpty());
}

// Two prompts built from equal values compare unequal because their action lists are compared by
// identity, while two actions that share one command compare equal.
TEST_F(ModelTest, PromptsCompareTheirActionListByIdentity) {
  auto command = std::make_shared<const Command>([] {});
  Prompt a("Text", Tone::Bad, {PromptAction("retry", "Try again", true, command)});
  Prompt b("Text", Tone::Bad, {PromptAction("retry", "Try again", true, command)});
  EXPECT_EQ(a, a);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.IsBad());
  EXPECT_EQ(a.Actions()[0], b.Actions()[0]) << "actions with the same command are equal";
}

// ---- Error predicates ----

template <class E>
std::exception_ptr Error(E error) {
  // Wraps an exception of any type into an exception_ptr, so that cases of different error types
  // fit in one vector.
  return std::make_exception_ptr(std::move(error));
}

// Offline counts connection failures, timeouts, HTTP status errors (both 503 and 404) and
// cancellation as true. Disk, locked-file, bad-data, access and refusal errors count as false.
TEST(LauncherViewModelRules, OfflineTellsUnreachableFromBroken) {
  // The errors as the engine raises them.
  struct Case {
    const char* intent;
    std::exception_ptr error;
    bool offline;
  };
  const std::vector<Case> cases = {
      {"a connection that failed",
       Error(HttpRequestError("GET channels/stable.json: Failed to connect to 127.0.0.1 port 9: Connection refused")),
       true},
      {"a read whose attempts ran out of time", Error(TimeoutError("GET channels/stable.json: no answer within 120 s")),
       true},
      {"a download that stalled on every attempt", Error(TimeoutError("GET objects/ab/abcd: no data for 60 s")), true},
      {"a server error", Error(HttpStatusException("GET channels/stable.json: 503 Service Unavailable", 503)), true},
      {"a missing file on the server", Error(HttpStatusException("GET releases/1.3.0/x.json.zst: 404 Not Found", 404)),
       true},
      {"a cancellation", Error(CancelledError()), true},
      {"a failing disk", Error(IoError("client/.zm/staging/1.3.0/files/a.pak: No space left on device")), false},
      {"files that another program holds", Error(FilesInUseException({"data/a.pak"})), false},
      {"a bad download", Error(InvalidDataError("data/a.pak does not match the signed release")), false},
      {"a folder the launcher may not write", Error(AccessDeniedError("client/data: permission denied")), false},
      {"a refusal", Error(UpdateRefusedException("another launcher is using this folder")), false},
  };
  // Each case's intent is printed when its expectation fails, naming the row that broke.
  for (const Case& c : cases) EXPECT_EQ(LauncherViewModel::Offline(c.error), c.offline) << c.intent;
}

// Short returns the exception's message cut at 240 UTF-16 code units, with an ellipsis added. 239
// 'a' plus the emoji is 241 units; a cut at 240 would split the pair, so the result is the 239 'a'
// plus the ellipsis. 120 'x' plus two é is 122 units, although each é takes two UTF-8 bytes, so it
// stays whole.
TEST(LauncherViewModelRules, ShortCutsAfter240CodeUnits) {
  struct Case {
    const char* intent;
    std::string message;
    std::string expected;
  };
  const std::string a240(240, 'a');
  const std::string emoji = "\U0001F600";  // two UTF-16 code units
  const std::vector<Case> cases = {
      {"240 characters stay whole", a240, a240},
      {"241 characters are cut to 240 and the ellipsis", a240 + "b", a240 + "\u2026"},
      {"a character of two units is not split at the limit", std::string(239, 'a') + emoji + "tail",
       std::string(239, 'a') + "\u2026"},
      {"multibyte characters count once", std::string(120, 'x') + "\u00e9\u00e9", std::string(120, 'x') + "\u00e9\u00e9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LauncherViewModel::Short(std::make_exception_ptr(IoError(c.message))), c.expected) << c.intent;
  }
}

// PathsEqual ignores any number of trailing slashes, keeps letter case significant, and does not
// treat a prefix as equal.
TEST(LauncherViewModelRules, PathsEqual) {
  struct Case {
    const char* intent;
    const char* a;
    const char* b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"a trailing slash does not count", "/games/zm/", "/games/zm", true},
      {"several trailing slashes do not count", "/games/zm//", "/games/zm", true},
      {"letter case counts", "/games/ZM", "/games/zm", false},
      {"different folders", "/games/zm", "/games/zm2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LauncherViewModel::PathsEqual(c.a, c.b), c.equal) << c.intent;
}

// Observe logs a failure as "internal error: <type name>: <message>"; a cancellation or a
// completed task adds no line.
TEST_F(ModelTest, ObserveLogsFailuresButNotCancellations) {
  Make();
  (void)model->Observe(FromException(std::make_exception_ptr(InvalidOperationError("boom"))));
  (void)model->Observe(FromException(std::make_exception_ptr(CancelledError())));
  (void)model->Observe(CompletedTask());
  EXPECT_THAT(TakeLog(), ElementsAre("internal error: zm::InvalidOperationError: boom"));
}

// ---- Settings panel ----

class SettingsTest : public ModelTest {
 protected:
  // The members are initialized in declaration order, so temp exists before the two paths below
  // read temp.Path().
  zm::test::TempFolder temp;
  std::filesystem::path launcher_folder = temp.Path() / "launcher";
  std::filesystem::path default_root = temp.Path() / "default";

  // Creates the launcher folder, where launcher.json is written, and makes the model with the same
  // default install folder the backend reports.
  void SetUp() override {
    std::filesystem::create_directories(launcher_folder);
    backend.install_root = default_root;
    LauncherOptions options;
    options.LauncherFolder = launcher_folder;
    options.DefaultInstallFolder = default_root;
    Make(std::move(options));
  }

  // Reads launcher.json whole; if the file is absent the stream fails and the result is an empty
  // string, which some tests expect.
  std::string SettingsFile() const {
    std::ifstream in(launcher_folder / "launcher.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Opening the panel refills InstallFolder, so the folder must be typed after SettingsCommand and
  // before saving.
  void Save(const std::string& folder) {
    model->SettingsCommand().Execute();
    model->SetInstallFolder(folder);
    model->SaveSettingsCommand().Execute();
  }
};

TEST_F(SettingsTest, OpenFillsTheFolderAndCancelKeepsTheText) {
  // Opening fills the text with the current folder and disables both settings and play while the
  // panel is shown.
  model->SettingsCommand().Execute();
  EXPECT_TRUE(model->ShowSettings());
  EXPECT_EQ(model->InstallFolder(), default_root.string());
  EXPECT_FALSE(model->CanOpenSettings());
  EXPECT_FALSE(model->CanPlay());
  model->SetInstallFolder("/typed");
  // Cancel hides the panel but keeps "/typed", not the default path.
  model->CancelSettingsCommand().Execute();
  EXPECT_FALSE(model->ShowSettings());
  EXPECT_EQ(model->InstallFolder(), "/typed");
}

TEST_F(SettingsTest, UnusableFolderKeepsThePanelOpen) {
  // Text made only of spaces counts as no folder, and a relative path is refused; in both cases
  // the panel stays open with an error.
  Save("   ");
  EXPECT_TRUE(model->ShowSettings());
  EXPECT_EQ(model->SettingsError(), "Choose a folder.");
  Save("relative/folder");
  EXPECT_EQ(model->SettingsError(), "The folder needs a full path.");
}

TEST_F(SettingsTest, SavingTheFolderInUseClosesThePanelAndStartsNothing) {
  // A trailing slash still matches the current root, so the panel closes, no check runs, and
  // launcher.json gets no installFolder member.
  Save(default_root.string() + "/");
  EXPECT_FALSE(model->ShowSettings());
  Pump();
  EXPECT_THAT(TakeLog(), IsEmpty()) << "the strict backend fails the test on any check";
  EXPECT_EQ(SettingsFile().find("installFolder"), std::string::npos) << "the default folder is saved as no setting";
}

TEST_F(SettingsTest, ANewFolderIsSavedDismissesThePromptAndChecksIt) {
  std::filesystem::path other = temp.Path() / "other";
  // The other folder holds a 1.1.0 client, so switching to it should show that version.
  backend.installed[other / "client"] = MakeInstalled("1.1.0");
  Task<std::string> prompt = model->Ask(Tone::Bad, "Old", {{"retry", "Try again", true}});
  backend.ExpectOpenFolder();
  // Holding the check keeps it pending, so the test can see that it was called and end it
  // afterwards.
  auto check = backend.check.Hold();
  TakeLog();

  Save(other.string());
  EXPECT_FALSE(model->ShowSettings());
  EXPECT_EQ(backend.install_root, other);
  EXPECT_EQ(model->VersionText(), "1.1.0");
  EXPECT_EQ(Answered(prompt), "dismissed");
  // The old prompt is answered "dismissed" before the check starts, and that order shows in the
  // log.
  EXPECT_THAT(TakeLog(), ElementsAre("> dismissed", kChecking));
  EXPECT_NE(SettingsFile().find(other.string()), std::string::npos);
  EXPECT_TRUE(check->Called);
  check->Cancelled();
}

TEST_F(SettingsTest, AFolderWhoseStateCannotBeReadChangesNothing) {
  // Reading the new folder's state fails, so its message appears verbatim, the root stays the
  // default, and no settings file is written.
  backend.installed_error = std::make_exception_ptr(InvalidDataError("installed.json: not valid JSON"));
  Save((temp.Path() / "broken").string());
  EXPECT_TRUE(model->ShowSettings());
  EXPECT_EQ(model->SettingsError(), "installed.json: not valid JSON");
  EXPECT_EQ(backend.install_root, default_root);
  EXPECT_EQ(SettingsFile(), "");
}

TEST_F(SettingsTest, AFailedWriteIsShownInThePanel) {
  std::filesystem::remove_all(launcher_folder);  // the settings file has no folder to go to
  Save((temp.Path() / "other").string());
  EXPECT_TRUE(model->ShowSettings());
  ASSERT_TRUE(model->SettingsError().has_value());
  // rfind from position 0 returns 0 only when the error starts with the prefix.
  EXPECT_EQ(model->SettingsError()->rfind("Could not save the settings: ", 0), 0u) << *model->SettingsError();
  EXPECT_EQ(backend.install_root, default_root);

  // Reopening the panel clears the error left by the failed save.
  model->SettingsCommand().Execute();
  EXPECT_FALSE(model->SettingsError().has_value()) << "opening the panel clears the old error";
}

TEST_F(SettingsTest, ASettingsFileThatCannotBeReadIsNotReplaced) {
  struct Case {
    const char* intent;
    std::optional<std::string> content;  // none: launcher.json is a folder, so it cannot be read
    std::string reason;                  // what the error line says after "Could not save the settings: "
  };
  // Two files with invalid content and one path that is a folder, so it cannot be read.
  const std::vector<Case> cases = {
      {"a trailing comma written by hand", "{\"installFolder\": \"/mine\",\n \"updateUrl\": \"https://x.test/\",}",
       "not a valid settings file"},
      {"a member that is not text", "{\"installFolder\": 5}", "not a valid settings file"},
      {"a file that cannot be read", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    const std::filesystem::path file = launcher_folder / "launcher.json";
    // remove_all clears both a file and the folder left by an earlier case.
    std::filesystem::remove_all(file);
    if (c.content) {
      std::ofstream(file, std::ios::binary) << *c.content;
    } else {
      std::filesystem::create_directory(file);
    }

    Save((temp.Path() / "other").string());
    EXPECT_TRUE(model->ShowSettings()) << "the panel stays open";
    ASSERT_TRUE(model->SettingsError().has_value());
    // The error begins with the prefix and the settings file's path.
    EXPECT_EQ(model->SettingsError()->rfind("Could not save the settings: " + file.string(), 0), 0u)
        << *model->SettingsError();
    EXPECT_NE(model->SettingsError()->find(c.reason), std::string::npos) << *model->SettingsError();
    EXPECT_EQ(backend.install_root, default_root);
    if (c.content) {
      // A file that could not be parsed is left byte for byte as it was.
      EXPECT_EQ(SettingsFile(), *c.content) << "what the player wrote stays";
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(file));
    }
    // Closes the panel so that the next case's Save starts from a closed panel.
    model->CancelSettingsCommand().Execute();
  }
}

// ---- Progress block ----

TEST_F(ModelTest, TickFollowsTheMeter) {
  Make();
  struct Step {
    const char* intent;
    double at;
    InstallProgress report;
    std::string percent;
    std::string bytes;
    std::string eta;
    double file;
  };
  // 500 of 1500 gives 33%; at 1 s, (1000-500)/1 gives 500 B/s and (1500-1000)/500 gives 1 s left.
  // At 2 s, (2000-500)/2 gives 750 B/s, the percent is capped at 100 and nothing is left to wait
  // for. The file stays at 250/1000 = 25% because "b" waits behind a.pak. Checking shows 20/30 =
  // 67% with the file counts, and a total of 0 gives 0%.
  const std::vector<Step> steps = {
      {"no rate before a second of samples", 0.0,
       {InstallPhase::Downloading, 500, 1500, "data/a.pak", 250, 1000}, "33%", "500 B of 1.5 KB", "", 25},
      {"a rate and the time left once a second has passed", 1.0,
       {InstallPhase::Downloading, 1000, 1500, std::nullopt, 0, 0}, "67%", "1.0 KB of 1.5 KB \u00b7 500 B/s",
       "1 s left", 25},
      {"more done than expected shows 100; another file waits until the one shown ends", 2.0,
       {InstallPhase::Downloading, 2000, 1500, "b", 1, 0}, "100%", "2.0 KB of 1.5 KB \u00b7 750 B/s", "", 25},
      {"a new phase drops the rate and prefixes the file counts", 3.0,
       {InstallPhase::Checking, 20, 30, "c", 0, 0, 2, 3}, "67%", "2 of 3 files \u00b7 20 B of 30 B", "", 0},
      {"a total of 0 shows 0", 4.0, {InstallPhase::Downloading, 0, 0, "c", 0, 0}, "0%", "0 B of 0 B", "", 0},
  };
  // The model hands its meter to the backend with each download; feed it through that callback.
  auto download = StartDownload(1500);
  ASSERT_TRUE(download->Called);
  changes.clear();
  // A Tick before any report raises nothing.
  model->Tick();
  EXPECT_THAT(changes, IsEmpty()) << "no report yet";
  for (const Step& step : steps) {
    // The fixture clock is moved to the step's time before the report arrives, so rate and wait
    // are measured against it.
    now = step.at;
    download->Progress(step.report);
    model->Tick();
    EXPECT_EQ(model->Percent(), step.percent) << step.intent;
    EXPECT_EQ(model->BytesText(), step.bytes) << step.intent;
    EXPECT_EQ(model->EtaText(), step.eta) << step.intent;
    EXPECT_DOUBLE_EQ(model->FileProgress(), step.file) << step.intent;
  }
  EXPECT_EQ(model->FileName(), "c");
  // Closes the model and ends the held download, so that nothing is left pending.
  model->Close();
  download->Cancelled();
}

TEST_F(ModelTest, AFileThatEndsAtOnceStillStaysHalfASecond) {
  Make();
  auto download = StartDownload(300);
  ASSERT_TRUE(download->Called);
  struct Step {
    const char* intent;
    double at;
    InstallProgress report;
    std::string file;
    double progress;
  };
  // a.pak ends at once at 0 s, so at 0.4 s b.pak still waits. At 0.5 s, half a second has passed
  // and b.pak shows 20/100 = 20. A new phase shows c.pak at 0.6 s, at 1/3 = 33.3.
  const std::vector<Step> steps = {
      {"a small file, ended at once", 0.0, {InstallPhase::Downloading, 100, 300, "a.pak", 100, 100}, "a.pak", 100},
      {"the next one waits while the first has been shown less than half a second", 0.4,
       {InstallPhase::Downloading, 110, 300, "b.pak", 10, 100}, "a.pak", 100},
      {"then it shows", 0.5, {InstallPhase::Downloading, 120, 300, "b.pak", 20, 100}, "b.pak", 20},
      {"a new phase shows its file at once", 0.6, {InstallPhase::Checking, 1, 9, "c.pak", 1, 3}, "c.pak",
       100.0 / 3},
  };
  for (const Step& step : steps) {
    now = step.at;
    download->Progress(step.report);
    model->Tick();
    EXPECT_EQ(model->FileName(), step.file) << step.intent;
    EXPECT_DOUBLE_EQ(model->FileProgress(), step.progress) << step.intent;
  }
  // Closes the model and ends the download the fixture started.
  model->Close();
  download->Cancelled();
}

}  // namespace
}  // namespace zm::core::fakes
