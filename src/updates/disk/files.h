// The engine's file system operations, with errors raised as IoError / AccessDeniedError naming
// the path. Symbolic links are never followed
// unless a function says so. Blocking; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zm::Files {

// What lies at a path itself (links not followed). Other covers every non-folder, non-link kind
// (regular files, devices, sockets).
enum class Kind { Missing, File, Folder, Link };

// Missing also when an ancestor is not a folder.
Kind KindOf(const std::filesystem::path& path);
// The same, with the permission bits of what is there (0 when missing).
Kind KindOf(const std::filesystem::path& path, unsigned& mode);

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

// Creates the folder and its missing parents.
void CreateFolders(const std::filesystem::path& path);

// Deletes a path with everything in it; a missing path is passed over.
void RemoveTree(const std::filesystem::path& path);

// rename(2): replaces a file at `to`.
void Rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes every dirty buffer of the file system that holds path to the disk (one syncfs).
void SyncFileSystem(const std::filesystem::path& path);

// Makes the entries of a folder (creations, renames, deletions) durable.
void SyncFolder(const std::filesystem::path& path);

}  // namespace zm::Files
