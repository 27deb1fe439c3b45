/*
 * A Win32 window that shows a LauncherViewModel. It makes one child window per element, copies the
 * model's texts, visibility and enabled states into them, places them in DPI-scaled pixels and
 * paints the whole client area into an off-screen scene bitmap. Model changes post one refresh
 * message, and Refresh then runs SyncItems, SyncPromptButtons, Layout and Render in that order,
 * each using what the step before it left. Text blocks, bars and the news panel are windows of a
 * private class that paint by copying their part of the scene, and owner-drawn buttons draw
 * themselves over the same scene. A timer drives the model's Tick, and clicks run the model's
 * commands.
 */
#include "launcher/win32/main_window.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "launcher/win32/folder_picker.h"
#include "updates/platform/windows_text.h"

namespace zm::app::win32 {
namespace {

// Posted by ChangedSoon and handled in Handle by Refresh; the WM_APP range keeps it clear of
// system messages.
constexpr UINT kRefreshMessage = WM_APP + 10;
// The one timer id; Handle passes only this id's ticks to the model.
constexpr UINT_PTR kTickTimer = 1;
// Class of the text blocks, bars and news panel, whose messages go to ChildProcedure and whose
// paint copies the scene.
constexpr wchar_t kChildClass[] = L"ZelvoMarunElement";
// Window property set on a button while the pointer is over it: ButtonProcedure sets and removes
// it, and DrawButton reads it.
constexpr wchar_t kHoverProperty[] = L"ZmHover";
// The icon's id in the executable's resources (src/launcher/win32/launcher.rc).
constexpr int kIconResource = 1;

std::wstring W(std::string_view text) { return Sys::WideOf(text); }

// The static local makes registration run once per process, with the first call's instance and
// procedures.
void RegisterClasses(HINSTANCE instance, WNDPROC window, WNDPROC child) {
  static const bool done = [&] {
    WNDCLASSEXW type{};
    type.cbSize = sizeof(type);
    // CS_HREDRAW and CS_VREDRAW invalidate the whole window on every resize, since the layout
    // depends on the full size.
    type.style = CS_HREDRAW | CS_VREDRAW;
    type.lpfnWndProc = window;
    type.hInstance = instance;
    type.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    type.lpszClassName = kWindowClass;
    // LR_SHARED leaves the icon to the system, so nothing here destroys it.
    type.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, 0, 0,
                                                 LR_DEFAULTSIZE | LR_SHARED));
    ::RegisterClassExW(&type);
    WNDCLASSEXW element{};
    element.cbSize = sizeof(element);
    element.lpfnWndProc = child;
    element.hInstance = instance;
    element.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    element.lpszClassName = kChildClass;
    ::RegisterClassExW(&element);
    return true;
  }();
  (void)done;
}

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

// A rectangle shrunk by a thickness (left, top, right, bottom).
RECT Inset(RECT r, int left, int top, int right, int bottom) {
  r.left += left;
  r.top += top;
  // right and bottom never move past left and top, so an inset larger than the rectangle leaves it
  // empty instead of inverted. For example, {0, 0, 10, 10} inset by 6 on each side gives left 6
  // and right max(6, 4) = 6.
  r.right = std::max(r.left, r.right - right);
  r.bottom = std::max(r.top, r.bottom - bottom);
  return r;
}

}  // namespace

// Passing this as the creation parameter lets Procedure attach the object at WM_NCCREATE, before
// CreateWindowExW returns. pick_folder_ starts as FolderPicker::Pick. The later steps depend on
// their order: the DPI comes first, fonts come before the children that receive them, and children
// come before the first Refresh that places them.
MainWindow::MainWindow(core::LauncherViewModel& model) : model_(model), pick_folder_(&FolderPicker::Pick) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  RegisterClasses(instance, &MainWindow::Procedure, &MainWindow::ChildProcedure);
  window_ = ::CreateWindowExW(0, kWindowClass, kWindowTitle, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT,
                              CW_USEDEFAULT, 880, 500, nullptr, nullptr, instance, this);
  if (window_ == nullptr) throw std::runtime_error("the window could not be made (error " +
                                                   std::to_string(::GetLastError()) + ")");
  // GetDpiForWindow gives 0 for an invalid window; raising anything under 96 to 96 keeps S from
  // scaling below the design units.
  dpi_ = std::max<UINT>(::GetDpiForWindow(window_), 96);
  fonts_.Make(dpi_);
  track_brush_ = ::CreateSolidBrush(Rgb(stone::Track));
  // The body's backdrop, which Render draws with DrawCover under the card and the bottom bar.
  background_ = Picture::Load("background.png");
  MakeChildren();

  // Both sizes of the embedded icon, for the title bar and the task switcher.
  for (const auto& [kind, metric] : {std::pair{ICON_BIG, SM_CXICON}, std::pair{ICON_SMALL, SM_CXSMICON}}) {
    // Each icon size is read from the system metrics at the window's DPI so that the title bar and
    // task switcher get a matching bitmap.
    const int size = ::GetSystemMetricsForDpi(metric, dpi_);
    if (HANDLE icon = ::LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, size, size, LR_SHARED))
      ::SendMessageW(window_, WM_SETICON, kind, reinterpret_cast<LPARAM>(icon));
  }

  // The model may change many properties in a row; ChangedSoon folds them into one posted refresh.
  // The destructor unsubscribes first, so the callback cannot reach a destroyed window.
  subscription_ = model_.PropertyChanged.Subscribe(
      [this](const core::LauncherViewModel&, core::ModelProperty) { ChangedSoon(); });
  // WM_TIMER comes when no other message waits: input first, and a tick never interrupts a
  // handler.
  ticking_ = ::SetTimer(window_, kTickTimer, TickMilliseconds, nullptr) != 0;
  // Builds the layout and the scene before the window is shown, so the first WM_PAINT has
  // something to copy. If SetTimer failed just above, ticking_ stays false and OnOpened tries
  // again.
  Refresh();
}

// Clearing GWLP_USERDATA before DestroyWindow sends the destruction messages to DefWindowProcW, so
// Handle does not run on an object being destroyed.
MainWindow::~MainWindow() {
  model_.PropertyChanged.Unsubscribe(subscription_);
  if (window_ != nullptr) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
  if (tooltip_ != nullptr) ::DestroyWindow(tooltip_);
  // The original bitmap goes back into the DC before the DC is deleted, and scene_ is deleted only
  // once it is no longer selected, as GDI requires.
  if (scene_dc_ != nullptr) {
    ::SelectObject(scene_dc_, scene_old_);
    ::DeleteDC(scene_dc_);
  }
  if (scene_ != nullptr) ::DeleteObject(scene_);
  if (track_brush_ != nullptr) ::DeleteObject(track_brush_);
}

// Scales design units to pixels with rounding. At 144 DPI, S(13) = lround(19.5) = 20, and at 120
// DPI, S(1) = lround(1.25) = 1.
int MainWindow::S(double units) const { return static_cast<int>(std::lround(units * dpi_ / 96.0)); }

// Linear search over the few elements. Every id passed in must be one that Add created, because
// the result is dereferenced without a check.
MainWindow::Item& MainWindow::At(Element id) {
  return *std::find_if(items_.begin(), items_.end(), [id](const Item& item) { return item.Id == id; });
}
const MainWindow::Item& MainWindow::At(Element id) const {
  return *std::find_if(items_.begin(), items_.end(), [id](const Item& item) { return item.Id == id; });
}

