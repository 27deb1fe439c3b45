// Installer::Rollback: restores the release before the installed one from its backup through a
// "rollback" journal, and marks the version it leaves as skipped.

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "updates/errors.h"
#include "updates/folder_lock.h"
#include "updates/format.h"
#include "updates/installer.h"
#include "updates/journal_files.h"
#include "updates/path_rules.h"
#include "updates/replaced_parents.h"
#include "updates/state_file.h"
#include "updates/streams.h"

namespace zm {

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

// A file that the update left in place but whose exec flag it changed gets an "install" step
// without a file in the backup, which gives it back its mode.
bool ExecChanged(const InstalledState& installed, const std::string& path, const FileEntry& entry) {
  const FileEntry* now = installed.Files() ? installed.Files()->Find(path) : nullptr;
  return now != nullptr && !now->IsLink() && now->IsExec() != entry.IsExec();
}

}  // namespace

std::string Installer::Rollback(const fs::path& folder) {
  RefuseGitCheckout(folder);
  FolderLock lock = FolderLock::Take(folder);
  Recover(folder);

  std::optional<InstalledState> installed = ReadInstalled(folder);
  if (!installed) throw InvalidOperationError(folder.string() + ": nothing is installed");
  const std::optional<std::string>& previous_version = installed->Previous();
  const std::string no_backup = folder.string() + ": no backup of the release before " + installed->Version();
  if (!previous_version) throw InvalidOperationError(no_backup);
  const fs::path backup = PathRules::Resolve(BackupRoot(folder), *previous_version);
  if (JournalFiles::KindOf(backup / "installed.json") != JournalFiles::Kind::File)
    throw InvalidOperationError(no_backup);

  const fs::path previous_path = backup / "installed.json";
  const InstalledState previous = StateFile::Parse<InstalledState>(previous_path, ReadFileBytes(previous_path));
  if (previous.Files()) RefuseLinks(folder, *previous.Files(), previous.Version());
  const bool modes = Drive(folder).modes;
  const fs::path aside = PathRules::Resolve(StagingRoot(folder), "rolled-back-" + installed->Version());

  std::vector<JournalStep> steps;
  for (const std::string& path : SortedKeys(installed->Files())) {
    if (previous.Files() && previous.Files()->Contains(path)) continue;
    steps.emplace_back("backup", path);
  }
  // A link that the update moved aside from where a folder had to go (a player's folder moved
  // to another disk) holds the files below it as they were: it is put back as it was, and
  // nothing is moved through it.
  const JournalFiles::Root backed_up(backup);
  const std::vector<std::string> previous_paths = SortedKeys(previous.Files());
  const std::set<std::string> moved_aside =
      ReplacedParents::Of(backed_up, std::vector<std::string_view>(previous_paths.begin(), previous_paths.end()));
  std::set<std::string> relinked;
  for (const std::string& path : previous_paths) {
    const FileEntry& entry = *previous.Files()->Find(path);
    if (entry.Link()) {
      steps.emplace_back("link", path, entry.Link());
    } else if (const std::string* parent = ReplacedParents::ParentOf(path, moved_aside)) {
      std::optional<std::string> link = JournalFiles::LinkTarget(backed_up.Resolve(*parent));
      if (link && relinked.insert(*parent).second) steps.emplace_back("link", *parent, std::move(link));
    } else if (JournalFiles::FileExists(PathRules::Resolve(backup, path)) ||
               (modes && ExecChanged(*installed, path, entry))) {
      steps.emplace_back("install", path);
    }
  }

  std::vector<std::string> skip = ReadSkipped(folder);
  if (std::find(skip.begin(), skip.end(), installed->Version()) == skip.end()) skip.push_back(installed->Version());

  InstalledState state(previous.Schema(), previous.Version(), previous.Serial(), previous.Platform(),
                       Timestamp::UtcNow(), previous.Files(), previous.Previous());
  Journal journal(1, "rollback", installed->Version(), previous.Version(), backup.string(), aside.string(),
                  std::move(steps), std::move(state), std::move(skip));
  Run(folder, journal);

  JournalFiles::RemoveTree(backup);
  JournalFiles::RemoveTree(aside);
  lock.Dispose();
  return previous.Version();
}

}  // namespace zm
