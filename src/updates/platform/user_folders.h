// The user's own folders, as the system names them. Blocking (the system may look them up);
// safe on any thread.
#pragma once

#include <filesystem>

namespace zm::Sys {

enum class UserFolder {
  Home,          // Linux: $HOME, else the password database; Windows: the profile folder
  LocalAppData,  // Windows: the local application data folder; elsewhere $LOCALAPPDATA
  Desktop,       // Windows only
  Programs       // Windows only: the start menu's programs folder
};

// The folder, or an empty path when the system has none for this user.
std::filesystem::path UserFolderPath(UserFolder folder);

}  // namespace zm::Sys
