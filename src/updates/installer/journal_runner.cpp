// The journal runner: writes a journal, runs its steps, finishes one that a crash cut off, and
// prunes the backups of replaced releases.
//
// Every step first looks at what is on disk and does only what is still missing, so running a
// journal again after a crash at any point completes it. Nothing is deleted from the client
// folder: whatever a step takes out goes into the journal's backup folder.

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/disk/drive_probe.h"
#include "updates/disk/files.h"
#include "updates/disk/streams.h"
#include "updates/documents/case_collisions.h"
#include "updates/documents/path_rules.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/installer.h"
#include "updates/installer/journal_runner.h"
#include "updates/installer/path_limit.h"
#include "updates/installer/staging.h"
#include "updates/journal/hook.h"
#include "updates/journal/paths.h"
#include "updates/json/format.h"
#include "updates/json/state_file.h"
#include "updates/platform/files.h"
#include "updates/platform/system_errors.h"

namespace zm {

namespace fs = std::filesystem;
using Files::Kind;

namespace {

struct HookState {
  std::function<void(int64_t)> hook;
  int64_t changes = 0;
};

HookState& Hook() {
  static HookState state;
  return state;
}

void Changed() {
  HookState& state = Hook();
  if (state.hook) state.hook(++state.changes);
}

// Runs the steps of one journal. Remembers the folders it has seen to be real folders, so that
// a release of many files in few folders costs one look per folder, not one per file.
class StepRunner {
 public:
  StepRunner(Engine& engine, const fs::path& folder, const Journal& journal)
      : engine_(engine),
        folder_(folder),
        drive_(engine.Drive(folder)),
        journal_(journal),
        client_(folder),
        source_(JournalFiles::InStateFolder(ClientLayout::StatePath(folder), journal.Source(), "source")),
        backup_(JournalFiles::InStateFolder(ClientLayout::StatePath(folder), journal.Backup(), "backup")) {}

  void Run(const JournalStep& step) {
    const fs::path target = client_.Resolve(step.Path());
    switch (step.Op()) {
      case JournalOp::Backup:
        Backup(target, step.Path());
        return;
      case JournalOp::Install:
        Install(target, step.Path());
        return;
      case JournalOp::Link:
        if (!step.Link()) throw InvalidDataError(step.Path() + ": a link step without a link target");
        Link(target, step.Path(), *step.Link());
        return;
      case JournalOp::Other:
        break;
    }
    throw InvalidDataError("unknown journal step " + step.OpText());
  }

 private:
  // A release path names a file or a link, never a folder. A real folder at a removed file's
  // path is either the user's own or one that a new file needed (its old file was moved aside
  // then); either way it is left where it is.
  //
  // A removed file is taken out of real folders only. Below a link, a move would go through it:
  // through the player's link (a folder moved to another disk) it takes the file off that disk,
  // or fails across the disks at every replay; through the new release's own link it takes one
  // of the new release's files. The file is left where it is.
  //
  // On a drive that compares names without regard to case, a removed path that the new state
  // spells otherwise ("Tex/A.txt" where it holds "tex/a.txt") is there only while the drive
  // still spells it so: once the new file is in, the same name finds that file.
  void Backup(const fs::path& target, std::string_view path) {
    if (drive_.caseInsensitive && Collisions().Differs(path) && !Files::SpelledAs(client_.Path(), path))
      return;
    if (!BelowRealFolders(path)) return;
    Kind kind = Files::KindOf(target);
    if (kind == Kind::Missing || kind == Kind::Folder) return;
    MoveAside(target, path, kind);
  }

  void Install(const fs::path& target, std::string_view path) {
    const fs::path source = source_.Resolve(path);
    const FileEntry* entry = Entry(path);
    const bool exec = entry && entry->IsExec();
    unsigned mode = 0;
    const Kind source_kind = Files::KindOf(source, mode);
    if (source_kind == Kind::File || (source_kind == Kind::Link && Files::FileExists(source))) {
      // The mode goes on before the move: the rename keeps it, so no crash can leave the
      // client's executable in place without it.
      if (source_kind == Kind::File) SetMode(source, mode, exec);
      // With every folder above it real, nothing at target can stand in the way but target
      // itself, so the order of the two is free.
      MakeParents(path);
      MoveIn(source, target, path);
      return;
    }
    // A repair can fetch the new file, so neither case leaves the folder stuck for good.
    if (!Files::FileExists(target))
      throw UnfinishedJournalError(std::string(path) +
                                   ": neither the new file nor the installed one is there; a repair fetches what is"
                                   " missing");
    // With its new file gone the step ran before only when the file in place is the new one: a
    // staging folder that was deleted, or a journal that names another folder's staging, leaves
    // old files in place that must never pass for the new release. A seed in place is the
    // player's own whatever it holds.
    if (entry && !entry->IsLink() && !entry->IsSeed() && !Staging::Verified(target, *entry))
      throw UnfinishedJournalError("the interrupted " + journal_.Kind() + " to " + journal_.To() +
                                   " cannot be finished: " + std::string(path) +
                                   " is gone from its staging folder and the file in place is not the new one;"
                                   " a repair fetches what is missing");
    // Done before. The step also stands for a file whose content stayed while its mode changed,
    // and the mode may be missing when the file came from an older runner.
    if (Files::KindOf(target, mode) == Kind::File) SetMode(target, mode, exec);
  }

