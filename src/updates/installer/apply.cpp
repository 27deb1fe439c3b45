// Installer::Apply: puts a staged and verified release in place through an "update" journal.

#include <algorithm>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "updates/common/errors.h"
#include "updates/common/parallel_for.h"
#include "updates/disk/atomic_file.h"
#include "updates/disk/files.h"
#include "updates/disk/streams.h"
#include "updates/documents/case_collisions.h"
#include "updates/documents/path_rules.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/installer.h"
#include "updates/installer/journal_runner.h"
#include "updates/installer/staging.h"
#include "updates/journal/paths.h"
#include "updates/journal/replaced_parents.h"

namespace zm {

namespace fs = std::filesystem;

namespace {

// The paths in ordinal order.
std::vector<std::string_view> Sorted(std::vector<std::string_view> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

InstallReport Installer::Apply(const fs::path& folder, const UpdatePlan& plan) {
  Engine& engine = *engine_;
  const std::string& version = plan.Channel.Version();
  const fs::path staging = PathRules::Resolve(ClientLayout::StagingRoot(folder), version) / "files";
  const JournalFiles::Root staged(staging);
  const JournalFiles::Root client(folder);
  const std::optional<std::string> from =
      plan.Installed ? std::optional<std::string>(plan.Installed->Version()) : std::nullopt;
  const fs::path backup = PathRules::Resolve(ClientLayout::BackupRoot(folder), from ? *from : "before-install");
  // What the drive cannot hold is refused before anything is staged or changed.
  engine.RefuseLinks(folder, plan.Files, version);
  const DriveTraits drive = engine.Drive(folder);

  std::vector<JournalStep> steps;
  int32_t added = 0;
  int32_t replaced = 0;
  int32_t removed = 0;
  // What the steps are worked out from lives only until they are: a release of many files
  // would otherwise hold it beside the journal through the whole run.
  {
    // Reading and hashing every staged file once more is most of an apply's own work. The files
    // are independent, so they are checked on several threads; whether each target is present
    // (for the report) is looked at in the same pass, as nothing changes until the journal runs.
    // The outcome is that of one pass in the plan's order: the first failure in that order is
    // the one raised.
    struct Staged {
      const std::string* path;
      const FileEntry* entry;
      bool verified = false;
      bool present = false;
      std::exception_ptr failure;
    };
    std::vector<Staged> fetch;
    fetch.reserve(plan.Fetch.size());
    for (const auto& [path, entry] : plan.Fetch) fetch.push_back(Staged{&path, &entry, false, false, nullptr});
    ParallelFor(fetch.size(), engine.Parallelism(), {}, [&](std::size_t i, std::stop_token) {
      Staged& file = fetch[i];
      try {
        file.verified = Staging::Verified(staged.Resolve(*file.path), *file.entry);
        if (file.verified) file.present = Staging::Present(client.Resolve(*file.path));
      } catch (...) {
        file.failure = std::current_exception();
      }
    });
    for (const Staged& file : fetch) {
      if (file.failure) std::rethrow_exception(file.failure);
      if (!file.verified) throw InvalidOperationError(*file.path + " is not downloaded; download before applying");
    }

    // A file whose content stayed while its exec flag changed is not fetched, yet its mode must
    // follow the flag: an "install" step without a staged file sets the mode of the file in
    // place. It replaces nothing, so the report does not count it.
    std::vector<std::string_view> modes;
    std::vector<std::string_view> gone;
    if (plan.Installed && plan.Installed->Files()) {
      for (const auto& [path, entry] : plan.Files) {
        if (!drive.modes) break;  // a drive without modes has no exec flag to follow
        if (entry.IsLink() || plan.Fetch.contains(path)) continue;
        const FileEntry* old = plan.Installed->Files()->Find(path);
        if (old != nullptr && !old->IsLink() && old->IsExec() != entry.IsExec()) modes.push_back(path);
      }
      for (const auto& [path, entry] : *plan.Installed->Files())
        if (!plan.Files.Contains(path)) gone.push_back(path);
    }
    std::vector<std::string_view> links;
    for (const auto& [path, entry] : plan.Files)
      if (entry.Link()) links.push_back(path);
    // Room for every step at once: growing a list of many thousand steps holds two of them.
    steps.reserve(fetch.size() + modes.size() + gone.size() + links.size());

    // On a drive that compares names without regard to case, a removed path may name a file or
    // folder of the new release in another spelling ("Tex/A.txt" before "tex/a.txt"). Such a
    // path is taken out before anything is installed, under its own spelling: the install then
    // writes the new spelling, and no later step can take the new file for the old one. A file
    // that the new release keeps as it stands (a seed found in place) is not taken out at all.
    std::optional<CaseCollisions> collisions;
    if (drive.caseInsensitive && !gone.empty()) collisions.emplace(plan.Files);
    std::vector<std::string_view> renamed;
    std::vector<std::string_view> removals;
    // A removed file below a link is not taken out through it (the journal runner leaves it).
    const std::set<std::string> linked = ReplacedParents::Of(client, gone);
    for (std::string_view path : Sorted(std::move(gone))) {
      if (ReplacedParents::Below(path, linked) || !Staging::Present(client.Resolve(path))) continue;
      if (collisions && collisions->Differs(path)) {
        const std::string* kept = collisions->Spelling(path);
        const FileEntry* entry = kept != nullptr ? plan.Files.Find(*kept) : nullptr;
        if (entry != nullptr && !entry->IsLink() && !plan.Fetch.contains(*kept)) continue;
        renamed.push_back(path);
      } else {
        removals.push_back(path);
      }
      ++removed;
    }
    for (std::string_view path : renamed) steps.emplace_back(JournalOp::Backup, std::string(path));
    for (const Staged& file : fetch) {
      steps.emplace_back(JournalOp::Install, *file.path);
      (file.present ? replaced : added)++;
    }
    for (std::string_view path : Sorted(std::move(modes))) steps.emplace_back(JournalOp::Install, std::string(path));
    for (std::string_view path : removals) steps.emplace_back(JournalOp::Backup, std::string(path));
    links = Sorted(std::move(links));
    // A link found in place below a folder that the steps replace is gone once they have run; it
    // is made again like one that points elsewhere.
    std::vector<std::string_view> written;
    std::vector<bool> differs;
    written.reserve(fetch.size() + links.size());
    for (const Staged& file : fetch) written.push_back(*file.path);
    for (std::string_view path : links) {
      differs.push_back(Files::LinkTarget(client.Resolve(path)) != plan.Files.Find(path)->Link());
      if (differs.back()) written.push_back(path);
    }
    const std::set<std::string> replaced_parents = ReplacedParents::Of(client, written);
    for (std::size_t i = 0; i < links.size(); ++i) {
      if (!differs[i] && !ReplacedParents::Below(links[i], replaced_parents)) continue;
      steps.emplace_back(JournalOp::Link, std::string(links[i]), plan.Files.Find(links[i])->Link());
      ++added;
    }
  }

  Files::CreateFolders(backup);
  if (plan.Installed) {
    // The copy goes through in pieces: the state of a large release is many megabytes.
    WriteFileAtomic(backup / "installed.json", [&](OutputStream& out) {
      FileInputStream in(ClientLayout::InstalledPath(folder));
      CopyAll(in, out);
    });
  }

  InstalledState state(1, version, plan.Channel.Serial(), engine.Platform(), Timestamp::UtcNow(), plan.Files, from);
  Journal journal(1, "update", from, version, staging.string(), backup.string(), std::move(steps), std::move(state));
  JournalRunner::Run(engine, folder, journal);
  JournalRunner::PruneBackups(folder, backup);

  return InstallReport(version, from, false, added, replaced, removed, plan.SeedsKept, engine.Patched(),
                       engine.FromPacks(), engine.Downloaded());
}

}  // namespace zm
