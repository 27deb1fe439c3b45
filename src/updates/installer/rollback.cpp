// Installer::Rollback: restores the release before the installed one from its backup through a
// "rollback" journal, and marks the version it leaves as skipped.

#include <algorithm>
#include <string>
#include <vector>

#include "updates/common/errors.h"
#include "updates/disk/files.h"
#include "updates/disk/streams.h"
#include "updates/documents/path_rules.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/folder_lock.h"
#include "updates/installer/installer.h"
#include "updates/installer/journal_runner.h"
#include "updates/journal/restore_steps.h"
#include "updates/json/format.h"
#include "updates/json/state_file.h"

namespace zm {

namespace fs = std::filesystem;

// Takes the folder lock and finishes any interrupted journal first, so installed.json names the
// last completed release when it is read. Fails with InvalidOperationError when nothing is
// installed, when no previous version is named, or when that version's backup has no
// installed.json.
std::string Installer::Rollback(const fs::path& folder) {
  Engine& engine = *engine_;
  RefuseGitCheckout(folder);
  FolderLock lock = FolderLock::Take(folder);
  Recover(folder);

  std::optional<InstalledState> installed = ReadInstalled(folder);
  if (!installed) throw InvalidOperationError(folder.string() + ": nothing is installed");
  const std::optional<std::string>& previous_version = installed->Previous();
  const std::string no_backup = folder.string() + ": no backup of the release before " + installed->Version();
  if (!previous_version) throw InvalidOperationError(no_backup);
  // The backup is found under the backup root by the previous version's name.
  const fs::path backup = PathRules::Resolve(ClientLayout::BackupRoot(folder), *previous_version);
  // Only a regular file counts: a missing installed.json, or a folder in its place, gets the same
  // error as a release with no previous version.
  if (Files::KindOf(backup / "installed.json") != Files::Kind::File)
    throw InvalidOperationError(no_backup);

  const fs::path previous_path = backup / "installed.json";
  const InstalledState previous = StateFile::Parse<InstalledState>(previous_path, ReadFileBytes(previous_path));
  if (previous.Files()) engine.RefuseLinks(folder, *previous.Files(), previous.Version());
  const bool modes = engine.Drive(folder).modes;
  // The journal moves what it takes out of the client here, which is the files of the release
  // being left; the folder is deleted once the run is done.
  const fs::path aside = PathRules::Resolve(ClientLayout::StagingRoot(folder), "rolled-back-" + installed->Version());

  std::vector<JournalStep> steps = RestoreSteps::Of(installed->Files(), previous.Files(), backup, modes);

  std::vector<std::string> skip = ClientLayout::ReadSkipped(folder);
  // The version being left is added only when it is not listed yet, so the list never repeats it;
  // the journal writes the list along with the new state.
  if (std::find(skip.begin(), skip.end(), installed->Version()) == skip.end()) skip.push_back(installed->Version());

  InstalledState state(previous.Schema(), previous.Version(), previous.Serial(), previous.Platform(),
                       Timestamp::UtcNow(), previous.Files(), previous.Previous());
  // The backup is the journal's source, so its install steps move files from there back into the
  // client, and the aside receives what is taken out.
  Journal journal(1, "rollback", installed->Version(), previous.Version(), backup.string(), aside.string(),
                  std::move(steps), std::move(state), std::move(skip));
  JournalRunner::Run(engine, folder, journal);

  // Both folders are deleted only after the journal has run, so the rolled-back release is not
  // kept anywhere.
  Files::RemoveTree(backup);
  Files::RemoveTree(aside);
  lock.Dispose();
  return previous.Version();
}

}  // namespace zm
