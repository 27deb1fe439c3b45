/*
 * Implements the file calls of files.h over the Win32 API and the C runtime's descriptors,
 * compiled only under _WIN32. Each call reaches the Win32 handle behind a C-runtime descriptor
 * through HandleOf, or opens one for the path, and most failures go through Fail or FailAt. Those
 * translate the Win32 error into the nearest POSIX number in errno and keep the raw error in a
 * thread-local value that ErrorText reads. Calls with no Windows counterpart (folder and
 * file-system syncs, writeback, modes, identities) return at once with success or ENOSYS. Symbolic
 * links are read and made through reparse data, and text passes between UTF-8 and UTF-16 through
 * WideOf and Utf8Of.
 */
#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "updates/platform/files.h"
#include "updates/platform/windows_text.h"

namespace zm::Sys {
namespace {

// The nearest POSIX error number of a Win32 error, for callers that test errno.
int ErrnoOf(DWORD error) {
  // Sharing, lock and user-mapped-file violations all become EBUSY, the number the header gives
  // for a file another program holds; bad names count as missing (ENOENT), and any error not
  // listed becomes EIO.
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_A_REPARSE_POINT:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENOENT;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    default:
      return EIO;
  }
}

// The last Windows error that a call of this thread turned into errno, for ErrorText.
thread_local DWORD last_error = ERROR_SUCCESS;

// The default argument is evaluated at the call, so the thread's last error is taken before
// anything inside runs and could replace it.
int Fail(DWORD error = ::GetLastError()) {
  last_error = error;
  errno = ErrnoOf(error);
  return -1;
}

// Windows answers "access denied" for a folder where a file is meant; Linux says EISDIR, an
// I/O fault rather than a matter of rights, and so do these calls.
int FailAt(const std::filesystem::path& path, DWORD error = ::GetLastError()) {
  // GetFileAttributesW may change the thread's last error, but error was captured by the default
  // argument at the call. The EISDIR path leaves last_error as it was; since ErrnoOf never gives
  // EISDIR, ErrorText then falls back to the C library's text.
  if (error == ERROR_ACCESS_DENIED) {
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      errno = EISDIR;
      return -1;
    }
  }
  return Fail(error);
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Closes a Win32 handle on every way out.
struct Owned {
  // A failed CreateFileW returns INVALID_HANDLE_VALUE, which the destructor skips, so a handle
  // from OpenForQuery or CreateFileW may be stored here unchecked.
  HANDLE handle;
  ~Owned() {
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

// Opens path itself for queries, without following a link at it when asked.
HANDLE OpenForQuery(const std::filesystem::path& path, bool follow) {
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder as well as a file;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
}

// The symbolic-link reparse data; the SDK keeps its declaration among the driver headers.
struct SymbolicLinkData {
  // Both names lie in PathBuffer, each found by a byte offset from PathBuffer's start and a byte
  // length, and neither ends with a null character.
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
  ULONG Flags;
  WCHAR PathBuffer[1];
};
constexpr ULONG kRelativeLink = 1;

}  // namespace

int Open(const std::filesystem::path& path, unsigned flags) {
  DWORD access = 0;
  if (flags & kRead) access |= GENERIC_READ;
  // FILE_APPEND_DATA without FILE_WRITE_DATA lets the system place every write at the end of the
  // file, which is what kAppend asks for.
  if (flags & kWrite) access |= (flags & kAppend) ? (FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE) : GENERIC_WRITE;
  if (access == 0) access = GENERIC_READ;
  DWORD disposition = OPEN_EXISTING;
  // kCreate with kTruncate replaces or creates (CREATE_ALWAYS), kCreate alone keeps an existing
  // file (OPEN_ALWAYS), and kTruncate alone needs the file to exist (TRUNCATE_EXISTING).
  if ((flags & kCreate) && (flags & kTruncate)) disposition = CREATE_ALWAYS;
  else if (flags & kCreate) disposition = OPEN_ALWAYS;
  else if (flags & kTruncate) disposition = TRUNCATE_EXISTING;
  // Other readers are welcome and may rename or delete the file, as on Linux; a writer is not.
  DWORD sharing = (flags & kNoSharing) ? 0 : (FILE_SHARE_READ | FILE_SHARE_DELETE);
  DWORD attributes = FILE_ATTRIBUTE_NORMAL | ((flags & kNoFollow) ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // No security attributes: the handle is not inheritable, so no child ever holds it.
  HANDLE handle = ::CreateFileW(path.c_str(), access, sharing, nullptr, disposition, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return FailAt(path);
  // The reparse-point flag opened the link itself, so finding the reparse attribute means path was
  // a link; ELOOP is what O_NOFOLLOW gives on Linux.
  if (flags & kNoFollow) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      ::CloseHandle(handle);
      errno = ELOOP;
      return -1;
    }
  }
  int mode = _O_BINARY | _O_NOINHERIT;
  if ((flags & kRead) && (flags & kWrite)) mode |= _O_RDWR;
  else if (flags & kWrite) mode |= _O_WRONLY;
  else mode |= _O_RDONLY;
  if (flags & kAppend) mode |= _O_APPEND;
  // On success the C-runtime descriptor owns the handle and _close closes it; on failure the
  // handle is closed here and errno says EMFILE.
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), mode);
  if (fd < 0) {
    ::CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

std::ptrdiff_t Read(int fd, void* buffer, std::size_t size) {
  // _read and _write take an unsigned count and return an int, so a request above INT_MAX is cut
  // to INT_MAX and the caller gets a short count. Their failures set errno in the C runtime
  // without going through Fail, so last_error is not updated.
  unsigned count = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
  return ::_read(fd, buffer, count);
}

std::ptrdiff_t Write(int fd, const void* buffer, std::size_t size) {
  unsigned count = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
  return ::_write(fd, buffer, count);
}

int Close(int fd) { return ::_close(fd); }

int Sync(int fd) {
  if (::FlushFileBuffers(HandleOf(fd))) return 0;
  return Fail();
}

int StartWriteback(int, int64_t, int64_t) { return 0; }

// Setting the end of file makes the file exactly length bytes long, shorter or longer, and a
// growth takes its clusters on the disk, so a full disk fails here with ENOSPC.
int Reserve(int fd, int64_t length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = length;
  if (!::SetFileInformationByHandle(HandleOf(fd), FileEndOfFileInfo, &end, sizeof end)) return Fail();
  return 0;
}

int Mapping::Map(int fd, int64_t length, bool writable) {
  Unmap();
  if (length <= 0) return 0;
  // A length is split into the two 32-bit halves CreateFileMappingW takes: 5 GiB gives high 1 and
  // low 0x40000000.
  const DWORD high = static_cast<DWORD>(static_cast<uint64_t>(length) >> 32);
  const DWORD low = static_cast<DWORD>(static_cast<uint64_t>(length) & 0xffffffffu);
  // No security attributes: the mapping's handle is not inheritable. The view keeps the mapping
  // alive, so its handle is closed at once.
  HANDLE mapping =
      ::CreateFileMappingW(HandleOf(fd), nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, high, low, nullptr);
  if (mapping == nullptr) return Fail();
  void* address =
      ::MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(length));
  // The error is read before CloseHandle, which could replace the thread's last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(mapping);
  if (address == nullptr) return Fail(error);
  data_ = static_cast<uint8_t*>(address);
  length_ = length;
  return 0;
}

void Mapping::Advise(Use, int64_t, int64_t) const {}

int Mapping::Flush() const {
  // A byte count of 0 asks FlushViewOfFile to write the whole view.
  if (data_ == nullptr || ::FlushViewOfFile(data_, 0)) return 0;
  return Fail();
}

int Mapping::Unmap() {
  if (data_ == nullptr) return 0;
  // The fields are cleared whatever UnmapViewOfFile returned, so a failure still leaves the object
  // empty.
  const BOOL done = ::UnmapViewOfFile(data_);
  data_ = nullptr;
  length_ = 0;
  return done ? 0 : Fail();
}

// Neither overload touches identity; the caller's values stay as they were.
int IdentityOf(int, Identity&) {
  errno = ENOSYS;
  return -1;
}

int IdentityOf(const std::filesystem::path&, Identity&) {
  errno = ENOSYS;
  return -1;
}

int64_t Length(int fd) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(HandleOf(fd), &size)) return Fail();
  return size.QuadPart;
}

