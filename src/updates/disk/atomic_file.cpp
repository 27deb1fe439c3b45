#include "updates/disk/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "updates/common/errors.h"
#include "updates/common/resources.h"
#include "updates/disk/folder_sync.h"
#include "updates/disk/streams.h"
#include "updates/platform/files.h"
#include "updates/platform/system_errors.h"

namespace zm {

void WriteFileAtomic(const std::filesystem::path& path, ByteView bytes, Readers readers) {
  WriteFileAtomic(path, [&](OutputStream& out) { out.Write(bytes); }, readers);
}

void WriteFileAtomic(const std::filesystem::path& path, const std::function<void(OutputStream&)>& write,
                     Readers readers) {
  std::filesystem::path temporary = path;
  temporary += ".new";
  // A stale ".new" is replaced whatever it is; a link there is taken away, not written through.
  if (Sys::Info info; Sys::Stat(temporary, info, false) == 0 && info.kind == Sys::Kind::Link) Sys::Unlink(temporary);
  try {
    FileOutputStream out(temporary,
                         readers == Readers::Owner ? FileOutputStream::Mode::Private : FileOutputStream::Mode::Replace);
    write(out);
    out.Sync();
    out.Close();
    if (Sys::Rename(temporary, path) != 0) ThrowErrno(path.string());
  } catch (...) {
    Sys::Unlink(temporary);
    throw;
  }
  std::filesystem::path folder = path.parent_path();
  SyncFolderEntries(folder.empty() ? std::filesystem::path(".") : folder);
}

std::optional<Bytes> ReadFileIfExists(const std::filesystem::path& path) { return ReadFileIfExists(path, 0); }

std::optional<Bytes> ReadFileIfExists(const std::filesystem::path& path, unsigned open_flags) {
  int fd = Sys::Open(path, Sys::kRead | open_flags);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowErrno(path.string());
  }
  Bytes out;
  // Sized once for the file as it is now: a large state document would otherwise grow by
  // doubling, touching and copying twice its size. The room after it lets the JSON reader read
  // it in place.
  if (Sys::Info info; Sys::Stat(path, info, true) == 0 && info.size > 0)
    Resources::Reserve(out, static_cast<std::size_t>(info.size) + kReadAheadRoom, "reading " + path.string());
  uint8_t buffer[65536];
  for (;;) {
    std::ptrdiff_t n = Sys::Read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.insert(out.end(), buffer, buffer + n);
      continue;
    }
    if (n == 0) break;
    int error = errno;
    Sys::Close(fd);
    ThrowErrno(path.string(), error);
  }
  Sys::Close(fd);
  return out;
}

}  // namespace zm
