// The few file-system calls of the engine, over POSIX on Linux and over the Win32 API on
// Windows, so that the engine's own code is the same on both.
//
// The calls keep the C library's shape: they return -1 (or a negative value) and leave an
// error number in errno, which callers test against the POSIX names (ENOENT, EEXIST, EACCES,
// EBUSY for a file that another program holds). On Windows the system's error is translated to
// the nearest of those numbers. Descriptors are C-library descriptors on both systems; every one
// is opened close-on-exec (on Windows: not inheritable). All calls block on the file system and
// may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <optional>
#include <string>
#include <string_view>

namespace zm::Sys {

enum OpenFlag : unsigned {
  kRead = 1,        // open for reading
  kWrite = 2,       // open for writing (with kRead: both)
  kCreate = 4,      // create when missing
  kTruncate = 8,    // cut an existing file to 0 bytes
  kAppend = 16,     // every write goes to the end
  kPrivate = 32,    // a created file is readable by its owner only (POSIX 0600)
  kNoFollow = 64,   // refuse a symbolic link at the path itself
  kNoSharing = 128,  // Windows: no other open of the file while this one lasts
  kNoWait = 256      // POSIX: opening a FIFO or a device does not wait for its other end; Windows: nothing
};

// Opens path; the descriptor, or -1 with errno. Readers allow other readers and refuse writers
// on Windows (a file that another program is writing gives EBUSY); files are binary.
int Open(const std::filesystem::path& path, unsigned flags);
// Up to size bytes; 0 at the end of the file; -1 with errno.
std::ptrdiff_t Read(int fd, void* buffer, std::size_t size);
// Writes some of the bytes; the count, or -1 with errno.
std::ptrdiff_t Write(int fd, const void* buffer, std::size_t size);
int Close(int fd);
// Writes the file's data to the disk.
int Sync(int fd);
// Starts writing the dirty pages of bytes [offset, offset + length) of the file to the disk
// without waiting for them (length 0: to the end of the file), so that a later SyncFileSystem
// waits only for what is still in flight. Not a durability point. Windows: nothing (files that
// must be durable are flushed with Sync there).
int StartWriteback(int fd, int64_t offset = 0, int64_t length = 0);
// Makes the open file (opened for writing) exactly `length` bytes long with every block of it
// taken on the disk, so that storing into a mapping of it cannot run out of space: a full disk
// fails here with ENOSPC, never as a fault on a mapped page. A file system that cannot reserve
// (POSIX: posix_fallocate, whose emulation some FUSE drivers refuse with EPERM) fails with its
// error; a length that did not come out as asked for fails with EIO. Windows: the end of file is
// set, which allocates the clusters. -1 with errno.
int Reserve(int fd, int64_t length);

// The first bytes of an open file mapped into memory: read-only, or writable and shared with the
// file, so that what is stored lands in the file's own pages (POSIX: mmap MAP_SHARED; Windows:
// CreateFileMapping and MapViewOfFile). The descriptor may be closed while the mapping lasts.
//
// A mapping belongs to one owner; its bytes may be read, and written where each thread keeps to
// its own range, from any thread. A file that is cut shorter while it is mapped faults on the
// bytes it lost (SIGBUS on POSIX; Windows refuses to cut a mapped file), so the writable ones
// are reserved first (Reserve), and the read-only ones are the engine's own transfer files and
// installed files, which it maps under the folder lock; a program that cut an installed file
// while the patch route reads it would end the process on POSIX.
class Mapping {
 public:
  enum class Use {
    kSequential,  // read from its start to its end, once: read ahead far
    kSoon,        // read soon: read ahead now
    kPresent      // make present now (read in, or zeroed where the file holds nothing yet) without
                  // making it dirty, so that whoever stores into it next does not stop for each page
  };

