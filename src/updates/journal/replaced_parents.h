// The folders of a client that a journal replaces before it writes below them.
//
// A new file is never written through an old link: where a symbolic link (or a file) stands at
// a folder of a path that a journal installs or links, the journal runner moves it aside and
// makes a real folder in its place, so whatever lay below it is no longer there. Players meet
// this when they move a big folder to another disk and leave a link behind. The check, the apply
// and the repair ask these functions while they plan, so that every listed file below such a
// folder is fetched, and every listed link below it made again, instead of being found in place
// and then lost.
//
// Blocking on the file system (one lstat per folder looked at); safe on any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "updates/journal/paths.h"

namespace zm::ReplacedParents {

// For each of the paths, the shortest of its folders that is present in the client but is not
// a real folder (links not followed). A missing folder ends the walk: nothing lies below it.
std::set<std::string> Of(const JournalFiles::Root& client, const std::vector<std::string_view>& paths);

// The one of the parents that path lies below, or null.
const std::string* ParentOf(std::string_view path, const std::set<std::string>& parents);

inline bool Below(std::string_view path, const std::set<std::string>& parents) {
  return ParentOf(path, parents) != nullptr;
}

}  // namespace zm::ReplacedParents
