// The window's QML over the launcher model and the scripted backend, offscreen: what the views
// show for each state of the model, and what their buttons make the model do.
#include <gtest/gtest.h>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "launcher/window/app.h"
#include "launcher/window/look.h"
#include "launcher/window/main_window.h"
#include "launcher/window/model_adapter.h"
#include "launcher/window/qt_executor.h"
#include "launcher/window/window_slot.h"
#include "launcher_core/model/model_fixture.h"
#include "support/temp_folder.h"

// fontconfig keeps a cache for the life of the process that it frees only on FcFini, which Qt
// does not call.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zm::app {
namespace {

using core::fakes::FakeLauncherBackend;
using core::fakes::MakeInstalled;
using core::fakes::MakePlan;
using core::fakes::MakeReport;

// One application for the whole program: Qt allows no second one.
QGuiApplication& Application() {
  static test::TempFolder* folders = new test::TempFolder();
  static QGuiApplication* application = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    ::setenv("QT_QUICK_CONTROLS_HOVER_ENABLED", "1", 1);
    std::filesystem::create_directories(*folders / "runtime");
    std::filesystem::permissions(*folders / "runtime", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (*folders / "runtime").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (*folders / "cache").c_str(), 1);
    static int argc = 1;
    static char name[] = "launcher_window_test";
    static char* argv[] = {name, nullptr};
    auto* made = new QGuiApplication(argc, argv);
    Look::Apply();
    return made;
  }();
  return *application;
}

// A watch that ended with the client still running.
LaunchWatch StillRunning(int32_t pid) {
  LaunchWatch watch;
  watch.Pid = pid;
  return watch;
}

class WindowTest : public testing::Test {
 protected:
  QGuiApplication& application_ = Application();
  QtExecutor executor;
  core::ExecutorScope scope{executor};
  FakeLauncherBackend backend{executor};
  core::WorkerPool workers{1};
  std::unique_ptr<core::LauncherViewModel> model;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<ModelAdapter> adapter;
  std::unique_ptr<MainWindow> window;