  // Moves the staged file to target after moving aside what is there. A release mostly either
  // adds files (an install) or replaces them (an update), so the last step's case is tried first:
  // a rename that refuses to replace settles an absent target in one call.
  void MoveIn(const fs::path& source, const fs::path& target, std::string_view path) {
    if (!expect_present_) {
      if (Sys::RenameNoReplace(source, target) == 0) {
        Changed();
        return;
      }
      if (errno != EEXIST && errno != EINVAL) ThrowErrno(source.string() + " -> " + target.string());
    }
    const Kind kind = Files::KindOf(target);
    expect_present_ = kind != Kind::Missing;
    MoveAside(target, path, kind);
    Files::Rename(source, target);
    Changed();
  }

  void Link(const fs::path& target, std::string_view path, const std::string& link) {
    if (Files::LinkTarget(target) == link) return;
    MoveAside(target, path, Files::KindOf(target));
    MakeParents(path);
    if (Sys::MakeLink(link, target) != 0) ThrowErrno(target.string());
    Changed();
  }

  // The new state's entry of a path; none when the state does not list it.
  const FileEntry* Entry(std::string_view path) const {
    const auto& state = journal_.State();
    if (!state || !state->Files()) return nullptr;
    return state->Files()->Find(path);
  }

  // An executable gets 0755; any other file loses the execute bits that it may have brought from
  // an older release or a backup, and keeps the rest of its mode. A file whose execute bits
  // already say what the flag says is left as it is. A drive that keeps no modes (exFAT, FAT32,
  // NTFS through its Linux driver) gets none for the whole run: its files show whatever bits
  // the driver makes up, and a mode change there fails or does not stick.
  void SetMode(const fs::path& path, unsigned current, bool exec) {
    if (!drive_.modes) return;
    const unsigned execute = current & 0111u;
    if (exec ? execute == 0111u : execute == 0) return;
    if (Sys::SetMode(path, exec ? 0755u : current & ~0111u) != 0) {
      if (!DriveProbe::NoModesError(errno)) ThrowErrno(path.string());
      drive_.modes = false;
      engine_.DropModes(folder_);
      return;
    }
    Changed();
  }

  // The new state's paths, for the removals that may name them in another spelling.
  const CaseCollisions& Collisions() {
    if (!collisions_) {
      static const FileMap kNoFiles;
      const auto& state = journal_.State();
      collisions_.emplace(state && state->Files() ? *state->Files() : kNoFiles);
    }
    return *collisions_;
  }

  // The names in a client folder without regard to case, each with the drive's spelling; read
  // once per folder and kept up to date by the folders that the runner makes or renames.
  using Spellings = std::unordered_map<std::u32string, std::string>;
  Spellings& SpellingsIn(const fs::path& folder) {
    auto it = spellings_.find(folder.native());
    if (it == spellings_.end()) {
      Spellings names;
      if (std::optional<std::vector<std::string>> listed = Files::Names(folder))
        for (std::string& name : *listed) names.emplace(PathRules::CaseKey(name), std::move(name));
      it = spellings_.emplace(folder.native(), std::move(names)).first;
    }
    return it->second;
  }

  // A folder that the drive holds under another spelling of the same name ("Tex" where the new
  // state has "tex") takes the new spelling. Emptied by the steps before it, it is made anew;
  // otherwise it is renamed in place. A driver that cannot rename it (fusefat refuses) leaves
  // the old spelling, under which every file in it is still found.
  void Respell(const fs::path& at, std::string_view ancestor) {
    const std::size_t slash = ancestor.rfind('/');
    const std::string name(slash == std::string_view::npos ? ancestor : ancestor.substr(slash + 1));
    Spellings& names = SpellingsIn(at.parent_path());
    auto [it, added] = names.try_emplace(PathRules::CaseKey(name), name);
    if (added || it->second == name) return;
    const fs::path old = at.parent_path() / Sys::PathOf(it->second);
    if (Files::FolderEmpty(old)) {
      if (Sys::RemoveFolder(old) != 0) ThrowErrno(old.string());
      Changed();
      if (Sys::MakeFolder(at) != 0) ThrowErrno(at.string());
      Changed();
    } else if (Sys::Rename(old, at) == 0) {
      Changed();
    } else {
      return;
    }
    it->second = name;
  }

