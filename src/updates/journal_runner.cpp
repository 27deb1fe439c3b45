// The journal runner: writes a journal, runs its steps, finishes one that a crash cut off, and
// prunes the backups of replaced releases.
//
// Every step first looks at what is on disk and does only what is still missing, so running a
// journal again after a crash at any point completes it. Nothing is deleted from the client
// folder: whatever a step takes out goes into the journal's backup folder.

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "updates/atomic_file.h"
#include "updates/errors.h"
#include "updates/format.h"
#include "updates/installer.h"
#include "updates/journal_files.h"
#include "updates/journal_hook.h"
#include "updates/path_rules.h"
#include "updates/platform/files.h"
#include "updates/streams.h"

namespace zm {

namespace fs = std::filesystem;
using JournalFiles::Kind;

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
  StepRunner(const fs::path& folder, const Journal& journal)
      : journal_(journal), client_(folder), source_(journal.Source()), backup_(journal.Backup()) {}

  void Run(const JournalStep& step) {
    const fs::path target = client_.Resolve(step.Path());
    if (step.Op() == "backup") {
      Backup(target, step.Path());
    } else if (step.Op() == "install") {
      Install(target, step.Path());
    } else if (step.Op() == "link") {
      if (!step.Link()) throw InvalidDataError(step.Path() + ": a link step without a link target");
      Link(target, step.Path(), *step.Link());
    } else {
      throw InvalidDataError("unknown journal step " + step.Op());
    }
  }

 private:
  // A release path names a file or a link, never a folder. A real folder at a removed file's
  // path is either the user's own or one that a new file needed (its old file was moved aside
  // then); either way it is left where it is.
  void Backup(const fs::path& target, std::string_view path) {
    Kind kind = JournalFiles::KindOf(target);
    if (kind == Kind::Missing || kind == Kind::Folder) return;
    MoveAside(target, path, kind);
  }

  void Install(const fs::path& target, std::string_view path) {
    const fs::path source = source_.Resolve(path);
    const bool exec = Exec(path);
    const Kind source_kind = JournalFiles::KindOf(source);
    if (source_kind == Kind::File || (source_kind == Kind::Link && JournalFiles::FileExists(source))) {
      // The mode goes on before the move: the rename keeps it, so no crash can leave the
      // client's executable in place without it.
      if (exec && source_kind == Kind::File) SetExecMode(source);
      // With every folder above it real, nothing at target can stand in the way but target
      // itself, so the order of the two is free.
      MakeParents(path);
      MoveIn(source, target, path);
      return;
    }
    if (!JournalFiles::FileExists(target))
      throw InvalidDataError(std::string(path) + ": neither the new file nor the installed one is there");
    // Done before; the mode may still be missing when the file came from an older runner.
    if (exec && JournalFiles::KindOf(target) == Kind::File) SetExecMode(target);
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
    const Kind kind = JournalFiles::KindOf(target);
    expect_present_ = kind != Kind::Missing;
    MoveAside(target, path, kind);
    JournalFiles::Rename(source, target);
    Changed();
  }

  void Link(const fs::path& target, std::string_view path, const std::string& link) {
    if (JournalFiles::LinkTarget(target) == link) return;
    MoveAside(target, path, JournalFiles::KindOf(target));
    MakeParents(path);
    if (Sys::MakeLink(link, target) != 0) ThrowErrno(target.string());
    Changed();
  }

  bool Exec(std::string_view path) const {
    const auto& state = journal_.State();
    if (!state || !state->Files()) return false;
    const FileEntry* entry = state->Files()->Find(path);
    return entry && entry->IsExec();
  }

  static void SetExecMode(const fs::path& path) {
    Sys::Info info;
    if (Sys::Stat(path, info, false) == 0 && info.mode == 0755) return;
    if (Sys::SetMode(path, 0755) != 0) ThrowErrno(path.string());
    Changed();
  }

  // Takes what is at target (of the given kind) out of the client folder into the backup.
  void MoveAside(const fs::path& target, std::string_view path, Kind kind) {
    if (kind == Kind::Missing) return;
    if (kind == Kind::Folder) known_folders_.clear();
    MoveInto(target, kind, backup_.Resolve(path));
  }