  // Builds the window over a new model; `open` shows it, which starts the check.
  void Make(core::LauncherOptions options = {}) {
    model = std::make_unique<core::LauncherViewModel>(backend, executor, workers, std::move(options));
    engine = std::make_unique<QQmlEngine>();
    adapter = std::make_unique<ModelAdapter>(*model);
    window = std::make_unique<MainWindow>(*engine, *adapter);
  }
  void Open() {
    window->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window->Window()));
  }

  void TearDown() override {
    if (window) window->Window().close();
    window.reset();
    adapter.reset();
    engine.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (model) model->Close();
    Pump(50);
    backend.Verify();
  }

  // Runs the event loop until `done`, at most `ms` milliseconds; the model's work, the fake's
  // answers and the window's ticks all arrive through it.
  bool PumpUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
      if (clock.elapsed() > ms) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QTest::qWait(5);
    }
    return true;
  }
  void Pump(int ms) {
    PumpUntil([] { return false; }, ms);
  }

  // Items hang in the visual tree, not always in the object tree under their parent.
  static QQuickItem* Find(QQuickItem* root, const QString& name) {
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
      if (QQuickItem* found = Find(child, name)) return found;
    return nullptr;
  }
  // The first visible item under `root` that shows `text` (Qt's dialogs name few of their items).
  static QQuickItem* FindText(QQuickItem* root, const QString& text) {
    if (!root->isVisible()) return nullptr;
    if (root->property("text").toString() == text) return root;
    for (QQuickItem* child : root->childItems())
      if (QQuickItem* found = FindText(child, text)) return found;
    return nullptr;
  }
  QQuickItem* Root() const { return window->Window().contentItem(); }
  QQuickItem* Item(const char* name) const {
    QQuickItem* item = Find(window->Window().contentItem(), QString::fromLatin1(name));
    EXPECT_NE(item, nullptr) << "no item named " << name;
    return item;
  }
  std::string Text(const char* name) const {
    QQuickItem* item = Item(name);
    return item ? item->property("text").toString().toStdString() : std::string();
  }
  bool Shown(const char* name) const {
    QQuickItem* item = Item(name);
    return item != nullptr && item->isVisible();
  }
  bool Enabled(const char* name) const {
    QQuickItem* item = Item(name);
    return item != nullptr && item->isEnabled();
  }
  QColor Colour(const char* name, const char* property = "color") const {
    QQuickItem* item = Item(name);
    return item ? item->property(property).value<QColor>() : QColor();
  }
  void Click(const char* name) { ClickItem(Item(name), name); }
  void ClickItem(QQuickItem* item, const char* name) {
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->isVisible() && item->isEnabled()) << name << " cannot be clicked";
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(&window->Window(), Qt::LeftButton, {}, centre.toPoint());
  }
  void Key(int key) { QTest::keyClick(&window->Window(), static_cast<Qt::Key>(key)); }
  QQuickItem* Focused() const { return window->Window().activeFocusItem(); }
  // Up to date with 2025.6.1.1 installed, the window open and every button of its bar enabled.
  void OpenUpToDate(core::LauncherOptions options = {}, std::optional<std::string> notes = std::nullopt) {
    backend.installed[Client()] = MakeInstalled("2025.6.1.1");
    Make(std::move(options));
    backend.ExpectOpenFolder();
    backend.check.Return(MakePlan({.version = "2025.6.1.1", .installed = "2025.6.1.1", .up_to_date = true}));
    backend.notes.Return(std::move(notes));
    Open();
    ExpectStatus("Up to date");
    ASSERT_TRUE(PumpUntil([&] { return Enabled("play") && Enabled("settingsButton"); }));
  }

  // `key` starts the client (which goes on running).
  void ExpectKeyPlays(int key) {
    backend.ExpectStartClient(4242);
    auto watch = backend.watch.Hold();
    Key(key);
    ExpectStatus("Zelvo Marun 2025.6.1.1 is running");
    watch->Succeed(StillRunning(4242));
    Pump(50);
  }

  // Waits until the status line reads `status`.
  void ExpectStatus(const std::string& status) {
    EXPECT_TRUE(PumpUntil([&] { return Text("status") == status; })) << "status is " << Text("status");
  }

  std::filesystem::path Client() const { return backend.Client(); }

  // With ZM_WINDOW_SHOTS naming a folder, keeps a picture of the window there as <name>.png
  // (how the README's pictures are made); otherwise nothing.
  void Shot(const char* name) {
    const char* folder = std::getenv("ZM_WINDOW_SHOTS");
    if (folder == nullptr || *folder == '\0') return;
    Pump(300);
    const QImage image = window->Window().grabWindow();
    EXPECT_TRUE(image.save(QString::fromStdString((std::filesystem::path(folder) / name).string() + ".png")));
  }
};

TEST_F(WindowTest, OpeningStartsTheCheckAndShowsWhatTheModelSays) {
  Make();
  // Before the window opens: the model's first texts, nothing installed.
  EXPECT_EQ(Text("status"), "Starting");
  EXPECT_EQ(Text("newsTitle"), "What's new");
  EXPECT_EQ(Text("versionText"), "not installed");
  EXPECT_FALSE(Shown("settings"));
  EXPECT_FALSE(Shown("prompt"));
  EXPECT_FALSE(Enabled("play"));
  EXPECT_FALSE(Enabled("repair"));
  EXPECT_TRUE(Enabled("settingsButton"));
  EXPECT_TRUE(window->Ticking());

  backend.ExpectOpenFolder();
  auto check = backend.check.Hold();
  Open();
  ExpectStatus("Checking for updates");
  EXPECT_EQ(Text("detail"), "https://updates.example.test/live/");
  Shot("window-checking");
  // Busy: every button of the bottom bar is off while the check runs.
  EXPECT_FALSE(Enabled("settingsButton"));

  // Closing the window stops the timer and cancels the check.
  window->Window().close();
  EXPECT_FALSE(window->Ticking());
  EXPECT_TRUE(check->Token.stop_requested());
  check->Cancelled();
  Pump(50);
}

