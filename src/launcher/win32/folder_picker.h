// The settings panel's folder picker: the shell's own dialog (IFileOpenDialog) asked for one
// folder that has a local path. UI thread, with COM initialised as a single-threaded apartment.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace zm::app::win32::FolderPicker {

// Whether this system can pick folders (it has the dialog). Decided when the window opens.
bool Available();

// Opens the dialog over `owner` with this title and blocks (running the thread's messages)
// until it closes. The chosen folder's local path; none when the dialog was cancelled, the
// choice has no local path, or the dialog failed (the failure goes to standard error).
std::optional<std::wstring> Pick(HWND owner, const wchar_t* title);

}  // namespace zm::app::win32::FolderPicker
