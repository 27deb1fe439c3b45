// squid from the system's package, started by a test as a forward proxy on 127.0.0.1: plain
// HTTP requests are forwarded, and CONNECT opens a tunnel to any port (for HTTPS through it).
//
// Its configuration, pid file, logs and cache folder live in a temporary folder of its own; it
// caches nothing, so every request reaches the server behind it. The proxy runs in the
// foreground as a child of the test and is stopped (SIGTERM, then waited for) by the
// destructor. One owner thread; not copyable. The Windows tests cannot start it (Available is
// false there).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_folder.h"

namespace zm::test {

class SquidServer {
 public:
  static constexpr const char* Executable = "/usr/sbin/squid";

  // Whether squid is installed; tests skip themselves when it is not (ZM_SKIP_WITHOUT_SQUID).
  static bool Available();

  // Starts squid and waits until it accepts connections. Throws std::runtime_error (with the
  // end of squid's log) when it does not start.
  SquidServer();
  ~SquidServer();
  SquidServer(const SquidServer&) = delete;
  SquidServer& operator=(const SquidServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:{port}", as a proxy variable names it
  std::string Address() const;
  // The access log: one line per request or tunnel, written when it ends.
  std::string AccessLog() const;

 private:
  bool Start(uint16_t port);

  TempFolder work_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace zm::test

// Skips the current test when squid is not installed.
#define ZM_SKIP_WITHOUT_SQUID()                                             \
  do {                                                                      \
    if (!::zm::test::SquidServer::Available())                              \
      GTEST_SKIP() << ::zm::test::SquidServer::Executable << " is missing"; \
  } while (false)