  Mapping() = default;
  Mapping(Mapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      Unmap();
      data_ = std::exchange(other.data_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  // Unmaps silently.
  ~Mapping() { Unmap(); }

  // Maps bytes [0, length) of the open file, writable (the file opened for reading and writing)
  // or read-only. Length 0 maps nothing and gives an empty mapping. A mapping held before is
  // released first. -1 with errno.
  int Map(int fd, int64_t length, bool writable);
  uint8_t* Data() const { return data_; }
  int64_t Length() const { return length_; }
  // A hint about bytes [offset, offset + length): it may do nothing (Windows, older kernels).
  void Advise(Use use, int64_t offset, int64_t length) const;
  // Writes the stored bytes of the mapping to the file and waits for them (POSIX: msync; they
  // are the file's pages already, so a later fsync or syncfs covers them without it; Windows:
  // FlushViewOfFile, which the file's FlushFileBuffers needs before it). -1 with errno.
  int Flush() const;
  // Releases the mapping; what was stored stays in the file's pages. Empty afterwards; -1 with
  // errno when the system refused (the mapping is gone all the same).
  int Unmap();

 private:
  uint8_t* data_ = nullptr;
  int64_t length_ = 0;
};

// What tells one version of a file from another: the file's identity on its volume, its length
// and its change times. A file rewritten, replaced or touched gets another one.
struct Identity {
  uint64_t volume = 0;
  uint64_t file = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};
// The identity of an open file, or of the regular file at path (links followed); -1 with errno.
// Windows: -1 with ENOSYS (no verdict is kept there).
int IdentityOf(int fd, Identity& identity);
int IdentityOf(const std::filesystem::path& path, Identity& identity);
// The length of the open file, or -1 with errno.
int64_t Length(int fd);

// Makes the entries of a folder (creations, renames, deletions) durable. Windows keeps no such
// state apart from the files: there it does nothing.
int SyncFolder(const std::filesystem::path& folder);
// Writes every dirty buffer of the file system that holds path to the disk. Windows: nothing
// (flushing a volume needs rights a launcher does not have).
int SyncFileSystem(const std::filesystem::path& path);
// Whether SyncFileSystem does write the buffers. Where it does not, a file that must be on the
// disk before a later step names it is flushed on its own with Sync.
#ifdef _WIN32
inline constexpr bool kSyncsFileSystem = false;
#else
inline constexpr bool kSyncsFileSystem = true;
#endif

// A rename that replaces a file at `to` in one step (Windows: MoveFileExW with replace and
// write-through).
int Rename(const std::filesystem::path& from, const std::filesystem::path& to);
// A rename that fails with EEXIST rather than replace what is at `to`.
int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// Deletes a file or a symbolic link (not a folder).
int Unlink(const std::filesystem::path& path);
int MakeFolder(const std::filesystem::path& path);
// Deletes an empty folder.
int RemoveFolder(const std::filesystem::path& path);

enum class Kind { File, Folder, Link, Other };
struct Info {
  Kind kind = Kind::Other;
  int64_t size = 0;
  unsigned mode = 0;  // permission bits; Windows: 0644, 0755 for folders
};
// What is at path; with follow, a symbolic link is followed. -1 with errno (ENOENT, ENOTDIR
// when nothing is there).
int Stat(const std::filesystem::path& path, Info& info, bool follow);
// What an open descriptor refers to; -1 with errno.
int Stat(int fd, Info& info);
// The target text of the symbolic link at path, with "/" separators; -1 with EINVAL when path
// is not a link.
int ReadLink(const std::filesystem::path& path, std::string& target);
// Makes a symbolic link at path whose target text is target, as given (relative stays relative).
int MakeLink(const std::string& target, const std::filesystem::path& path);
// Sets the permission bits; Windows has none of them and does nothing.
int SetMode(const std::filesystem::path& path, unsigned mode);

enum class LockResult { Taken, Held, Unsupported };
// A whole-file, non-blocking lock on an open file: exclusive for the folder lock, shared for a
// reader that refuses to read a file another program holds locked. Ends with the descriptor.
LockResult LockExclusive(int fd);
LockResult LockShared(int fd);

// The system's own words for the failure that left `error` in errno on this thread: on Windows
// the message of the Windows error that these calls translated to it (when the last such error
// of the thread was that one), else the C library's text for the number.
std::string ErrorText(int error);

// A path from UTF-8 text. On Windows a path is UTF-16 and a plain std::string would be taken in
// the ANSI code page, and "/" becomes the system's backslash; on Linux this is the bytes as they
// are. path.string() gives UTF-8 on both.
std::filesystem::path PathOf(std::string_view utf8);

// An environment variable as UTF-8, none when absent; and its removal from this process's
// environment (the C library's view and, on Windows, the system's).
std::optional<std::string> Variable(const char* name);
void RemoveVariable(const char* name);

}  // namespace zm::Sys