  // Takes what is at target (of the given kind) out of the client folder into the backup.
  void MoveAside(const fs::path& target, std::string_view path, Kind kind) {
    if (kind == Kind::Missing) return;
    if (kind == Kind::Folder) {
      known_folders_.clear();
      spellings_.clear();
    }
    MoveInto(target, kind, backup_.Resolve(path));
  }

  // A folder target is never put over a folder in the backup, since that holds backed-up files:
  // an empty folder target is removed instead of moved, and a folder target over a folder aside
  // is merged into it entry by entry. An older file at the aside of a file is replaced; an older
  // entry of the other kind makes way.
  void MoveInto(const fs::path& target, Kind kind, const fs::path& aside) {
    // The common case, a file with no older backup at its aside, takes one call; the checks
    // below settle the rest.
    if (kind != Kind::Folder) {
      if (Sys::RenameNoReplace(target, aside) == 0) {
        Changed();
        return;
      }
      if (errno != EEXIST && errno != ENOENT && errno != ENOTDIR && errno != EINVAL)
        ThrowErrno(target.string() + " -> " + aside.string());
    }
    if (kind == Kind::Folder && Files::FolderEmpty(target)) {
      if (Sys::RemoveFolder(target) != 0) ThrowErrno(target.string());
      Changed();
      return;
    }
    Kind aside_kind = Files::KindOf(aside);
    if (aside_kind == Kind::Folder) {
      if (kind == Kind::Folder) {
        for (const fs::directory_entry& entry : ListFolder(target))
          MoveInto(entry.path(), Files::KindOf(entry.path()), aside / entry.path().filename());
        if (Sys::RemoveFolder(target) != 0) ThrowErrno(target.string());
        Changed();
        return;
      }
      if (Files::FolderEmpty(aside)) {
        if (Sys::RemoveFolder(aside) != 0) ThrowErrno(aside.string());
        Changed();
      } else {
        MakeWay(aside, aside_kind);
      }
    } else if (aside_kind != Kind::Missing) {
      if (kind == Kind::Folder) {
        MakeWay(aside, aside_kind);
      } else if (drive_.caseInsensitive && !AsideSpelledAs(aside)) {
        // The file aside is another spelling's, often the one this journal took out first
        // ("README.TXT" before "readme.txt"): it is never replaced. What is at target, if it
        // is really there, goes beside it.
        if (!ListedUnderAnySpelling(target)) return;
        Files::Rename(target, FreeNameBeside(aside));
        Changed();
        return;
      } else {
        if (Sys::Unlink(aside) != 0) ThrowErrno(aside.string());
        Changed();
      }
    }
    MakeBackupParents(aside);
    if (Sys::Rename(target, aside) != 0) {
      // Through a driver that compares names without regard to case and lets the kernel keep
      // names for a while (FUSE), a file that went away under another spelling of its name can
      // still look present: it is gone, and nothing is left to move aside.
      if (errno == ENOENT && kind != Kind::Folder && drive_.caseInsensitive) return;
      ThrowErrno(target.string() + " -> " + aside.string());
    }
    Changed();
  }

  // Clears an older backed-up entry out of the way of a newer aside of another kind (a folder
  // where a file must go, or the reverse). Such an entry came from an earlier journal, often a
  // repair of the release before; it is deleted, as an older copy of the same path would be,
  // unless a rollback to the release this backup holds would restore it, and then it moves to a
  // free name beside the aside. A step that stopped here therefore always goes on at its replay.
  void MakeWay(const fs::path& older, Kind kind) {
    const std::string path = older.lexically_relative(backup_.Path()).generic_string();
    if (NeededByRollback(path, kind)) {
      Files::Rename(older, FreeNameBeside(older));
    } else if (kind == Kind::Folder) {
      Files::RemoveTree(older);
    } else if (Sys::Unlink(older) != 0) {
      ThrowErrno(older.string());
    }
    Changed();
  }

