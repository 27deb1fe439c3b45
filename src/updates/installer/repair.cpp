// Installer::RepairAsync and its file check: every installed file is checked by size and
// SHA-256, fresh copies of the damaged ones are fetched as whole objects, and they go back into
// the client folder (with the links that point elsewhere) through a "repair" journal.

#ifndef _WIN32
#include <fcntl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "updates/common/errors.h"
#include "updates/common/parallel_for.h"
#include "updates/disk/files.h"
#include "updates/disk/streams.h"
#include "updates/documents/path_rules.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/file_check.h"
#include "updates/installer/folder_lock.h"
#include "updates/installer/installer.h"
#include "updates/installer/journal_runner.h"
#include "updates/installer/staging.h"
#include "updates/journal/paths.h"
#include "updates/journal/replaced_parents.h"
#include "updates/json/format.h"
#include "updates/json/state_file.h"
#include "updates/network/fallback_source.h"
#include "updates/platform/files.h"
#include "updates/platform/system_errors.h"
#include "updates/security/hashing.h"
#include "updates/security/validate.h"

namespace zm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadSize = 1 << 20;
// The check reads at most this many files at once, whatever the download parallelism: more
// readers gain nothing on one disk and only cost memory.
constexpr int32_t kMostReaders = 4;

// Read buffers shared by every check of the process, so that a release of many small files costs
// no allocation per file. Buffers beyond the few that concurrent checks use are freed on return.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<uint8_t[]>;

  // Returns the buffer to the pool when it goes out of scope.
  class Rented {
   public:
    explicit Rented(BufferPool& pool) : pool_(pool), buffer_(pool.Take()) {}
    ~Rented() { pool_.Give(std::move(buffer_)); }
    Rented(const Rented&) = delete;
    Rented& operator=(const Rented&) = delete;
    uint8_t* Data() const { return buffer_.get(); }

   private:
    BufferPool& pool_;
    Buffer buffer_;
  };

  static BufferPool& Instance() {
    static BufferPool pool;
    return pool;
  }

 private:
  static constexpr std::size_t kKept = 16;

  Buffer Take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        Buffer buffer = std::move(free_.back());
        free_.pop_back();
        return buffer;
      }
    }
    return Buffer(new uint8_t[kReadSize]);
  }

  void Give(Buffer buffer) {
    std::lock_guard lock(mutex_);
    if (free_.size() < kKept) free_.push_back(std::move(buffer));
  }

  std::mutex mutex_;
  std::vector<Buffer> free_;
};

// Closes a descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) Sys::Close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

bool Vanished(int error) { return error == ENOENT || error == ENOTDIR; }

// What one call of CheckFilesAsync shares between its readers.
struct CheckTallies {
  using Item = const std::pair<std::string, FileEntry>*;

  std::vector<Item> files;
  int64_t total = 0;
  std::atomic<int64_t> checked{0};
  std::atomic<int32_t> finished{0};
  std::mutex mutex;  // guards bad, unreadable and wrong_modes
  std::map<std::string, FileEntry> bad;
  std::vector<std::string> unreadable;
  std::vector<std::string> wrong_modes;
};

class FileChecker {
 public:
  FileChecker(const Engine& engine, CheckTallies& tallies, const InstallProgressCallback& progress)
      : engine_(engine), tallies_(tallies), progress_(progress) {}

  void Check(const fs::path& full, const std::string& path, const FileEntry& entry, const std::stop_token& token) {
    BufferPool::Rented buffer(BufferPool::Instance());
    int64_t seen = 0;
    bool bad = false;
    bool wrong_mode = false;
    try {
      bad = !Matches(full, entry, buffer.Data(), seen, wrong_mode, path, token);
    } catch (const IoError& error) {
      Unreadable(path, error.what());
    } catch (const AccessDeniedError& error) {
      Unreadable(path, error.what());
    } catch (...) {
      // A stop or a fault ends the whole check; the file still counts as finished, so that the
      // tallies of a stopped check add up.
      Finish(path, entry, seen);
      throw;
    }
    if (bad) {
      std::lock_guard lock(tallies_.mutex);
      tallies_.bad.emplace(path, entry);
    } else if (wrong_mode) {
      std::lock_guard lock(tallies_.mutex);
      tallies_.wrong_modes.push_back(path);
    }
    Finish(path, entry, seen);
  }

