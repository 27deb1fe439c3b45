#include "updates/network/http_source.h"

#include <curl/curl.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "updates/common/errors.h"
#include "updates/common/resources.h"
#include "updates/disk/streams.h"
#include "updates/documents/path_rules.h"
#include "updates/network/address_rules.h"
#include "updates/platform/files.h"
#include "updates/platform/system_errors.h"

namespace zm {

namespace {

using Clock = std::chrono::steady_clock;

// Connections kept for reuse: at most this many idle transfer slots, each holding at most one
// idle connection to a given server, so at most this many connections per server.
constexpr std::size_t MaxIdleSlots = 16;
constexpr long MaxConnectionAgeSeconds = 300;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw IoError("cannot initialise libcurl");
  });
}

#ifdef _WIN32

// Windows hands a child only the handles it is told to, and curl's own wake-up sockets are
// not among them; its sockets are made here without inheritance all the same.
CURLM* NewMultiHandle() {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) throw IoError("cannot create a libcurl multi handle");
  return multi;
}

curl_socket_t OpenSocketCloseOnExec(void*, curlsocktype, curl_sockaddr* address) {
  return ::WSASocketW(address->family, address->socktype, address->protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

#else

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    int fd = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), fd);
    if (ec == std::errc() && *end == '\0' && fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

// libcurl creates the wake-up socket pair of a multi handle without close-on-exec; mark every
// descriptor that appeared meanwhile. Every descriptor of this process is meant to be
// close-on-exec, so catching one that another thread opened at the same moment does no harm.
CURLM* NewMultiHandle() {
  std::set<int> before = OpenDescriptors();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) throw IoError("cannot create a libcurl multi handle");
  for (int fd : OpenDescriptors()) {
    if (before.contains(fd)) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

curl_socket_t OpenSocketCloseOnExec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

#endif

std::string FormatLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string TooBig(std::string_view path, int64_t max) {
  return std::string(path) + " is bigger than " + std::to_string(max) + " bytes";
}

bool IsUnreservedOrPathChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// The path as it may stand in an address: every other byte (UTF-8 included) percent-encoded.
std::string EncodePath(std::string_view path) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (IsUnreservedOrPathChar(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(Hex[c >> 4]);
      out.push_back(Hex[c & 15]);
    }
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The first byte of "bytes {first}-{last}/{total}".
std::optional<int64_t> RangeStart(std::string_view content_range) {
  content_range = Trim(content_range);
  if (!content_range.starts_with("bytes ")) return std::nullopt;
  content_range.remove_prefix(6);
  auto dash = content_range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return ParseInt(Trim(content_range.substr(0, dash)));
}

// One request in flight: the response head as it arrives and what the operation does with it.
// All callbacks run on the thread that runs the request.
class Transfer {
 public:
  Transfer(std::string_view path, const std::stop_token& token, const HttpSource::SteadyClock& now)
      : path_(path), token_(token), now_(now) {}
  virtual ~Transfer() = default;

  // Called when a response head other than 1xx has arrived, and again should another head
  // follow it: a head only decides once the body or the end of the response shows that it was
  // the last one, so OnHead must leave the disk alone. False ends the transfer.
  virtual bool OnHead() = 0;
  // Called for each chunk of the body; false ends the transfer.
  virtual bool OnChunk(ByteView chunk) = 0;

  std::string_view path_;
  const std::stop_token& token_;
  const HttpSource::SteadyClock& now_;
  HttpResponseHead head_;
  std::optional<int64_t> content_length_;
  std::optional<std::string> content_range_;
  bool head_done_ = false;
  bool ended_ = false;  // OnHead or OnChunk ended the transfer without an error of their own
  bool stopped_ = false;
  std::exception_ptr error_;
  Clock::time_point deadline_;

  static size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t total = size * count;
    std::string_view line(data, total);
    try {
      if (line.starts_with("HTTP/")) {
        // Another head: the one before it was not the answer (an interim or a proxy's head).
        self->head_ = {};
        self->head_done_ = false;
        self->content_length_.reset();
        self->content_range_.reset();
        auto space = line.find(' ');
        if (space != std::string_view::npos) {
          std::string_view rest = line.substr(space + 1);
          auto end = rest.find(' ');
          std::string_view code = Trim(rest.substr(0, end));
          self->head_.status = static_cast<int>(ParseInt(code).value_or(0));
          if (end != std::string_view::npos) self->head_.reason = std::string(Trim(rest.substr(end + 1)));
        }
      } else if (self->head_done_) {
        // Trailers after a chunked body change nothing that the head decided.
      } else if (Trim(line).empty()) {
        if (self->head_.status >= 100 && self->head_.status < 200) return total;
        self->head_done_ = true;
        if (!self->OnHead()) {
          self->ended_ = true;
          return 0;
        }
      } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view name = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (SameName(name, "Content-Length")) self->content_length_ = ParseInt(value);
        if (SameName(name, "Content-Range")) self->content_range_ = std::string(value);
      }
    } catch (...) {
      self->error_ = std::current_exception();
      return 0;
    }
    return total;
  }

  static size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t total = size * count;
    if (self->token_.stop_requested()) {
      self->stopped_ = true;
      return 0;
    }
    try {
      if (!self->head_done_) {
        self->head_done_ = true;
        if (!self->OnHead()) {
          self->ended_ = true;
          return 0;
        }
      }
      if (!self->OnChunk(ByteView(reinterpret_cast<const uint8_t*>(data), total))) {
        self->ended_ = true;
        return 0;
      }
    } catch (...) {
      self->error_ = std::current_exception();
      return 0;
    }
    return total;
  }
};

}  // namespace

