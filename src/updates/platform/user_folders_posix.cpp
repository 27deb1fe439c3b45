/*
 * Finds the user's folders on systems other than Windows: Home comes from $HOME when it is set and
 * non-empty, otherwise from the password database entry for the real user id; LocalAppData comes
 * only from the environment; Desktop and Programs give an empty path.
 */
#ifndef _WIN32

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "updates/platform/user_folders.h"

namespace zm::Sys {
namespace {

std::filesystem::path HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // When sysconf gives no bound (zero or -1), a 16384-byte buffer holds the entry's strings.
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return {};
}

}  // namespace

std::filesystem::path UserFolderPath(UserFolder folder) {
  switch (folder) {
    case UserFolder::Home:
      return HomeFolder();
    case UserFolder::LocalAppData: {
      const char* data = std::getenv("LOCALAPPDATA");
      return data == nullptr ? std::filesystem::path() : std::filesystem::path(data);
    }
    case UserFolder::Desktop:
    case UserFolder::Programs:
      break;
  }
  return {};
}

}  // namespace zm::Sys

#endif  // !_WIN32
