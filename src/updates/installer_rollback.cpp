// Installer::Rollback: restores the release before the installed one from its backup through a
// "rollback" journal, and marks the version it leaves as skipped.

#include <algorithm>
#include <string>
#include <vector>

#include "updates/errors.h"
#include "updates/folder_lock.h"
#include "updates/format.h"
#include "updates/installer.h"
#include "updates/journal_files.h"
#include "updates/path_rules.h"
#include "updates/restore_steps.h"
#include "updates/state_file.h"
#include "updates/streams.h"

namespace zm {

namespace fs = std::filesystem;

// Locks the folder and finishes an interrupted journal before reading installed.json, then
// restores the previous release from its backup and returns that release's version.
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
  // A missing installed.json, or anything that is not a regular file in its place, counts as no
  // backup.
  if (JournalFiles::KindOf(backup / "installed.json") != JournalFiles::Kind::File)
    throw InvalidOperationError(no_backup);

  const fs::path previous_path = backup / "installed.json";
  const InstalledState previous = StateFile::Parse<InstalledState>(previous_path, ReadFileBytes(previous_path));
  if (previous.Files()) RefuseLinks(folder, *previous.Files(), previous.Version());
  const bool modes = Drive(folder).modes;
  // The journal moves the files of the release being left into this folder, and the folder is
  // deleted after the run.
  const fs::path aside = PathRules::Resolve(StagingRoot(folder), "rolled-back-" + installed->Version());

  std::vector<JournalStep> steps = RestoreSteps::Of(installed->Files(), previous.Files(), backup, modes);

  std::vector<std::string> skip = ReadSkipped(folder);
  // Each rollback adds at most one version, and a version already listed is not added again.
  if (std::find(skip.begin(), skip.end(), installed->Version()) == skip.end()) skip.push_back(installed->Version());

  // The restored state is the previous one with a fresh timestamp, and it keeps that release's own
  // previous version.
  InstalledState state(previous.Schema(), previous.Version(), previous.Serial(), previous.Platform(),
                       Timestamp::UtcNow(), previous.Files(), previous.Previous());
  // Files come in from the backup, which is the journal's source, and what is taken out of the
  // client goes to the aside.
  Journal journal(1, "rollback", installed->Version(), previous.Version(), backup.string(), aside.string(),
                  std::move(steps), std::move(state), std::move(skip));
  Run(folder, journal);

  // Both trees are removed only once the journal has run to its end.
  JournalFiles::RemoveTree(backup);
  JournalFiles::RemoveTree(aside);
  lock.Dispose();
  return previous.Version();
}

}  // namespace zm