// A slot is one easy handle inside a multi handle of its own; the multi handle keeps the
// slot's connections, so a slot reused for the next request reuses its connection. libcurl's
// shared connection cache is not safe across threads, hence a pool of slots instead of one.
class HttpClient {
 public:
  struct Slot {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    ~Slot() {
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (multi != nullptr) curl_multi_cleanup(multi);
    }
  };

  // ca_file: the certificate authorities (PEM) to trust instead of the system's; empty for the
  // system's own.
  explicit HttpClient(std::string ca_file = {}) : ca_file_(std::move(ca_file)) {
    InitCurlOnce();
    share_ = curl_share_init();
    if (share_ == nullptr) throw IoError("cannot create a libcurl share handle");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~HttpClient() {
    idle_.clear();
    curl_share_cleanup(share_);
  }

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  struct Result {
    CURLcode code = CURLE_OK;
    std::string message;     // libcurl's text of a failure
    bool timed_out = false;  // the transfer's deadline passed
  };

  // Runs one GET of url on the calling thread until it ends, the caller stops or the
  // transfer's deadline passes.
  Result Run(const std::string& url, const std::optional<int64_t>& range_from, Transfer& transfer,
             const std::stop_token& token) {
    Result outcome;
    std::unique_ptr<Slot> slot = Acquire();
    CURL* easy = slot->easy;
    char error_text[CURL_ERROR_SIZE] = {};
    std::string range = range_from ? std::to_string(*range_from) + "-" : std::string();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_RANGE, range_from ? range.c_str() : nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::HeaderCallback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::WriteCallback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);

    CURLcode result = CURLE_OK;
    bool done = false;
    {
      std::stop_callback wake(token, [multi = slot->multi] { curl_multi_wakeup(multi); });
      curl_multi_add_handle(slot->multi, easy);
      while (!done) {
        int running = 0;
        CURLMcode code = curl_multi_perform(slot->multi, &running);
        if (code != CURLM_OK) {
          curl_multi_remove_handle(slot->multi, easy);
          throw HttpRequestError(std::string(curl_multi_strerror(code)));
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(slot->multi, &queued)) {
          if (message->msg == CURLMSG_DONE) {
            done = true;
            result = message->data.result;
          }
        }
        if (done) break;
        if (token.stop_requested()) {
          transfer.stopped_ = true;
          break;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer.deadline_ - transfer.now_());
        if (left.count() <= 0) {
          outcome.timed_out = true;
          break;
        }
        curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(std::min<int64_t>(left.count(), 1000)),
                        nullptr);
      }
      curl_multi_remove_handle(slot->multi, easy);
    }
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    outcome.code = result;
    if (result != CURLE_OK) outcome.message = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    Release(std::move(slot));
    return outcome;
  }

 private:
  std::unique_ptr<Slot> Acquire() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        auto slot = std::move(idle_.back());
        idle_.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = NewMultiHandle();
    slot->easy = curl_easy_init();
    if (slot->easy == nullptr) throw IoError("cannot create a libcurl easy handle");
    CURL* easy = slot->easy;
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, std::string(HttpSource::UserAgent).c_str());
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(HttpSource::ChunkSize));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, MaxConnectionAgeSeconds);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenSocketCloseOnExec);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Behind an HTTPS proxy every new tunnel starts with the proxy's own "200 Connection
    // established"; only the server's answer may decide what happens to a part file.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!ca_file_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
    return slot;
  }

  void Release(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(pool_mutex_);
    if (idle_.size() < MaxIdleSlots) idle_.push_back(std::move(slot));
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
  }

  const std::string ca_file_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

namespace {

enum class Outcome { Done, Again };

void SleepOnSteadyClock(std::chrono::milliseconds delay, const std::stop_token& token) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, token, delay, [] { return false; });
}

