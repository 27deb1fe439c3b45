/*
 * Serves files over HTTP/1.1 on loopback for tests. The constructor binds a kernel-chosen port and
 * starts an acceptor thread, which starts one worker thread per accepted connection. Each worker
 * parses request heads, records them, and calls Answer. Answer picks a scripted status, an
 * in-memory file or a file under the folder root, then applies the path's HttpFault while sending.
 * The request log, maps, open sockets, counters and stop flags are all guarded by mutex_. stop_cv_
 * wakes paused or held answers, and request_cv_ wakes WaitForRequests.
 */
#include "support/test_http_server.h"

#include "support/socket_shim.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace zm::test {

namespace {

using sockets::Socket;

// Compares case-insensitively, ASCII only; a length mismatch fails before any character is
// compared.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips spaces and tabs at both ends, plus a trailing carriage return.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Percent-decodes a path; for example, "a%20b" becomes "a b". A '%' whose next two characters do
// not parse as a base-16 number is copied unchanged, so "%zz" stays "%zz".
std::string Decode(std::string_view target) {
  std::string out;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      int value = 0;
      auto [end, ec] = std::from_chars(target.data() + i + 1, target.data() + i + 3, value, 16);
      if (ec == std::errc() && end == target.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(target[i]);
  }
  return out;
}

// Unknown codes get the phrase "Status", which simple answers also use as their body text.
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Partial sends advance the pointer, and interrupted calls are retried. Any other send error
// returns false.
bool SendAll(Socket fd, const char* data, std::size_t size) {
  while (size > 0) {
    sockets::IoSize n = sockets::Send(fd, data, size);
    if (n < 0) {
      if (sockets::Interrupted()) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SendText(Socket fd, const std::string& text) { return SendAll(fd, text.data(), text.size()); }

}  // namespace

// The bytes of one served file: from memory or read from disk piece by piece.
struct TestHttpServer::Body {
  // When memory is set, it is used and fd is ignored. Otherwise, bytes are read from fd at
  // explicit offsets.
  std::shared_ptr<const Bytes> memory;
  sockets::File fd = sockets::kNoFile;
  int64_t size = 0;
  ~Body() {
    if (fd != sockets::kNoFile) sockets::CloseFile(fd);
  }
  // Sends count bytes starting at offset from. Disk reads go in 64 KiB pieces with positional
  // reads, so no file offset is shared. A read that returns zero or fails before count is reached
  // returns false.
  bool Send(Socket socket, int64_t from, int64_t count) const {
    if (memory) return SendAll(socket, reinterpret_cast<const char*>(memory->data()) + from, static_cast<std::size_t>(count));
    std::vector<char> buffer(65536);
    while (count > 0) {
      int64_t n = sockets::ReadAt(fd, buffer.data(), static_cast<std::size_t>(std::min<int64_t>(count, 65536)), from);
      if (n <= 0) return false;
      if (!SendAll(socket, buffer.data(), static_cast<std::size_t>(n))) return false;
      from += n;
      count -= n;
    }
    return true;
  }
};

// Scans linearly, so with duplicate headers the earliest one wins.
std::optional<std::string> HttpRequestRecord::Header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (SameName(key, name)) return value;
  return std::nullopt;
}

TestHttpServer::TestHttpServer() : waker_(std::make_unique<sockets::Waker>()) {
  listen_fd_ = sockets::OpenTcp();
  if (listen_fd_ == sockets::kNoSocket) throw std::runtime_error("socket failed");
#ifndef _WIN32
  // On Windows SO_REUSEADDR would let another program take the port over; the default there
  // already allows binding beside connections that are closing.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  // Port 0 lets the kernel choose a free port; getsockname reads it back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    sockets::Close(listen_fd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  sockets::AddressLength length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  waker_->Bind(port_);
  // The acceptor starts last, so listen_fd_, port_ and the waker are ready before AcceptLoop runs.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters. Setting stopping_ and shutting down open sockets under the lock makes blocked
// Receive calls in workers return. Notifying stop_cv_ ends Pause and held waits. Joining the
// acceptor before taking workers_ means no worker can be added after the swap.
TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Socket fd : open_fds_) sockets::ShutdownBoth(fd);
  }
  stop_cv_.notify_all();
  waker_->Wake();
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The workers are joined outside the lock because each one takes mutex_ before it finishes.
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  sockets::Close(listen_fd_);
}

std::string TestHttpServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void TestHttpServer::Serve(std::string path, Bytes content) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier content for the path. The shared_ptr keeps the old bytes alive for an
  // answer already sending them.
  files_[std::move(path)] = std::make_shared<const Bytes>(std::move(content));
}

void TestHttpServer::Serve(std::string path, std::string_view content) { Serve(std::move(path), ToBytes(content)); }

void TestHttpServer::ServeFolder(std::filesystem::path root) {
  std::lock_guard lock(mutex_);
  root_ = std::move(root);
}

void TestHttpServer::SetFault(std::string path, HttpFault fault) {
  std::lock_guard lock(mutex_);
  // A fresh PathState resets both the scripted-status position and the served count for the path.
  states_[std::move(path)] = PathState{std::move(fault)};
}