TEST_F(WindowTest, DownloadShowsProgressThenReady) {
  Make();
  backend.ExpectOpenFolder();
  backend.check.Return(MakePlan({.version = "2025.6.1.1", .fetch = 2, .bytes = 4000}));
  backend.notes.Return(std::optional<std::string>("Better boats."));
  auto download = backend.download.Hold();
  Open();
  ExpectStatus("Installing Zelvo Marun 2025.6.1.1");
  ASSERT_TRUE(PumpUntil([&] { return Shown("progress"); }));
  EXPECT_EQ(Text("detail"), "2 files, 4.0 KB");
  const std::string name = "data/textures/a-very-long-folder-name/and-a-longer-file-name-that-ends-here.pak";
  download->Progress(InstallProgress{.Phase = InstallPhase::Downloading, .Done = 0, .Total = 4000,
                                     .File = name, .FileDone = 0, .FileTotal = 1000});
  ASSERT_TRUE(PumpUntil([&] { return Text("percent") == "0%"; }));
  Shot("window-install-start");

  // A long name keeps its first 8 characters, then "…", then its end.
  download->Progress(InstallProgress{.Phase = InstallPhase::Downloading, .Done = 2000, .Total = 4000,
                                     .File = name, .FileDone = 250, .FileTotal = 1000});
  // The window's 200 ms timer brings the meter to the screen.
  ASSERT_TRUE(PumpUntil([&] { return Text("percent") == "50%"; }));
  EXPECT_DOUBLE_EQ(Item("overall")->property("value").toDouble(), 50);
  EXPECT_DOUBLE_EQ(Item("fileProgress")->property("value").toDouble(), 25);
  const QString shown = Item("fileName")->property("text").toString();
  EXPECT_TRUE(shown.startsWith(QString::fromStdString(name.substr(0, 8)) + QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QStringLiteral("ends-here.pak"))) << shown.toStdString();
  EXPECT_LT(shown.size(), static_cast<qsizetype>(name.size()));
  EXPECT_EQ(Text("bytes"), "2.0 KB of 4.0 KB");
  Shot("window-install-middle");
  download->Progress(InstallProgress{.Phase = InstallPhase::Downloading, .Done = 4000, .Total = 4000,
                                     .File = name, .FileDone = 1000, .FileTotal = 1000});
  ASSERT_TRUE(PumpUntil([&] { return Text("percent") == "100%"; }));
  Shot("window-install-end");

  backend.installed[Client()] = MakeInstalled("2025.6.1.1");
  backend.ExpectApply({.Report = MakeReport("2025.6.1.1", 2, 0, 0)});
  download->Succeed();
  ExpectStatus("Installed 2025.6.1.1");
  EXPECT_EQ(Text("detail"), "2 added, 0 replaced, 0 removed");
  EXPECT_FALSE(Shown("progress"));
  EXPECT_EQ(Text("versionText"), "2025.6.1.1");
  // The road ends (and the buttons come on) after its last status line.
  EXPECT_TRUE(PumpUntil([&] { return Enabled("play") && Enabled("repair"); }));
  EXPECT_EQ(Colour("status"), QColor(0xE8, 0xC8, 0x72));
  EXPECT_TRUE(PumpUntil([&] { return Text("newsText").find("Better boats.") != std::string::npos; }));
  EXPECT_FALSE(Shown("newsBar")) << "a short text needs no scroll bar";
  Shot("window-ready");
}

TEST_F(WindowTest, APromptShowsItsButtonsAndTheirAnswerGoesToTheModel) {
  Make();
  backend.ExpectOpenFolder();
  backend.check.Throw(HttpRequestError("connection refused"));
  Open();
  ExpectStatus("Could not reach the update server");
  ASSERT_TRUE(PumpUntil([&] { return Shown("prompt"); }));
  // A failure: the status and the prompt frame take the error colours.
  EXPECT_EQ(Colour("status"), QColor(0xFF, 0x80, 0x73));
  EXPECT_EQ(Colour("prompt", "edge"), QColor(0xFF, 0x80, 0x73));
  EXPECT_EQ(Text("promptText"), "Could not reach the update server: connection refused");
  EXPECT_EQ(Text("promptAction0"), "Try again");
  EXPECT_TRUE(Item("promptAction0")->property("go").toBool());
  Shot("window-prompt");

  // "Try again" answers the prompt, which goes, and the check runs again.
  backend.ExpectOpenFolder();
  auto again = backend.check.Hold();
  Click("promptAction0");
  ExpectStatus("Checking for updates");
  EXPECT_FALSE(Shown("prompt"));
  EXPECT_TRUE(again->Called);
  again->Succeed(MakePlan({.version = "2025.6.1.1", .up_to_date = true}));
  backend.notes.Return(std::nullopt);
  Pump(50);
}