// Runs the request of one attempt and turns its end into the attempt's error, if any.
void RunRequest(HttpClient& client, const std::string& url, std::string_view path,
                const std::optional<int64_t>& range_from, Transfer& transfer,
                const std::stop_token& token, std::chrono::milliseconds limit, bool download) {
  HttpClient::Result result = client.Run(url, range_from, transfer, token);
  if (transfer.stopped_ || token.stop_requested()) throw CancelledError();
  if (transfer.error_) std::rethrow_exception(transfer.error_);
  if (transfer.ended_) return;
  if (result.timed_out) {
    throw TimeoutError("GET " + std::string(path) + (download ? ": no data for " : ": no answer within ") +
                       FormatLimit(limit));
  }
  // libcurl's text may name the proxy's address, credentials and all.
  if (result.code != CURLE_OK)
    throw HttpRequestError("GET " + std::string(path) + ": " + UpdateServer::Masked(result.message));
  if (!transfer.head_done_) {
    // A response without a body and without the blank line that ends its head.
    transfer.head_done_ = true;
    transfer.OnHead();
  }
}

class ReadTransfer final : public Transfer {
 public:
  ReadTransfer(std::string_view path, int64_t max_bytes, const std::stop_token& token,
               const HttpSource::SteadyClock& now)
      : Transfer(path, token, now), max_bytes_(max_bytes) {}

  bool OnHead() override {
    HttpSource::Ensure(head_, path_);
    if (content_length_ && *content_length_ > max_bytes_) throw InvalidDataError(TooBig(path_, max_bytes_));
    if (content_length_) Resources::Reserve(body_, static_cast<std::size_t>(*content_length_), "reading " + std::string(path_));
    return true;
  }

  bool OnChunk(ByteView chunk) override {
    if (static_cast<int64_t>(body_.size() + chunk.size()) > max_bytes_)
      throw InvalidDataError(TooBig(path_, max_bytes_));
    body_.insert(body_.end(), chunk.begin(), chunk.end());
    return true;
  }

  int64_t max_bytes_;
  Bytes body_;
};

class DownloadTransfer final : public Transfer {
 public:
  DownloadTransfer(std::string_view path, const std::filesystem::path& part_file, int64_t have,
                   int64_t size, const ByteProgress& progress, std::chrono::milliseconds stall_limit,
                   const std::stop_token& token, const HttpSource::SteadyClock& now)
      : Transfer(path, token, now),
        part_file_(part_file),
        have_(have),
        size_(size),
        progress_(progress),
        stall_limit_(stall_limit) {}

  bool OnHead() override {
    if (have_ > 0 && head_.status == 416) {
      start_over_ = true;
      return false;
    }
    HttpSource::Ensure(head_, path_);
    append_ = have_ > 0 && head_.status == 206;
    // A proxy that answers a range with the file from byte 0 (or with any other range) gives
    // bytes that do not follow the part file: appended, they would spoil it for every later run.
    if (append_ && (content_range_ ? RangeStart(*content_range_) : std::nullopt) != have_) {
      start_over_ = true;
      return false;
    }
    written_ = append_ ? have_ : 0;
    if (content_length_ && written_ + *content_length_ > size_) return TooLong();
    deadline_ = now_() + stall_limit_;
    return true;
  }

  bool OnChunk(ByteView chunk) override {
    if (written_ + static_cast<int64_t>(chunk.size()) > size_) return TooLong();
    Open();
    file_->Write(chunk);
    written_ += static_cast<int64_t>(chunk.size());
    if (progress_) progress_(static_cast<int64_t>(chunk.size()));
    // Every chunk is progress, however small: a slow link keeps its attempt for as long as bytes
    // arrive, and what a whole run may take is the caller's to bound.
    deadline_ = now_() + stall_limit_;
    return true;
  }

  // The part file as the last head decided, once the body shows that head to be the answer:
  // created anew (truncated) or opened to append.
  void Open() {
    if (!file_) file_.emplace(part_file_, append_ ? FileOutputStream::Mode::Append : FileOutputStream::Mode::Truncate);
  }

  // A body that does not fit the signed size: the part file holds bytes of another file. A
  // resumed one may be the server's whole file sent anew, so the file is fetched from the start;
  // a whole body that is too long is refused. Either way the part file goes.
  bool TooLong() {
    discard_ = true;
    if (append_) {
      start_over_ = true;
      return false;
    }
    throw InvalidDataError(std::string(path_) + " does not match the signed release");
  }

  const std::filesystem::path& part_file_;
  int64_t have_;
  int64_t size_;
  const ByteProgress& progress_;
  std::chrono::milliseconds stall_limit_;
  std::optional<FileOutputStream> file_;
  int64_t written_ = 0;
  bool append_ = false;
  // The part file is of no use: delete it and start the next attempt at once, without a range.
  bool start_over_ = false;
  // The part file must go, whether or not another attempt follows.
  bool discard_ = false;
};

