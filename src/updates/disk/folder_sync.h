// Making a folder's entries (creations, renames, deletions) durable, shared by every writer of
// a file that must survive a crash once it has been renamed into place.
//
// Blocking; safe on any thread.
#pragma once

#include <filesystem>

namespace zm {

// Syncs the folder. A file system that cannot sync a folder (it answers EINVAL or EROFS) keeps
// its entries as durable as it makes them, so that is not an error; any other failure throws
// IoError / AccessDeniedError naming the folder.
void SyncFolderEntries(const std::filesystem::path& folder);

}  // namespace zm