TEST_F(WindowTest, PlayRepairAndEnterRunTheirCommands) {
  backend.installed[Client()] = MakeInstalled("2025.6.1.1");
  Make();
  backend.ExpectOpenFolder();
  backend.check.Return(MakePlan({.version = "2025.6.1.1", .installed = "2025.6.1.1", .up_to_date = true}));
  backend.notes.Return(std::nullopt);
  Open();
  ExpectStatus("Up to date");
  ASSERT_TRUE(PumpUntil([&] { return Enabled("play"); }));

  // Repair: its own Stop prompt, which stops it.
  auto repair = backend.repair.Hold();
  Click("repair");
  ExpectStatus("Checking files");
  ASSERT_TRUE(PumpUntil([&] { return Shown("prompt"); }));
  EXPECT_EQ(Text("promptAction0"), "Stop");
  EXPECT_FALSE(Enabled("play"));
  Click("promptAction0");
  ASSERT_TRUE(PumpUntil([&] { return repair->Token.stop_requested(); }));
  repair->Cancelled();
  ExpectStatus("Repair stopped");
  // A warning: the status takes the warning colour.
  EXPECT_EQ(Colour("status"), QColor(0xE9, 0xB4, 0x4C));

  // Enter is Play while Play is enabled.
  ASSERT_TRUE(PumpUntil([&] { return Enabled("play"); }));
  backend.ExpectStartClient(4242);
  auto watch = backend.watch.Hold();
  QTest::keyClick(&window->Window(), Qt::Key_Return);
  ExpectStatus("Zelvo Marun 2025.6.1.1 is running");
  watch->Succeed(StillRunning(4242));
  Pump(50);

  // And the button itself.
  backend.ExpectStartClient(4343);
  auto second = backend.watch.Hold();
  ASSERT_TRUE(PumpUntil([&] { return Enabled("play"); }));
  Click("play");
  ExpectStatus("Zelvo Marun 2025.6.1.1 is running");
  EXPECT_EQ(Text("detail"), "Process 4343; watching its first 60 s");
  second->Succeed(StillRunning(4343));
  Pump(50);
}

TEST_F(WindowTest, SettingsPanelSavesAndShowsItsError) {
  test::TempFolder folder;
  backend.installed[Client()] = MakeInstalled("2025.6.1.1");
  backend.install_root = folder / "games";
  Make({.LauncherFolder = folder.Path(), .DefaultInstallFolder = folder.Path()});
  backend.ExpectOpenFolder();
  backend.check.Return(MakePlan({.version = "2025.6.1.1", .installed = "2025.6.1.1", .up_to_date = true}));
  backend.notes.Return(std::nullopt);
  Open();
  ExpectStatus("Up to date");
  ASSERT_TRUE(PumpUntil([&] { return Enabled("settingsButton"); }));

  Click("settingsButton");
  ASSERT_TRUE(PumpUntil([&] { return Shown("settings"); }));
  EXPECT_FALSE(Shown("statusView"));
  EXPECT_EQ(Text("installFolder"), (folder / "games").string());
  EXPECT_FALSE(Shown("settingsError"));
  // The bottom bar stays, every button off.
  EXPECT_FALSE(Enabled("play"));
  EXPECT_FALSE(Enabled("repair"));
  EXPECT_FALSE(Enabled("settingsButton"));
  EXPECT_TRUE(Shown("browse"));
  Shot("window-settings");

  // A blank folder: the panel stays with the reason.
  Item("installFolder")->forceActiveFocus();
  QTest::keySequence(&window->Window(), QKeySequence::SelectAll);
  QTest::keyClick(&window->Window(), Qt::Key_Space);
  EXPECT_EQ(model->InstallFolder(), " ");
  Click("save");
  ASSERT_TRUE(PumpUntil([&] { return Shown("settingsError"); }));
  EXPECT_FALSE(Text("settingsError").empty());
  EXPECT_TRUE(Shown("settings"));

  // The picker's choice shows in the box; a location without a local path changes nothing.
  adapter->pickFolder(QUrl(QStringLiteral("https://example.test/folder")));
  EXPECT_EQ(model->InstallFolder(), " ");
  adapter->pickFolder(QUrl::fromLocalFile(QString::fromStdString((folder / "elsewhere").string())));
  ASSERT_TRUE(PumpUntil([&] { return Text("installFolder") == (folder / "elsewhere").string(); }));

  // Saving a new folder closes the panel, writes launcher.json and checks the new folder.
  backend.ExpectOpenFolder();
  auto check = backend.check.Hold();
  Click("save");
  ASSERT_TRUE(PumpUntil([&] { return Shown("statusView"); }));
  EXPECT_FALSE(Shown("settings"));
  EXPECT_EQ(backend.install_root, folder / "elsewhere");
  EXPECT_TRUE(std::filesystem::exists(folder / "launcher.json"));
  ExpectStatus("Checking for updates");
  check->Cancelled();
  Pump(50);
}

