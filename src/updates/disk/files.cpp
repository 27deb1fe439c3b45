/*
 * Wraps the platform layer's stat, readlink, mkdir, unlink and rename calls as the engine's file
 * operations, turning failures into errors thrown by ThrowErrno with the path. The calls share no
 * state. The strict functions throw on any unexpected errno, while the Visible ones treat any
 * failed look as missing. Folder creation climbs to the first ancestor that exists, and copying
 * and syncing go through the stream and folder-sync helpers.
 */
#include "updates/disk/files.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "updates/common/errors.h"
#include "updates/disk/folder_sync.h"
#include "updates/disk/streams.h"
#include "updates/platform/files.h"
#include "updates/platform/system_errors.h"

namespace zm::Files {

namespace {

// Any kind that is neither a folder nor a link, such as a device or a socket, is reported as File.
Kind KindFrom(Sys::Kind kind) {
  if (kind == Sys::Kind::Folder) return Kind::Folder;
  if (kind == Sys::Kind::Link) return Kind::Link;
  return Kind::File;
}

}  // namespace

Kind KindOf(const std::filesystem::path& path) {
  unsigned mode = 0;
  return KindOf(path, mode);
}

// mode is reset first so that a Missing result leaves it at 0; ENOENT and ENOTDIR (an ancestor
// that is a file) mean missing, and any other stat failure throws.
Kind KindOf(const std::filesystem::path& path, unsigned& mode) {
  Sys::Info info;
  mode = 0;
  if (Sys::Stat(path, info, false) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Kind::Missing;
    ThrowErrno(path.string());
  }
  mode = info.mode;
  return KindFrom(info.kind);
}

Kind VisibleKind(const std::filesystem::path& path, Links links) {
  Sys::Info info;
  if (Sys::Stat(path, info, links == Links::Followed) != 0) return Kind::Missing;
  return KindFrom(info.kind);
}

bool FileExists(const std::filesystem::path& path) {
  // A kind that is not a link settles the answer; only a link needs a second look at what it
  // names.
  switch (KindOf(path)) {
    case Kind::Missing: return false;
    case Kind::Folder: return false;
    case Kind::File: return true;
    case Kind::Link: break;
  }
  Sys::Info info;
  // The link is followed here: a dangling target or a loop of links (ELOOP) still counts as a
  // file, and only a link to a folder gives false.
  if (Sys::Stat(path, info, true) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return true;
    ThrowErrno(path.string());
  }
  return info.kind != Sys::Kind::Folder;
}

std::optional<std::string> LinkTarget(const std::filesystem::path& path) {
  std::string target;
  if (Sys::ReadLink(path, target) != 0) {
    // readlink gives EINVAL for an entry that exists but is not a link, so that case joins the
    // missing ones as none.
    if (errno == EINVAL || errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    ThrowErrno(path.string());
  }
  return target;
}

std::optional<std::vector<std::string>> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The loop stops at the first error, and that error then throws even when some names were
  // already gathered.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  if (error) {
    if (error.value() == ENOENT || error.value() == ENOTDIR) return std::nullopt;
    ThrowErrno(folder.string(), error.value());
  }
  return names;
}

// The path is split at each '/', and level by level the folder reached so far is listed and the
// segment is looked for byte for byte. For example, "Data/maps" under a root holding "data" gives
// false even where root/Data opens, because the listing spells it "data". A missing folder at any
// level also gives false.
bool SpelledAs(const std::filesystem::path& root, std::string_view path) {
  std::filesystem::path at = root;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    const std::optional<std::vector<std::string>> names = Names(at);
    if (!names || std::find(names->begin(), names->end(), segment) == names->end()) return false;
    if (slash == std::string_view::npos) return true;
    at /= Sys::PathOf(segment);
    start = slash + 1;
  }
}

bool FolderEmpty(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::directory_iterator it(path, error);
  // Unlike Names, a missing folder throws here instead of counting as empty.
  if (error) ThrowErrno(path.string(), error.value());
  return it == std::filesystem::directory_iterator();
}

std::optional<int64_t> RegularFileLength(const std::filesystem::path& path, Links links) {
  Sys::Info info;
  if (Sys::Stat(path, info, links == Links::Followed) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    ThrowErrno(path.string());
  }
  // A folder, a device or (with Kept) a link is there but gives none rather than an error.
  if (info.kind != Sys::Kind::File) return std::nullopt;
  return info.size;
}

