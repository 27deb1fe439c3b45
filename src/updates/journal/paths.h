// Where the journal's folders and release paths lie on the disk. Blocking only where a function
// says so; safe on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zm::JournalFiles {

// Where a folder that a journal names (its source or its backup) lies for a journal replayed in
// the state folder `state`: the stored path itself when it lies inside `state`, else the same
// place under `state` (the stored path's part after its last ".zm" segment that is followed by
// "staging" or "backup"), so that a journal of a folder that was moved or copied acts only
// inside the folder it runs on. Raises InvalidDataError naming `what` when the stored path has
// no such place.
std::filesystem::path InStateFolder(const std::filesystem::path& state, const std::string& stored,
                                    std::string_view what);

// A folder under which many release paths are resolved. Gives exactly what
// PathRules::Resolve(root, path) gives, and raises the same errors, but normalises the root once:
// for a release of 100,000 files the root's normalisation on every call costs more than the
// moves. A path that PathRules::Check accepts is relative and has no empty, "." or ".."
// segment, so joined to the normal root it is normal and lies inside the root.
class Root {
 public:
  explicit Root(const std::filesystem::path& root);
  const std::filesystem::path& Path() const { return base_; }
  std::filesystem::path Resolve(std::string_view path) const;

 private:
  std::filesystem::path base_;
  std::filesystem::path::string_type prefix_;  // base_ with one trailing separator
};

}  // namespace zm::JournalFiles
