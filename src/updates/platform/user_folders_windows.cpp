#ifdef _WIN32

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "updates/platform/user_folders.h"

namespace zm::Sys {

std::filesystem::path UserFolderPath(UserFolder folder) {
  const KNOWNFOLDERID* id = &FOLDERID_Profile;
  switch (folder) {
    case UserFolder::Home: id = &FOLDERID_Profile; break;
    case UserFolder::LocalAppData: id = &FOLDERID_LocalAppData; break;
    case UserFolder::Desktop: id = &FOLDERID_Desktop; break;
    case UserFolder::Programs: id = &FOLDERID_Programs; break;
  }
  wchar_t* path = nullptr;
  std::filesystem::path result;
  // KF_FLAG_DONT_VERIFY: the folder need not exist yet; the caller creates what it writes into.
  if (SUCCEEDED(::SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path != nullptr) result = path;
  ::CoTaskMemFree(path);
  return result;
}

}  // namespace zm::Sys

#endif  // _WIN32
