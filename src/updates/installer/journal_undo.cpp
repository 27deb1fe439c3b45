// Going back on a journal that cannot be finished on its drive: its steps still have to make a
// symbolic link, and the drive holds none. Such a journal was written by an older launcher (which
// did not refuse the release) or before the folder was copied to such a drive; replayed, it would
// fail at the same link at every start, and the folder could never be updated again.
//
// The release before the journal is put back with the steps a rollback would take, from the
// journal's backup into the client folder, while whatever the journal put in goes back where it
// came from (its source). The journal itself stays on disk, untouched, until the release before
// it is whole: a crash on the way leaves it for the next start, which works out the same steps
// again from what is on disk and goes on. No file is deleted, and a later run installs a release
// that this drive can hold.

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "updates/common/errors.h"
#include "updates/disk/files.h"
#include "updates/documents/path_rules.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/installer.h"
#include "updates/installer/journal_runner.h"
#include "updates/journal/paths.h"
#include "updates/journal/restore_steps.h"
#include "updates/json/state_file.h"
#include "updates/platform/system_errors.h"

namespace zm {

namespace fs = std::filesystem;

namespace {

// The first "link" step whose link is not in place yet; null when every link is made.
const JournalStep* UnmadeLink(const JournalFiles::Root& client, const Journal& journal) {
  for (const JournalStep& step : *journal.Steps()) {
    if (step.Op() != JournalOp::Link || !step.Link()) continue;
    if (Files::LinkTarget(client.Resolve(step.Path())) != *step.Link()) return &step;
  }
  return nullptr;
}

const std::string* FirstLink(const std::optional<FileMap>& files) {
  const std::string* first = nullptr;
  if (files)
    for (const auto& [path, entry] : *files)
      if (entry.IsLink() && (first == nullptr || path < *first)) first = &path;
  return first;
}

// The state in force before the journal, when it is known: an update keeps a copy of it in its
// backup; until the journal's final writes, installed.json still holds it as well.
std::optional<InstalledState> StateBefore(const fs::path& folder, const Journal& journal, const fs::path& backup) {
  if (!journal.From()) return std::nullopt;
  const auto named = [&](const fs::path& path) -> std::optional<InstalledState> {
    std::optional<InstalledState> state = StateFile::Read<InstalledState>(path);
    if (state && state->Version() == *journal.From()) return state;
    return std::nullopt;
  };
  if (journal.Kind() == "update") {
    // A damaged copy is passed over: installed.json is still the same state.
    try {
      if (std::optional<InstalledState> copy = named(backup / "installed.json")) return copy;
    } catch (const InvalidDataError&) {
    }
  }
  if (journal.Kind() == "update" || journal.Kind() == "rollback") return named(ClientLayout::InstalledPath(folder));
  return std::nullopt;
}

// The release paths of the files (and links) below a backup folder, in ordinal order: what a
// first install took out of a folder that held files of the player's own at its paths.
std::vector<std::string> FilesBelow(const fs::path& backup) {
  std::vector<std::string> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator it(backup, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error) && !it->is_symlink(error)) continue;
    std::string path = it->path().lexically_relative(backup).generic_string();
    if (!PathRules::Problem(path)) paths.push_back(std::move(path));
  }
  if (error && error != std::errc::no_such_file_or_directory) ThrowErrno(backup.string(), error.value());
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

bool JournalRunner::GoBackWhereLinksCannotBeMade(Engine& engine, const fs::path& folder, const Journal& journal) {
  // A journal without these members fails in Execute, which names what is missing.
  if (!journal.Steps() || !journal.State() || journal.Source().empty() || journal.Backup().empty()) return false;
  const JournalFiles::Root client(folder);
  const JournalStep* unmade = UnmadeLink(client, journal);
  if (unmade == nullptr || engine.Drive(folder).symlinks) return false;

  const fs::path state_folder = ClientLayout::StatePath(folder);
  const fs::path source = JournalFiles::InStateFolder(state_folder, journal.Source(), "source");
  const fs::path backup = JournalFiles::InStateFolder(state_folder, journal.Backup(), "backup");
  const std::string cannot = folder.string() + ": this drive cannot hold symbolic links, and the interrupted " +
                             journal.Kind() + " to " + journal.To() + " has one at " + unmade->Path();
  // A first install goes back to a folder with nothing installed.
  const bool first_install = journal.Kind() == "update" && !journal.From();
  std::optional<InstalledState> before =
      journal.Kind() == "repair" ? std::nullopt : StateBefore(folder, journal, backup);
  const std::string* before_link = before ? FirstLink(before->Files()) : nullptr;
  if ((!before && !first_install) || before_link != nullptr) {
    // Where there is nothing to go back to, a journal whose final writes were made has run every
    // step once, links and all (made on another drive, or where the system said it made them):
    // it is finished as before.
    if (Installer::ReadInstalled(folder) == *journal.State()) return false;
    // A repair's journal leads to the release that is installed, so that release has the link too.
    if (journal.Kind() == "repair") throw UpdateRefusedException(cannot);
    if (before_link != nullptr)
      throw UpdateRefusedException(cannot + ", and release " + before->Version() + " before it has one at " +
                                   *before_link);
    throw UpdateRefusedException(cannot + "; the release before it is not known, so it cannot be put back");
  }

  engine.Log(cannot + "; going back to " +
             (before ? "release " + before->Version() : std::string("the folder as it was before the install")));
  const std::optional<FileMap> previous = before ? before->Files() : std::optional<FileMap>(FileMap{});
  std::vector<JournalStep> steps =
      RestoreSteps::Of(journal.State()->Files(), previous, backup, engine.Drive(folder).modes);
  // Only what the journal put in is taken out again. A file still in its source, or a link not
  // made, was never put in: what stands at its path is what stood there before the journal.
  const JournalFiles::Root from(source);
  const std::optional<FileMap>& put_in = journal.State()->Files();
  std::erase_if(steps, [&](const JournalStep& step) {
    if (step.Op() != JournalOp::Backup) return false;
    const FileEntry* entry = put_in ? put_in->Find(step.Path()) : nullptr;
    if (entry != nullptr && entry->Link())
      return Files::LinkTarget(client.Resolve(step.Path())) != entry->Link();
    return Files::FileExists(from.Resolve(step.Path()));
  });
  if (!before)
    for (std::string& path : FilesBelow(backup)) steps.emplace_back(JournalOp::Install, std::move(path));
  // The steps run against the state they lead to (the runner takes the spelling of names and the
  // exec flags from it); a first install leads to no state, and none is written.
  InstalledState leads_to =
      before ? *before : InstalledState(1, "", 0, engine.Platform(), Timestamp::UtcNow(), FileMap{});
  Journal back(1, "rollback", journal.To(), before ? before->Version() : std::string(), backup.string(),
               source.string(), std::move(steps), std::move(leads_to));
  JournalRunner::RunSteps(engine, folder, back);
  JournalRunner::Finish(folder, before ? back
                                       : Journal(1, "rollback", journal.To(), std::string(), backup.string(),
                                                 source.string(), std::vector<JournalStep>{}, std::nullopt));
  return true;
}

}  // namespace zm