// The control id is the Element value, so WM_COMMAND ids and GetDlgCtrlID map back to elements.
// Buttons are owner-drawn and subclassed, the edit is a stock control, the news panel gets a
// vertical scroll bar, and everything else uses the private class. The classes are stored as a
// window property because DrawButton only has an HWND.
void MainWindow::Add(Element id, Kind type, const wchar_t* text, unsigned classes) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  Item item;
  item.Id = id;
  item.Type = type;
  item.Text = text;
  item.Classes = classes;
  const HMENU control = reinterpret_cast<HMENU>(static_cast<INT_PTR>(id));
  switch (type) {
    case Kind::Button:
      item.Window = ::CreateWindowExW(0, WC_BUTTONW, text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, 0, 0,
                                      0, 0, window_, control, instance, nullptr);
      ::SetWindowSubclass(item.Window, &MainWindow::ButtonProcedure, 1, reinterpret_cast<DWORD_PTR>(this));
      break;
    case Kind::Edit:
      item.Window = ::CreateWindowExW(0, WC_EDITW, text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL, 0, 0,
                                      0, 0, window_, control, instance, nullptr);
      break;
    case Kind::News:
      item.Window = ::CreateWindowExW(0, kChildClass, text, WS_CHILD | WS_VISIBLE | WS_VSCROLL, 0, 0, 0, 0, window_,
                                      control, instance, nullptr);
      break;
    default:
      item.Window = ::CreateWindowExW(0, kChildClass, text, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, window_, control,
                                      instance, nullptr);
      break;
  }
  ::SetWindowLongPtrW(item.Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  ::SetPropW(item.Window, kClassesProperty, reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(classes)));
  ::SendMessageW(item.Window, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Normal()), FALSE);
  // items_ keeps creation order, which is also the Tab order and the order in which Layout batches
  // the moves.
  items_.push_back(std::move(item));
}

void MainWindow::MakeChildren() {
  // In the order of the declared tree, which is the Tab order: the bottom bar is docked first,
  // then the card.
  Add(Title, Kind::Text, L"Zelvo Marun", Class::Gold);
  Add(VersionText, Kind::Text, L"", Class::Dim);
  Add(Repair, Kind::Button, L"Repair files", Class::Wb);
  Add(Settings, Kind::Button, L"Settings", Class::Wb);
  Add(Play, Kind::Button, L"Play", Class::Wb | Class::PlayButton);
  Add(Status, Kind::Text, L"", Class::StatusText);
  Add(Detail, Kind::Text, L"", Class::Dim);
  // A bar's Text holds its value as SyncItems formats it; "0" matches a starting value of 0.
  Add(Overall, Kind::Bar, L"0", Class::Stone);
  Add(FileName, Kind::Text, L"", Class::Dim);
  Add(Percent, Kind::Text, L"", Class::Dim);
  Add(FileProgress, Kind::Bar, L"0", Class::Stone | Class::Thin);
  Add(BytesText, Kind::Text, L"", Class::Dim);
  Add(EtaText, Kind::Text, L"", Class::Dim);
  Add(PromptText, Kind::Text, L"", Class::Alert);
  Add(NewsTitle, Kind::Text, L"");
  Add(NewsText, Kind::News, L"", Class::Dim);
  Add(SettingsHeading, Kind::Text, L"Settings", Class::StatusText);
  Add(InstallFolderLabel, Kind::Text, L"Install folder");
  Add(SettingsNote, Kind::Text,
      L"The client is installed in its client folder. A new folder starts with a fresh install.", Class::Dim);
  Add(InstallFolder, Kind::Edit, L"");
  Add(Browse, Kind::Button, L"Browse", Class::Wb);
  Add(SettingsError, Kind::Text, L"");
  Add(Save, Kind::Button, L"Save", Class::Wb | Class::Go);
  Add(Cancel, Kind::Button, L"Cancel", Class::Wb);
  // The temporary wide string lives until Add returns, and Add copies it into the item.
  Add(LauncherVersion, Kind::Text, W(model_.LauncherVersionText()).c_str(), Class::Dim);

  ::SendMessageW(At(InstallFolder).Window, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                 MAKELPARAM(S(stone::FieldPadding.X - 1), S(stone::FieldPadding.X - 1)));

  // TTS_ALWAYSTIP shows tips even while the window is inactive. TTS_NOPREFIX keeps an ampersand
  // literal.
  tooltip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
  const std::pair<Element, const wchar_t*> tips[] = {
      {Repair, L"Check every file and fetch what is missing or changed"}, {Settings, L"Install folder"}};
  for (const auto& [id, tip] : tips) {
    TOOLINFOW info{};
    info.cbSize = sizeof(info);
    // TTF_IDISHWND with uId set to the button's HWND makes the whole button the tool. TTF_SUBCLASS
    // lets the tooltip watch that button's mouse messages itself, so nothing here relays them.
    info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    info.hwnd = window_;
    info.uId = reinterpret_cast<UINT_PTR>(At(id).Window);
    info.lpszText = const_cast<wchar_t*>(tip);
    ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
  }
  ::SendMessageW(tooltip_, TTM_SETDELAYTIME, TTDT_INITIAL, 600);
}

// refresh_posted_ stays true while a refresh message waits in the queue. If PostMessageW fails,
// the flag stays false, so the next change tries again. window_ is null after WM_DESTROY, and then
// nothing is posted.
void MainWindow::ChangedSoon() {
  if (refresh_posted_ || window_ == nullptr) return;
  refresh_posted_ = ::PostMessageW(window_, kRefreshMessage, 0, 0) != 0;
}

void MainWindow::Refresh() {
  // Cleared first, so a model change made while this refresh runs posts another one instead of
  // being lost.
  refresh_posted_ = false;
  SyncItems();
  SyncPromptButtons();
  Layout();
  Render();
  ::InvalidateRect(window_, nullptr, FALSE);
  // Invalidated without erasing: each child repaints by copying its part of the freshly rendered
  // scene.
  for (const Item& item : items_) ::InvalidateRect(item.Window, nullptr, FALSE);
  for (HWND button : prompt_buttons_) ::InvalidateRect(button, nullptr, FALSE);
  // A control that lost its place (disabled, hidden) gives the focus back to the window's first.
  HWND focus = ::GetFocus();
  // Runs only while this window is active, so an inactive window never takes the focus.
  // GetNextDlgTabItem with a null start gives the first enabled, visible tab stop.
  if (::GetActiveWindow() == window_ && (focus == nullptr || focus == window_ || !::IsWindowEnabled(focus) ||
                                         !::IsWindowVisible(focus))) {
    if (HWND next = ::GetNextDlgTabItem(window_, nullptr, FALSE)) ::SetFocus(next);
  }
}