TEST_F(WindowTest, CancelLeavesTheSettingsPanel) {
  Make();
  backend.ExpectOpenFolder();
  backend.check.Return(MakePlan({.version = "2025.6.1.1", .up_to_date = true}));
  backend.notes.Return(std::nullopt);
  Open();
  ASSERT_TRUE(PumpUntil([&] { return Enabled("settingsButton"); }));
  Click("settingsButton");
  ASSERT_TRUE(PumpUntil([&] { return Shown("settings"); }));
  Click("cancel");
  ASSERT_TRUE(PumpUntil([&] { return Shown("statusView"); }));
  EXPECT_TRUE(Enabled("settingsButton"));
}

// WCAG's contrast ratio of two opaque colours: 4.5 and more reads as body text.
double Contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(WindowTest, FolderPickerOpensAtTheFolderWithNothingSelectedSoOpenKeepsIt) {
  test::TempFolder folder;
  const std::filesystem::path games = folder / "games";
  std::filesystem::create_directories(games / "client");
  std::filesystem::create_directories(games / "saves");
  backend.install_root = games;
  OpenUpToDate({.LauncherFolder = folder.Path(), .DefaultInstallFolder = folder.Path()});
  Click("settingsButton");
  ASSERT_TRUE(PumpUntil([&] { return Shown("settings"); }));
  ASSERT_EQ(Text("installFolder"), games.string());

  // Offscreen there is no desktop dialog: this is Qt's own, which would select `client`.
  const auto open_picker = [&] {
    Click("browse");
    return PumpUntil([&] { return FindText(Root(), "Open") && FindText(Root(), "saves"); });
  };
  ASSERT_TRUE(open_picker());
  EXPECT_EQ(Text("installFolder"), games.string());
  Shot("window-picker");

  // Every row reads: the plain rows and the one a click selects.
  QQuickItem* client = FindText(Root(), "client");
  QQuickItem* row = client->parentItem();
  while (row && !row->objectName().startsWith(QStringLiteral("folderDialogDelegate"))) row = row->parentItem();
  ASSERT_NE(row, nullptr);
  // The row's text colour against what the screen shows at the row's right end, past its text.
  const auto row_contrast = [&] {
    const QImage shown = window->Window().grabWindow();
    const QPoint right = row->mapToScene(QPointF(row->width() - 4, row->height() / 2)).toPoint();
    return Contrast(client->property("color").value<QColor>(), shown.pixelColor(right));
  };
  EXPECT_FALSE(row->property("highlighted").toBool()) << "nothing is selected when the picker opens" << Find(Root(), "folderDialogListView")->property("currentIndex").toInt();
  EXPECT_GE(row_contrast(), 4.5);
  QTest::mouseMove(&window->Window(), client->mapToScene(QPointF(2, 2)).toPoint());
  Pump(50);
  EXPECT_GE(row_contrast(), 4.5) << "under the pointer";

  // Open at once keeps the folder shown.
  ClickItem(FindText(Root(), "Open"), "Open");
  ASSERT_TRUE(PumpUntil([&] { return FindText(Root(), "Open") == nullptr; }));
  Pump(50);
  EXPECT_EQ(model->InstallFolder(), games.string());
  EXPECT_EQ(Text("installFolder"), games.string());
  EXPECT_FALSE(Shown("settingsError"));

  // A row the player picks is the choice, and it reads while selected.
  ASSERT_TRUE(open_picker());
  client = FindText(Root(), "client");
  ClickItem(client, "client");
  ASSERT_TRUE(PumpUntil([&] { return row->property("highlighted").toBool(); }));
  EXPECT_GE(row_contrast(), 4.5) << "selected, under the pointer";
  QTest::mouseMove(&window->Window(), QPoint(5, 5));
  Pump(50);
  EXPECT_GE(row_contrast(), 4.5) << "selected";
  ClickItem(FindText(Root(), "Open"), "Open");
  ASSERT_TRUE(PumpUntil([&] { return Text("installFolder") == (games / "client").string(); }));
  // Nothing is saved until Save.
  EXPECT_EQ(backend.install_root, games);

  // Escape closes the picker alone, then the panel.
  ASSERT_TRUE(open_picker());
  Key(Qt::Key_Escape);
  ASSERT_TRUE(PumpUntil([&] { return FindText(Root(), "Open") == nullptr; }));
  Pump(50);
  EXPECT_TRUE(Shown("settings"));
  EXPECT_EQ(Text("installFolder"), (games / "client").string());
  Key(Qt::Key_Escape);
  ASSERT_TRUE(PumpUntil([&] { return Shown("statusView"); }));
}