  // A folder is never deleted from the backup, since it holds backed-up files: an empty folder
  // target is removed instead of moved, a folder target over a folder aside is merged into it
  // entry by entry, and only an aside that is not a folder is replaced.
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
    if (kind == Kind::Folder && JournalFiles::FolderEmpty(target)) {
      if (Sys::RemoveFolder(target) != 0) ThrowErrno(target.string());
      Changed();
      return;
    }
    Kind aside_kind = JournalFiles::KindOf(aside);
    if (aside_kind == Kind::Folder) {
      if (kind == Kind::Folder) {
        for (const fs::directory_entry& entry : ListFolder(target))
          MoveInto(entry.path(), JournalFiles::KindOf(entry.path()), aside / entry.path().filename());
        if (Sys::RemoveFolder(target) != 0) ThrowErrno(target.string());
        Changed();
        return;
      }
      if (!JournalFiles::FolderEmpty(aside))
        throw IoError(aside.string() + ": the backup holds a folder where " + target.string() + " must go");
      if (Sys::RemoveFolder(aside) != 0) ThrowErrno(aside.string());
      Changed();
    } else if (aside_kind != Kind::Missing) {
      if (Sys::Unlink(aside) != 0) ThrowErrno(aside.string());
      Changed();
    }
    MakeBackupParents(aside);
    JournalFiles::Rename(target, aside);
    Changed();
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
  // where a folder must go is replaced, as a file at the aside itself would be.
  void MakeBackupParents(const fs::path& aside) {
    const fs::path& root = backup_.Path();
    fs::path parent = aside.parent_path();
    if (JournalFiles::KindOf(parent) == Kind::Folder) return;
    std::vector<fs::path> chain;
    for (fs::path at = parent; at != root && at.native().size() > root.native().size(); at = at.parent_path())
      chain.push_back(at);
    JournalFiles::CreateFolders(root);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      Kind kind = JournalFiles::KindOf(*it);
      if (kind == Kind::Folder) continue;
      if (kind != Kind::Missing && Sys::Unlink(*it) != 0) ThrowErrno(it->string());
      if (Sys::MakeFolder(*it) != 0) ThrowErrno(it->string());
      Changed();
    }
  }

  // Makes every folder above target a real folder. A file or link standing where a folder of the
  // new release must go is moved aside first: a release may turn a file into a folder, and a new
  // file must never be written through an old link.
  void MakeParents(std::string_view path) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      std::string_view ancestor = path.substr(0, slash);
      if (known_folders_.contains(std::string(ancestor))) continue;
      const fs::path at = client_.Resolve(ancestor);
      Kind kind = JournalFiles::KindOf(at);
      if (kind != Kind::Folder) {
        MoveAside(at, ancestor, kind);
        if (Sys::MakeFolder(at) != 0) ThrowErrno(at.string());
        Changed();
      }
      known_folders_.insert(std::string(ancestor));
    }
  }

  const Journal& journal_;
  const JournalFiles::Root client_;
  const JournalFiles::Root source_;
  const JournalFiles::Root backup_;
  std::unordered_set<std::string> known_folders_;
  bool expect_present_ = false;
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

void Installer::Run(const fs::path& folder, const Journal& journal) {
  JournalFiles::CreateFolders(StatePath(folder));
  // The journal refers to staged files; they must be on disk before it is, or a power cut could
  // leave a journal whose source files were never written.
  JournalFiles::SyncFileSystem(folder);
  Changed();  // not a change: the last point at which the folder holds only the old release
  WriteDocument(JournalPath(folder), journal);
  Changed();
  Execute(folder, journal);
}

void Installer::Execute(const fs::path& folder, const Journal& journal) {
  RequireMember(journal.Steps().has_value(), "steps");
  RequireMember(journal.State().has_value(), "state");
  RequireMember(!journal.Source().empty(), "source");
  RequireMember(!journal.Backup().empty(), "backup");

  StepRunner runner(folder, journal);
  for (const JournalStep& step : *journal.Steps()) runner.Run(step);

  // The moves must be on disk before installed.json names the new release, and everything
  // before the journal that could finish it is gone.
  JournalFiles::SyncFileSystem(folder);
  if (journal.Skip()) {
    WriteDocument(SkipPath(folder), *journal.Skip());
    Changed();
  }
  WriteDocument(InstalledPath(folder), *journal.State());
  Changed();
  const fs::path journal_path = JournalPath(folder);
  if (Sys::Unlink(journal_path) != 0 && errno != ENOENT) ThrowErrno(journal_path.string());
  JournalFiles::SyncFolder(StatePath(folder));
  Changed();

  if (journal.Kind() == "update") {
    const fs::path staged = PathRules::Resolve(StagingRoot(folder), journal.To());
    if (JournalFiles::KindOf(staged) == Kind::Folder) JournalFiles::RemoveTree(staged);
  }
}

bool Installer::Recover(const fs::path& folder) {
  std::optional<Bytes> bytes = ReadFileIfExists(JournalPath(folder));
  if (!bytes) return false;
  Journal journal = Format::Read<Journal>(*bytes);
  Log("finishing the interrupted " + journal.Kind() + " to " + journal.To());
  Execute(folder, journal);
  return true;
}

void Installer::PruneBackups(const fs::path& folder, const fs::path& keep) {
  const fs::path root = BackupRoot(folder);
  if (JournalFiles::KindOf(root) != Kind::Folder) return;
  const fs::path kept = fs::absolute(keep).lexically_normal();

  struct Candidate {
    fs::path path;
    fs::file_time_type written;
  };
  std::vector<Candidate> candidates;
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const fs::path path = it->path();
    if (JournalFiles::KindOf(path) != Kind::Folder) continue;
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
  for (std::size_t i = 1; i < candidates.size(); ++i) JournalFiles::RemoveTree(candidates[i].path);
}

}  // namespace zm