int SyncFolder(const std::filesystem::path&) { return 0; }

int SyncFileSystem(const std::filesystem::path&) { return 0; }

int Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // MOVEFILE_WRITE_THROUGH returns only once the move is on the disk; a failure is judged at to,
  // so a folder there gives EISDIR.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  return FailAt(to);
}

int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing file at to makes the move fail with an error
  // that ErrnoOf turns into EEXIST.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return 0;
  return Fail();
}

int Unlink(const std::filesystem::path& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A link to a folder is a folder entry on Windows, removed as one.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ::RemoveDirectoryW(path.c_str()) ? 0 : Fail();
    // A real folder cannot be unlinked; EISDIR matches what Linux gives for it.
    errno = EISDIR;
    return -1;
  }
  if (::DeleteFileW(path.c_str())) return 0;
  DWORD error = ::GetLastError();
  // A read-only file is deleted as on Linux, where only the folder's mode counts.
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) &&
      ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    // A delete that fails again puts the read-only attribute back, so the file keeps the
    // attributes it had.
    if (::DeleteFileW(path.c_str())) return 0;
    error = ::GetLastError();
    ::SetFileAttributesW(path.c_str(), attributes);
  }
  return Fail(error);
}

int MakeFolder(const std::filesystem::path& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return 0;
  return Fail();
}

