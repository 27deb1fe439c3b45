// The steps of a journal that puts a release back from the folder that holds what a change took
// out of the client: the rollback builds its journal from them, and so does a recovery that has
// to go back on a journal it cannot finish.
//
// Blocking on the file system (the backup folder is looked at, nothing is changed); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "updates/documents/state_documents.h"

namespace zm::RestoreSteps {

// From the files of `current` back to those of `previous`: a "backup" step for every path that
// only `current` lists (whether or not it is there), then, in ordinal order of previous's paths,
// a "link" step for each of its links, an "install" step for each file found in `backup`, and,
// where `modes`, one for each file in place whose exec flag the change turned. A link that the
// change moved aside from where a folder had to go is made again in place of its folder.
std::vector<JournalStep> Of(const std::optional<FileMap>& current, const std::optional<FileMap>& previous,
                            const std::filesystem::path& backup, bool modes);

}  // namespace zm::RestoreSteps
