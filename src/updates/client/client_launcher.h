// Starting the game client and watching whether it ends early.
//
// Nothing here touches the installed state, the journal or the folder lock; every function
// works only on its arguments and the file system and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "updates/platform/process.h"

namespace zm {

// How a watched client fared. Two shapes only: an end inside the window (ExitedEarly, with
// its exit code) and a client still running when the window ended (no exit code).
struct LaunchWatch {
  int32_t Pid = 0;
  bool ExitedEarly = false;
  std::optional<int32_t> ExitCode;
  std::chrono::nanoseconds Ran{0};  // from the start of the watch to the exit or the window's end

  // An end inside the window with a code other than 0; a missing code counts as not 0.
  bool Crashed() const { return ExitedEarly && ExitCode.value_or(1) != 0; }
  bool operator==(const LaunchWatch&) const = default;
};

namespace ClientLauncher {

// The client executable's file name: "Zelvo.exe" for exactly "win-x64", else "zelvomarun".
std::string ExecutableName(std::string_view platform);

// <clientFolder>/.zm/launch, the file that holds the token of the latest start.
std::filesystem::path TokenPath(const std::filesystem::path& clientFolder);

// Writes a fresh launch token to TokenPath (owner-only, replacing the last one) and starts
// ExecutableName(platform) from the client folder, in that folder, with no arguments, the
// launcher's standard streams and environment, and ZM_LAUNCH set to the token. The caller owns
// the returned handle. Throws IoError or AccessDeniedError when the token cannot be written
// (nothing is started then), ProcessStartError when the executable is missing or cannot be
// run (the token file stays). Blocks for the file write and the start.
ChildProcess Start(const std::filesystem::path& clientFolder, std::string_view platform);

// The stopwatch of a watch: read once as the watch starts and once as it ends.
using WatchClock = std::function<std::chrono::steady_clock::time_point()>;

// Blocks until the client ends or the window runs out, whichever comes first; the client is
// left running at the end of the window. Ran is the time on `clock` from the watch's start
// (not the client's) to that end; the window itself runs on the steady clock. Throws
// CancelledError when stop is requested, also when that happens as the window ends. The handle
// stays the caller's; `clock` is called on the calling thread.
LaunchWatch WatchAsync(ChildProcess& process, std::chrono::nanoseconds window, std::stop_token stop,
                       const WatchClock& clock = &std::chrono::steady_clock::now);

}  // namespace ClientLauncher

}  // namespace zm