// Copies the model into the items. The settings panel and the status view are mutually exclusive,
// and everything in the status card also depends on !settings.
void MainWindow::SyncItems() {
  const core::LauncherViewModel& m = model_;
  const bool settings = m.ShowSettings();
  const bool status = !settings;
  // Calls SetWindowTextW only when the text changed, to avoid needless repaints. The edit box is
  // skipped here because its text is synced separately further down.
  const auto set = [this](Element id, std::wstring text, bool visible) {
    Item& item = At(id);
    if (item.Text != text) {
      item.Text = std::move(text);
      if (item.Type != Kind::Edit) ::SetWindowTextW(item.Window, item.Text.c_str());
    }
    item.Visible = visible;
  };
  // Formats the value with %g, so 42.5 becomes "42.5" and 100 becomes "100". The value lives in
  // Value for Render, and the text also goes to the window.
  const auto bar = [this, &set](Element id, double value, bool visible) {
    At(id).Value = value;
    char text[32];
    std::snprintf(text, sizeof(text), "%g", value);
    set(id, W(text), visible);
  };
  set(VersionText, W(m.VersionText()), true);
  set(Status, W(m.Status()), status);
  // Both Warn and Bad may be set; Render checks Bad first.
  At(Status).Classes = Class::StatusText | (m.IsWarn() ? Class::Warn : 0u) | (m.IsBad() ? Class::Bad : 0u);
  set(Detail, W(m.Detail()), status);
  const bool progress = status && m.ShowProgress();
  bar(Overall, m.Overall(), progress);
  set(FileName, W(m.FileName()), progress);
  set(Percent, W(m.Percent()), progress);
  bar(FileProgress, m.FileProgress(), progress);
  set(BytesText, W(m.BytesText()), progress);
  set(EtaText, W(m.EtaText()), progress);
  const bool prompt = status && m.HasPrompt();
  set(PromptText, m.Prompt() ? W(m.Prompt()->Text()) : std::wstring(), prompt);
  At(PromptText).Classes = Class::Alert | (m.Prompt() && m.Prompt()->IsBad() ? Class::Bad : 0u);
  set(NewsTitle, W(m.NewsTitle()), status);
  const std::wstring news = W(m.NewsText());
  // Compares with the old news text before set overwrites it; new news starts scrolled to the top.
  if (At(NewsText).Text != news) news_scroll_ = 0;
  set(NewsText, news, status);
  set(SettingsHeading, L"Settings", settings);
  set(InstallFolderLabel, L"Install folder", settings);
  set(SettingsNote, At(SettingsNote).Text, settings);
  set(InstallFolder, W(m.InstallFolder()), settings);
  set(Browse, L"Browse", settings && can_pick_folders_);
  set(SettingsError, W(m.SettingsError().value_or(std::string())), settings && m.SettingsError().has_value());
  set(Save, L"Save", settings);
  set(Cancel, L"Cancel", settings);
  set(LauncherVersion, W(m.LauncherVersionText()), settings);

  // The text box shows the model's value, set only when it differs, so that typing keeps the
  // caret where it is.
  HWND field = At(InstallFolder).Window;
  // GetWindowTextLengthW gives the length without the terminator, hence the extra character. The
  // string is then cut to the count GetWindowTextW actually copied.
  const int length = ::GetWindowTextLengthW(field);
  std::wstring shown(static_cast<std::size_t>(length) + 1, L'\0');
  shown.resize(static_cast<std::size_t>(::GetWindowTextW(field, shown.data(), length + 1)));
  if (shown != At(InstallFolder).Text) {
    // Writing the box raises EN_CHANGE; syncing_field_ makes OnCommand ignore it, so the model is
    // not set back to its own value.
    syncing_field_ = true;
    ::SetWindowTextW(field, At(InstallFolder).Text.c_str());
    syncing_field_ = false;
  }

  // EnableWindow is called only on a change, so unchanged buttons get no extra repaints.
  const std::pair<Element, bool> enabled[] = {
      {Repair, m.CanRepair()}, {Settings, m.CanOpenSettings()}, {Play, m.CanPlay()}};
  for (const auto& [id, on] : enabled) {
    if ((::IsWindowEnabled(At(id).Window) != FALSE) != on) ::EnableWindow(At(id).Window, on);
  }
  // The classes property is rewritten for every item because Status and PromptText may have
  // changed classes above. SW_SHOWNA shows a control without activating it.
  for (Item& item : items_) {
    ::SetPropW(item.Window, kClassesProperty, reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(item.Classes)));
    if ((::IsWindowVisible(item.Window) != FALSE) != item.Visible)
      ::ShowWindow(item.Window, item.Visible ? SW_SHOWNA : SW_HIDE);
  }
}

// Compares the model's prompt with the one the buttons were built for. If it is the same, only
// visibility is updated. Otherwise all prompt buttons are destroyed and rebuilt, one per action,
// with ids PromptAction + index that OnCommand maps back.
void MainWindow::SyncPromptButtons() {
  const std::optional<core::Prompt>& prompt = model_.Prompt();
  if (prompt == shown_prompt_) {
    const bool visible = prompt.has_value() && !model_.ShowSettings();
    for (HWND button : prompt_buttons_)
      if ((::IsWindowVisible(button) != FALSE) != visible) ::ShowWindow(button, visible ? SW_SHOWNA : SW_HIDE);
    return;
  }
  // Destroying a button reaches ButtonProcedure's WM_NCDESTROY, which removes its properties and
  // its subclass.
  for (HWND button : prompt_buttons_) ::DestroyWindow(button);
  prompt_buttons_.clear();
  prompt_labels_.clear();
  shown_prompt_ = prompt;
  if (!prompt) return;
  // After Play in the Tab order: the card comes after the bottom bar.
  HWND after = At(Play).Window;
  int index = 0;
  for (const core::PromptAction& action : prompt->Actions()) {
    // Primary actions get Go, so they are drawn bold and gold like Save.
    const unsigned classes = Class::Wb | (action.Primary() ? Class::Go : 0u);
    std::wstring label = W(action.Label());
    HWND button = ::CreateWindowExW(0, WC_BUTTONW, label.c_str(),
                                    WS_CHILD | WS_TABSTOP | BS_OWNERDRAW | (model_.ShowSettings() ? 0 : WS_VISIBLE),
                                    0, 0, 0, 0, window_,
                                    reinterpret_cast<HMENU>(static_cast<INT_PTR>(PromptAction + index)),
                                    ::GetModuleHandleW(nullptr), nullptr);
    ::SetPropW(button, kClassesProperty, reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(classes)));
    ::SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Normal()), FALSE);
    ::SetWindowSubclass(button, &MainWindow::ButtonProcedure, 1, reinterpret_cast<DWORD_PTR>(this));
    ::SetWindowPos(button, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // Placing each button after the previous one in the z-order puts the buttons after Play in Tab
    // order, in action order, because IsDialogMessageW walks the z-order.
    after = button;
    prompt_buttons_.push_back(button);
    // prompt_labels_ stays parallel to prompt_buttons_, so Layout can measure each label without
    // reading it back from the button.
    prompt_labels_.push_back(std::move(label));
    ++index;
  }
}

// ---- Layout, in the order of the declared tree ----

