// The win-x64 window in this process over the real model and engine, against releases on the
// in-process loopback server, on the X display that CTest starts: driven through its own
// buttons and text box, and checked element by element against the model's values. Pictures of
// its main states land in the build folder (docs/ keeps copies).
#include <windows.h>
#include <objbase.h>
#include <commctrl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "launcher/console_runs.h"
#include "launcher/program.h"
#include "launcher/win32/main_window.h"
#include "launcher/win32/ui_executor.h"
#include "launcher/windows_window_runs.h"
#include "launcher_core/model/installer_backend.h"
#include "launcher_core/model/launcher_view_model.h"
#include "launcher_core/settings/update_address.h"
#include "launcher_core/tasks/worker_pool.h"
#include "support/test_http_server.h"
#include "updates/documents/server_layout.h"
#include "updates/documents/state_documents.h"

namespace fs = std::filesystem;

namespace zm::app {
namespace {

using namespace test_console;
using namespace test_window;
using namespace win32;

class WindowsWindowTest : public ConsoleRuns {
 protected:
  WindowsWindowTest() {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    server_.ServeFolder(publisher_.Root());
    url_ = server_.BaseUrl();
  }

  ~WindowsWindowTest() override {
    CloseWindow();
    // The order the launcher tears down in: workers (an apply finishes), executor, model.
    workers_.reset();
    executor_.reset();
    model_.reset();
    backend_.reset();
    ::CoUninitialize();
  }

  void Open(const fs::path& root) {
    workers_.emplace();
    executor_.emplace();
    const core::LogLine log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    const core::UpdateAddress address = core::UpdateAddress::Choose(url_, std::nullopt, log);
    backend_ = std::make_unique<core::InstallerBackend>(address.Source(), Platform(), Program::Version(), root,
                                                        std::nullopt, std::vector<std::string>{}, log,
                                                        Program::TrustedKeys(), nullptr, *workers_);
    core::LauncherOptions options;
    options.LauncherFolder = temp_ / "launcher";
    options.DefaultInstallFolder = root;
    options.WatchTime = std::chrono::seconds(1);
    fs::create_directories(*options.LauncherFolder);
    model_.emplace(*backend_, *executor_, *workers_, options);
    model_->Log.Subscribe([this](const std::string& line) { lines_.push_back(line); });
    scope_.emplace(*executor_);
    window_.emplace(*model_);
    window_->Show();
  }

  void CloseWindow() {
    if (!window_) return;
    if (window_->Handle() != nullptr) ::SendMessageW(window_->Handle(), WM_CLOSE, 0, 0);
    window_.reset();
    scope_.reset();
  }

  HWND At(int id) const { return ElementOf(window_->Handle(), id); }

  bool Until(const std::function<bool()>& done) {
    return PumpUntil(done, [this](MSG& message) { return window_ && window_->PreTranslate(message); });
  }
  bool UntilPhase(core::Phase phase) {
    return Until([&] { return model_->Phase() == phase && !model_->Busy(); });
  }

  // A click as the user makes it: the button's own BM_CLICK, which does nothing while it is
  // disabled or hidden.
  void Click(int id) {
    HWND button = At(id);
    ASSERT_NE(button, nullptr) << "no element " << id;
    ASSERT_TRUE(Shown(button)) << TextOf(button) << " is hidden";
    ASSERT_TRUE(::IsWindowEnabled(button)) << TextOf(button) << " is disabled";
    ::SendMessageW(button, BM_CLICK, 0, 0);
  }

  // A key as the keyboard gives it to the focused control, through the window's navigation.
  void Key(WPARAM key) {
    HWND focus = ::GetFocus();
    ::PostMessageW(focus, WM_KEYDOWN, key, 1);
    ::PostMessageW(focus, WM_KEYUP, key, 1 | (1u << 30) | (1u << 31));
    Until([] { return true; });
  }

  void Type(int id, const std::string& text) {
    ::SendMessageW(At(id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Sys::WideOf(text).c_str()));
  }

