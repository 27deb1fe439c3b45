#include "updates/running_clients.h"

#include <stdlib.h>

#include <string_view>

#include "updates/errors.h"
#include "updates/platform/process.h"

namespace zm::RunningClients {
namespace {

// The folder with exactly one "/" at its end, so that "/games/client2/x" does not count as
// inside "/games/client".
std::string Prefix(std::string folder) {
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  return folder + "/";
}

}  // namespace

std::vector<Client> In(const std::filesystem::path& folder) {
  std::vector<std::string> prefixes{Prefix(std::filesystem::absolute(folder).lexically_normal().string())};
  // The kernel reports executables by their real path, which differs from the folder as
  // written when any part of it is a symbolic link.
  if (char* real = ::realpath(folder.c_str(), nullptr)) {
    std::string resolved = Prefix(real);
    ::free(real);
    if (resolved != prefixes.front()) prefixes.push_back(std::move(resolved));
  }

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
      if (target.starts_with(prefix)) {
        clients.push_back(Client{pid, std::move(target)});
        break;
      }
    }
  }
  return clients;
}

}  // namespace zm::RunningClients