std::vector<HttpRequestRecord> TestHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<HttpRequestRecord> TestHttpServer::RequestsFor(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<HttpRequestRecord> found;
  for (const auto& request : requests_)
    if (request.path == path) found.push_back(request);
  return found;
}

// request_cv_ is a condition_variable_any so that the wait can also end on the stop token. The
// result is the predicate's value when the wait ends.
bool TestHttpServer::WaitForRequests(std::string_view path, std::size_t count, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  return request_cv_.wait(lock, stop, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                   [&](const HttpRequestRecord& r) { return r.path == path; })) >= count;
  });
}

void TestHttpServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

int TestHttpServer::Connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

int TestHttpServer::MaxInFlight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

// released_ is never reset, so every later held answer passes at once.
void TestHttpServer::ReleaseHeld() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  stop_cv_.notify_all();
}

bool TestHttpServer::Pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // wait_for returns the predicate, so Pause gives true after the full duration and false once
  // stopping_ is set.
  return !stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

void TestHttpServer::AcceptLoop() {
  for (;;) {
    // The loop ends when the waker reports no connection.
    if (!waker_->WaitForConnection(listen_fd_)) return;
    Socket fd = sockets::Accept(listen_fd_);
    // A failed accept ends the loop only during shutdown; otherwise the acceptor keeps listening.
    if (fd == sockets::kNoSocket) {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    // The lock stays held from the stopping_ check until the socket is registered. A socket
    // accepted after the destructor's shutdown pass is closed here instead of getting a worker.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      sockets::Close(fd);
      return;
    }
    ++connections_;
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] { ServeConnection(fd); });
  }
}

// Reads until a blank line ends the head. Bytes past it stay in buffer as the start of the next
// request on the connection.
void TestHttpServer::ServeConnection(Socket fd) {
  std::string buffer;
  char chunk[8192];
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      sockets::IoSize n = sockets::Receive(fd, chunk, sizeof chunk);
      if (n < 0 && sockets::Interrupted()) continue;
      // A result of zero or a non-interrupted error ends the connection.
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    {
      std::string_view head(buffer.data(), end);
      HttpRequestRecord request;
      request.at = std::chrono::steady_clock::now();
      std::size_t line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      // For example, "GET /a%20b?x=1 HTTP/1.1" gives method "GET", target "/a%20b?x=1" and path "a
      // b".
      std::size_t s1 = first.find(' ');
      std::size_t s2 = first.find(' ', s1 + 1);
      // A request line without two spaces ends the connection without an answer.
      if (s1 == std::string_view::npos || s2 == std::string_view::npos) goto done;
      request.method = std::string(first.substr(0, s1));
      request.target = std::string(first.substr(s1 + 1, s2 - s1 - 1));
      std::string_view target = request.target;
      target = target.substr(0, target.find('?'));
      if (target.starts_with('/')) target.remove_prefix(1);
      request.path = Decode(target);
      // Only an exact "HTTP/1.1" keeps the connection alive by default; a Connection header below
      // can override that.
      bool keep_alive = first.substr(s2 + 1) == "HTTP/1.1";
      // If the head has no line break, it has only the request line and no headers.
      std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (at < head.size()) {
        std::size_t next = head.find("\r\n", at);
        if (next == std::string_view::npos) next = head.size();
        std::string_view line = head.substr(at, next - at);
        std::size_t colon = line.find(':');
        // Lines without a colon are skipped.
        if (colon != std::string_view::npos) {
          request.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
        }
        at = next + 2;
      }
      if (auto connection = request.Header("Connection")) {
        if (SameName(*connection, "close")) keep_alive = false;
        if (SameName(*connection, "keep-alive")) keep_alive = true;
      }
      // Removes the head and its terminating blank line.
      buffer.erase(0, end + 4);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // in_flight_ counts answers in progress across all connections; its peak is kept for
        // MaxInFlight.
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      }
      request_cv_.notify_all();
      const bool more = Answer(fd, request, keep_alive);
      {
        std::lock_guard lock(mutex_);
        --in_flight_;
      }
      if (!more) break;
    }
  }
// The socket leaves open_fds_ under the lock before it is closed, so the destructor never shuts
// down a closed descriptor.
done:
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  sockets::Close(fd);
}