int RemoveFolder(const std::filesystem::path& path) {
  if (::RemoveDirectoryW(path.c_str())) return 0;
  return Fail();
}

int Stat(const std::filesystem::path& path, Info& info, bool follow) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // GetFileAttributesExW describes a link itself, so a link shows up here only as a reparse point.
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return Fail();
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(path.c_str(), &found);
    bool link = false;
    if (search != INVALID_HANDLE_VALUE) {
      // For a reparse point, FindFirstFileW puts its tag in dwReserved0; only symbolic links count
      // as links, and other reparse points are described by their own attributes.
      link = found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
      ::FindClose(search);
    }
    if (link && !follow) {
      info.kind = Kind::Link;
      info.size = 0;
      // 0777 is the mode Linux reports for a link itself.
      info.mode = 0777;
      return 0;
    }
    if (link) {
      // Following the link means opening its target and taking the target's attributes and size in
      // place of the link's.
      Owned handle{OpenForQuery(path, true)};
      if (handle.handle == INVALID_HANDLE_VALUE) return Fail();
      BY_HANDLE_FILE_INFORMATION target{};
      if (!::GetFileInformationByHandle(handle.handle, &target)) return Fail();
      data.dwFileAttributes = target.dwFileAttributes;
      data.nFileSizeHigh = target.nFileSizeHigh;
      data.nFileSizeLow = target.nFileSizeLow;
    }
  }
  const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // A device entry is Kind::Other; everything else that is not a folder is a file, with its 64-bit
  // size put together from the two halves.
  info.kind = folder ? Kind::Folder : (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) ? Kind::Other : Kind::File;
  info.size = folder ? 0 : static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  info.mode = folder ? 0755 : 0644;
  return 0;
}

int Stat(int fd, Info& info) {
  HANDLE handle = HandleOf(fd);
  // Pipes, consoles and other handles that are not disk files get Kind::Other with size 0, without
  // asking the system more.
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    info.kind = Kind::Other;
    info.size = 0;
    info.mode = 0644;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(handle, &data)) return Fail();
  const bool folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.kind = folder ? Kind::Folder : Kind::File;
  info.size = folder ? 0 : static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  info.mode = folder ? 0755 : 0644;
  return 0;
}

