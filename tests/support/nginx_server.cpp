#include "support/nginx_server.h"

#ifdef _WIN32
// The Windows test programs run under wine, where the Linux nginx cannot be started as a child;
// their network tests use the in-process loopback server instead, and the nginx ones skip.
#include <stdexcept>

namespace zm::test {

bool NginxServer::Available() { return false; }
NginxServer::NginxServer(const std::filesystem::path&) {
  throw std::runtime_error("nginx is not started from the Windows tests");
}
NginxServer::~NginxServer() = default;
std::string NginxServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
bool NginxServer::Start(const std::filesystem::path&, uint16_t) { return false; }
void NginxServer::Stop() {}

}  // namespace zm::test
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace zm::test {

namespace {

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  if (port == 0) throw std::runtime_error("no free port on 127.0.0.1");
  return port;
}

bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool NginxServer::Available() { return ::access(Executable, X_OK) == 0; }

NginxServer::NginxServer(const std::filesystem::path& root) {
  if (!Available()) throw std::runtime_error(std::string(Executable) + " is missing");
  // The port is free when chosen but may be taken before nginx binds it; try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Start(std::filesystem::absolute(root), FreePort())) return;
  }
  throw std::runtime_error("nginx did not start: " + ReadText(work_ / "error.log"));
}

NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

bool NginxServer::Start(const std::filesystem::path& root, uint16_t port) {
  const std::string w = work_.Path().string();
  std::ostringstream conf;
  if (::geteuid() == 0) {
    // As root the workers would switch to an unprivileged user that cannot read the test's
    // temporary folders.
    conf << "user root;\n";
  }
  conf << "worker_processes 2;\n"
       << "pid " << w << "/nginx.pid;\n"
       << "error_log " << w << "/error.log warn;\n"
       << "events { worker_connections 512; }\n"
       << "http {\n"
       << "  access_log " << w << "/access.log;\n"
       << "  client_body_temp_path " << w << "/client_body;\n"
       << "  proxy_temp_path " << w << "/proxy;\n"
       << "  fastcgi_temp_path " << w << "/fastcgi;\n"
       << "  uwsgi_temp_path " << w << "/uwsgi;\n"
       << "  scgi_temp_path " << w << "/scgi;\n"
       << "  default_type application/octet-stream;\n"
       << "  types { }\n"
       << "  sendfile on;\n"
       << "  tcp_nopush on;\n"
       << "  keepalive_requests 100000;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port << ";\n"
       << "    root " << root.string() << ";\n"
       << "    location / { }\n"
       << "  }\n"
       << "}\n";
  work_.Write("nginx.conf", conf.str());

  std::vector<std::string> args = {Executable, "-p", w + "/", "-c", w + "/nginx.conf",
                                   "-e", w + "/error.log", "-g", "daemon off;"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, Executable, nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start nginx");
  pid_ = pid;
  port_ = port;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return false;
}

void NginxServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace zm::test
#endif
