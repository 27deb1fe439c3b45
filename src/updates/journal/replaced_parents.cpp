/*
 * Finds which folders of release paths are present as something other than a folder, and which of
 * those folders a given path lies below.
 */
#include "updates/disk/files.h"
#include "updates/journal/replaced_parents.h"

#include <unordered_map>

namespace zm::ReplacedParents {

std::set<std::string> Of(const JournalFiles::Root& client, const std::vector<std::string_view>& paths) {
  std::set<std::string> parents;
  // Most paths share their folders: each folder is looked at once.
  std::unordered_map<std::string, Files::Kind> seen;
  for (std::string_view path : paths) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      std::string folder(path.substr(0, slash));
      auto found = seen.find(folder);
      // Each folder prefix is looked at on disk once. For a/b/c, where a is a real folder and a/b
      // is a link, a/b is kept and the walk ends.
      if (found == seen.end()) found = seen.emplace(folder, Files::KindOf(client.Resolve(folder))).first;
      if (found->second == Files::Kind::Folder) continue;
      if (found->second != Files::Kind::Missing) parents.insert(std::move(folder));
      break;
    }
  }
  return parents;
}

const std::string* ParentOf(std::string_view path, const std::set<std::string>& parents) {
  if (parents.empty()) return nullptr;
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    const auto found = parents.find(std::string(path.substr(0, slash)));
    // Prefixes are tried from the shortest, so the outermost listed parent wins; the pointer stays
    // valid while the set is unchanged.
    if (found != parents.end()) return &*found;
  }
  return nullptr;
}

}  // namespace zm::ReplacedParents
