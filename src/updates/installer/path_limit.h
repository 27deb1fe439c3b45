// The longest path that the file calls of this build take, and the refusal of a journal whose
// steps would form a longer one.
//
// A step that meets a path beyond the limit fails half way through its journal, and every replay
// fails the same way, so the whole journal is measured before it is written. Pure computation
// over the journal and the folder's name; any thread.
#pragma once

#include <cstddef>
#include <filesystem>

#include "updates/documents/state_documents.h"
#include "updates/plan/update_plan.h"

namespace zm::PathLimit {

// Linux: PATH_MAX less its closing NUL, in bytes, for files and folders alike. Windows: the
// calls pass plain paths (no "\\?\" prefix), so MAX_PATH less its NUL, in UTF-16 units, for a
// file, and 12 fewer for a folder, which CreateDirectoryW keeps free for an 8.3 name.
std::size_t FileLimit();
std::size_t FolderLimit();

// Raises UpdateRefusedException "{path}: a path of {n} characters; this system takes at most
// {limit}; install into a folder with a shorter path" for the first step whose target in the
// client folder, file in the journal's source or place in its backup would be longer than its
// limit (or whose folder would be). Nothing is touched.
void CheckJournal(const std::filesystem::path& folder, const Journal& journal);

// The same for the files that a download stages: each below the staging folder `staging` and
// below the client folder, where the update will put it. Called before the first is written, so
// that a release the folder cannot hold is refused before its download.
void CheckStaging(const std::filesystem::path& folder, const std::filesystem::path& staging, const FetchList& fetch);

}  // namespace zm::PathLimit