bool TestHttpServer::Answer(Socket fd, const HttpRequestRecord& request, bool keep_alive) {
  std::optional<int> scripted;
  HttpFault fault;
  bool faulty = false;
  Body body;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    // Once stopping, nothing is sent and the connection closes.
    if (stopping_) return false;
    auto state = states_.find(request.path);
    if (state != states_.end()) {
      PathState& s = state->second;
      // Scripted statuses are used one per request, whether or not the file exists. With statuses
      // {503, 503}, the first two requests get 503 and the third is served normally.
      if (s.next_status < s.fault.statuses.size()) scripted = s.fault.statuses[s.next_status++];
    }
    if (!scripted) {
      if (auto file = files_.find(request.path); file != files_.end()) {
        body.memory = file->second;
        body.size = static_cast<int64_t>(file->second->size());
        found = true;
      } else if (root_) {
        std::filesystem::path on_disk = *root_ / request.path;
        body.fd = sockets::OpenForReading(on_disk);
        if (body.fd != sockets::kNoFile) {
          if (std::optional<int64_t> size = sockets::RegularFileSize(body.fd)) {
            body.size = *size;
            found = true;
          }
        }
      }
      // Faults count only requests that found the file and got no scripted status. With times 2,
      // served counts 0 and 1 are faulty and the third request is normal.
      if (found && state != states_.end()) {
        PathState& s = state->second;
        faulty = s.fault.times < 0 || s.served < s.fault.times;
        ++s.served;
        if (faulty) fault = s.fault;
      }
    }
  }
  const std::string alive = keep_alive ? "" : "Connection: close\r\n";
  // A minimal answer with the reason phrase as its body; it keeps the connection only if the send
  // succeeded and the client keeps alive.
  auto simple = [&](int status, const std::string& extra) {
    std::string text = std::string(Reason(status)) + "\n";
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" + extra +
                           "Content-Length: " + std::to_string(text.size()) + "\r\n" + alive + "\r\n" + text;
    return SendText(fd, response) && keep_alive;
  };
  if (scripted) return simple(*scripted, "");
  if (!found) return simple(404, "");
  // The method is checked after the lookup, so a POST to a missing path gets 404, not 400.
  if (request.method != "GET" && request.method != "HEAD") return simple(400, "");

  int64_t from = 0;
  int64_t to = body.size;  // exclusive
  int status = 200;
  std::string extra;
  // On a 1000-byte file, "bytes=100-199" gives from 100, to 200 and "bytes 100-199/1000".
  // "bytes=500-" keeps last at 999. An end past the file is clipped. A start at or past the size
  // gets 416, and so does "bytes=-100", because first stays -1.
  if (auto range = request.Header("Range"); range && !fault.ignore_range) {
    std::string_view wanted = *range;
    if (wanted.starts_with("bytes=")) {
      wanted.remove_prefix(6);
      std::size_t dash = wanted.find('-');
      int64_t first = -1;
      std::from_chars(wanted.data(), wanted.data() + dash, first);
      int64_t last = body.size - 1;
      if (dash + 1 < wanted.size()) std::from_chars(wanted.data() + dash + 1, wanted.data() + wanted.size(), last);
      if (first < 0 || first >= body.size) return simple(416, "Content-Range: bytes */" + std::to_string(body.size) + "\r\n");
      from = first;
      to = std::min(last + 1, body.size);
      status = 206;
      extra = "Content-Range: " +
              fault.content_range.value_or("bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
                                           std::to_string(body.size)) +
              "\r\n";
    }
  }
  // Any fault that changes how the body ends closes the connection, so the client cannot read
  // leftovers as the next response.
  const bool closes =
      !keep_alive || fault.no_length || fault.declared_length || fault.cut_after_bytes >= 0 || fault.endless;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" + extra;
  if (!fault.no_length) head += "Content-Length: " + std::to_string(fault.declared_length.value_or(to - from)) + "\r\n";
  if (closes) head += "Connection: close\r\n";
  head += "\r\n";
  if (!SendText(fd, head)) return false;
  // HEAD gets the head only; the connection survives unless the fault closes it.
  if (request.method == "HEAD") return !closes;
  if (fault.stall_before_body.count() > 0 && !Pause(fault.stall_before_body)) return false;
  if (fault.held) {
    std::unique_lock lock(mutex_);
    // Waits until ReleaseHeld or the destructor; during shutdown nothing more is sent.
    stop_cv_.wait(lock, [this] { return stopping_ || released_; });
    if (stopping_) return false;
  }

  int64_t end = to;
  // For example, from 0 with cut_after_bytes 10 sends bytes 0 to 9, then closes.
  if (fault.cut_after_bytes >= 0) end = std::min(end, from + fault.cut_after_bytes);
  int64_t at = from;
  if (fault.stall_after_bytes >= 0 && fault.stall_inside.count() > 0) {
    // The first part stops at stall_after_bytes past the start, clipped to end, before the pause.
    int64_t first_part = std::min(end, from + fault.stall_after_bytes);
    if (!body.Send(fd, at, first_part - at)) return false;
    at = first_part;
    if (!Pause(fault.stall_inside)) return false;
  }
  if (fault.trickle.count() > 0) {
    // Trickling sends every remaining byte singly, so the Send below has zero bytes left.
    for (; at < end; ++at)
      if (!body.Send(fd, at, 1) || !Pause(fault.trickle)) return false;
  }
  if (!body.Send(fd, at, end - at)) return false;
  // Filler continues until a send fails; false then closes the connection.
  if (fault.endless) {
    const std::string filler(65536, 'z');
    while (SendText(fd, filler)) {
    }
    return false;
  }
  // Shutting down the sending side marks the end of a body whose length the head does not give.
  if (closes) sockets::ShutdownSend(fd);
  return !closes;
}

}  // namespace zm::test