void MainWindow::Layout() {
  // Computes every element's rectangle into its item and moves the items in one deferred batch at
  // the end. Prompt buttons are placed directly with SetWindowPos, and header_, body_,
  // bottom_bar_, card_, prompt_frame_, news_frame_ and field_frame_ are kept for Render.
  RECT client{};
  ::GetClientRect(window_, &client);
  // A DC of the window is needed only to measure text with the window's fonts; it is released
  // before the moves.
  HDC dc = ::GetDC(window_);
  HGDIOBJ old_font = ::SelectObject(dc, fonts_.Normal());
  const int line = LineHeight(dc);
  // A line is one design unit thick but never thinner than one pixel.
  const int one = std::max(1, S(1));

  const auto place = [this](Element id, const RECT& rect) { At(id).Rect = rect; };
  // Width is the label plus twice the horizontal padding, and height is the line height plus twice
  // the vertical padding. For example, a 30-pixel "Play" at 96 DPI gives 30 + 24 = 54, which the
  // 92-unit minimum raises to 92. The normal font is selected again afterwards, because the
  // callers measure with it.
  const auto button_size = [&](HWND button, std::wstring_view text, unsigned classes) {
    const bool play = (classes & Class::PlayButton) != 0;
    const bool bold = play || (classes & Class::Go) != 0;
    ::SelectObject(dc, bold ? fonts_.Bold() : fonts_.Normal());
    const stone::Padding pad = play ? stone::PlayPadding : stone::ButtonPadding;
    SIZE size{TextWidth(dc, text) + 2 * S(pad.X), LineHeight(dc) + 2 * S(pad.Y)};
    if (play) size.cx = std::max<LONG>(size.cx, S(stone::PlayMinWidth));
    ::SelectObject(dc, fonts_.Normal());
    (void)button;
    return size;
  };

  // Outer bevel (left and top) and inner bevel (right and bottom): one line each.
  const RECT content = Inset(client, one, one, one, one);

  // Header bar: padding 9, 5, 9, 5 and a bottom line.
  ::SelectObject(dc, fonts_.Bold());
  const int title_height = LineHeight(dc);
  // Header height is padding 5, the bold title line, padding 5 and the one-line bottom edge.
  header_ = {content.left, content.top, content.right, content.top + S(5) + title_height + S(5) + one};
  {
    const RECT inner = Inset(header_, S(9), S(5), S(9), S(5) + one);
    ::SelectObject(dc, fonts_.Normal());
    // The version takes its measured width at the right, and the title gets what is left.
    const int version_width = TextWidth(dc, At(VersionText).Text);
    place(VersionText, {inner.right - version_width, inner.top, inner.right, inner.top + line});
    place(Title, {inner.left, inner.top, inner.right - version_width, inner.top + title_height});
  }

  // Body: the rest. The bottom bar is docked to its bottom: two top lines, padding 12, 8, 12, 10.
  body_ = {content.left, header_.bottom, content.right, content.bottom};
  const SIZE repair = button_size(At(Repair).Window, At(Repair).Text, At(Repair).Classes);
  const SIZE settings = button_size(At(Settings).Window, At(Settings).Text, At(Settings).Classes);
  const SIZE play = button_size(At(Play).Window, At(Play).Text, At(Play).Classes);
  const int row = std::max({repair.cy, settings.cy, play.cy});
  // The bottom bar's height is two top lines, padding 8, the button row and padding 10. For
  // example, a 26-pixel row at 96 DPI gives 2 + 8 + 26 + 10 = 46.
  bottom_bar_ = {body_.left, body_.bottom - (2 * one + S(8) + row + S(10)), body_.right, body_.bottom};
  {
    const int top = bottom_bar_.top + 2 * one + S(8);
    const int left = bottom_bar_.left + S(12);
    // Repair and Settings are centred in the row by (row − height) / 2. For example, a row of 30
    // and a button of 26 give an offset of 2.
    place(Repair, {left, top + (row - repair.cy) / 2, left + repair.cx, top + (row - repair.cy) / 2 + repair.cy});
    const int second = left + repair.cx + S(6);
    place(Settings, {second, top + (row - settings.cy) / 2, second + settings.cx,
                     top + (row - settings.cy) / 2 + settings.cy});
    // Play keeps the row's whole height.
    place(Play, {bottom_bar_.right - S(12) - play.cx, top, bottom_bar_.right - S(12), top + row});
  }

  // The card: 420 wide at the left, margin 14, a line on every side.
  card_ = {body_.left + S(14), body_.top + S(14), body_.left + S(14) + S(420), bottom_bar_.top - S(14)};
  // In a very short window the bar's top can lie above the card's top; clamping leaves an empty
  // card instead of an inverted one.
  if (card_.bottom < card_.top) card_.bottom = card_.top;
  const RECT card_inner = Inset(card_, one, one, one, one);

  // Status view: margin 12, 12, 12, 10.
  {
    const RECT view = Inset(card_inner, S(12), S(12), S(12), S(10));
    const int width = Width(view);
    int y = view.top;
    ::SelectObject(dc, fonts_.Status());
    const int status_lines = static_cast<int>(WrapLines(dc, At(Status).Text, width).size());
    place(Status, {view.left, y, view.right, y + status_lines * LineHeight(dc)});
    y = At(Status).Rect.bottom + S(3);
    ::SelectObject(dc, fonts_.Normal());
    // An empty Detail takes no lines but still reserves 15 units, so the space under the status
    // line is the same with or without detail.
    const int detail_lines = At(Detail).Text.empty() ? 0 : static_cast<int>(WrapLines(dc, At(Detail).Text, width).size());
    place(Detail, {view.left, y, view.right, y + std::max(detail_lines * line, S(15))});
    y = At(Detail).Rect.bottom;

    // Top to bottom: gap 8, the overall bar of 13, gap 4, the file line, gap 4, the thin bar of 7,
    // gap 4, and the byte and time line.
    if (At(Overall).Visible) {
      y += S(8);
      place(Overall, {view.left, y, view.right, y + S(13)});
      y += S(13) + S(4);
      const int percent_width = TextWidth(dc, At(Percent).Text);
      place(Percent, {view.right - percent_width, y, view.right, y + line});
      // The 8-unit gap before Percent is left only when Percent has text, so the file name gets
      // the whole width otherwise.
      place(FileName, {view.left, y, view.right - percent_width - (percent_width > 0 ? S(8) : 0), y + line});
      y += line + S(4);
      place(FileProgress, {view.left, y, view.right, y + S(7)});
      y += S(7) + S(4);
      const int eta_width = TextWidth(dc, At(EtaText).Text);
      place(EtaText, {view.right - eta_width, y, view.right, y + line});
      place(BytesText, {view.left, y, view.right - eta_width - (eta_width > 0 ? S(8) : 0), y + line});
      y += line;
    }

    // Empty when no prompt is shown.
    prompt_frame_ = {};
    if (At(PromptText).Visible) {
      y += S(10);
      // Only left, top and right are used; the bottom follows from the text and buttons below.
      const RECT frame_inner = {view.left + one + S(stone::AlertPadding.X), y + one + S(stone::AlertPadding.Y),
                                view.right - one - S(stone::AlertPadding.X), 0};
      const int inner_width = Width(frame_inner);
      int inner_y = frame_inner.top;
      const int text_lines = static_cast<int>(WrapLines(dc, At(PromptText).Text, inner_width).size());
      // Prompt lines are 16 units apart, the same line height Render uses for PromptText.
      place(PromptText, {frame_inner.left, inner_y, frame_inner.right, inner_y + text_lines * S(16)});
      inner_y += text_lines * S(16);
      // The actions in a wrap layout: 6 between buttons and between lines.
      if (!prompt_buttons_.empty()) {
        inner_y += S(8);
        int x = frame_inner.left;
        int line_height = 0;
        for (std::size_t i = 0; i < prompt_buttons_.size(); ++i) {
          const SIZE size = button_size(prompt_buttons_[i], prompt_labels_[i],
                                        static_cast<unsigned>(reinterpret_cast<UINT_PTR>(
                                            ::GetPropW(prompt_buttons_[i], kClassesProperty))));
          // A button moves to a new line when it would pass the right edge, unless it is already
          // first on its line, where an over-wide button stays alone. For example, with an inner
          // width of 300 and buttons of 120, the third starts at 252, 372 > 300, so it wraps.
          if (x > frame_inner.left && x + size.cx > frame_inner.right) {
            x = frame_inner.left;
            inner_y += line_height + S(6);
            line_height = 0;
          }
          ::SetWindowPos(prompt_buttons_[i], nullptr, x, inner_y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
          x += size.cx + S(6);
          line_height = std::max<int>(line_height, size.cy);
        }
        inner_y += line_height;
      }
      // The frame closes one padding and one line below the last row of text or buttons.
      prompt_frame_ = {view.left, y, view.right, inner_y + S(stone::AlertPadding.Y) + one};
      y = prompt_frame_.bottom;
    }

    // The news panel takes what is left, down to nothing.
    y += S(10);
    // The top never passes the view's bottom, so when the window is short the news frame has zero
    // height instead of a negative one.
    news_frame_ = {view.left, std::min<LONG>(y, view.bottom), view.right, view.bottom};
    const RECT news_inner = Inset(news_frame_, one + S(9), one + S(7), one + S(9), one + S(7));
    ::SelectObject(dc, fonts_.Bold());
    const int title = LineHeight(dc);
    place(NewsTitle, {news_inner.left, news_inner.top, news_inner.right, std::min<LONG>(news_inner.top + title, news_inner.bottom)});
    const RECT text_area = {news_inner.left, std::min<LONG>(At(NewsTitle).Rect.bottom + S(3), news_inner.bottom),
                            news_inner.right, news_inner.bottom};
    ::SelectObject(dc, fonts_.Normal());
    // The scroll bar shows only when the text is taller than its place.
    const int bar_width = ::GetSystemMetricsForDpi(SM_CXVSCROLL, dpi_);
    // The text is first wrapped at full width. Only if it is then taller than its place is it
    // wrapped again, narrower by the scroll bar's width, because the bar takes that much from the
    // text. The second wrap can add lines, so the height is recomputed.
    news_lines_ = WrapLines(dc, At(NewsText).Text, Width(text_area));
    news_height_ = At(NewsText).Text.empty() ? 0 : static_cast<int>(news_lines_.size()) * S(16);
    const bool scrolls = news_height_ > Height(text_area);
    if (scrolls) {
      news_lines_ = WrapLines(dc, At(NewsText).Text, std::max(0, Width(text_area) - bar_width));
      news_height_ = static_cast<int>(news_lines_.size()) * S(16);
    }
    place(NewsText, text_area);
    // Resizing or new text can shrink the range, so the old position is pulled back into 0 …
    // height − page.
    news_scroll_ = std::clamp(news_scroll_, 0, std::max(0, news_height_ - Height(text_area)));
    SCROLLINFO info{};
    info.cbSize = sizeof(info);
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
    info.nMin = 0;
    // With nMax = height − 1 and nPage = the visible height, the thumb's top can reach height −
    // page, the same limit ScrollNews uses.
    info.nMax = scrolls ? news_height_ - 1 : 0;
    info.nPage = scrolls ? static_cast<UINT>(Height(text_area)) : 1;
    info.nPos = news_scroll_;
    ::ShowScrollBar(At(NewsText).Window, SB_VERT, scrolls);
    if (scrolls) ::SetScrollInfo(At(NewsText).Window, SB_VERT, &info, TRUE);
  }

  // Settings panel: margin 12, a stack with 6 between its parts.
  {
    const RECT panel = Inset(card_inner, S(12), S(12), S(12), S(12));
    const int width = Width(panel);
    int y = panel.top;
    ::SelectObject(dc, fonts_.Status());
    place(SettingsHeading, {panel.left, y, panel.right, y + LineHeight(dc)});
    // The heading is followed by two 6-unit gaps.
    y = At(SettingsHeading).Rect.bottom + S(6) + S(6);
    ::SelectObject(dc, fonts_.Normal());
    place(InstallFolderLabel, {panel.left, y, panel.right, y + line});
    y += line + S(6);
    const int note_lines = static_cast<int>(WrapLines(dc, At(SettingsNote).Text, width).size());
    place(SettingsNote, {panel.left, y, panel.right, y + note_lines * line});
    y += note_lines * line + S(6);
    const SIZE browse = button_size(At(Browse).Window, At(Browse).Text, At(Browse).Classes);
    // The box is at least as tall as the Browse button, so the two line up.
    const int field_height = std::max<int>(line + 2 * S(stone::FieldPadding.Y), browse.cy);
    // The box reaches the panel's right edge when Browse is hidden, which happens when no folder
    // picker is available.
    const int field_right = At(Browse).Visible ? panel.right - S(6) - browse.cx : panel.right;
    field_frame_ = {panel.left, y, field_right, y + field_height};
    // The edit control sits one line inside field_frame_, whose frame Render draws, and is centred
    // vertically within it.
    place(InstallFolder, {field_frame_.left + one, y + (field_height - line) / 2, field_frame_.right - one,
                          y + (field_height - line) / 2 + line});
    place(Browse, {panel.right - browse.cx, y, panel.right, y + field_height});
    y += field_height + S(6);
    if (At(SettingsError).Visible) {
      // SettingsError is visible only when the model has an error, so even an empty message
      // reserves one line.
      const int error_lines =
          At(SettingsError).Text.empty() ? 1 : static_cast<int>(WrapLines(dc, At(SettingsError).Text, width).size());
      place(SettingsError, {panel.left, y, panel.right, y + error_lines * line});
      y += error_lines * line + S(6);
    }
    y += S(6);
    const SIZE save = button_size(At(Save).Window, At(Save).Text, At(Save).Classes);
    const SIZE cancel = button_size(At(Cancel).Window, At(Cancel).Text, At(Cancel).Classes);
    place(Save, {panel.left, y, panel.left + save.cx, y + save.cy});
    place(Cancel, {panel.left + save.cx + S(6), y, panel.left + save.cx + S(6) + cancel.cx, y + cancel.cy});
    y += std::max(save.cy, cancel.cy) + S(6) + S(14);
    place(LauncherVersion, {panel.left, y, panel.right, y + line});
  }

  ::SelectObject(dc, old_font);
  ::ReleaseDC(window_, dc);

  // All moves take effect together in EndDeferWindowPos. A null handle means the batch failed, and
  // the items then keep their old places until the next Layout.
  HDWP moves = ::BeginDeferWindowPos(static_cast<int>(items_.size()));
  for (const Item& item : items_) {
    if (moves == nullptr) break;
    moves = ::DeferWindowPos(moves, item.Window, nullptr, item.Rect.left, item.Rect.top, Width(item.Rect),
                             Height(item.Rect), SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (moves != nullptr) ::EndDeferWindowPos(moves);
}

// ---- Painting ----

void MainWindow::Render() {
  RECT client{};
  ::GetClientRect(window_, &client);
  // The scene bitmap is remade only when the client size changes, while the memory DC is kept. The
  // first selection saves the DC's own bitmap in scene_old_ for the destructor. Later selections
  // deselect the previous scene, which can then be deleted.
  if (scene_dc_ == nullptr || scene_size_.cx != Width(client) || scene_size_.cy != Height(client)) {
    HDC screen = ::GetDC(window_);
    if (scene_dc_ == nullptr) scene_dc_ = ::CreateCompatibleDC(screen);
    // At least one pixel each way, even for an empty client area.
    HBITMAP bitmap = ::CreateCompatibleBitmap(screen, std::max<LONG>(1, Width(client)), std::max<LONG>(1, Height(client)));
    ::ReleaseDC(window_, screen);
    HGDIOBJ old = ::SelectObject(scene_dc_, bitmap);
    if (scene_ == nullptr) {
      scene_old_ = old;
    } else {
      ::DeleteObject(scene_);
    }
    scene_ = bitmap;
    scene_size_ = {Width(client), Height(client)};
  }
  HDC dc = scene_dc_;
  const int one = std::max(1, S(1));
  // Painted back to front: background, header, picture, card, bar, texts, then the outer bevel on
  // top of everything.
  Fill(dc, client, stone::Bg);

  // Header bar.
  Fill(dc, header_, stone::Face);
  Edges(dc, header_, {.Bottom = true}, one, stone::Lo);

  // Body: the picture under everything, the card, the bottom bar.
  background_.DrawCover(dc, body_);
  Fill(dc, card_, stone::Veil);
  Edges(dc, card_, Sides::All(), one, stone::Lo);
  Fill(dc, bottom_bar_, stone::VeilBar);
  Edges(dc, bottom_bar_, {.Top = true}, one, stone::Lo);
  // The gleam is the bar's second top line, one line below the dark one.
  Edges(dc, Inset(bottom_bar_, 0, one, 0, 0), {.Top = true}, one, stone::BarGleam);

  // Draws an item's text into the scene. Hidden or empty items draw nothing. The text is wrapped
  // to the item's width, trimmed with keep passed to Trimmed, or drawn as one line, and the old
  // font is put back.
  const auto text = [&](Element id, HFONT font, stone::Argb colour, bool wrap, int line_height = 0,
                        std::size_t keep = 0, bool trim = false) {
    const Item& item = At(id);
    if (!item.Visible || item.Text.empty()) return;
    HGDIOBJ old = ::SelectObject(dc, font);
    const int height = line_height > 0 ? line_height : LineHeight(dc);
    std::vector<std::wstring> lines;
    if (wrap) {
      lines = WrapLines(dc, item.Text, Width(item.Rect));
    } else if (trim) {
      lines = {Trimmed(dc, item.Text, Width(item.Rect), keep)};
    } else {
      lines = {item.Text};
    }
    DrawLines(dc, lines, item.Rect.left, item.Rect.top, height, colour, item.Rect);
    ::SelectObject(dc, old);
  };
  const auto bar = [&](Element id) {
    const Item& item = At(id);
    if (!item.Visible) return;
    // The sunken well: dark edge top left, light edge bottom right, the fill from the left.
    Edges(dc, item.Rect, {.Left = true, .Top = true}, one, stone::Lo);
    const RECT inner = Inset(item.Rect, one, one, 0, 0);
    Edges(dc, inner, {.Right = true, .Bottom = true}, one, stone::Hi);
    const RECT well = Inset(inner, 0, 0, one, one);
    Fill(dc, well, stone::Track);
    // The share of the well that is filled. For example, a Value of 42.5 in a 300-pixel well fills
    // lround(127.5) = 128 pixels, and values outside 0 … 100 are clamped.
    const double share = std::clamp(item.Value / 100.0, 0.0, 1.0);
    RECT indicator = well;
    indicator.right = well.left + static_cast<LONG>(std::lround(Width(well) * share));
    // The thin file bar fills in Dim and the overall bar in Fill.
    Fill(dc, indicator, (item.Classes & Class::Thin) != 0 ? stone::Dim : stone::Fill);
  };

  {
    HGDIOBJ old = ::SelectObject(dc, fonts_.Bold());
    // Letter spacing 0.4.
    const int extra = ::SetTextCharacterExtra(dc, static_cast<int>(std::lround(0.4 * dpi_ / 96.0)));
    const Item& title = At(Title);
    DrawLines(dc, {title.Text}, title.Rect.left, title.Rect.top, LineHeight(dc), stone::Gold, title.Rect);
    ::SetTextCharacterExtra(dc, extra);
    ::SelectObject(dc, old);
  }
  text(VersionText, fonts_.Normal(), stone::Dim, false);

  const unsigned status = At(Status).Classes;
  // The colour order matches the classes SyncItems set: Bad before Warn, and gold when neither is
  // set.
  text(Status, fonts_.Status(),
       (status & Class::Bad) != 0 ? stone::Bad : (status & Class::Warn) != 0 ? stone::Warn : stone::Gold, true);
  text(Detail, fonts_.Normal(), stone::Dim, true);
  bar(Overall);
  text(FileName, fonts_.Normal(), stone::Dim, false, 0, 8, true);
  text(Percent, fonts_.Normal(), stone::Dim, false);
  bar(FileProgress);
  text(BytesText, fonts_.Normal(), stone::Dim, false, 0, 0, true);
  text(EtaText, fonts_.Normal(), stone::Dim, false);
  if (At(PromptText).Visible) {
    const bool bad = (At(PromptText).Classes & Class::Bad) != 0;
    Fill(dc, prompt_frame_, bad ? stone::BadSoft : stone::WarnSoft);
    Edges(dc, prompt_frame_, Sides::All(), one, bad ? stone::Bad : stone::Warn);
    text(PromptText, fonts_.Normal(), stone::Ink, true, S(16));
  }
  if (At(NewsText).Visible) {
    Fill(dc, news_frame_, stone::Shade);
    Edges(dc, news_frame_, Sides::All(), one, stone::Lo);
    text(NewsTitle, fonts_.Bold(), stone::Ink, false, 0, 0, true);
    const Item& news = At(NewsText);
    HGDIOBJ old = ::SelectObject(dc, fonts_.Normal());
    // The news lines start scroll pixels above the panel, so scrolling only shifts where the same
    // wrapped lines are drawn.
    DrawLines(dc, news_lines_, news.Rect.left, news.Rect.top - news_scroll_, S(16), stone::Dim, news.Rect);
    ::SelectObject(dc, old);
  }

  text(SettingsHeading, fonts_.Status(), stone::Gold, false);
  text(InstallFolderLabel, fonts_.Normal(), stone::Ink, false);
  text(SettingsNote, fonts_.Normal(), stone::Dim, true);
  if (At(InstallFolder).Visible) {
    Fill(dc, field_frame_, stone::Track);
    // OnCommand renders again on EN_SETFOCUS and EN_KILLFOCUS so that this frame colour follows
    // the focus.
    const bool focused = ::GetFocus() == At(InstallFolder).Window;
    Edges(dc, field_frame_, Sides::All(), one, focused ? stone::Gold : stone::Lo);
  }
  text(SettingsError, fonts_.Normal(), stone::Bad, true);
  text(LauncherVersion, fonts_.Normal(), stone::Dim, false);

  // Outer bevel: light left and top; inner bevel: dark right and bottom.
  Edges(dc, client, {.Left = true, .Top = true}, one, stone::Hi);
  // The inner edge is inset by one line at the left and top so it meets the outer bevel instead of
  // overlapping it.
  Edges(dc, Inset(client, one, one, 0, 0), {.Right = true, .Bottom = true}, one, stone::Lo);
}

// Maps the child's place into the parent's client coordinates and copies that part of the scene,
// so a child shows exactly what Render drew there. Nothing is drawn before the first Render has
// made the scene.
void MainWindow::PaintChild(HWND child, HDC dc) {
  RECT rect{};
  ::GetWindowRect(child, &rect);
  ::MapWindowPoints(HWND_DESKTOP, window_, reinterpret_cast<POINT*>(&rect), 2);
  RECT client{};
  ::GetClientRect(child, &client);
  if (scene_dc_ != nullptr)
    ::BitBlt(dc, 0, 0, Width(client), Height(client), scene_dc_, rect.left, rect.top, SRCCOPY);
}

void MainWindow::DrawButton(const DRAWITEMSTRUCT& draw) {
  HWND button = draw.hwndItem;
  const RECT area = draw.rcItem;
  const int width = Width(area);
  const int height = Height(area);
  // A zero-sized button has nothing to draw, and the bitmaps below would be empty.
  if (width <= 0 || height <= 0) return;
  const unsigned classes = static_cast<unsigned>(reinterpret_cast<UINT_PTR>(::GetPropW(button, kClassesProperty)));
  const bool enabled = (draw.itemState & ODS_DISABLED) == 0;
  const bool pressed = (draw.itemState & ODS_SELECTED) != 0;
  // The gold focus edge shows once the keyboard has moved the focus, as a focus rectangle does.
  const bool focus = (draw.itemState & ODS_FOCUS) != 0 && keyboard_focus_;
  // A disabled button never shows hover, even if the property was left set.
  const bool hover = enabled && ::GetPropW(button, kHoverProperty) != nullptr;
  const bool strong = (classes & (Class::PlayButton | Class::Go)) != 0;
  const int one = std::max(1, S(1));

  RECT place{};
  ::GetWindowRect(button, &place);
  ::MapWindowPoints(HWND_DESKTOP, window_, reinterpret_cast<POINT*>(&place), 2);

  // The scene under the button, then the button drawn over it in a layer of its own, which a
  // disabled button lays on at 0.6 opacity.
  HDC under = ::CreateCompatibleDC(draw.hDC);
  // Two memory bitmaps the size of the button: under holds the scene behind it, and layer holds
  // the button. Layer is blended onto under, and the result goes to the screen in one copy.
  HBITMAP under_bitmap = ::CreateCompatibleBitmap(draw.hDC, width, height);
  HGDIOBJ under_old = ::SelectObject(under, under_bitmap);
  if (scene_dc_ != nullptr) ::BitBlt(under, 0, 0, width, height, scene_dc_, place.left, place.top, SRCCOPY);
  HDC layer = ::CreateCompatibleDC(draw.hDC);
  HBITMAP layer_bitmap = ::CreateCompatibleBitmap(draw.hDC, width, height);
  HGDIOBJ layer_old = ::SelectObject(layer, layer_bitmap);

  const RECT local = {0, 0, width, height};
  // The outer frame hi (left and top) and the inner frame lo (right and bottom) with the face.
  const stone::Argb outer = focus ? stone::Gold : pressed ? stone::Lo : stone::Hi;
  // Pressing swaps the light and dark edges, so the button looks sunken.
  const stone::Argb inner = pressed ? stone::Hi : stone::Lo;
  Fill(layer, local, hover ? stone::FaceHover : stone::Face);
  Edges(layer, local, {.Left = true, .Top = true}, one, outer);
  Edges(layer, Inset(local, one, one, 0, 0), {.Right = true, .Bottom = true}, one, inner);

  // Labels longer than 255 characters are cut here, and DT_END_ELLIPSIS shortens one that is too
  // wide.
  wchar_t label[256] = {};
  ::GetWindowTextW(button, label, 256);
  HGDIOBJ old_font = ::SelectObject(layer, strong ? fonts_.Bold() : fonts_.Normal());
  ::SetBkMode(layer, TRANSPARENT);
  ::SetTextColor(layer, Rgb(!enabled ? stone::Dim : strong ? stone::Gold : stone::Ink));
  RECT text_area = local;
  ::DrawTextW(layer, label, -1, &text_area, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
  ::SelectObject(layer, old_font);

  // A constant alpha with no per-pixel alpha: 255 when enabled, and lround(255 × 0.6) = 153 when
  // disabled.
  BLENDFUNCTION blend{AC_SRC_OVER, 0,
                      static_cast<BYTE>(enabled ? 255 : std::lround(255 * stone::DisabledOpacity)), 0};
  ::GdiAlphaBlend(under, 0, 0, width, height, layer, 0, 0, width, height, blend);
  ::BitBlt(draw.hDC, area.left, area.top, width, height, under, 0, 0, SRCCOPY);

  ::SelectObject(layer, layer_old);
  ::DeleteObject(layer_bitmap);
  ::DeleteDC(layer);
  ::SelectObject(under, under_old);
  ::DeleteObject(under_bitmap);
  ::DeleteDC(under);
}

// ---- Behaviour ----

void MainWindow::Show(int show_command) {
  // Centred on the work area of the monitor the window is on.
  HMONITOR monitor = ::MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY);
  // ClientSizeFor gives the outer window size for a client area of 880 × 500 units. The window is
  // centred in the monitor's work area, which leaves out the taskbar.
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  ::GetMonitorInfoW(monitor, &info);
  const SIZE size = ClientSizeFor(880, 500);
  const RECT& area = info.rcWork;
  ::SetWindowPos(window_, nullptr, area.left + (Width(area) - size.cx) / 2, area.top + (Height(area) - size.cy) / 2,
                 size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  ::ShowWindow(window_, show_command);
  ::UpdateWindow(window_);
  // The first Show also starts the model; later calls only reposition the window and show it.
  if (!opened_) OnOpened();
}

// AdjustWindowRectExForDpi grows the client rectangle by the frame and title bar that
// WS_OVERLAPPEDWINDOW has at this DPI.
SIZE MainWindow::ClientSizeFor(int width_units, int height_units) const {
  RECT rect = {0, 0, S(width_units), S(height_units)};
  ::AdjustWindowRectExForDpi(&rect, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi_);
  return {Width(rect), Height(rect)};
}

// Runs once. It retries the timer if the constructor's SetTimer failed, checks once whether the
// folder picker can be made, and refreshes so that Browse shows or hides accordingly. Only then
// does it start the model.
void MainWindow::OnOpened() {
  opened_ = true;
  if (!ticking_) ticking_ = ::SetTimer(window_, kTickTimer, TickMilliseconds, nullptr) != 0;
  can_pick_folders_ = FolderPicker::Available();
  Refresh();
  // Not awaited: the roads handle their own errors and the window only shows what they set.
  (void)model_.StartAsync();
}

// WM_CLOSE and WM_DESTROY both call this; closed_ makes the model close only once.
void MainWindow::OnClosing() {
  if (closed_) return;
  closed_ = true;
  ::KillTimer(window_, kTickTimer);
  ticking_ = false;
  model_.Close();
}

void MainWindow::OnCommand(int id, int code) {
  if (id == InstallFolder) {
    // Only edits made by the user reach the model. The item's text is set to what the box shows,
    // so that the next SyncItems compares against it.
    if (code == EN_CHANGE && !syncing_field_) {
      HWND field = At(InstallFolder).Window;
      const int length = ::GetWindowTextLengthW(field);
      std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
      text.resize(static_cast<std::size_t>(::GetWindowTextW(field, text.data(), length + 1)));
      At(InstallFolder).Text = text;
      model_.SetInstallFolder(Sys::Utf8Of(text));
    } else if (code == EN_SETFOCUS || code == EN_KILLFOCUS) {
      // The frame turns gold while the box has the focus.
      Render();
      ::InvalidateRect(window_, &field_frame_, FALSE);
    }
    return;
  }
  // Apart from the install folder box, only button clicks count.
  if (code != BN_CLICKED) return;
  switch (id) {
    case IDOK:  // Enter, from the keyboard navigation: Play is the default button.
    case Play:
      // Each command is run only when the model allows it, with the same checks that enable the
      // buttons, since a click can arrive after the state has changed.
      if (model_.CanPlay()) model_.PlayCommand().Execute();
      return;
    case Repair:
      if (model_.CanRepair()) model_.RepairCommand().Execute();
      return;
    case Settings:
      if (model_.CanOpenSettings()) model_.SettingsCommand().Execute();
      return;
    case Save:
      model_.SaveSettingsCommand().Execute();
      return;
    case Cancel:
      model_.CancelSettingsCommand().Execute();
      return;
    case Browse:
      OnBrowse();
      return;
    default:
      break;
  }
  // A prompt button's id gives the action's index. An index beyond the current actions means the
  // prompt changed after the buttons were made, and the click is ignored.
  if (id >= PromptAction && model_.Prompt()) {
    const std::size_t index = static_cast<std::size_t>(id - PromptAction);
    const std::vector<core::PromptAction>& actions = model_.Prompt()->Actions();
    if (index >= actions.size()) return;
    // A copy holds the command: answering removes the prompt that owns it.
    const core::PromptAction action = actions[index];
    action.Command().Execute();
  }
}

// If the dialog gives no folder, the model is left as it was.
void MainWindow::OnBrowse() {
  // Modal to this window; the message loop (and with it the model) goes on meanwhile.
  if (std::optional<std::wstring> folder = pick_folder_(window_, L"Install folder"))
    model_.SetInstallFolder(Sys::Utf8Of(*folder));
}

// delta is relative, or a target position when absolute is true. The result is clamped to 0 … news
// height − page. For example, news 400 high on a page of 150 has a limit of 250, so 240 + 16 stops
// at 250. When nothing moves, nothing is redrawn. Otherwise only the news child is invalidated
// after the scene is rendered again.
void MainWindow::ScrollNews(int delta, bool absolute) {
  const int page = Height(At(NewsText).Rect);
  const int limit = std::max(0, news_height_ - page);
  const int next = std::clamp(absolute ? delta : news_scroll_ + delta, 0, limit);
  if (next == news_scroll_) return;
  news_scroll_ = next;
  ::SetScrollPos(At(NewsText).Window, SB_VERT, news_scroll_, TRUE);
  Render();
  ::InvalidateRect(At(NewsText).Window, nullptr, FALSE);
}

// A new DPI means new fonts for every child and for the prompt buttons, and new margins for the
// edit box. The window then takes the rectangle Windows suggests in WM_DPICHANGED, and Refresh
// lays out and paints at the new scale.
void MainWindow::OnDpiChanged(UINT dpi, const RECT* suggested) {
  dpi_ = std::max<UINT>(dpi, 96);
  fonts_.Make(dpi_);
  for (const Item& item : items_)
    ::SendMessageW(item.Window, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Normal()), FALSE);
  for (HWND button : prompt_buttons_)
    ::SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(fonts_.Normal()), FALSE);
  ::SendMessageW(At(InstallFolder).Window, EM_SETMARGINS, EC_LEFTMARGIN | EC_RIGHTMARGIN,
                 MAKELPARAM(S(stone::FieldPadding.X - 1), S(stone::FieldPadding.X - 1)));
  if (suggested != nullptr)
    ::SetWindowPos(window_, nullptr, suggested->left, suggested->top, Width(*suggested), Height(*suggested),
                   SWP_NOZORDER | SWP_NOACTIVATE);
  Refresh();
}

// Lets keyboard navigation run for this window and its children. Messages for other windows are
// left alone. A true result means IsDialogMessageW has handled the message.
bool MainWindow::PreTranslate(MSG& message) {
  if (window_ == nullptr || closed_) return false;
  if (message.hwnd != window_ && !::IsChild(window_, message.hwnd)) return false;
  // The first Tab or arrow key turns keyboard_focus_ on for the rest of the window's life, and the
  // buttons repaint so the focused one shows its gold edge. VK_LEFT … VK_DOWN are the four arrow
  // keys.
  if (message.message == WM_KEYDOWN && !keyboard_focus_ &&
      (message.wParam == VK_TAB || (message.wParam >= VK_LEFT && message.wParam <= VK_DOWN))) {
    keyboard_focus_ = true;
    for (const Item& item : items_)
      if (item.Type == Kind::Button) ::InvalidateRect(item.Window, nullptr, FALSE);
    for (HWND button : prompt_buttons_) ::InvalidateRect(button, nullptr, FALSE);
  }
  return ::IsDialogMessageW(window_, &message) != FALSE;
}

// ---- Window procedures ----

LRESULT CALLBACK MainWindow::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // WM_NCCREATE carries the pointer given to CreateWindowExW. window_ is set here so that Handle
  // works during creation, before CreateWindowExW returns. Messages that come earlier, such as
  // WM_GETMINMAXINFO, find no pointer and go to DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<MainWindow*>(create->lpCreateParams);
    self->window_ = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
  return self->Handle(message, wparam, lparam);
}

LRESULT MainWindow::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kRefreshMessage:
      Refresh();
      return 0;
    case WM_TIMER:
      if (wparam == kTickTimer) model_.Tick();
      return 0;
    case WM_SIZE:
      // The check on items_ keeps Refresh from running before MakeChildren has added the elements.
      // A minimised window has an empty client area and is not laid out.
      if (!items_.empty() && wparam != SIZE_MINIMIZED) Refresh();
      return 0;
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      // The minimum outer size is the one whose client area is 720 × 440 units at the current DPI.
      const SIZE minimum = ClientSizeFor(720, 440);
      limits->ptMinTrackSize = {minimum.cx, minimum.cy};
      return 0;
    }
    case WM_DPICHANGED:
      // HIWORD(wparam) is the new DPI, and lparam is the rectangle Windows suggests.
      OnDpiChanged(HIWORD(wparam), reinterpret_cast<const RECT*>(lparam));
      return 0;
    case WM_ERASEBKGND:
      // Returning 1 skips erasing: WM_PAINT copies the whole scene over the invalid area anyway,
      // so erasing would only flicker.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC dc = ::BeginPaint(window_, &paint);
      // Only the invalid part is copied from the scene.
      if (scene_dc_ != nullptr)
        ::BitBlt(dc, paint.rcPaint.left, paint.rcPaint.top, Width(paint.rcPaint), Height(paint.rcPaint), scene_dc_,
                 paint.rcPaint.left, paint.rcPaint.top, SRCCOPY);
      ::EndPaint(window_, &paint);
      return 0;
    }
    case WM_DRAWITEM:
      DrawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
      return TRUE;
    case WM_CTLCOLOREDIT: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      ::SetTextColor(dc, Rgb(stone::Ink));
      ::SetBkColor(dc, Rgb(stone::Track));
      // The brush must stay valid as long as the edit box paints; track_brush_ lives until the
      // destructor.
      return reinterpret_cast<LRESULT>(track_brush_);
    }
    case WM_COMMAND:
      OnCommand(LOWORD(wparam), HIWORD(wparam));
      return 0;
    case DM_GETDEFID:
      // Tells the dialog navigation that Play is the default push button.
      return MAKELRESULT(Play, DC_HASDEFID);
    case WM_MOUSEWHEEL: {
      // The news panel scrolls under the pointer, whichever control has the focus.
      POINT point = {GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      ::ScreenToClient(window_, &point);
      // Wheel coordinates arrive in screen coordinates. One notch forward is 120, so at 96 DPI the
      // scroll changes by −120 × 3 × 16 / 120 = −48 pixels, three lines up.
      if (::PtInRect(&news_frame_, point))
        ScrollNews(-GET_WHEEL_DELTA_WPARAM(wparam) * 3 * S(16) / WHEEL_DELTA);
      return 0;
    }
    case WM_CLOSE:
      // The model is closed before the window goes. WM_DESTROY then calls OnClosing again, which
      // returns at once.
      OnClosing();
      ::DestroyWindow(window_);
      return 0;
    case WM_DESTROY:
      OnClosing();
      // From here on ChangedSoon posts nothing and ChildProcedure passes child messages to
      // DefWindowProcW. PostQuitMessage then ends the message loop.
      window_ = nullptr;
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window_, message, wparam, lparam);
}