TEST_F(WindowTest, KeysDoWhatTheFocusedControlOrTheWindowSays) {
  test::TempFolder folder;
  backend.install_root = folder / "games";
  OpenUpToDate({.LauncherFolder = folder.Path(), .DefaultInstallFolder = folder.Path()});

  // The Tab order of the bottom bar, as it was: Repair files, Settings, Play, and round again.
  for (const char* name : {"repair", "settingsButton", "play", "repair"}) {
    Key(Qt::Key_Tab);
    EXPECT_EQ(Focused(), Item(name)) << name;
  }

  // Enter on a focused button presses that button, not Play.
  Item("settingsButton")->forceActiveFocus();
  Key(Qt::Key_Return);
  ASSERT_TRUE(PumpUntil([&] { return Shown("settings"); }));
  // Escape leaves the panel as Cancel does.
  Key(Qt::Key_Escape);
  ASSERT_TRUE(PumpUntil([&] { return Shown("statusView"); }));
  EXPECT_FALSE(model->ShowSettings());

  // Enter in the folder box saves: a blank folder shows its reason.
  Item("settingsButton")->forceActiveFocus();
  Key(Qt::Key_Enter);
  ASSERT_TRUE(PumpUntil([&] { return Shown("settings"); }));
  Item("installFolder")->forceActiveFocus();
  QTest::keySequence(&window->Window(), QKeySequence::SelectAll);
  Key(Qt::Key_Space);
  Key(Qt::Key_Return);
  ASSERT_TRUE(PumpUntil([&] { return Shown("settingsError"); }));
  // A focused Save or Cancel takes Enter too.
  Item("cancel")->forceActiveFocus();
  Key(Qt::Key_Return);
  ASSERT_TRUE(PumpUntil([&] { return Shown("statusView"); }));

  // A focused prompt button: Enter stops the repair.
  auto repair = backend.repair.Hold();
  Click("repair");
  ASSERT_TRUE(PumpUntil([&] { return Shown("prompt"); }));
  Item("promptAction0")->forceActiveFocus();
  Key(Qt::Key_Return);
  ASSERT_TRUE(PumpUntil([&] { return repair->Token.stop_requested(); }));
  repair->Cancelled();
  ExpectStatus("Repair stopped");
  ASSERT_TRUE(PumpUntil([&] { return Enabled("play"); }));

  // With no button focused, Enter is Play while Play is enabled.
  window->Window().contentItem()->forceActiveFocus();
  ExpectKeyPlays(Qt::Key_Enter);
}

