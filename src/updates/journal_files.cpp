/*
 * POSIX versions of the journal's file helpers: kinds read by lstat without following links,
 * readlink with a growing buffer, recursive folder creation, and fsync or syncfs so that moves
 * reach the disk. Root joins release paths onto a prefix built once. Each failure is raised
 * through ThrowErrno naming the path.
 */
#include "updates/journal_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "updates/errors.h"
#include "updates/path_rules.h"

namespace zm::JournalFiles {
namespace {

int OpenFolder(const std::filesystem::path& path) {
  int fd;
  // A call cut short by a signal is retried, and O_DIRECTORY makes a path that is not a folder
  // fail.
  do fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowErrno(path.string());
  return fd;
}

}  // namespace

Kind KindOf(const std::filesystem::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    // ENOTDIR means a folder on the way is a file, so nothing can be at the path.
    if (errno == ENOENT || errno == ENOTDIR) return Kind::Missing;
    ThrowErrno(path.string());
  }
  if (S_ISDIR(info.st_mode)) return Kind::Folder;
  if (S_ISLNK(info.st_mode)) return Kind::Link;
  // Anything else, a device or socket included, counts as a file.
  return Kind::File;
}

bool FileExists(const std::filesystem::path& path) {
  switch (KindOf(path)) {
    case Kind::Missing: return false;
    case Kind::Folder: return false;
    case Kind::File: return true;
    case Kind::Link: break;
  }
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    // A dangling or looping link still stands at the path, so it counts as a file; a link to a
    // folder does not.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return true;
    ThrowErrno(path.string());
  }
  return !S_ISDIR(info.st_mode);
}

std::optional<std::string> LinkTarget(const std::filesystem::path& path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT || errno == ENOTDIR) return std::nullopt;
      ThrowErrno(path.string());
    }
    // readlink truncates silently, so a result that fills the buffer may be cut; the buffer
    // doubles, for example from 256 to 512, and the call is retried.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool FolderEmpty(const std::filesystem::path& path) {
  int fd = OpenFolder(path);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int error = errno;
    ::close(fd);
    ThrowErrno(path.string(), error);
  }
  bool empty = true;
  // readdir returns null both at the end and on error. errno is cleared first to tell the two
  // apart, and it matters only when no entry was found.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    empty = false;
    break;
  }
  int error = errno;
  ::closedir(dir);
  if (empty && error != 0) ThrowErrno(path.string(), error);
  return empty;
}

void CreateFolders(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return;
  if (errno == EEXIST) {
    // lstat is used, so a link to a folder is not accepted as the folder.
    if (KindOf(path) == Kind::Folder) return;
    ThrowErrno(path.string(), EEXIST);
  }
  if (errno != ENOENT) ThrowErrno(path.string());
  std::filesystem::path parent = path.parent_path();
  // The root or an empty path has no parent to create, so its absence is reported as ENOENT.
  if (parent.empty() || parent == path) ThrowErrno(path.string(), ENOENT);
  CreateFolders(parent);
  // Another process may have made the folder in the meantime, and that is accepted.
  if (::mkdir(path.c_str(), 0755) != 0 && !(errno == EEXIST && KindOf(path) == Kind::Folder))
    ThrowErrno(path.string());
}

void RemoveTree(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) ThrowErrno(path.string(), error.value());
}

void Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowErrno(from.string() + " -> " + to.string());
}

void SyncFileSystem(const std::filesystem::path& path) {
  int fd = OpenFolder(path);
  int result = ::syncfs(fd);
  // errno is saved before close, which could overwrite it.
  int error = errno;
  ::close(fd);
  if (result != 0) ThrowErrno(path.string(), error);
}

void SyncFolder(const std::filesystem::path& path) {
  int fd = OpenFolder(path);
  int result = ::fsync(fd);
  int error = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; its entries are then as durable as they make them.
  if (result != 0 && error != EINVAL && error != EROFS) ThrowErrno(path.string(), error);
}

Root::Root(const std::filesystem::path& root)
    : base_(std::filesystem::absolute(root.empty() ? "." : root).lexically_normal()) {
  prefix_ = base_.native();
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
  prefix_.push_back('/');
  if (!base_.has_filename()) base_ = base_.parent_path();
}

std::filesystem::path Root::Resolve(std::string_view path) const {
  PathRules::Check(path);
  // Plain byte concatenation after the check, which keeps the result normal and inside the root.
  std::string joined = prefix_;
  joined.append(path);
  return std::filesystem::path(std::move(joined));
}

}  // namespace zm::JournalFiles
