// The servers that the tests start as child processes (nginx, squid): a free port of 127.0.0.1,
// the start that waits until the child accepts connections, and the stop by its pid. Linux
// only; called from the test's own thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zm::test {

// A port of 127.0.0.1 that was free a moment ago (it may be taken before the caller binds it).
// Throws std::runtime_error when none is found.
uint16_t FreePort();

// Starts args[0] (a full path) with args and the test's environment, and waits until something
// accepts connections on 127.0.0.1:port. Returns the child's pid, or -1 when the child ended
// first (its port was taken, or its configuration refused) or did not start listening within
// 20 s (it is stopped then). Throws std::runtime_error when it cannot be started at all.
pid_t StartServerProcess(const std::vector<std::string>& args, uint16_t port);

// Stops the child (SIGTERM) and waits for its end; pid becomes -1. Does nothing for pid <= 0.
void StopServerProcess(pid_t& pid);

// The whole text of a server's log, or "" when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

}  // namespace zm::test
