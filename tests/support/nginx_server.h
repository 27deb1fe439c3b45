// nginx from the system's package, started by a test to serve a folder on 127.0.0.1.
//
// Its configuration, pid file, logs and temporary folders live in a temporary folder of its
// own; the server runs in the foreground as a child of the test and is stopped (SIGTERM, then
// waited for) by the destructor. One owner thread; not copyable.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/temp_folder.h"

namespace zm::test {

class NginxServer {
 public:
  static constexpr const char* Executable = "/usr/sbin/nginx";

  // Whether nginx is installed; tests skip themselves when it is not (ZM_SKIP_WITHOUT_NGINX).
  static bool Available();

  // Starts nginx serving the files under root and waits until it accepts connections. Throws
  // std::runtime_error (with the end of nginx's error log) when it does not start.
  explicit NginxServer(const std::filesystem::path& root);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:{port}/"
  std::string BaseUrl() const;
  // The access log, one line per request.
  std::filesystem::path AccessLog() const { return work_ / "access.log"; }

 private:
  bool Start(const std::filesystem::path& root, uint16_t port);
  void Stop();

  TempFolder work_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace zm::test

// Skips the current test when nginx is not installed.
#define ZM_SKIP_WITHOUT_NGINX()                                           \
  do {                                                                    \
    if (!::zm::test::NginxServer::Available())                            \
      GTEST_SKIP() << ::zm::test::NginxServer::Executable << " is missing"; \
  } while (false)