 private:
  // Reads the file once and compares it with the entry; a file that is missing (or vanishes on
  // the way) does not match. Raises IoError / AccessDeniedError for a file that is there but
  // cannot be read. seen counts the bytes read; wrong_mode tells a plain file (not a link to
  // one) whose mode contradicts the entry's exec flag. Windows keeps no modes.
  bool Matches(const fs::path& full, const FileEntry& entry, uint8_t* buffer, int64_t& seen, [[maybe_unused]] bool& wrong_mode,
               const std::string& path, const std::stop_token& token) {
    // A file whose length is already wrong is bad without a read; so is anything that is not a
    // regular file (a FIFO or a device gives no end to read to), and a path that cannot even be
    // looked at: the fetch puts a file there, or fails saying why.
    Sys::Info info;
    if (Sys::Stat(full, info, false) != 0) return false;
    const bool plain = info.kind == Sys::Kind::File;
    if (info.kind == Sys::Kind::Link && Sys::Stat(full, info, true) != 0) return false;
    if (info.kind != Sys::Kind::File || info.size != entry.Size()) return false;
#ifndef _WIN32
    const unsigned execute = info.mode & 0111;
    wrong_mode = plain && (entry.IsExec() ? execute != 0111 : execute != 0);
#else
    (void)plain;
#endif

    // On Windows the open itself refuses a file that another program is writing. Without
    // waiting: what stands there may have become a FIFO since it was looked at.
    int fd = Sys::Open(full, Sys::kRead | Sys::kNoWait);
    if (fd < 0) {
      if (Vanished(errno)) return false;
      ThrowErrno(full.string());
    }
    Descriptor file(fd);
    if (Sys::Stat(fd, info) != 0) ThrowErrno(full.string());
    if (info.kind != Sys::Kind::File) return false;
    // Other readers are welcome, writers are not: a program that holds the file under an
    // exclusive lock is writing it or wants it to itself. A file system without such locks
    // lets the read go on unlocked.
    if (Sys::LockShared(fd) == Sys::LockResult::Held) throw IoError(full.string() + ": locked by another program");
#ifndef _WIN32
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif

    Sha256 hash;
    // One byte past the size tells a file that grew from a matching one; more is never read.
    while (seen <= entry.Size()) {
      if (token.stop_requested()) throw CancelledError();
      const int64_t left = entry.Size() - seen;
      const std::ptrdiff_t n =
          Sys::Read(fd, buffer, left < static_cast<int64_t>(kReadSize) ? static_cast<std::size_t>(left) + 1 : kReadSize);
      if (n < 0) ThrowErrno(full.string());
      if (n == 0) break;
      hash.Update(ByteView(buffer, static_cast<std::size_t>(n)));
      seen += n;
      const int64_t checked = tallies_.checked.fetch_add(n) + n;
      Report(checked, path, std::min(seen, entry.Size()), entry.Size(), tallies_.finished.load());
    }
    return seen == entry.Size() && entry.Sha256() == hash.Finish();
  }

  void Finish(const std::string& path, const FileEntry& entry, int64_t seen) {
    // Every finished file counts with its full size, read or not.
    tallies_.checked.fetch_add(std::max<int64_t>(0, entry.Size() - seen));
    const int32_t finished = tallies_.finished.fetch_add(1) + 1;
    // Read after the increment: every file counted in `finished` has added its bytes by now, so
    // the report of the file that finishes last carries the whole total.
    Report(tallies_.checked.load(), path, entry.Size(), entry.Size(), finished);
  }

  void Unreadable(const std::string& path, const std::string& message) {
    engine_.Log("repair: cannot read " + path + ": " + message);
    std::lock_guard lock(tallies_.mutex);
    tallies_.unreadable.push_back(path);
  }

  void Report(int64_t checked, const std::string& path, int64_t file_done, int64_t file_total, int32_t finished) {
    if (!progress_) return;
    progress_(InstallProgress{InstallPhase::Checking, checked, tallies_.total, path, file_done, file_total, finished,
                              static_cast<int32_t>(tallies_.files.size())});
  }

  const Engine& engine_;
  CheckTallies& tallies_;
  const InstallProgressCallback& progress_;
};