  // Only the backup of the release that an update replaced serves a rollback, which restores
  // from it the files that release lists, at their paths.
  bool NeededByRollback(const std::string& path, Kind kind) {
    if (journal_.Kind() != "update" || !journal_.From() || kind == Kind::Link) return false;
    if (!replaced_loaded_) {
      replaced_loaded_ = true;
      try {
        if (std::optional<Bytes> bytes = ReadFileIfExists(backup_.Path() / "installed.json"))
          replaced_ = Format::Read<InstalledState>(*bytes).Files();
      } catch (const Error&) {
        replaced_.reset();
      }
    }
    if (!replaced_) return true;  // what the release held is unknown: keep everything
    for (const auto& [listed, entry] : *replaced_) {
      if (entry.IsLink()) continue;
      if (kind == Kind::Folder ? listed.size() > path.size() && listed.starts_with(path) && listed[path.size()] == '/'
                               : listed == path)
        return true;
    }
    return false;
  }

  bool AsideSpelledAs(const fs::path& aside) const {
    return Files::SpelledAs(backup_.Path(), aside.lexically_relative(backup_.Path()).generic_string());
  }

  // Whether the folder's listing holds the name under any spelling. A driver that compares
  // names without regard to case may answer a look-up of a name that went away under another
  // spelling as if it were still there (exfat-fuse does); its listing is right.
  static bool ListedUnderAnySpelling(const fs::path& path) {
    const std::u32string key = PathRules::CaseKey(path.filename().string());
    const std::optional<std::vector<std::string>> names = Files::Names(path.parent_path());
    if (!names) return false;
    for (const std::string& name : *names)
      if (PathRules::CaseKey(name) == key) return true;
    return false;
  }

  // "<name>.older-<n>" with the lowest n that nothing uses yet.
  static fs::path FreeNameBeside(const fs::path& older) {
    for (int n = 1;; ++n) {
      fs::path name = older;
      name += ".older-" + std::to_string(n);
      if (!Files::Present(name)) return name;
    }
  }

  static std::vector<fs::directory_entry> ListFolder(const fs::path& folder) {
    std::vector<fs::directory_entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
      entries.push_back(*it);
    if (error) ThrowErrno(folder.string(), error.value());
    return entries;
  }

  // The parent folders of an aside inside the backup folder. An older backed-up file that stands
  // where a folder must go makes way.
  void MakeBackupParents(const fs::path& aside) {
    const fs::path& root = backup_.Path();
    fs::path parent = aside.parent_path();
    if (Files::KindOf(parent) == Kind::Folder) return;
    std::vector<fs::path> chain;
    for (fs::path at = parent; at != root && at.native().size() > root.native().size(); at = at.parent_path())
      chain.push_back(at);
    Files::CreateFolders(root);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Kind kind = Files::KindOf(*it);
      if (kind == Kind::Folder) continue;
      if (kind != Kind::Missing) MakeWay(*it, kind);
      if (Sys::MakeFolder(*it) != 0) ThrowErrno(it->string());
      Changed();
    }
  }

  bool BelowRealFolders(std::string_view path) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      std::string ancestor(path.substr(0, slash));
      if (known_folders_.contains(ancestor)) continue;
      if (Files::KindOf(client_.Resolve(ancestor)) != Kind::Folder) return false;
      known_folders_.insert(std::move(ancestor));
    }
    return true;
  }

  // Makes every folder above target a real folder. A file or link standing where a folder of the
  // new release must go is moved aside first: a release may turn a file into a folder, and a new
  // file must never be written through an old link.
  void MakeParents(std::string_view path) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      std::string_view ancestor = path.substr(0, slash);
      if (known_folders_.contains(std::string(ancestor))) continue;
      const fs::path at = client_.Resolve(ancestor);
      Kind kind = Files::KindOf(at);
      if (kind != Kind::Folder) {
        MoveAside(at, ancestor, kind);
        if (Sys::MakeFolder(at) != 0) ThrowErrno(at.string());
        Changed();
        if (drive_.caseInsensitive) spellings_.erase(at.parent_path().native());
      } else if (drive_.caseInsensitive) {
        Respell(at, ancestor);
      }
      known_folders_.insert(std::string(ancestor));
    }
  }

  Engine& engine_;
  const fs::path folder_;
  DriveTraits drive_;
  const Journal& journal_;
  const JournalFiles::Root client_;
  const JournalFiles::Root source_;
  const JournalFiles::Root backup_;
  std::unordered_set<std::string> known_folders_;
  bool expect_present_ = false;
  bool replaced_loaded_ = false;
  std::optional<FileMap> replaced_;  // the files of the release in an update's backup
  std::optional<CaseCollisions> collisions_;
  std::unordered_map<fs::path::string_type, Spellings> spellings_;  // by client folder
};

