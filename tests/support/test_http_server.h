// An HTTP/1.1 server on 127.0.0.1 for tests, with switches that make it misbehave per path.
//
// It listens on a free port from construction to destruction, runs one thread per connection
// and keeps connections alive, so clients can reuse them. Files come from a map set by the test
// or from a folder. Every method is safe to call from any thread while requests are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "updates/common/bytes.h"

namespace zm::test {

namespace sockets {
class Waker;
}

// One request as the server received it.
struct HttpRequestRecord {
  std::string method;
  std::string target;  // as sent, percent-encoded
  std::string path;    // decoded, without the leading "/"
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::steady_clock::time_point at;

  // The value of the first header of that name (case-insensitive), or none.
  std::optional<std::string> Header(std::string_view name) const;
};

// How the server misbehaves for one path.
struct HttpFault {
  // Statuses answered in turn, one per request, before the file is served normally; each comes
  // with a short text body (a 416 also with "Content-Range: bytes */{length}").
  std::vector<int> statuses = std::vector<int>();
  // The faults below apply to the first `times` requests that get the file (-1: to all).
  int times = -1;
  std::chrono::milliseconds stall_before_body{0};  // pause between the head and the body
  int64_t stall_after_bytes = -1;                  // pause after this many body bytes...
  std::chrono::milliseconds stall_inside{0};       // ...for this long
  int64_t cut_after_bytes = -1;                    // close the connection after this many body bytes
  std::optional<int64_t> declared_length{};        // the Content-Length sent, true or not
  bool no_length = false;                          // no Content-Length: the body ends with the connection
  bool ignore_range = false;                       // answer a Range request with 200 and the whole file
  std::optional<std::string> content_range{};      // the Content-Range sent with a 206, true or not
  std::chrono::milliseconds trickle{0};            // send the body one byte per this pause
  bool endless = false;                            // after the body, send filler until the client goes
  bool held = false;  // between the head and the body, wait for ReleaseHeld (or the server's end)
};

class TestHttpServer {
 public:
  TestHttpServer();
  // Stops listening, ends every connection (stalls included) and joins the threads.
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:{port}/"
  std::string BaseUrl() const;

  // Serves content at path (relative, without the leading "/").
  void Serve(std::string path, Bytes content);
  void Serve(std::string path, std::string_view content);
  // Paths that the map does not hold are served from files under root.
  void ServeFolder(std::filesystem::path root);
  void SetFault(std::string path, HttpFault fault);

  std::vector<HttpRequestRecord> Requests() const;
  std::vector<HttpRequestRecord> RequestsFor(std::string_view path) const;
  // Blocks until at least count requests for path have arrived since the last ClearRequests
  // (true), or until stop is requested (false).
  bool WaitForRequests(std::string_view path, std::size_t count, std::stop_token stop = {}) const;
  // Lets the answers that a `held` fault keeps waiting go on, and every later one at once.
  void ReleaseHeld();
  void ClearRequests();
  // Connections accepted so far.
  int Connections() const;
  // The most requests that were being answered at the same time so far.
  int MaxInFlight() const;

 private:
  struct Body;
  struct PathState {
    HttpFault fault;
    std::size_t next_status = 0;
    int served = 0;
  };

  // A socket: a descriptor on Linux, a SOCKET (an unsigned handle) on Windows.
#ifdef _WIN32
  using Socket = uintptr_t;
#else
  using Socket = int;
#endif

  void AcceptLoop();
  void ServeConnection(Socket fd);
  // Handles one request; false when the connection must close.
  bool Answer(Socket fd, const HttpRequestRecord& request, bool client_keeps_alive);
  // Sleeps for duration unless the server stops first; false when it stops.
  bool Pause(std::chrono::milliseconds duration);

  Socket listen_fd_ = static_cast<Socket>(-1);
  std::unique_ptr<sockets::Waker> waker_;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  mutable std::condition_variable_any request_cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::map<std::string, std::shared_ptr<const Bytes>, std::less<>> files_;
  std::optional<std::filesystem::path> root_;
  std::map<std::string, PathState, std::less<>> states_;
  std::vector<HttpRequestRecord> requests_;
  std::set<Socket> open_fds_;
  std::vector<std::thread> workers_;
  int connections_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

}  // namespace zm::test
