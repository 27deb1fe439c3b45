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
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "support/server_process.h"

namespace zm::test {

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

  pid_ = StartServerProcess({Executable, "-p", w + "/", "-c", w + "/nginx.conf", "-e", w + "/error.log", "-g",
                               "daemon off;"},
                              port);
  port_ = port;
  return pid_ > 0;
}

void NginxServer::Stop() { StopServerProcess(pid_); }

}  // namespace zm::test
#endif