std::optional<int64_t> VisibleRegularFileLength(const std::filesystem::path& path, Links links) {
  Sys::Info info;
  if (Sys::Stat(path, info, links == Links::Followed) != 0 || info.kind != Sys::Kind::File) return std::nullopt;
  return info.size;
}

namespace {

// Makes path and its missing parents. A failure names `named`, or where it is null the folder
// that could not be made.
void MakeFolders(const std::filesystem::path& path, const std::filesystem::path* named) {
  const auto fail = [&](int error) { ThrowErrno((named != nullptr ? *named : path).string(), error); };
  if (Sys::MakeFolder(path) == 0) return;
  // EEXIST with a folder there (made earlier, or by another thread meanwhile) is success; KindOf
  // does not follow links, so a link there fails.
  if (errno == EEXIST) {
    if (KindOf(path) == Kind::Folder) return;
    fail(EEXIST);
  }
  if (errno != ENOENT) fail(errno);
  std::filesystem::path parent = path.parent_path();
  // An empty parent (a relative path of one segment), or a root that is its own parent, cannot be
  // made, so the climb ends with ENOENT.
  if (parent.empty() || parent == path) fail(ENOENT);
  // Ancestors are made first, then this level is retried. For a/b/c with only a present, c fails
  // with ENOENT, the recursion makes a/b, and the retry makes c.
  MakeFolders(parent, named);
  if (Sys::MakeFolder(path) != 0 && !(errno == EEXIST && KindOf(path) == Kind::Folder)) fail(errno);
}

}  // namespace

void CreateFolders(const std::filesystem::path& path, Links links) {
  if (links == Links::Kept) return MakeFolders(path, nullptr);
  // The callers that follow links name the folder they asked for whatever level failed, as they
  // always have.
  if (path.empty()) ThrowErrno(path.string(), EINVAL);
  Sys::Info info;
  // This stat follows links, so a link to a folder counts as that folder and returns at once.
  if (Sys::Stat(path, info, true) == 0) {
    if (info.kind == Sys::Kind::Folder) return;
    ThrowErrno(path.string(), ENOTDIR);
  }
  // A dangling link or a missing ancestor: the creation below tells which.
  if (errno != ENOENT && errno != ENOTDIR) ThrowErrno(path.string());
  MakeFolders(path, &path);
}

void RemoveFile(const std::filesystem::path& path) {
  if (Sys::Unlink(path) == 0) return;
  int error = errno;
  if (error == ENOENT) return;
  // Unlinking a folder fails with EISDIR (POSIX allows EPERM).
  if ((error == EISDIR || error == EPERM) && VisibleKind(path, Links::Kept) == Kind::Folder) {
    // Only an empty folder can be removed this way; a folder with entries fails, and its error is
    // thrown.
    if (Sys::RemoveFolder(path) == 0) return;
    error = errno;
    if (error == ENOENT) return;
  }
  ThrowErrno(path.string(), error);
}

void RemoveTree(const std::filesystem::path& path) {
  std::error_code error;
  // remove_all on a missing path removes nothing and sets no error, so a missing path needs no
  // check.
  std::filesystem::remove_all(path, error);
  if (error) ThrowErrno(path.string(), error.value());
}

void Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (Sys::Rename(from, to) != 0) ThrowErrno(from.string() + " -> " + to.string());
}

void RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (Sys::RenameNoReplace(from, to) != 0) ThrowErrno(from.string() + " -> " + to.string());
}

void CopyFile(const std::filesystem::path& source, const std::filesystem::path& destination) {
  {
    FileInputStream in(source);
    FileOutputStream out(destination);
    CopyAll(in, out);
    out.Close();
  }
  const auto length = [](const std::filesystem::path& path) {
    Sys::Info info;
    if (Sys::Stat(path, info, true) != 0) ThrowErrno(path.string());
    return info.size;
  };
  // A source whose length changed during the copy gives a mismatch here and throws.
  if (length(destination) != length(source)) throw IoError(destination.string() + ": the copy is cut short");
}

void SyncFileSystem(const std::filesystem::path& path) {
  if (Sys::SyncFileSystem(path) != 0) ThrowErrno(path.string());
}

void SyncFolder(const std::filesystem::path& path) { SyncFolderEntries(path); }

}  // namespace zm::Files