// The check leaves seed files alone; a seed that an unfinished journal was to install and that
// is not there must be fetched with the rest.
void AddMissingSeeds(const fs::path& folder, const Journal& unfinished, std::map<std::string, FileEntry>& bad) {
  if (!unfinished.State()->Files()) return;
  const FileMap& files = *unfinished.State()->Files();
  const JournalFiles::Root root(folder);
  for (const JournalStep& step : *unfinished.Steps()) {
    if (step.Op() != JournalOp::Install) continue;
    const FileEntry* entry = files.Find(step.Path());
    if (entry && entry->IsSeed() && !Files::FileExists(root.Resolve(step.Path())))
      bad.emplace(step.Path(), *entry);
  }
}

}  // namespace

std::map<std::string, FileEntry> FileCheck::CheckFilesAsync(Engine& engine, const fs::path& folder,
                                                            const InstalledState& installed,
                                                            const InstallProgressCallback& progress,
                                                            std::stop_token token,
                                                            std::vector<std::string>* wrong_modes) {
  CheckTallies tallies;
  if (installed.Files()) {
    const std::string owner = "installed release " + installed.Version();
    for (const auto& item : *installed.Files()) {
      if (item.second.IsLink() || item.second.IsSeed()) continue;
      tallies.files.push_back(&item);
      tallies.total = Validate::AddSize(tallies.total, item.second.Size(), owner);
    }
  }
  std::sort(tallies.files.begin(), tallies.files.end(),
            [](CheckTallies::Item a, CheckTallies::Item b) { return a->first < b->first; });
  const auto count = static_cast<int32_t>(tallies.files.size());
  if (progress) progress(InstallProgress{InstallPhase::Checking, 0, tallies.total, std::nullopt, 0, 0, 0, count});

  const JournalFiles::Root root(folder);
  FileChecker checker(engine, tallies, progress);
  ParallelFor(tallies.files, std::max(1, std::min(engine.Parallelism(), kMostReaders)), token,
              [&](CheckTallies::Item item, std::stop_token inner) {
                checker.Check(root.Resolve(item->first), item->first, item->second, inner);
              });
  if (token.stop_requested()) throw CancelledError();
  if (!tallies.unreadable.empty()) throw FilesInUseException(std::move(tallies.unreadable));
  if (wrong_modes) {
    std::sort(tallies.wrong_modes.begin(), tallies.wrong_modes.end());
    *wrong_modes = std::move(tallies.wrong_modes);
  }
  engine.Log("repair: " + std::to_string(count) + " files checked, " + std::to_string(tallies.bad.size()) +
             " to fetch");
  return std::move(tallies.bad);
}