int ReadLink(const std::filesystem::path& path, std::string& target) {
  Owned handle{::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr)};
  if (handle.handle == INVALID_HANDLE_VALUE) return Fail();
  // MAXIMUM_REPARSE_DATA_BUFFER_SIZE is the largest reparse data there can be, so one call always
  // receives it whole.
  std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD returned = 0;
  if (!::DeviceIoControl(handle.handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &returned, nullptr))
    return Fail();
  const auto* data = reinterpret_cast<const SymbolicLinkData*>(buffer.data());
  if (data->ReparseTag != IO_REPARSE_TAG_SYMLINK) {
    errno = EINVAL;
    return -1;
  }
  // The print name is the text the link was made with; the substitute name may carry the
  // system's \??\ prefix for absolute targets.
  USHORT offset = data->PrintNameOffset;
  USHORT length = data->PrintNameLength;
  if (length == 0) {
    offset = data->SubstituteNameOffset;
    length = data->SubstituteNameLength;
  }
  // Offsets and lengths are in bytes, hence the division by the size of a wide character.
  std::wstring text(data->PathBuffer + offset / sizeof(WCHAR), length / sizeof(WCHAR));
  if ((data->Flags & kRelativeLink) == 0 && text.starts_with(L"\\??\\")) text.erase(0, 4);
  // Backslashes become "/", the separator the header promises for link targets.
  for (wchar_t& c : text)
    if (c == L'\\') c = L'/';
  target = Utf8Of(text);
  return 0;
}

int MakeLink(const std::string& target, const std::filesystem::path& path) {
  std::wstring text = WideOf(target);
  // The target is stored with the system's backslashes; ReadLink turns them back into "/".
  for (wchar_t& c : text)
    if (c == L'/') c = L'\\';
  // Without the developer mode a user may not make links; the call then fails and says so.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (::CreateSymbolicLinkW(path.c_str(), text.c_str(), flags)) return 0;
  // A system that rejects the unprivileged flag with ERROR_INVALID_PARAMETER gets a second try
  // without it, which then needs the usual privilege.
  if (::GetLastError() == ERROR_INVALID_PARAMETER && ::CreateSymbolicLinkW(path.c_str(), text.c_str(), 0)) return 0;
  return Fail();
}

int SetMode(const std::filesystem::path&, unsigned) { return 0; }

namespace {

LockResult Lock(int fd, DWORD flags) {
  OVERLAPPED at{};
  // MAXDWORD in both halves of the length locks the whole 64-bit range from offset 0, so the lock
  // covers the file whatever its size; LOCKFILE_FAIL_IMMEDIATELY makes it non-blocking.
  if (::LockFileEx(HandleOf(fd), flags | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at))
    return LockResult::Taken;
  DWORD error = ::GetLastError();
  // A lock violation, or ERROR_IO_PENDING, means another holder; every other error counts as
  // Unsupported.
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? LockResult::Held : LockResult::Unsupported;
}

}  // namespace

LockResult LockExclusive(int fd) { return Lock(fd, LOCKFILE_EXCLUSIVE_LOCK); }
LockResult LockShared(int fd) { return Lock(fd, 0); }

std::string ErrorText(int error) {
  // The Windows text is used only when the thread's last translated error maps to the number asked
  // about, so ErrorText(EBUSY) after a sharing violation gives the sharing violation's own
  // message.
  if (last_error != ERROR_SUCCESS && ErrnoOf(last_error) == error) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        last_error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length > 0 && text != nullptr) {
      std::wstring wide(text, length);
      ::LocalFree(text);
      // System messages end with a period and a line break; both are stripped so that the error's
      // number can follow the text in parentheses.
      while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' || wide.back() == L'.'))
        wide.pop_back();
      if (!wide.empty()) return Utf8Of(wide) + " (Windows error " + std::to_string(last_error) + ")";
    }
  }
  return std::strerror(error);
}

std::filesystem::path PathOf(std::string_view utf8) {
  // Release paths and archive names come with "/"; every line that names a file shows the
  // system's own separator, never a mix of both.
  std::filesystem::path path(WideOf(utf8));
  // make_preferred turns every "/" into a backslash.
  path.make_preferred();
  return path;
}

std::optional<std::string> Variable(const char* name) {
  const std::wstring wide = WideOf(name);
  // The wide form of getenv reads the C runtime's copy of the environment and returns the
  // variable's text as UTF-16, converted here to UTF-8.
  const wchar_t* value = ::_wgetenv(wide.c_str());
  if (value == nullptr) return std::nullopt;
  return Utf8Of(value);
}

void RemoveVariable(const char* name) {
  const std::wstring wide = WideOf(name);
  // The C library keeps a copy of the environment of its own; both must lose the variable.
  ::_wputenv((wide + L"=").c_str());
  ::SetEnvironmentVariableW(wide.c_str(), nullptr);
}

}  // namespace zm::Sys

#endif  // _WIN32
