// The few socket and file calls that the loopback test server needs, over POSIX sockets on
// Linux and Winsock on Windows, so that the server itself is one source for both.
//
// Every function is safe to call from any thread; none blocks except where a socket call
// itself blocks (accept, recv, send). Sockets and files are opened not inherited by children.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>

namespace zm::test::sockets {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
using IoSize = int;
using AddressLength = int;
inline constexpr int kSendFlags = 0;

// Winsock is started once per process and stays up until it ends.
inline void Start() {
  static const bool started = [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    return true;
  }();
  (void)started;
}

inline Socket OpenTcp() {
  Start();
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
inline Socket Accept(Socket listener) { return ::accept(listener, nullptr, nullptr); }
inline void Close(Socket socket) { ::closesocket(socket); }
inline void ShutdownBoth(Socket socket) { ::shutdown(socket, SD_BOTH); }
inline void ShutdownSend(Socket socket) { ::shutdown(socket, SD_SEND); }
// Winsock reports no EINTR: a call that failed failed.
inline bool Interrupted() { return false; }
inline IoSize Receive(Socket socket, char* data, std::size_t size) {
  return ::recv(socket, data, static_cast<int>(size), 0);
}
inline IoSize Send(Socket socket, const char* data, std::size_t size) {
  return ::send(socket, data, static_cast<int>(size > INT32_MAX ? INT32_MAX : size), 0);
}

// Wakes an accept loop that waits in WaitForConnection. Winsock cannot poll an event object
// together with sockets, so the wake is a connection of its own to the listener, which the
// loop accepts and then sees that it must stop.
class Waker {
 public:
  Waker() = default;
  void Bind(uint16_t port) { port_ = port; }
  void Wake() {
    Socket socket = OpenTcp();
    if (socket == kNoSocket) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    Close(socket);
  }
  // Blocks until a connection waits on the listener; false when waiting failed.
  bool WaitForConnection(Socket listener) {
    WSAPOLLFD fd{listener, POLLRDNORM, 0};
    return ::WSAPoll(&fd, 1, -1) >= 0;
  }

 private:
  uint16_t port_ = 0;
};

// A file read piece by piece from any offset.
using File = int;
inline constexpr File kNoFile = -1;
// Shared for deleting and replacing, as a POSIX server's open file is: a test may remove or
// rewrite a file whose response its client has read while this side still closes it.
inline File OpenForReading(const std::filesystem::path& path) {
  HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return kNoFile;
  File file = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (file == kNoFile) ::CloseHandle(handle);
  return file;
}
inline std::optional<int64_t> RegularFileSize(File file) {
  struct _stat64 st {};
  if (::_fstat64(file, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return std::nullopt;
  return st.st_size;
}
// One reader per file at a time: the offset is the file's own position.
inline int64_t ReadAt(File file, char* data, std::size_t size, int64_t offset) {
  if (::_lseeki64(file, offset, SEEK_SET) != offset) return -1;
  return ::_read(file, data, static_cast<unsigned>(size));
}
inline void CloseFile(File file) { ::_close(file); }
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
using IoSize = ssize_t;
using AddressLength = socklen_t;
inline constexpr int kSendFlags = MSG_NOSIGNAL;

inline void Start() {}
inline Socket OpenTcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline Socket Accept(Socket listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
inline void Close(Socket socket) { ::close(socket); }
inline void ShutdownBoth(Socket socket) { ::shutdown(socket, SHUT_RDWR); }
inline void ShutdownSend(Socket socket) { ::shutdown(socket, SHUT_WR); }
inline bool Interrupted() { return errno == EINTR; }
inline IoSize Receive(Socket socket, char* data, std::size_t size) { return ::recv(socket, data, size, 0); }
inline IoSize Send(Socket socket, const char* data, std::size_t size) {
  return ::send(socket, data, size, MSG_NOSIGNAL);
}

// Wakes an accept loop that waits in WaitForConnection, through an eventfd polled beside the
// listener.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("eventfd failed");
  }
  ~Waker() { ::close(fd_); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Bind(uint16_t) {}
  void Wake() {
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  // Blocks until a connection waits on the listener; false when woken or waiting failed.
  bool WaitForConnection(Socket listener) {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      return fds[1].revents == 0;
    }
  }

 private:
  int fd_;
};

using File = int;
inline constexpr File kNoFile = -1;
inline File OpenForReading(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
inline std::optional<int64_t> RegularFileSize(File file) {
  struct stat st {};
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_size;
}
inline int64_t ReadAt(File file, char* data, std::size_t size, int64_t offset) {
  return ::pread(file, data, size, offset);
}
inline void CloseFile(File file) { ::close(file); }
#endif

}  // namespace zm::test::sockets
