// Installer::Apply: puts a staged and verified release in place through an "update" journal.

#include <algorithm>
#include <string>
#include <vector>

#include "updates/atomic_file.h"
#include "updates/errors.h"
#include "updates/installer.h"
#include "updates/journal_files.h"
#include "updates/path_rules.h"
#include "updates/streams.h"

namespace zm {

namespace fs = std::filesystem;

namespace {

// Copies and sorts the map's paths, so the journal's steps come in byte order whatever order the
// map iterates in.
std::vector<std::string> SortedKeys(const FileMap& files) {
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& [path, entry] : files) keys.push_back(path);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// Refuses unless every fetched file is staged and verified. It then plans install, backup and link
// steps and counts them, copies installed.json into the backup, runs the journal and prunes older
// backups.
InstallReport Installer::Apply(const fs::path& folder, const UpdatePlan& plan) {
  const std::string& version = plan.Channel.Version();
  const fs::path staging = PathRules::Resolve(StagingRoot(folder), version) / "files";
  const JournalFiles::Root staged(staging);
  const JournalFiles::Root client(folder);
  for (const auto& [path, entry] : plan.Fetch) {
    // A failed check stops the apply before anything in the client has moved.
    if (!Verified(staged.Resolve(path), entry))
      throw InvalidOperationError(path + " is not downloaded; download before applying");
  }

  const std::optional<std::string> from =
      plan.Installed ? std::optional<std::string>(plan.Installed->Version()) : std::nullopt;
  // The backup is named after the version being replaced, which a rollback later looks up; a first
  // install uses before-install.
  const fs::path backup = PathRules::Resolve(BackupRoot(folder), from ? *from : "before-install");

  std::vector<JournalStep> steps;
  int32_t added = 0;
  int32_t replaced = 0;
  int32_t removed = 0;
  for (const auto& [path, entry] : plan.Fetch) {
    steps.emplace_back("install", path);
    (Present(client.Resolve(path)) ? replaced : added)++;
  }
  if (plan.Installed && plan.Installed->Files()) {
    for (const std::string& path : SortedKeys(*plan.Installed->Files())) {
      // Only files that the new release drops and that are still on disk get a backup step.
      if (plan.Files.Contains(path)) continue;
      if (!Present(client.Resolve(path))) continue;
      steps.emplace_back("backup", path);
      ++removed;
    }
  }
  for (const std::string& path : SortedKeys(plan.Files)) {
    const FileEntry& entry = *plan.Files.Find(path);
    if (!entry.Link()) continue;
    // A link that already points at the wanted target needs no step; a path that is not a link
    // reads as having no target and gets one.
    if (JournalFiles::LinkTarget(client.Resolve(path)) == entry.Link()) continue;
    steps.emplace_back("link", path, entry.Link());
    ++added;
  }

  JournalFiles::CreateFolders(backup);
  // The old installed.json is copied in before the journal runs, because a rollback requires it in
  // the backup.
  if (plan.Installed) WriteAtomic(backup / "installed.json", ReadFileBytes(InstalledPath(folder)));

  InstalledState state(1, version, plan.Channel.Serial(), Platform(), Timestamp::UtcNow(), plan.Files, from);
  Journal journal(1, "update", from, version, staging.string(), backup.string(), std::move(steps), std::move(state));
  Run(folder, journal);
  PruneBackups(folder, backup);

  return InstallReport(version, from, false, added, replaced, removed, plan.SeedsKept, Patched(), FromPacks(),
                       Downloaded());
}

}  // namespace zm