  // Every element against the model: its text, visibility, enabled state and classes.
  void ExpectShowsTheModel() {
    const core::LauncherViewModel& m = *model_;
    const bool settings = m.ShowSettings();
    const bool status = !settings;
    const bool progress = status && m.ShowProgress();
    const bool prompt = status && m.HasPrompt();
    const auto number = [](double value) {
      char text[32];
      std::snprintf(text, sizeof(text), "%g", value);
      return std::string(text);
    };
    struct Row {
      int id;
      std::string text;
      bool visible;
    };
    const Row rows[] = {
        {Title, "Zelvo Marun", true},
        {VersionText, m.VersionText(), true},
        {Status, m.Status(), status},
        {Detail, m.Detail(), status},
        {Overall, number(m.Overall()), progress},
        {FileName, m.FileName(), progress},
        {Percent, m.Percent(), progress},
        {FileProgress, number(m.FileProgress()), progress},
        {BytesText, m.BytesText(), progress},
        {EtaText, m.EtaText(), progress},
        {PromptText, m.Prompt() ? m.Prompt()->Text() : "", prompt},
        {NewsTitle, m.NewsTitle(), status},
        {NewsText, m.NewsText(), status},
        {SettingsHeading, "Settings", settings},
        {InstallFolderLabel, "Install folder", settings},
        {InstallFolder, m.InstallFolder(), settings},
        {Browse, "Browse", settings},
        {SettingsError, m.SettingsError().value_or(""), settings && m.SettingsError().has_value()},
        {Save, "Save", settings},
        {Cancel, "Cancel", settings},
        {LauncherVersion, m.LauncherVersionText(), settings},
        {Repair, "Repair files", true},
        {Settings, "Settings", true},
        {Play, "Play", true},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE("element " + std::to_string(row.id) + " in phase " + std::string(core::PhaseName(m.Phase())));
      EXPECT_EQ(TextOf(At(row.id)), row.text);
      EXPECT_EQ(Shown(At(row.id)), row.visible);
    }
    EXPECT_EQ(::IsWindowEnabled(At(Repair)) != FALSE, m.CanRepair());
    EXPECT_EQ(::IsWindowEnabled(At(Settings)) != FALSE, m.CanOpenSettings());
    EXPECT_EQ(::IsWindowEnabled(At(Play)) != FALSE, m.CanPlay());
    EXPECT_EQ((ClassesOf(At(Status)) & Class::Warn) != 0, m.IsWarn());
    EXPECT_EQ((ClassesOf(At(Status)) & Class::Bad) != 0, m.IsBad());
    EXPECT_EQ((ClassesOf(At(PromptText)) & Class::Bad) != 0, m.Prompt() && m.Prompt()->IsBad());
    EXPECT_NE(ClassesOf(At(Play)) & Class::PlayButton, 0u);
    const std::size_t actions = m.Prompt() ? m.Prompt()->Actions().size() : 0;
    for (std::size_t i = 0; i < actions; ++i) {
      const core::PromptAction& action = m.Prompt()->Actions()[i];
      HWND button = At(PromptAction + static_cast<int>(i));
      EXPECT_EQ(TextOf(button), action.Label());
      EXPECT_EQ(Shown(button), prompt);
      EXPECT_EQ((ClassesOf(button) & Class::Go) != 0, action.Primary()) << action.Label();
    }
    EXPECT_EQ(At(PromptAction + static_cast<int>(actions)), nullptr) << "a button beyond the prompt's actions";
  }

  void Picture(const char* name) { test_window::Picture(window_->Handle(), fs::path(ZM_BUILD_DIR) / name); }

  std::string Object(const std::string& version, const std::string& file) const {
    return Format::ObjectPath(publisher_.EntryOf(version, file, Platform()).Sha256().Hex());
  }

