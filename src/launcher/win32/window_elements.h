// The elements of the Win32 window that a reader outside it can find: each is a child window
// whose control id names it, whose window text is the model value it shows (the full text, before
// any trimming; a bar's text is its value), whose visibility and enabled state are the element's,
// and whose property "ZmClasses" holds its style classes as the bits below. The prompt area's
// classes (alert, bad) are on its text. Prompt buttons are PromptAction + their index, in order.
// The tests read the window this way; so could an accessibility tool.
#pragma once

namespace zm::app::win32 {

enum Element : int {
  Title = 101,
  VersionText,
  Status,
  Detail,
  Overall,
  FileName,
  Percent,
  FileProgress,
  BytesText,
  EtaText,
  PromptText,
  NewsTitle,
  NewsText,
  SettingsHeading,
  InstallFolderLabel,
  SettingsNote,
  InstallFolder,  // the text box
  Browse,
  SettingsError,
  Save,
  Cancel,
  LauncherVersion,
  Repair,
  Settings,
  Play,
  PromptAction = 200,
};

// The window's class and title, to find it by.
inline constexpr wchar_t kWindowClass[] = L"ZelvoMarunWindow";
inline constexpr wchar_t kWindowTitle[] = L"Zelvo Marun";
inline constexpr wchar_t kClassesProperty[] = L"ZmClasses";

namespace Class {
enum : unsigned {
  Dim = 1u << 0,
  Gold = 1u << 1,
  StatusText = 1u << 2,  // class status
  Warn = 1u << 3,
  Bad = 1u << 4,
  Wb = 1u << 5,
  PlayButton = 1u << 6,  // class play
  Go = 1u << 7,
  Stone = 1u << 8,
  Thin = 1u << 9,
  Alert = 1u << 10,
};
}  // namespace Class

}  // namespace zm::app::win32
