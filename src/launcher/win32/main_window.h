// The launcher's one window on Windows, drawn with the platform's own API over the launcher
// model: the declared tree of header bar, background picture, card (status view or settings
// panel) and bottom bar, laid out in device-independent units scaled by the window's DPI, in the
// Stone look. It holds no logic of its own: every text, number, enabled state and prompt comes
// from the model, every button runs the model's command.
//
// Painting: the window renders the whole scene (picture, veils, bevels, texts, bars) into one
// bitmap after every change; its child elements (window_elements.h) show their part of that
// bitmap, the owner-drawn buttons draw themselves over it, the text box is the system's EDIT.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/win32/picture.h"
#include "launcher/win32/stone_paint.h"
#include "launcher/win32/window_elements.h"
#include "launcher_core/model/launcher_view_model.h"
#include "launcher_core/tasks/event.h"

namespace zm::app::win32 {

// UI thread only, like the model; the model's executor must be current there (an ExecutorScope)
// while the window's handlers run, so that the roads they start resume on it. The model outlives
// the window. COM must be initialised on the thread (the picture and the folder picker).
class MainWindow {
 public:
  static constexpr UINT TickMilliseconds = 200;

  // Creates the window (hidden) with its elements, subscribes to the model and starts the
  // 200 ms refresh timer. Throws std::runtime_error when the system makes no window.
  explicit MainWindow(core::LauncherViewModel& model);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND Handle() const { return window_; }
  // Centres the window on its monitor's work area and shows it; the first show is its opening:
  // the Browse button's visibility is decided and the start-up check begins.
  void Show(int show_command = SW_SHOWNORMAL);
  bool Ticking() const { return ticking_; }
  bool Closed() const { return closed_; }
  // Brings every element up to date with the model now instead of at the next message.
  void Refresh();

  // The message loop's filter: keyboard navigation (Tab, Enter for Play). True when handled.
  bool PreTranslate(MSG& message);

  // What Browse opens: an owner and a title in, the chosen folder out (none when cancelled).
  // FolderPicker::Pick unless replaced; the replacement runs on the UI thread from Browse.
  using FolderPick = std::function<std::optional<std::wstring>(HWND owner, const wchar_t* title)>;
  void UseFolderPicker(FolderPick pick) { pick_folder_ = std::move(pick); }

 private:
  enum class Kind { Text, Button, Bar, Edit, News };
  struct Item {
    Element Id = Title;
    Kind Type = Kind::Text;
    HWND Window = nullptr;
    RECT Rect{};  // in the window's client pixels
    bool Visible = true;
    std::wstring Text;   // the model value
    unsigned Classes = 0;
    double Value = 0;    // bars
  };

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK ChildProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK ButtonProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                                          DWORD_PTR owner);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT HandleChild(HWND child, UINT message, WPARAM wparam, LPARAM lparam);

  Item& At(Element id);
  const Item& At(Element id) const;
  void Add(Element id, Kind type, const wchar_t* text = L"", unsigned classes = 0);
  void MakeChildren();
  void SyncPromptButtons();
  void SyncItems();
  void Layout();
  void Render();
  void DrawButton(const DRAWITEMSTRUCT& item);
  void PaintChild(HWND child, HDC dc);
  void ScrollNews(int delta_pixels, bool absolute = false);
  void OnCommand(int id, int code);
  void OnOpened();
  void OnClosing();
  void OnDpiChanged(UINT dpi, const RECT* suggested);
  void OnBrowse();
  void ChangedSoon();
  int S(double units) const;
  SIZE ClientSizeFor(int width_units, int height_units) const;

  core::LauncherViewModel& model_;
  FolderPick pick_folder_;
  core::Event<const core::LauncherViewModel&, core::ModelProperty>::Id subscription_ = 0;
  HWND window_ = nullptr;
  HWND tooltip_ = nullptr;
  UINT dpi_ = 96;
  Fonts fonts_;
  Picture background_;
  HBRUSH track_brush_ = nullptr;
  std::vector<Item> items_;
  std::vector<HWND> prompt_buttons_;
  std::vector<std::wstring> prompt_labels_;
  std::optional<core::Prompt> shown_prompt_;
  // The scene the elements show their parts of.
  HDC scene_dc_ = nullptr;
  HBITMAP scene_ = nullptr;
  HGDIOBJ scene_old_ = nullptr;
  SIZE scene_size_{};
  // The news text's own layout: its lines, the height of all of them, the first row shown.
  std::vector<std::wstring> news_lines_;
  int news_height_ = 0;
  int news_scroll_ = 0;
  RECT news_frame_{};
  RECT prompt_frame_{};
  RECT field_frame_{};
  RECT header_{};
  RECT body_{};
  RECT bottom_bar_{};
  RECT card_{};
  bool refresh_posted_ = false;
  bool syncing_field_ = false;
  bool can_pick_folders_ = true;
  bool opened_ = false;
  bool closed_ = false;
  bool ticking_ = false;
  // Whether the keyboard has moved the focus: only then does the focused button show it.
  bool keyboard_focus_ = false;
};

}  // namespace zm::app::win32