  test::TestHttpServer server_;
  std::optional<core::WorkerPool> workers_;
  std::optional<win32::UiExecutor> executor_;
  std::unique_ptr<core::InstallerBackend> backend_;
  std::optional<core::LauncherViewModel> model_;
  std::optional<core::ExecutorScope> scope_;
  std::optional<MainWindow> window_;
  std::vector<std::string> lines_;
};

// The main road: the check starts when the window opens, the download shows its progress, the
// window shows Ready; Repair checks every file; Tab walks the buttons and Enter plays.
TEST_F(WindowsWindowTest, InstallsWithProgressShowsReadyRepairsAndPlays) {
  Release("2025.6.1.1", 1, {{ClientName(), Client(0)}, {"data/world.bin", test::FileSpec::File(std::string(300000, 'w'))}});
  const std::string held = Object("2025.6.1.1", "data/world.bin");
  server_.SetFault(held, {.times = 1, .held = true});
  Open(Root());
  EXPECT_TRUE(window_->Ticking());
  ASSERT_TRUE(Until([&] { return model_->ShowProgress() && !server_.RequestsFor(held).empty(); }));
  ExpectShowsTheModel();
  Picture("window-win-downloading.png");
  server_.ReleaseHeld();

  ASSERT_TRUE(UntilPhase(core::Phase::Ready)) << model_->Status() << " · " << model_->Detail();
  ExpectShowsTheModel();
  Picture("window-win-ready.png");

  fs::remove(ClientFolder() / "data" / "world.bin");
  Click(Repair);
  ASSERT_TRUE(Until([&] { return !model_->Busy(); }));
  ExpectShowsTheModel();
  EXPECT_TRUE(fs::exists(ClientFolder() / "data" / "world.bin")) << model_->Status() << " · " << model_->Detail();

  // The keyboard: Tab walks the bottom bar in the tree's order, Enter plays.
  ::SetFocus(At(Repair));
  Key(VK_TAB);
  EXPECT_EQ(::GetFocus(), At(Settings));
  Key(VK_TAB);
  EXPECT_EQ(::GetFocus(), At(Play));
  lines_.clear();
  Key(VK_RETURN);
  ASSERT_TRUE(Until([&] { return !model_->Busy() && !lines_.empty(); })) << model_->Status();
  EXPECT_THAT(lines_, testing::Contains(testing::StartsWith("[Launching]")));
  ExpectShowsTheModel();
}

// A refused update shows the bad tone and a prompt whose Try again checks again; once the server
// serves a signed channel, that check installs it.
TEST_F(WindowsWindowTest, ARefusalOffersTryAgainWhichChecksAgain) {
  Release("2025.6.1.1", 1, {{ClientName(), Client(0)}});
  publisher_.WriteChannel({.version = "2025.6.1.1", .serial = 1, .platforms = {Platform()}, .sign = false});
  Open(Root());
  ASSERT_TRUE(UntilPhase(core::Phase::Refused)) << model_->Status();
  ASSERT_TRUE(model_->HasPrompt());
  EXPECT_TRUE(model_->IsBad());
  ExpectShowsTheModel();
  Picture("window-win-prompt.png");

  publisher_.WriteChannel({.version = "2025.6.1.1", .serial = 1, .platforms = {Platform()}});
  int retry = -1;
  for (std::size_t i = 0; i < model_->Prompt()->Actions().size(); ++i)
    if (model_->Prompt()->Actions()[i].Id() == "retry") retry = static_cast<int>(i);
  ASSERT_GE(retry, 0);
  EXPECT_EQ(TextOf(At(PromptAction + retry)), "Try again");
  Click(PromptAction + retry);
  ASSERT_TRUE(UntilPhase(core::Phase::Ready)) << model_->Status() << " · " << model_->Detail();
  ExpectShowsTheModel();
}

// The settings panel replaces the status view and disables the bottom bar; the text box writes
// the model as it is typed into, Save stores the folder and the new folder gets a fresh install.
TEST_F(WindowsWindowTest, TheSettingsPanelSavesAChangedFolder) {
  Release("2025.6.1.1", 1, {{ClientName(), Client(0)}});
  Open(Root());
  ASSERT_TRUE(UntilPhase(core::Phase::Ready)) << model_->Status();
  Click(Settings);
  ASSERT_TRUE(Until([&] { return model_->ShowSettings(); }));
  ExpectShowsTheModel();

  const fs::path other = temp_ / "other";
  Type(InstallFolder, other.string());
  ASSERT_TRUE(Until([&] { return model_->InstallFolder() == other.string(); }));
  ExpectShowsTheModel();
  Picture("window-win-settings.png");
  Click(Save);
  ASSERT_TRUE(Until([&] { return !model_->ShowSettings() && !model_->Busy() && model_->Phase() == core::Phase::Ready; }))
      << model_->Status() << " · " << model_->SettingsError().value_or("");
  ExpectShowsTheModel();
  EXPECT_TRUE(fs::exists(other / "client" / ClientName()));
}

// Closing the window in the middle of a download cancels the model's work: when everything has
// ended, the client folder holds the old release or the new one, never a mix.
TEST_F(WindowsWindowTest, ClosingDuringAnInstallLeavesTheOldOrTheNewRelease) {
  Release("2025.6.1.1", 1, {{ClientName(), Client(0)}, {"a.txt", test::FileSpec::File("first")}});
  Open(Root());
  ASSERT_TRUE(UntilPhase(core::Phase::Ready)) << model_->Status();
  CloseWindow();
  workers_.reset();
  executor_.reset();
  model_.reset();
  backend_.reset();

  Release("2025.7.1.1", 2, {{ClientName(), Client(0)}, {"a.txt", test::FileSpec::File("second")},
                            {"b.bin", test::FileSpec::File(std::string(200000, 'b'))}});
  const std::string held = Object("2025.7.1.1", "b.bin");
  server_.SetFault(held, {.held = true});
  Open(Root());
  ASSERT_TRUE(Until([&] { return !server_.RequestsFor(held).empty(); }));
  EXPECT_FALSE(window_->Closed());
  ::PostMessageW(window_->Handle(), WM_CLOSE, 0, 0);
  ASSERT_TRUE(Until([&] { return window_->Closed(); }));
  EXPECT_FALSE(window_->Ticking());
  server_.ReleaseHeld();
  CloseWindow();
  workers_.reset();

  const std::string a = ReadText(ClientFolder() / "a.txt");
  if (a == "first") {
    EXPECT_FALSE(fs::exists(ClientFolder() / "b.bin"));
  } else {
    EXPECT_EQ(a, "second");
    EXPECT_TRUE(fs::exists(ClientFolder() / "b.bin"));
  }
}

// The start-up check shows its state while the channel is on its way. Once Ready, the release
// notes fill the news panel, which scrolls by its bar and by the wheel over it (not elsewhere).
// The buttons carry the declared tool tips. Browse opens the "Install folder" picker; cancelling it
// leaves the text box as it was, and a folder it gives lands in the text box and the model.
TEST_F(WindowsWindowTest, TheNewsScrollsTheButtonsCarryTheirTipsAndBrowseOpensThePicker) {
  std::string notes;
  for (int i = 1; i <= 60; ++i) notes += "Line " + std::to_string(i) + " of the notes: better boats.\n";
  publisher_.Publish({.version = "2025.6.1.1", .files = {{ClientName(), Client(0)}}, .platform = Platform(),
                      .notes = notes});
  publisher_.WriteChannel({.version = "2025.6.1.1", .serial = 1, .platforms = {Platform()}});
  const std::string channel = Format::ChannelPath("stable");
  server_.SetFault(channel, {.times = 1, .held = true});
  Open(Root());
  ASSERT_TRUE(Until([&] { return !server_.RequestsFor(channel).empty() && model_->Busy(); }));
  EXPECT_EQ(model_->Status(), "Checking for updates");
  ExpectShowsTheModel();
  Picture("window-win-checking.png");
  server_.ReleaseHeld();
  ASSERT_TRUE(UntilPhase(core::Phase::Ready)) << model_->Status() << " · " << model_->Detail();
  ASSERT_TRUE(Until([&] { return model_->NewsText().find("Line 60 of the notes") != std::string::npos; }));
  ExpectShowsTheModel();

  HWND news = At(NewsText);
  const auto position = [&] {
    SCROLLINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = SIF_ALL;
    EXPECT_TRUE(::GetScrollInfo(news, SB_VERT, &info));
    return info;
  };
  const SCROLLINFO first = position();
  ASSERT_GT(first.nMax + 1, static_cast<int>(first.nPage)) << "sixty lines fit the news panel";
  const int limit = first.nMax + 1 - static_cast<int>(first.nPage);
  const int page = static_cast<int>(first.nPage);
  EXPECT_EQ(first.nPos, 0);
  ::SendMessageW(news, WM_VSCROLL, SB_LINEDOWN, 0);
  const int line = position().nPos;
  EXPECT_GT(line, 0);
  RECT frame{};
  ::GetWindowRect(news, &frame);
  const LPARAM over_news = MAKELPARAM((frame.left + frame.right) / 2, (frame.top + frame.bottom) / 2);
  RECT title{};
  ::GetWindowRect(At(Title), &title);
  const LPARAM over_title = MAKELPARAM((title.left + title.right) / 2, (title.top + title.bottom) / 2);
  const WPARAM wheel_down = MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA));
  const WPARAM wheel_up = MAKEWPARAM(0, WHEEL_DELTA);
  struct Case {
    const char* intent;
    HWND target;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
    int expected;
  };
  const Case cases[] = {
      {"the bar's end", news, WM_VSCROLL, SB_BOTTOM, 0, limit},
      {"a line past the end stays at the end", news, WM_VSCROLL, SB_LINEDOWN, 0, limit},
      {"the bar's top", news, WM_VSCROLL, SB_TOP, 0, 0},
      {"a line before the top stays at the top", news, WM_VSCROLL, SB_LINEUP, 0, 0},
      {"a page down", news, WM_VSCROLL, SB_PAGEDOWN, 0, std::min(page, limit)},
      {"a page up", news, WM_VSCROLL, SB_PAGEUP, 0, 0},
      {"the wheel on the news", news, WM_MOUSEWHEEL, wheel_down, over_news, std::min(3 * line, limit)},
      {"the wheel back up on the news", news, WM_MOUSEWHEEL, wheel_up, over_news, 0},
      {"the wheel over the news, reaching the window", window_->Handle(), WM_MOUSEWHEEL, wheel_down, over_news,
       std::min(3 * line, limit)},
      {"the wheel over the title leaves the news", window_->Handle(), WM_MOUSEWHEEL, wheel_down, over_title,
       std::min(3 * line, limit)},
  };
  ::SendMessageW(news, WM_VSCROLL, SB_TOP, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    ::SendMessageW(c.target, c.message, c.wparam, c.lparam);
    Until([] { return true; });
    EXPECT_EQ(position().nPos, c.expected);
    EXPECT_EQ(TextOf(news), model_->NewsText());
  }