// A state document goes to disk as it is laid out: a journal or installed.json of a large
// release is never whole in memory.
template <typename T>
void WriteDocument(const fs::path& path, const T& value) {
  WriteFileAtomic(path, [&](OutputStream& out) { Format::Write(value, out); });
}

void RequireMember(bool present, const char* member) {
  if (!present) throw InvalidDataError(std::string("the journal has no ") + member);
}

}  // namespace

void JournalHook::Set(std::function<void(int64_t change)> hook) {
  Hook().hook = std::move(hook);
  Hook().changes = 0;
}

void JournalRunner::Run(Engine& engine, const fs::path& folder, const Journal& journal) {
  // A path beyond the system's limit would stop the journal half way, and every replay with it.
  PathLimit::CheckJournal(folder, journal);
  Files::CreateFolders(ClientLayout::StatePath(folder));
  // The journal refers to staged files; they must be on disk before it is, or a power cut could
  // leave a journal whose source files were never written.
  Files::SyncFileSystem(folder);
  Changed();  // not a change: the last point at which the folder holds only the old release
  WriteDocument(ClientLayout::JournalPath(folder), journal);
  Changed();
  JournalRunner::Execute(engine, folder, journal);
}

void JournalRunner::Execute(Engine& engine, const fs::path& folder, const Journal& journal) {
  RequireMember(journal.Steps().has_value(), "steps");
  RequireMember(journal.State().has_value(), "state");
  RequireMember(!journal.Source().empty(), "source");
  RequireMember(!journal.Backup().empty(), "backup");
  JournalRunner::RunSteps(engine, folder, journal);
  JournalRunner::Finish(folder, journal);
}

void JournalRunner::RunSteps(Engine& engine, const fs::path& folder, const Journal& journal) {
  StepRunner runner(engine, folder, journal);
  for (const JournalStep& step : *journal.Steps()) runner.Run(step);
}

void JournalRunner::Finish(const fs::path& folder, const Journal& journal) {
  // The moves must be on disk before installed.json names the new release, and everything
  // before the journal that could finish it is gone.
  Files::SyncFileSystem(folder);
  if (journal.Skip()) {
    WriteDocument(ClientLayout::SkipPath(folder), *journal.Skip());
    Changed();
  }
  if (journal.State()) {
    WriteDocument(ClientLayout::InstalledPath(folder), *journal.State());
  } else if (const fs::path installed = ClientLayout::InstalledPath(folder);
             Sys::Unlink(installed) != 0 && errno != ENOENT) {
    ThrowErrno(installed.string());
  }
  Changed();
  const fs::path journal_path = ClientLayout::JournalPath(folder);
  if (Sys::Unlink(journal_path) != 0 && errno != ENOENT) ThrowErrno(journal_path.string());
  Files::SyncFolder(ClientLayout::StatePath(folder));
  Changed();

  if (journal.Kind() == "update") {
    const fs::path staged = PathRules::Resolve(ClientLayout::StagingRoot(folder), journal.To());
    if (Files::KindOf(staged) == Kind::Folder) Files::RemoveTree(staged);
  }
}

bool Installer::Recover(const fs::path& folder) {
  Engine& engine = *engine_;
  std::optional<Journal> read = StateFile::Read<Journal>(ClientLayout::JournalPath(folder));
  if (!read) return false;
  const Journal& journal = *read;
  if (JournalRunner::GoBackWhereLinksCannotBeMade(engine, folder, journal)) return true;
  engine.Log("finishing the interrupted " + journal.Kind() + " to " + journal.To());
  JournalRunner::Execute(engine, folder, journal);
  return true;
}

void JournalRunner::PruneBackups(const fs::path& folder, const fs::path& keep) {
  const fs::path root = ClientLayout::BackupRoot(folder);
  if (Files::KindOf(root) != Kind::Folder) return;
  const fs::path kept = fs::absolute(keep).lexically_normal();

  struct Candidate {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Candidate> candidates;
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    if (Files::KindOf(path) != Kind::Folder) continue;
    if (path.filename() == "repair") continue;
    if (fs::absolute(path).lexically_normal() == kept) continue;
    std::error_code time_error;
    fs::file_time_type written = fs::last_write_time(path, time_error);
    if (time_error) ThrowErrno(path.string(), time_error.value());
    candidates.push_back({path, written});
  }
  if (error) ThrowErrno(root.string(), error.value());

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.written > b.written; });
  for (std::size_t i = 1; i < candidates.size(); ++i) Files::RemoveTree(candidates[i].path);
}

void JournalRunner::WriteAtomic(const fs::path& path, ByteView bytes) { WriteFileAtomic(path, bytes); }

}  // namespace zm