TEST_F(WindowTest, NewsShowsItsBarBesideTheTextWhileItOverflowsAndScrollsWithKeys) {
  std::string notes = "# Zelvo Marun 2025.6.1.1\n\n";
  for (int i = 1; i <= 12; ++i)
    notes += "- Change " + std::to_string(i) + ": boats, carts and ferries keep their cargo when the harbour closes\n";
  OpenUpToDate({}, notes);
  ASSERT_TRUE(PumpUntil([&] { return Text("newsText").find("Change 12") != std::string::npos; }));
  Pump(50);

  // The title is bold, at weight 700.
  EXPECT_EQ(Item("newsTitle")->property("font").value<QFont>().weight(), QFont::Bold);

  // The bar shows, to the right of the text and not over it.
  QQuickItem* scroll = Item("newsScroll");
  QQuickItem* bar = Item("newsBar");
  ASSERT_TRUE(Shown("newsBar"));
  EXPECT_GE(bar->mapToScene(QPointF(0, 0)).x(), scroll->mapToScene(QPointF(scroll->width(), 0)).x());
  EXPECT_GT(bar->width(), 0);

  // A wrapped bullet line hangs: its text starts right of the bullet on every line.
  QQuickItem* bullet = Find(Root(), QStringLiteral("newsLine2"));
  ASSERT_NE(bullet, nullptr);
  EXPECT_GT(bullet->x(), 0);
  EXPECT_GE(bullet->height(), 32) << "the line wraps";
  EXPECT_EQ(bullet->property("text").toString().left(7), QStringLiteral("Change "));
  Shot("window-news");

  // A click gives the news the keys; then they scroll it, within its ends.
  ClickItem(scroll, "newsScroll");
  ASSERT_TRUE(scroll->hasActiveFocus());
  const double end = scroll->property("contentHeight").toDouble() - scroll->height();
  ASSERT_GT(end, 32);
  struct Step {
    Qt::Key key;
    double y;
  };
  const double page = scroll->height() - 16;
  for (const Step& step : std::vector<Step>{{Qt::Key_Up, 0},
                                            {Qt::Key_Down, 16},
                                            {Qt::Key_PageDown, std::min(end, 16 + page)},
                                            {Qt::Key_End, end},
                                            {Qt::Key_Down, end},
                                            {Qt::Key_PageUp, std::max(0.0, end - page)},
                                            {Qt::Key_Home, 0}}) {
    Key(step.key);
    EXPECT_DOUBLE_EQ(scroll->property("contentY").toDouble(), step.y) << "key " << step.key;
  }
  // Keys that scroll nothing still reach the window: Enter is Play.
  ExpectKeyPlays(Qt::Key_Return);
}

TEST_F(WindowTest, ASecondWindowOpensOffsetFromTheFirst) {
  // Another launcher's window holds the first slot of the session.
  WindowSlot other;
  ASSERT_EQ(other.Index(), 0);
  Make();
  backend.ExpectOpenFolder();
  auto check = backend.check.Hold();
  Open();
  const QRect area = window->Window().screen()->availableGeometry();
  const QPoint centred(area.x() + (area.width() - window->Window().width()) / 2,
                       area.y() + (area.height() - window->Window().height()) / 2);
  // The offscreen screen is narrower than the window, whose x the platform then places itself.
  EXPECT_EQ(window->Window().position().y(), centred.y() + MainWindow::SlotOffset);
  EXPECT_GT(window->Window().position().x(), centred.x());
  check->Cancelled();
  Pump(50);
}

TEST(WindowSlotTest, EachWindowTakesTheFirstFreeSlotAndGivesItBack) {
  test::TempFolder folder;
  const QString where = QString::fromStdString(folder.Path().string());
  auto first = std::make_unique<WindowSlot>(where);
  WindowSlot second(where);
  EXPECT_EQ(first->Index(), 0);
  EXPECT_EQ(second.Index(), 1);
  first.reset();
  EXPECT_EQ(WindowSlot(where).Index(), 0) << "a closed window's slot is free again";
  // All taken, or no folder to keep them in: the first place, without a lock.
  std::vector<std::unique_ptr<WindowSlot>> all;
  for (int i = 0; i < WindowSlot::Slots; ++i) all.push_back(std::make_unique<WindowSlot>(where));
  EXPECT_EQ(WindowSlot(where).Index(), 0);
  EXPECT_EQ(WindowSlot(where + QStringLiteral("/missing")).Index(), 0);
}

