#include "support/squid_server.h"

#include <stdexcept>

#ifdef _WIN32

namespace zm::test {

bool SquidServer::Available() { return false; }
SquidServer::SquidServer() { throw std::runtime_error("squid is not started from the Windows tests"); }
SquidServer::~SquidServer() = default;
std::string SquidServer::Address() const { return {}; }
std::string SquidServer::AccessLog() const { return {}; }
bool SquidServer::Start(uint16_t) { return false; }

}  // namespace zm::test
#else
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "support/server_process.h"

namespace zm::test {

bool SquidServer::Available() { return ::access(Executable, X_OK) == 0; }

SquidServer::SquidServer() {
  if (!Available()) throw std::runtime_error(std::string(Executable) + " is missing");
  // The port is free when chosen but may be taken before squid binds it; try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Start(FreePort())) return;
  }
  throw std::runtime_error("squid did not start: " + ReadText(work_ / "cache.log"));
}

SquidServer::~SquidServer() { StopServerProcess(pid_); }

std::string SquidServer::Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string SquidServer::AccessLog() const { return ReadText(work_ / "access.log"); }

bool SquidServer::Start(uint16_t port) {
  namespace fs = std::filesystem;
  const std::string w = work_.Path().string();
  std::ostringstream conf;
  conf << "http_port 127.0.0.1:" << port << "\n"
       << "pid_filename " << w << "/squid.pid\n"
       << "cache_log " << w << "/cache.log\n"
       << "access_log stdio:" << w << "/access.log\n"
       << "cache_store_log none\n"
       << "coredump_dir " << w << "/cache\n"
       << "cache deny all\n"
       << "http_access allow all\n"
       << "shutdown_lifetime 0 seconds\n"
       << "pinger_enable off\n"
       << "netdb_filename none\n"
       << "icp_port 0\n"
       << "htcp_port 0\n"
       << "visible_hostname zm-test-proxy\n";
  // squid refuses to run as root; it then switches to the package's own user, which must be able
  // to write its folder.
  const passwd* user = ::geteuid() == 0 ? ::getpwnam("proxy") : nullptr;
  if (user != nullptr) conf << "cache_effective_user proxy\n";
  work_.Write("squid.conf", conf.str());
  fs::create_directories(work_ / "cache");
  if (user != nullptr) {
    for (const fs::path& path : {work_.Path(), work_ / "cache", work_ / "squid.conf"}) {
      if (::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) throw std::runtime_error("cannot hand " + path.string() + " to squid");
    }
  }
  // The service name keeps the shared memory segments of two proxies running at once apart.
  const std::string service = "zm" + std::to_string(::getpid()) + "x" + std::to_string(port);
  pid_ = StartServerProcess({Executable, "-N", "-n", service, "-f", w + "/squid.conf"}, port);
  port_ = port;
  return pid_ > 0;
}

}  // namespace zm::test
#endif
