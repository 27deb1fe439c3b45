/*
 * Shows the shell's folder-open dialog for choosing one file-system folder. MakeDialog creates the
 * dialog object, Available only tests that creation works, and Pick configures the dialog, shows
 * it and reads its result, releasing the dialog on every path.
 */
#include "launcher/win32/folder_picker.h"

#include <shobjidl.h>

#include <cstdio>

namespace zm::app::win32::FolderPicker {
namespace {

IFileOpenDialog* MakeDialog() {
  IFileOpenDialog* dialog = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog))))
    return nullptr;
  return dialog;
}

}  // namespace

bool Available() {
  IFileOpenDialog* dialog = MakeDialog();
  if (dialog == nullptr) return false;
  dialog->Release();
  return true;
}

std::optional<std::wstring> Pick(HWND owner, const wchar_t* title) {
  IFileOpenDialog* dialog = MakeDialog();
  if (dialog == nullptr) return std::nullopt;
  std::optional<std::wstring> chosen;
  FILEOPENDIALOGOPTIONS options = 0;
  dialog->GetOptions(&options);
  // The dialog's own options are kept and extended: folders only, file-system items only, the
  // folder must exist, and the process's current directory stays unchanged.
  dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR);
  dialog->SetTitle(title);
  const HRESULT shown = dialog->Show(owner);
  if (SUCCEEDED(shown)) {
    IShellItem* item = nullptr;
    if (SUCCEEDED(dialog->GetResult(&item)) && item != nullptr) {
      PWSTR path = nullptr;
      // A location without a local file-system path (a library, a device) changes nothing.
      if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path != nullptr) {
        // GetDisplayName allocates the string with the COM allocator, hence CoTaskMemFree; an
        // empty path is treated as no choice.
        if (*path != L'\0') chosen = std::wstring(path);
        ::CoTaskMemFree(path);
      }
      item->Release();
    }
  } else if (shown != HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
    std::fprintf(stderr, "the folder picker failed (0x%08lX)\n", static_cast<unsigned long>(shown));
  }
  dialog->Release();
  return chosen;
}

}  // namespace zm::app::win32::FolderPicker