// The length of the part file, or 0 when there is none.
int64_t PartLength(const std::filesystem::path& part_file) {
  Sys::Info info;
  if (Sys::Stat(part_file, info, true) == 0) return info.size;
  if (errno == ENOENT) return 0;
  ThrowErrno(part_file.string());
}

void DeletePart(const std::filesystem::path& part_file) {
  if (Sys::Unlink(part_file) != 0 && errno != ENOENT) ThrowErrno(part_file.string());
}

}  // namespace

HttpSource::HttpSource(std::string base_address, std::shared_ptr<HttpClient> client,
                       std::chrono::milliseconds retry_delay, std::chrono::milliseconds read_limit,
                       std::chrono::milliseconds stall_limit, SteadyClock now, Sleeper sleep)
    : base_(std::move(base_address)),
      client_(client ? std::move(client) : CreateClient()),
      retry_delay_(retry_delay),
      read_limit_(read_limit),
      stall_limit_(stall_limit),
      now_(now ? std::move(now) : SteadyClock(&Clock::now)),
      sleep_(sleep ? std::move(sleep) : Sleeper(&SleepOnSteadyClock)) {
  if (base_.empty() || base_.back() != '/') base_.push_back('/');
}

HttpSource::~HttpSource() = default;

std::shared_ptr<HttpClient> HttpSource::CreateClient() { return std::make_shared<HttpClient>(); }

std::shared_ptr<HttpClient> HttpSource::CreateClient(const std::filesystem::path& ca_file) {
  if (ca_file.empty()) throw ArgumentError("no certificate authority file given");
  return std::make_shared<HttpClient>(ca_file.string());
}

std::string HttpSource::Describe() const { return UpdateServer::Masked(base_); }

bool HttpSource::Transient(const std::exception& error, const std::stop_token& token) {
  if (token.stop_requested()) return false;
  if (auto* status = dynamic_cast<const HttpStatusException*>(&error)) return status->Transient();
  // A time limit of an attempt (TimeoutError) is a kind of cancellation.
  return dynamic_cast<const IoError*>(&error) != nullptr || dynamic_cast<const HttpRequestError*>(&error) != nullptr ||
         dynamic_cast<const CancelledError*>(&error) != nullptr;
}

void HttpSource::Ensure(const HttpResponseHead& response, std::string_view path) {
  if (response.status >= 200 && response.status <= 299) return;
  throw HttpStatusException("GET " + std::string(path) + ": " + std::to_string(response.status) + " " +
                                response.reason,
                            response.status);
}

Bytes HttpSource::ReadAsync(std::string_view path, int64_t max_bytes, std::stop_token token) {
  for (int number = 1;; ++number) {
    try {
      PathRules::Check(path);
      ReadTransfer transfer(path, max_bytes, token, now_);
      transfer.deadline_ = now_() + read_limit_;
      RunRequest(*client_, base_ + EncodePath(path), path, std::nullopt, transfer, token, read_limit_, false);
      return std::move(transfer.body_);
    } catch (const std::exception& error) {
      if (number >= MaxAttempts || !Transient(error, token)) throw;
    }
    sleep_(retry_delay_ * number, token);
    if (token.stop_requested()) throw CancelledError();
  }
}

void HttpSource::DownloadAsync(std::string_view path, const std::filesystem::path& part_file, int64_t size,
                               const ByteProgress& progress, std::stop_token token) {
  for (int number = 1;; ++number) {
    // Measuring and clearing the part file are outside the retries: a file system that cannot
    // do that will not do better in a few seconds.
    int64_t have = PartLength(part_file);
    if (have > size) {
      DeletePart(part_file);
      have = 0;
    }
    if (have == size && size > 0) return;
    try {
      PathRules::Check(path);
      DownloadTransfer transfer(path, part_file, have, size, progress, stall_limit_, token, now_);
      transfer.deadline_ = now_() + stall_limit_;
      try {
        RunRequest(*client_, base_ + EncodePath(path), path, have > 0 ? std::optional<int64_t>(have) : std::nullopt,
                   transfer, token, stall_limit_, true);
      } catch (const InvalidDataError&) {
        if (transfer.discard_) {
          transfer.file_.reset();
          DeletePart(part_file);
        }
        throw;
      }
      if (transfer.start_over_) {
        transfer.file_.reset();
        DeletePart(part_file);
        continue;
      }
      // A body of no bytes still leaves the part file as its head said.
      transfer.Open();
      if (transfer.file_) transfer.file_->Close();
      return;
    } catch (const std::exception& error) {
      if (number >= MaxAttempts || !Transient(error, token)) throw;
    }
    sleep_(retry_delay_ * number, token);
    if (token.stop_requested()) throw CancelledError();
  }
}

}  // namespace zm