  // The tool tips: the two that the window declares, each on its own button.
  HWND tips = nullptr;
  ::EnumThreadWindows(
      ::GetCurrentThreadId(),
      [](HWND candidate, LPARAM found) -> BOOL {
        wchar_t name[64] = {};
        ::GetClassNameW(candidate, name, 64);
        if (std::wstring(name) != TOOLTIPS_CLASSW) return TRUE;
        *reinterpret_cast<HWND*>(found) = candidate;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&tips));
  ASSERT_NE(tips, nullptr) << "no tool tip window";
  std::map<int, std::string> shown;
  const int count = static_cast<int>(::SendMessageW(tips, TTM_GETTOOLCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    wchar_t text[512] = {};
    TOOLINFOW info{};
    info.cbSize = sizeof(info);
    info.lpszText = text;
    ASSERT_TRUE(::SendMessageW(tips, TTM_ENUMTOOLSW, i, reinterpret_cast<LPARAM>(&info)));
    EXPECT_EQ(info.hwnd, window_->Handle());
    shown[::GetDlgCtrlID(reinterpret_cast<HWND>(info.uId))] = Sys::Utf8Of(text);
  }
  const std::map<int, std::string> declared = {
      {Repair, "Check every file and fetch what is missing or changed"}, {Settings, "Install folder"}};
  EXPECT_EQ(shown, declared);

  // Browse opens the picker; cancelling it changes nothing. The click runs the dialog's own loop,
  // so another thread answers it once it is there.
  Click(Settings);
  ASSERT_TRUE(Until([&] { return model_->ShowSettings(); }));
  const std::string before = model_->InstallFolder();
  std::atomic<bool> clicked{false};
  std::atomic<bool> seen{false};
  std::thread answer([&] {
    while (!clicked) {
      if (HWND dialog = ::FindWindowW(nullptr, L"Install folder")) {
        seen = true;
        ::PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        return;
      }
      ::Sleep(20);
    }
  });
  Click(Browse);
  clicked = true;
  answer.join();
  EXPECT_TRUE(seen) << "no window titled \"Install folder\"";
  Until([] { return true; });
  EXPECT_EQ(model_->InstallFolder(), before);
  EXPECT_EQ(TextOf(At(InstallFolder)), before);
  ExpectShowsTheModel();

  // A folder the picker gives becomes the model's install folder and the text box shows it; a
  // cancelled pick leaves both.
  const std::wstring picked = (temp_.Path() / L"picked \u00e9t\u00e9").wstring();
  const std::string picked_text = Sys::Utf8Of(picked);
  std::vector<std::wstring> titles;
  std::optional<std::wstring> gives = picked;
  window_->UseFolderPicker([&](HWND owner, const wchar_t* title) {
    EXPECT_EQ(owner, window_->Handle());
    titles.emplace_back(title);
    return gives;
  });
  Click(Browse);
  ASSERT_TRUE(Until([&] { return TextOf(At(InstallFolder)) == picked_text; })) << TextOf(At(InstallFolder));
  EXPECT_EQ(model_->InstallFolder(), picked_text);
  gives.reset();
  Click(Browse);
  Until([] { return true; });
  EXPECT_EQ(model_->InstallFolder(), picked_text);
  EXPECT_EQ(titles, (std::vector<std::wstring>{L"Install folder", L"Install folder"}));
  ExpectShowsTheModel();
}

// A file name wider than its column keeps its first 8 characters, "…" and as much of its end as
// fits; a bytes text ends in "…"; what fits stays as it is.
TEST(WindowsTrimmingTest, KeepsThePrefixAndTheEndOrCutsTheEnd) {
  Fonts fonts;
  fonts.Make(96);
  HDC dc = ::CreateCompatibleDC(nullptr);
  HGDIOBJ old = ::SelectObject(dc, fonts.Normal());
  const std::wstring name = L"textures/world/terrain/far-north-glacier-height-map.bin";
  const int full = TextWidth(dc, name);
  struct Case {
    const char* intent;
    std::wstring text;
    int width;
    std::size_t keep;
  };
  const Case cases[] = {
      {"a file name that fits", name, full, 8},
      {"a file name at half its width", name, full / 2, 8},
      {"a file name with room for its prefix only", name, TextWidth(dc, L"textures\u2026"), 8},
      {"a bytes text at half its width", L"12.5 MB of 40.0 MB \u00b7 3 of 9 files \u00b7 1.2 MB/s", full / 4, 0},
      {"a surrogate pair at the cut stays whole", L"1234567\U0001F600" + name, full / 2, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    const std::wstring shown = Trimmed(dc, c.text, c.width, c.keep);
    if (TextWidth(dc, c.text) <= c.width) {
      EXPECT_EQ(shown, c.text);
      continue;
    }
    EXPECT_LE(TextWidth(dc, shown), std::max(c.width, TextWidth(dc, c.text.substr(0, c.keep + 2) + L"\u2026")));
    if (c.keep > 0) {
      const std::size_t head = shown.find(L'\u2026');
      ASSERT_NE(head, std::wstring::npos);
      EXPECT_EQ(shown.substr(0, head), c.text.substr(0, head));
      EXPECT_GE(head, c.keep);
      EXPECT_LE(head, c.keep + 1);
      EXPECT_TRUE(c.text.ends_with(shown.substr(head + 1)));
    } else {
      EXPECT_TRUE(shown.ends_with(L"\u2026"));
      EXPECT_TRUE(c.text.starts_with(shown.substr(0, shown.size() - 1)));
    }
  }
  ::SelectObject(dc, old);
  ::DeleteDC(dc);
}

}  // namespace
}  // namespace zm::app
