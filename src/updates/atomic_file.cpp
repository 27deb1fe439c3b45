#include "updates/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "updates/errors.h"
#include "updates/streams.h"

namespace zm {
namespace {

void SyncFolder(const std::filesystem::path& folder) {
  int fd;
  do fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowErrno(folder.string());
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename is then as durable as they make it.
  if (result != 0 && error != EINVAL && error != EROFS) ThrowErrno(folder.string(), error);
}

}  // namespace

void WriteFileAtomic(const std::filesystem::path& path, ByteView bytes) {
  std::filesystem::path temporary = path;
  temporary += ".new";
  try {
    FileOutputStream out(temporary);
    out.Write(bytes);
    out.Sync();
    out.Close();
    if (::rename(temporary.c_str(), path.c_str()) != 0) ThrowErrno(path.string());
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  std::filesystem::path folder = path.parent_path();
  SyncFolder(folder.empty() ? std::filesystem::path(".") : folder);
}

std::optional<Bytes> ReadFileIfExists(const std::filesystem::path& path) {
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowErrno(path.string());
  }
  Bytes out;
  // Sized once for the file as it is now: a large state document would otherwise grow by
  // doubling, touching and copying twice its size.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.insert(out.end(), buffer, buffer + n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd);
    ThrowErrno(path.string(), error);
  }
  ::close(fd);
  return out;
}

}  // namespace zm