// Add sets GWLP_USERDATA only after CreateWindowExW returns, so a child's creation messages go to
// DefWindowProcW.
LRESULT CALLBACK MainWindow::ChildProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr || self->window_ == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
  return self->HandleChild(window, message, wparam, lparam);
}

LRESULT MainWindow::HandleChild(HWND child, UINT message, WPARAM wparam, LPARAM lparam) {
  // The news panel is recognised by its control id, which Add set to its Element value.
  const bool news = ::GetDlgCtrlID(child) == NewsText;
  switch (message) {
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      HDC dc = ::BeginPaint(child, &paint);
      PaintChild(child, dc);
      ::EndPaint(child, &paint);
      return 0;
    }
    case WM_NCHITTEST:
      // A text block lets the pointer through to what lies under it; the news keeps its scroll bar.
      if (!news) return HTTRANSPARENT;
      break;
    case WM_MOUSEWHEEL:
      if (news) {
        ScrollNews(-GET_WHEEL_DELTA_WPARAM(wparam) * 3 * S(16) / WHEEL_DELTA);
        return 0;
      }
      break;
    case WM_VSCROLL:
      if (news) {
        SCROLLINFO info{};
        info.cbSize = sizeof(info);
        info.fMask = SIF_ALL;
        ::GetScrollInfo(child, SB_VERT, &info);
        // A page is the visible height that Layout put into nPage.
        const int page = static_cast<int>(info.nPage);
        switch (LOWORD(wparam)) {
          case SB_LINEUP: ScrollNews(-S(16)); break;
          case SB_LINEDOWN: ScrollNews(S(16)); break;
          case SB_PAGEUP: ScrollNews(-page); break;
          case SB_PAGEDOWN: ScrollNews(page); break;
          // nTrackPos holds the full 32-bit thumb position, whereas the position in wparam's high
          // word is only 16 bits.
          case SB_THUMBTRACK:
          case SB_THUMBPOSITION: ScrollNews(info.nTrackPos, true); break;
          case SB_TOP: ScrollNews(0, true); break;
          // Asks for the whole height; ScrollNews clamps it to the last position.
          case SB_BOTTOM: ScrollNews(news_height_, true); break;
          default: break;
        }
        return 0;
      }
      break;
    default:
      break;
  }
  return ::DefWindowProcW(child, message, wparam, lparam);
}