std::vector<std::string> Installer::RepairAsync(const fs::path& folder, const InstallProgressCallback& progress,
                                                std::stop_token token) {
  Engine& engine = *engine_;
  RefuseGitCheckout(folder);
  FolderLock lock = FolderLock::Take(folder);
  // A journal that cannot be finished (its staged files are gone while the folder holds old
  // ones) is finished here: the folder is checked against the state that journal leads to, and
  // what does not match is fetched, so the repair ends in the journal's release.
  std::optional<Journal> unfinished;
  try {
    Recover(folder);
  } catch (const UnfinishedJournalError&) {
    unfinished = StateFile::Read<Journal>(ClientLayout::JournalPath(folder));
  }

  std::optional<InstalledState> installed = unfinished ? unfinished->State() : ReadInstalled(folder);
  if (!installed) throw InvalidOperationError(folder.string() + ": nothing is installed");

  if (installed->Files()) engine.RefuseLinks(folder, *installed->Files(), installed->Version());
  // On a drive without modes the bits that its driver shows say nothing about the exec flags.
  std::vector<std::string> modes;
  std::map<std::string, FileEntry> bad = FileCheck::CheckFilesAsync(engine, folder, *installed, progress, token,
                                                                    engine.Drive(folder).modes ? &modes : nullptr);
  if (unfinished) AddMissingSeeds(folder, *unfinished, bad);

  std::vector<std::pair<std::string, std::string>> links;  // path, the link it must be
  if (installed->Files()) {
    const JournalFiles::Root root(folder);
    std::vector<std::string_view> written;
    for (const auto& [path, entry] : bad) written.push_back(path);
    std::set<std::string_view> differ;
    for (const auto& [path, entry] : *installed->Files()) {
      if (entry.Link() && Files::LinkTarget(root.Resolve(path)) != *entry.Link()) {
        differ.insert(path);
        written.push_back(path);
      }
    }
    // A file or link found in place below a folder that the journal replaces (a player's link
    // to another disk) is gone once it has run: it is fetched or made again with the rest.
    const std::set<std::string> replaced = ReplacedParents::Of(root, written);
    for (const auto& [path, entry] : *installed->Files()) {
      const bool below = ReplacedParents::Below(path, replaced);
      if (entry.Link()) {
        if (below || differ.contains(path)) links.emplace_back(path, *entry.Link());
      } else if (below) {
        bad.emplace(path, entry);
      }
    }
  }
  // Files that are fetched anyway get their mode with the fetch.
  std::erase_if(modes, [&](const std::string& path) { return bad.contains(path); });
  if (bad.empty() && modes.empty() && links.empty() && !unfinished) return {};

  if (!bad.empty()) {
    // The fetch must go to the server that a check of this run would have chosen.
    if (auto* fallback = dynamic_cast<FallbackSource*>(engine.SourcePtr().get()); fallback && !fallback->Settled())
      ReadChannelAsync(token);
  }

  const fs::path staging = PathRules::Resolve(ClientLayout::StagingRoot(folder), "repair");
  const fs::path files = staging / "files";
  const fs::path download = staging / "download";
  Files::CreateFolders(files);
  Files::CreateFolders(download);

  int64_t total = 0;
  const std::string owner = "installed release " + installed->Version();
  for (const auto& [path, entry] : bad) total = Validate::AddSize(total, entry.Z(), owner);
  Staging::Meter meter(progress, total);
  std::vector<const std::pair<const std::string, FileEntry>*> work;
  work.reserve(bad.size());
  for (const auto& item : bad) work.push_back(&item);
  // With no installed state every file comes as a whole object: the installed copy is the
  // thing in doubt, so no patch may start from it.
  ParallelFor(work, engine.Parallelism(), token,
              [&](const std::pair<const std::string, FileEntry>* item, std::stop_token inner) {
                Staging::FetchFileAsync(engine, folder, files, download, item->first, item->second, nullptr, meter,
                                        inner);
              });
  meter.Finish();

  std::vector<JournalStep> steps;
  std::vector<std::string> repaired;
  steps.reserve(bad.size() + links.size());
  repaired.reserve(bad.size() + links.size());
  for (const auto& [path, entry] : bad) {
    steps.emplace_back(JournalOp::Install, path);
    repaired.push_back(path);
  }
  // An "install" step without a fetched file sets the mode of the file in place.
  for (const std::string& path : modes) {
    steps.emplace_back(JournalOp::Install, path);
    repaired.push_back(path);
  }
  // The removals of an unfinished journal are still to do; its links are among those above.
  if (unfinished) {
    for (const JournalStep& step : *unfinished->Steps())
      if (step.Op() == JournalOp::Backup) steps.push_back(step);
  }
  for (const auto& [path, link] : links) {
    steps.emplace_back(JournalOp::Link, path, link);
    repaired.push_back(path);
  }
  if (unfinished) {
    // The journal goes on as itself, with the fetched files as its source: what it took out of
    // the folder goes on into its own backup, so that a rollback finds the old release whole.
    const fs::path backup =
        JournalFiles::InStateFolder(ClientLayout::StatePath(folder), unfinished->Backup(), "backup");
    JournalRunner::Run(engine, folder,
                       Journal(1, unfinished->Kind(), unfinished->From(), unfinished->To(), files.string(),
                               backup.string(), std::move(steps), unfinished->State(), unfinished->Skip()));
  } else {
    const fs::path backup = PathRules::Resolve(ClientLayout::BackupRoot(folder), "repair");
    JournalRunner::Run(engine, folder,
                       Journal(1, "repair", installed->Version(), installed->Version(), files.string(), backup.string(),
                               std::move(steps), *installed));
  }

  Files::RemoveTree(staging);
  lock.Dispose();
  return repaired;
}

}  // namespace zm
