// The update engine of one client folder: check and plan, download and staging, apply through
// the journal, recovery, rollback and repair.
//
// Every operation takes the client folder's full path from the caller. An Installer may be used
// from several threads, one operation at a time per folder (the callers hold the folder lock);
// the counters are changed by atomic additions only, so the launcher model may read notes while
// a download runs. The ...Async operations block their calling thread and end with
// CancelledError when their stop token fires; callers run them on worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "updates/common/bytes.h"
#include "updates/disk/drive_probe.h"
#include "updates/disk/streams.h"
#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"
#include "updates/network/release_source.h"
#include "updates/plan/install_progress.h"
#include "updates/plan/update_plan.h"
#include "updates/security/signing.h"

namespace zm {

class Installer {
 public:
  // keys: the trusted release keys; none means the built-in table. log: the engine's log lines;
  // empty means they go nowhere. parallelism: the most files one download fetches at once.
  // saved_address_limit: how long the first channel read of a run waits for a saved address
  // before the default address takes over (tests shorten it).
  Installer(std::shared_ptr<IReleaseSource> source, std::string platform,
            std::optional<ReleaseKeys> keys = std::nullopt, LogCallback log = {}, int32_t parallelism = 8,
            std::chrono::milliseconds saved_address_limit = std::chrono::seconds(20));

  IReleaseSource& Source() const { return *source_; }
  const std::shared_ptr<IReleaseSource>& SourcePtr() const { return source_; }
  const std::string& Platform() const { return platform_; }
  const ReleaseKeys& Keys() const { return keys_ ? *keys_ : ReleaseKeys::BuiltIn(); }
  int32_t Parallelism() const { return parallelism_; }
  void Log(const std::string& line) const {
    if (log_) log_(line);
  }

  // Running totals for the Installer's whole life: bytes received by pinned reads and
  // downloads, files staged by a patch, files staged out of packs.
  int64_t Downloaded() const { return downloaded_.load(); }
  int32_t Patched() const { return patched_.load(); }
  // Of those, the files decoded into a mapping of their staged file (the drive probe found that
  // mapped writes land there); the others were decoded in memory.
  int32_t PatchedInPlace() const { return patched_in_place_.load(); }
  int32_t FromPacks() const { return from_packs_.load(); }

  // The state folder client/.zm and what lies in it.
  static std::filesystem::path StatePath(const std::filesystem::path& folder);
  static std::filesystem::path InstalledPath(const std::filesystem::path& folder);
  static std::filesystem::path JournalPath(const std::filesystem::path& folder);
  static std::filesystem::path SkipPath(const std::filesystem::path& folder);
  static std::filesystem::path StagingRoot(const std::filesystem::path& folder);
  static std::filesystem::path BackupRoot(const std::filesystem::path& folder);

  // What the drive that holds the folder can keep. Probed at the first call for a folder (a few
  // entries made and removed in client/.zm; the caller holds the folder lock), then kept for
  // the Installer's life, which is one run. Safe on any thread.
  DriveTraits Drive(const std::filesystem::path& folder);
  // Takes `traits` as what the folder's drive keeps, instead of probing it: for a caller that
  // knows the drive better than a probe would (tests standing in for another drive or launcher).
  void AssumeDrive(const std::filesystem::path& folder, DriveTraits traits);
  // Records that the folder's drive keeps no modes after all: a mode change said so.
  void DropModes(const std::filesystem::path& folder);
  // Raises UpdateRefusedException naming the first link of `files` (in ordinal order) when the
  // folder's drive cannot hold symbolic links; `release` names the release in the line.
  void RefuseLinks(const std::filesystem::path& folder, const FileMap& files, const std::string& release);

  // ---- Check and plan ----

  // Reads and verifies the channel, compares it with the installed release and the skip list,
  // and plans the update from the release's delta or full manifest. Changes no release file;
  // only login.json may be rewritten.
  UpdatePlan CheckAsync(const std::filesystem::path& folder, std::stop_token token);
  // The verified and validated channel; makes the one-time choice between a saved and the
  // default address when the source is an unsettled FallbackSource.
  ChannelFile ReadChannelAsync(std::stop_token token);
  ChannelFile ReadChannelFromAsync(IReleaseSource& source, std::stop_token token);
  // The release notes of a channel, or none when it has none or they cannot be had.
  std::optional<std::string> ReadNotesAsync(const ChannelFile& channel, std::stop_token token);
  // A server file read whole and checked against its pinned size and SHA-256.
  Bytes ReadPinnedAsync(const FileRef& ref, std::stop_token token);
  // Brings login.json in line with the channel; failures are only logged.
  void UpdateLogin(const std::filesystem::path& folder, const ChannelFile& channel);

  static UpdatePlan Done(const ChannelFile& channel, std::optional<InstalledState> installed, bool up_to_date);
  static std::optional<InstalledState> ReadInstalled(const std::filesystem::path& folder);
  static std::vector<std::string> ReadSkipped(const std::filesystem::path& folder);
  static std::optional<std::string> RollbackTarget(const std::filesystem::path& folder);
  // Raises UpdateRefusedException when the folder holds a .git file or folder.
  static void RefuseGitCheckout(const std::filesystem::path& folder);

  // ---- Download and staging ----

  // Progress of one download or repair fetch. Report and FileBytes::Report run on the fetching
  // threads, several at once; the callback must accept concurrent calls.
  class Meter {
   public:
    Meter(InstallProgressCallback progress, int64_t total) : progress_(std::move(progress)), total_(total) {}