LRESULT CALLBACK MainWindow::ButtonProcedure(HWND button, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                             DWORD_PTR) {
  switch (message) {
    case WM_MOUSEMOVE:
      // Only the first move over the button sets the property and asks TrackMouseEvent for a
      // single WM_MOUSELEAVE, which removes the property again.
      if (::GetPropW(button, kHoverProperty) == nullptr) {
        ::SetPropW(button, kHoverProperty, reinterpret_cast<HANDLE>(1));
        TRACKMOUSEEVENT track{sizeof(track), TME_LEAVE, button, 0};
        ::TrackMouseEvent(&track);
        ::InvalidateRect(button, nullptr, FALSE);
      }
      break;
    case WM_MOUSELEAVE:
      ::RemovePropW(button, kHoverProperty);
      ::InvalidateRect(button, nullptr, FALSE);
      break;
    case WM_SETCURSOR:
      // The hand over an enabled button (a disabled one gets no mouse input: the arrow).
      ::SetCursor(::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_HAND)));
      return TRUE;
    // The properties and the subclass must go before the button is gone; this runs for both the
    // fixed buttons and the prompt buttons that SyncPromptButtons destroys.
    case WM_NCDESTROY:
      ::RemovePropW(button, kHoverProperty);
      ::RemovePropW(button, kClassesProperty);
      ::RemoveWindowSubclass(button, &MainWindow::ButtonProcedure, 1);
      break;
    default:
      break;
  }
  return ::DefSubclassProc(button, message, wparam, lparam);
}

}  // namespace zm::app::win32
