// The update server over plain HTTP GET: retries, per-attempt time limits, bounded reads and
// resumable downloads.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "updates/network/release_source.h"

namespace zm {

// The connection settings and the reusable connections of one or more HttpSources: name
// resolution and TLS sessions are shared, and up to 16 idle connections per server are kept
// for at most 5 minutes. Safe for concurrent use; it lives as long as its last holder.
class HttpClient;

// The status line of a response, as far as the engine looks at it.
struct HttpResponseHead {
  int status = 0;
  std::string reason;  // the server's reason phrase; empty when it sent none
};

class HttpSource final : public IReleaseSource {
 public:
  static constexpr int MaxAttempts = 6;
  static constexpr std::size_t ChunkSize = 65536;
  static constexpr std::chrono::milliseconds DefaultRetryDelay{2000};
  static constexpr std::chrono::milliseconds DefaultReadLimit{120000};
  static constexpr std::chrono::milliseconds DefaultStallLimit{60000};
  static constexpr std::string_view UserAgent = "ZelvoMarun-updates/1";
  // The time that the attempts' limits are measured on; called on the threads that run
  // requests, so it must be safe for concurrent calls.
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  // The wait between two attempts: blocks until the delay has passed on the source's clock or
  // the token is stopped, whichever comes first. Called on the threads that run requests, so it
  // must be safe for concurrent calls.
  using Sleeper = std::function<void(std::chrono::milliseconds delay, const std::stop_token& token)>;

  // base_address: an absolute http(s) address; "/" is appended when it does not end with one.
  // User information in it is sent with the requests and masked wherever the address is shown.
  // client: the connections to send through; a new one from CreateClient when null.
  // retry_delay: the wait after failed attempt n is n times this.
  // read_limit: the time one read attempt may take in all (request, headers and body).
  // stall_limit: the time one download attempt may go without a byte of the body: re-armed by
  // the head and by every chunk written.
  // now: the clock of both limits; std::chrono::steady_clock when empty. A clock that jumps is
  // noticed by an attempt in flight within a second.
  // sleep: the waits between attempts; a wait on std::chrono::steady_clock when empty.
  explicit HttpSource(std::string base_address, std::shared_ptr<HttpClient> client = nullptr,
                      std::chrono::milliseconds retry_delay = DefaultRetryDelay,
                      std::chrono::milliseconds read_limit = DefaultReadLimit,
                      std::chrono::milliseconds stall_limit = DefaultStallLimit, SteadyClock now = {},
                      Sleeper sleep = {});
  ~HttpSource() override;

  // A new client with the connection and header settings of every source.
  static std::shared_ptr<HttpClient> CreateClient();
  // The same, trusting only the certificate authorities in ca_file (PEM) instead of the
  // system's: for servers whose certificates a certificate authority of their own signed.
  static std::shared_ptr<HttpClient> CreateClient(const std::filesystem::path& ca_file);

  // The base address with its trailing "/", its password masked (UpdateServer::Masked).
  std::string Describe() const override;
  std::chrono::milliseconds RetryDelay() const { return retry_delay_; }

  // Up to 6 attempts, each limited to read_limit in all. A declared length above max_bytes is
  // refused before the body is read; so is a body that grows past it. When the last attempt
  // runs out of time: TimeoutError "GET {path}: no answer within {limit}".
  Bytes ReadAsync(std::string_view path, int64_t max_bytes, std::stop_token token) override;

  // Up to 6 attempts (plus one after a 416), each ended by stall_limit without data. Sends
  // "Range: bytes={have}-" when part_file already holds bytes; a 206 appends, a 200 rewrites
  // from the start, a 416 deletes part_file and starts over at once. Only the server's final
  // head decides: a proxy's tunnel answer or an interim head never touches part_file. A part
  // file longer than size is deleted first; one of exactly size (above 0) returns without a
  // request. A body longer than size deletes part_file and raises InvalidDataError
  // "{path} does not match the signed release" (a resumed one is fetched anew first). When the
  // last attempt stalls: TimeoutError "GET {path}: no data for {limit}".
  void DownloadAsync(std::string_view path, const std::filesystem::path& part_file, int64_t size,
                     const ByteProgress& progress, std::stop_token token) override;

  // Whether a failed attempt is tried again: the caller has not stopped, the error is an I/O
  // error, an HTTP request error, a time-out (the attempt's own limit) or a cancellation, and it
  // is not an HttpStatusException below 500.
  static bool Transient(const std::exception& error, const std::stop_token& token);

  // Raises HttpStatusException "GET {path}: {status} {reason}" unless the status is 200 to 299.
  static void Ensure(const HttpResponseHead& response, std::string_view path);

 private:
  std::string base_;
  std::shared_ptr<HttpClient> client_;
  std::chrono::milliseconds retry_delay_;
  std::chrono::milliseconds read_limit_;
  std::chrono::milliseconds stall_limit_;
  SteadyClock now_;
  Sleeper sleep_;
};

}  // namespace zm
