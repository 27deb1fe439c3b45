#include "updates/client/running_clients.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include <string_view>

#include "updates/common/errors.h"
#include "updates/platform/process.h"
#ifdef _WIN32
#include "updates/platform/windows_text.h"
#endif

namespace zm::RunningClients {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// The folder with exactly one separator at its end, so that "/games/client2/x" does not count
// as inside "/games/client".
std::string Prefix(std::string folder) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == kSeparator)) folder.pop_back();
  return folder + kSeparator;
}

// Windows names files without regard to case, and reports an image as it was started, which
// may differ in case from the folder as written.
bool StartsWith(std::string_view text, std::string_view prefix) {
#ifdef _WIN32
  if (text.size() < prefix.size()) return false;
  std::wstring a = Sys::WideOf(text.substr(0, prefix.size()));
  std::wstring b = Sys::WideOf(prefix);
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
#else
  return text.starts_with(prefix);
#endif
}

}  // namespace

std::vector<Client> In(const std::filesystem::path& folder) {
  std::vector<std::string> prefixes{Prefix(std::filesystem::absolute(folder).lexically_normal().string())};
  // The kernel reports executables by their real path, which differs from the folder as
  // written when any part of it is a symbolic link.
#ifndef _WIN32
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    std::string resolved = Prefix(real);
    ::free(real);
    if (resolved != prefixes.front()) prefixes.push_back(std::move(resolved));
  }
#endif

  static constexpr std::string_view kDeleted = " (deleted)";
  std::vector<Client> clients;
  for (int32_t pid : Processes::Ids()) {
    std::string target;
    try {
      target = Processes::ExecutableOf(pid);
    } catch (const IoError&) {
      continue;
    } catch (const AccessDeniedError&) {
      continue;
    }
    if (target.empty()) continue;
    if (target.size() >= kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
    for (const std::string& prefix : prefixes) {
      if (StartsWith(target, prefix)) {
        clients.push_back(Client{pid, std::move(target)});
        break;
      }
    }
  }
  return clients;
}

}  // namespace zm::RunningClients