TEST_F(WindowTest, BevelledButtonsFollowPointerPressAndEnabledState) {
  Make();
  backend.ExpectOpenFolder();
  backend.check.Return(MakePlan({.version = "2025.6.1.1", .up_to_date = true}));
  backend.notes.Return(std::nullopt);
  Open();
  ASSERT_TRUE(PumpUntil([&] { return Enabled("settingsButton"); }));
  QQuickItem* button = Item("settingsButton");
  QQuickItem* hi = Find(button, QStringLiteral("hi"));
  QQuickItem* lo = Find(button, QStringLiteral("lo"));
  ASSERT_TRUE(hi && lo);
  const QColor kHi(0x6C, 0x66, 0x5C), kLo(0x0F, 0x0E, 0x0C), kFace(0x37, 0x34, 0x2F), kFaceHover(0x40, 0x3C, 0x36);

  // At rest: raised, light edge top left and dark edge bottom right.
  EXPECT_EQ(hi->property("edge").value<QColor>(), kHi);
  EXPECT_EQ(lo->property("edge").value<QColor>(), kLo);
  EXPECT_EQ(lo->property("background").value<QColor>(), kFace);

  // Under the pointer the face lightens; pressed, the edges swap.
  const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
  QTest::mouseMove(&window->Window(), centre);
  EXPECT_TRUE(PumpUntil([&] { return lo->property("background").value<QColor>() == kFaceHover; }));
  // Resting there brings its tool tip, in the Stone colours rather than the toolkit's pale yellow.
  QQuickItem* tip = nullptr;
  ASSERT_TRUE(PumpUntil([&] { return (tip = FindText(Root(), QStringLiteral("Install folder"))) != nullptr; }));
  EXPECT_EQ(tip->property("color").value<QColor>(), QColor(0xDC, 0xD8, 0xCF));
  QQuickItem* tip_frame = tip->parentItem()->property("background").value<QQuickItem*>();
  ASSERT_NE(tip_frame, nullptr);
  EXPECT_EQ(tip_frame->property("color").value<QColor>(), kFace);
  QTest::mousePress(&window->Window(), Qt::LeftButton, {}, centre);
  EXPECT_EQ(hi->property("edge").value<QColor>(), kLo);
  EXPECT_EQ(lo->property("edge").value<QColor>(), kHi);
  // Released away from the button: nothing is clicked.
  QTest::mouseRelease(&window->Window(), Qt::LeftButton, {}, QPoint(700, 200));
  EXPECT_FALSE(Shown("settings"));

  // Disabled (nothing installed, so Play): dim text at 0.6 opacity, also for the primary button.
  QQuickItem* play = Item("play");
  EXPECT_FALSE(play->isEnabled());
  EXPECT_DOUBLE_EQ(play->opacity(), 0.6);
  EXPECT_EQ(play->property("contentItem").value<QQuickItem*>()->property("color").value<QColor>(),
            QColor(0xA1, 0x9B, 0x8F));
}

TEST_F(WindowTest, ExitRequestFromAnotherThreadClosesTheWindowAndEndsTheLoopWithZero) {
  model = std::make_unique<core::LauncherViewModel>(backend, executor, workers);
  backend.ExpectOpenFolder();
  auto check = backend.check.Hold();
  // Once the check runs, a thread other than the UI thread asks to exit.
  std::thread asker;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (check->Called && !asker.joinable()) asker = std::thread([this] { model->ExitRequested.Raise(); });
  });
  poll.start(20);
  const int code = App::RunLoop(*model);
  poll.stop();
  asker.join();
  EXPECT_EQ(code, 0);
  // The window's closing handler ran: the model's work is cancelled.
  EXPECT_TRUE(check->Token.stop_requested());
  check->Cancelled();
}

}  // namespace
}  // namespace zm::app
