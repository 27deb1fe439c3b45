// The engine's file system operations, with errors raised as IoError / AccessDeniedError naming
// the path. Symbolic links are never followed
// unless a function says so. A function whose name begins with Visible raises no error of the
// file system: what cannot be looked at counts as missing. Blocking; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zm::Files {

// What lies at a path itself (links not followed). Other covers every non-folder, non-link kind
// (regular files, devices, sockets).
enum class Kind { Missing, File, Folder, Link };

// Whether a symbolic link at the path itself is taken for what it names.
enum class Links { Kept, Followed };

// Missing also when an ancestor is not a folder.
Kind KindOf(const std::filesystem::path& path);
// The same, with the permission bits of what is there (0 when missing).
Kind KindOf(const std::filesystem::path& path, unsigned& mode);

// What a look at the path finds, Missing when it finds nothing or cannot look (no permission, a
// loop of links); Followed: a link is what it names, a dangling one Missing. For the checks that
// decide between ways that all work, where a path that cannot be looked at is best left alone.
Kind VisibleKind(const std::filesystem::path& path, Links links);

// A file, folder or symbolic link (even a dangling one) is at the path.
inline bool Present(const std::filesystem::path& path) { return KindOf(path) != Kind::Missing; }

// Something other than a folder is at the path, links followed; a dangling link counts as a file.
bool FileExists(const std::filesystem::path& path);

// The target text of the symbolic link at path; none when path is missing or not a link.
std::optional<std::string> LinkTarget(const std::filesystem::path& path);

// The names of the entries of a folder, as the drive spells them (UTF-8); none when the folder
// is missing.
std::optional<std::vector<std::string>> Names(const std::filesystem::path& folder);

// True when every segment of the release path `path` below root is there spelled exactly so,
// not only under a name that the drive takes for the same without regard to case.
bool SpelledAs(const std::filesystem::path& root, std::string_view path);

// True when the folder has no entries.
bool FolderEmpty(const std::filesystem::path& path);

// The length of the regular file at path; none when no regular file is there (nothing, a folder,
// a device; with Kept also a link). Any other failure to look raises.
std::optional<int64_t> RegularFileLength(const std::filesystem::path& path, Links links = Links::Kept);
// The same, none also when the path cannot be looked at: for a caller that takes a shortcut only
// when the file is plainly there and goes the long way otherwise, or that is already on its way
// out with another error, which a failure here must not replace.
std::optional<int64_t> VisibleRegularFileLength(const std::filesystem::path& path, Links links = Links::Kept);

// Creates the folder and its missing parents.
// Kept: a symbolic link at the path, even one to a folder, fails (as something already there):
// the state and backup folders of the journal are never reached through a link.
// Followed: a link to a folder is that folder, as for a client folder that the player moved to
// another drive and linked back; anything else there fails as not a folder.
void CreateFolders(const std::filesystem::path& path, Links links = Links::Kept);

// Deletes the file or symbolic link at path, or the folder there when it is empty; a missing path
// is passed over.
void RemoveFile(const std::filesystem::path& path);

// Deletes a path with everything in it; a missing path is passed over.
void RemoveTree(const std::filesystem::path& path);

// rename(2): replaces a file at `to`. Errors name "<from> -> <to>".
void Rename(const std::filesystem::path& from, const std::filesystem::path& to);
// The same, failing with EEXIST rather than replace what is at `to`.
void RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies the content of source (links followed) into destination, which it creates or cuts, and
// checks that the copy has the source's length.
void CopyFile(const std::filesystem::path& source, const std::filesystem::path& destination);

// Writes every dirty buffer of the file system that holds path to the disk (one syncfs).
void SyncFileSystem(const std::filesystem::path& path);

// Makes the entries of a folder (creations, renames, deletions) durable.
void SyncFolder(const std::filesystem::path& path);

}  // namespace zm::Files
