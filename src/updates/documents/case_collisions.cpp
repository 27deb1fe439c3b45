#include "updates/documents/case_collisions.h"

#include "updates/documents/path_rules.h"

namespace zm {

CaseCollisions::CaseCollisions(const FileMap& files) {
  for (const auto& [path, entry] : files) {
    // The first spelling of a folder stays: a release may spell one folder two ways, and the
    // drive then holds it under one of them.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      spellings_.try_emplace(PathRules::CaseKey(std::string_view(path).substr(0, slash)), path.substr(0, slash));
    spellings_.try_emplace(PathRules::CaseKey(path), path);
  }
}

bool CaseCollisions::Differs(std::string_view path) const {
  for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
    const std::string_view part = path.substr(0, end);
    const std::string* spelling = Spelling(part);
    if (spelling != nullptr && *spelling != part) return true;
    if (end == std::string_view::npos) return false;
  }
}

const std::string* CaseCollisions::Spelling(std::string_view path) const {
  auto it = spellings_.find(PathRules::CaseKey(path));
  return it == spellings_.end() ? nullptr : &it->second;
}

}  // namespace zm