    // One transfer's share of the meter; Report takes the bytes added since the last report.
    class FileBytes {
     public:
      FileBytes(Meter& meter, std::string label, int64_t total)
          : meter_(meter), label_(std::move(label)), total_(total) {}
      void Report(int64_t bytes);
      ByteProgress Callback() {
        return [this](int64_t bytes) { Report(bytes); };
      }

     private:
      Meter& meter_;
      std::string label_;
      int64_t total_;
      std::atomic<int64_t> done_{0};
    };

    // Reports the end of the operation: Done = Total, no file.
    void Finish();
    int64_t Total() const { return total_; }
    int64_t DoneBytes() const { return done_.load(); }

   private:
    InstallProgressCallback progress_;
    int64_t total_;
    std::atomic<int64_t> done_{0};
  };

  // Stages every file of plan.Fetch below client/.zm/staging/<version>/files, verified by size
  // and SHA-256. Resumes what an earlier attempt left.
  void DownloadAsync(const std::filesystem::path& folder, const UpdatePlan& plan,
                     const InstallProgressCallback& progress, std::stop_token token);
  // One file by a patch against the installed copy (when installed is given and a patch
  // applies) or as a whole object.
  void FetchFileAsync(const std::filesystem::path& folder, const std::filesystem::path& files,
                      const std::filesystem::path& download, const std::string& path, const FileEntry& entry,
                      const InstalledState* installed, Meter& meter, std::stop_token token);
  void FetchPackAsync(const PackRef& pack, const std::filesystem::path& files, const std::filesystem::path& download,
                      const FetchList& fetch, Meter& meter, std::stop_token token);
  // Transfers a server file into dest through dest.part, checked by size and, when given, hash.
  void DownloadPinnedAsync(std::string_view server_path, const std::filesystem::path& dest, int64_t size,
                           const std::optional<std::string>& sha256, const ByteProgress& progress,
                           std::stop_token token);
  // Copies stream into dest while hashing it; raises "{label} does not match the signed release"
  // unless the bytes are exactly the entry's size and SHA-256.
  static void WriteCheckedAsync(InputStream& stream, const std::filesystem::path& dest, std::string_view label,
                                const FileEntry& entry, std::stop_token token);
  static bool Verified(const std::filesystem::path& path, const FileEntry& entry);
  // A file or folder exists at path, or path is a symbolic link (even a dangling one).
  static bool Present(const std::filesystem::path& path);

  // ---- Apply, journal, recovery, rollback ----

  // Installs the staged release of a plan through an "update" journal. Synchronous.
  InstallReport Apply(const std::filesystem::path& folder, const UpdatePlan& plan);
  // Finishes a journal that a crash left behind; true when there was one. A journal that still
  // has to make a symbolic link where the drive cannot hold one (written by an older launcher,
  // or before the folder was copied to such a drive) is gone back on instead: the release in
  // force before it is put back from the journal's backup, and the log says so.
  bool Recover(const std::filesystem::path& folder);
  // Restores the release before the installed one from its backup; returns the version now
  // installed. Takes the folder lock itself.
  std::string Rollback(const std::filesystem::path& folder);
  // Writes the journal, then executes it.
  void Run(const std::filesystem::path& folder, const Journal& journal);
  // Runs every step (each checks whether it is done already), then the final writes.
  void Execute(const std::filesystem::path& folder, const Journal& journal);
  static void PruneBackups(const std::filesystem::path& folder, const std::filesystem::path& keep);
  static void WriteAtomic(const std::filesystem::path& path, ByteView bytes);

  // ---- Repair ----

  // Checks every installed file and puts fresh copies of the damaged ones back through a
  // "repair" journal. Takes the folder lock itself. Returns the repaired paths.
  std::vector<std::string> RepairAsync(const std::filesystem::path& folder, const InstallProgressCallback& progress,
                                       std::stop_token token);
  // Reads every installed file (links and seeds aside) and returns those that do not match
  // their entry. With wrong_modes, also the matching plain files whose mode contradicts their
  // exec flag, sorted. Blocks; up to 4 files are read at once.
  std::map<std::string, FileEntry> CheckFilesAsync(const std::filesystem::path& folder,
                                                   const InstalledState& installed,
                                                   const InstallProgressCallback& progress, std::stop_token token,
                                                   std::vector<std::string>* wrong_modes = nullptr);

 private:
  // Execute without the checks of the journal's members, and its two halves.
  void RunSteps(const std::filesystem::path& folder, const Journal& journal);
  // The final writes: skip.json when the journal has a skip list, installed.json (deleted when
  // the journal has no state: nothing is installed after it), the journal's deletion, and the
  // staged release of an update.
  void Finish(const std::filesystem::path& folder, const Journal& journal);
  // When a step of the journal has still to make a symbolic link that the folder's drive cannot
  // hold, puts back the release in force before the journal and ends the journal; false, having
  // changed nothing, when the journal can be finished. Where the release before the journal
  // cannot be had either, raises UpdateRefusedException saying why, unless the journal's final
  // writes were made (its steps ran once): that journal is left to Execute.
  bool GoBackWhereLinksCannotBeMade(const std::filesystem::path& folder, const Journal& journal);

  std::shared_ptr<IReleaseSource> source_;
  std::string platform_;
  std::optional<ReleaseKeys> keys_;
  LogCallback log_;
  int32_t parallelism_;
  std::chrono::milliseconds saved_address_limit_;
  std::atomic<int64_t> downloaded_{0};
  std::atomic<int32_t> patched_{0};
  std::atomic<int32_t> patched_in_place_{0};
  std::atomic<int32_t> from_packs_{0};
  std::mutex drives_mutex_;
  std::map<std::filesystem::path, DriveTraits> drives_;  // by the folder's absolute, normal path
};

}  // namespace zm
