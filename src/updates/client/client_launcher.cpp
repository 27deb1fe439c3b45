#include "updates/client/client_launcher.h"

#include <cerrno>

#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/platform/files.h"
#include "updates/platform/system_errors.h"
#include "updates/security/random_bytes.h"

namespace zm::ClientLauncher {
namespace {

std::string NewToken() {
  uint8_t bytes[16];
  if (!RandomBytes(bytes)) throw IoError("no random bytes for the launch token");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kDigits[b >> 4];
    token += kDigits[b & 15];
  }
  return token;
}

// The token lets the client tell a start by this launcher from any other, so only the owner
// may read it. Written aside and renamed over, so that a reader never sees half a token.
void WriteToken(const std::filesystem::path& path, const std::string& token) {
  std::filesystem::path folder = path.parent_path();
  if (Sys::MakeFolder(folder) != 0 && errno != EEXIST) ThrowErrno(folder.string());
  WriteFileAtomic(path, AsBytes(token), Readers::Owner);
}

}  // namespace

std::string ExecutableName(std::string_view platform) {
  return platform == "win-x64" ? "Zelvo.exe" : "zelvomarun";
}

std::filesystem::path TokenPath(const std::filesystem::path& clientFolder) {
  return clientFolder / ".zm" / "launch";
}

ChildProcess Start(const std::filesystem::path& clientFolder, std::string_view platform) {
  std::string token = NewToken();
  WriteToken(TokenPath(clientFolder), token);
  ProcessStart start;
  start.Executable = clientFolder / ExecutableName(platform);
  start.WorkingFolder = clientFolder;
  start.Environment.emplace_back("ZM_LAUNCH", token);
  ChildProcess process = ChildProcess::Start(start);
  if (process.Pid() <= 0) throw InvalidOperationError("the client did not start");
  return process;
}

LaunchWatch WatchAsync(ChildProcess& process, std::chrono::nanoseconds window, std::stop_token stop,
                       const WatchClock& clock) {
  auto started = clock();
  std::optional<ExitStatus> exit = process.WaitFor(window, stop);
  auto ran = std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - started);
  if (exit) return LaunchWatch{process.Pid(), true, exit->Code, ran};
  // The window and the caller's stop may end together; the caller's stop wins.
  if (stop.stop_requested()) throw CancelledError();
  return LaunchWatch{process.Pid(), false, std::nullopt, ran};
}

}  // namespace zm::ClientLauncher
