/*
 * Places the folders that a stored journal names inside the state folder it is replayed in.
 * Release paths are joined onto a root that is normalised once per Root, not once per path.
 */
#include "updates/journal/paths.h"

#include <vector>

#include "updates/common/errors.h"
#include "updates/documents/path_rules.h"
#include "updates/platform/files.h"

namespace zm::JournalFiles {

std::filesystem::path InStateFolder(const std::filesystem::path& state, const std::string& stored,
                                    std::string_view what) {
  const std::filesystem::path base = std::filesystem::absolute(state).lexically_normal();
  const std::filesystem::path path = Sys::PathOf(stored).lexically_normal();
  if (path.is_absolute()) {
    const std::filesystem::path inside = path.lexically_relative(base);
    // An empty relative path means the two share no root, a leading .. lies outside, and . is the
    // state folder itself, which is not accepted as it is.
    if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".") return path;
  }
  std::vector<std::filesystem::path> segments(path.begin(), path.end());
  for (std::size_t i = segments.size(); i-- > 1;) {
    // Example: state /n/c/.zm and stored /o/c/.zm/staging/1.2 give /n/c/.zm/staging/1.2. The scan
    // runs from the end, so the last match wins, and a . or .. after it sends the scan to an
    // earlier match.
    if (segments[i - 1] != ".zm" || (segments[i] != "staging" && segments[i] != "backup")) continue;
    std::filesystem::path rebased = base;
    for (std::size_t j = i; j < segments.size(); ++j) {
      if (segments[j] == ".." || segments[j] == ".") break;
      rebased /= segments[j];
      if (j + 1 == segments.size()) return rebased;
    }
  }
  throw InvalidDataError("the journal's " + std::string(what) + " folder " + stored + " lies outside " +
                         base.string() + " and not in a state folder");
}

Root::Root(const std::filesystem::path& root)
    : base_(std::filesystem::absolute(root.empty() ? "." : root).lexically_normal()) {
  prefix_ = base_.native();
  constexpr auto kSeparator = std::filesystem::path::preferred_separator;
  while (!prefix_.empty() && (prefix_.back() == '/' || prefix_.back() == kSeparator)) prefix_.pop_back();
  prefix_.push_back(kSeparator);
  // A root that ends in a separator has no filename, so Path() then gives its parent, which is the
  // same folder without the separator.
  if (!base_.has_filename()) base_ = base_.parent_path();
}

std::filesystem::path Root::Resolve(std::string_view path) const {
  PathRules::Check(path);
  std::filesystem::path::string_type joined = prefix_;
#ifdef _WIN32
  joined += Sys::PathOf(path).native();  // release paths are UTF-8; Windows paths UTF-16
#else
  joined.append(path);
#endif
  return std::filesystem::path(std::move(joined));
}

}  // namespace zm::JournalFiles
