#include "updates/journal/restore_steps.h"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "updates/disk/files.h"
#include "updates/documents/path_rules.h"
#include "updates/journal/paths.h"
#include "updates/journal/replaced_parents.h"

namespace zm::RestoreSteps {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> SortedKeys(const std::optional<FileMap>& files) {
  std::vector<std::string> keys;
  if (!files) return keys;
  keys.reserve(files->size());
  for (const auto& [path, entry] : *files) keys.push_back(path);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A file that the change left in place but whose exec flag it changed gets an "install" step
// without a file in the backup, which gives it back its mode.
bool ExecChanged(const std::optional<FileMap>& current, const std::string& path, const FileEntry& entry) {
  const FileEntry* now = current ? current->Find(path) : nullptr;
  return now != nullptr && !now->IsLink() && now->IsExec() != entry.IsExec();
}

}  // namespace

std::vector<JournalStep> Of(const std::optional<FileMap>& current, const std::optional<FileMap>& previous,
                            const fs::path& backup, bool modes) {
  std::vector<JournalStep> steps;
  for (const std::string& path : SortedKeys(current)) {
    if (previous && previous->Contains(path)) continue;
    steps.emplace_back(JournalOp::Backup, path);
  }
  // A link that the change moved aside from where a folder had to go (a player's folder moved
  // to another disk) holds the files below it as they were: it is put back as it was, and
  // nothing is moved through it.
  const JournalFiles::Root backed_up(backup);
  const std::vector<std::string> previous_paths = SortedKeys(previous);
  const std::set<std::string> moved_aside =
      ReplacedParents::Of(backed_up, std::vector<std::string_view>(previous_paths.begin(), previous_paths.end()));
  std::set<std::string> relinked;
  for (const std::string& path : previous_paths) {
    const FileEntry& entry = *previous->Find(path);
    if (entry.Link()) {
      steps.emplace_back(JournalOp::Link, path, entry.Link());
    } else if (const std::string* parent = ReplacedParents::ParentOf(path, moved_aside)) {
      std::optional<std::string> link = Files::LinkTarget(backed_up.Resolve(*parent));
      if (link && relinked.insert(*parent).second) steps.emplace_back(JournalOp::Link, *parent, std::move(link));
    } else if (Files::FileExists(PathRules::Resolve(backup, path)) ||
               (modes && ExecChanged(current, path, entry))) {
      steps.emplace_back(JournalOp::Install, path);
    }
  }
  return steps;
}

}  // namespace zm::RestoreSteps
