// Finding the processes that run from a client folder, so that no update replaces files under
// a running client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zm::RunningClients {

struct Client {
  int32_t Pid = 0;
  std::string Executable;  // as the system reports it, without a " (deleted)" mark
  bool operator==(const Client&) const = default;
};

// Every process whose executable lies strictly inside the folder, at any depth, in the order
// the system lists them. The folder is compared both as written (made absolute) and with its
// links resolved, so a client started through a symbolic link to the folder is found.
// Processes whose executable cannot be read (another user's, one that ended meanwhile) are
// skipped; an error listing the processes themselves is thrown as IoError. Any thread;
// blocks for one link read per process.
std::vector<Client> In(const std::filesystem::path& folder);

}  // namespace zm::RunningClients
