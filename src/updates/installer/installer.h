// The update engine of one client folder: check and plan, download and staging, apply through
// the journal, recovery, rollback and repair.
//
// Every operation takes the client folder's full path from the caller. An Installer may be used
// from several threads, one operation at a time per folder (the callers hold the folder lock),
// so the launcher model may read notes while a download runs. The ...Async operations block
// their calling thread and end with CancelledError when their stop token fires; callers run them
// on worker threads. The room's own pieces (staging, the journal runner, the client folder's
// layout) share the Installer's state through installer/engine.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"
#include "updates/network/release_source.h"
#include "updates/plan/install_progress.h"
#include "updates/plan/update_plan.h"
#include "updates/security/signing.h"

namespace zm {

class Engine;

class Installer {
 public:
  // keys: the trusted release keys; none means the built-in table. log: the engine's log lines,
  // called on whichever thread the operation runs; empty means they go nowhere. parallelism:
  // the most files one download fetches at once. saved_address_limit: how long the first
  // channel read of a run waits for a saved address before the default address takes over
  // (tests shorten it). The Installer shares ownership of source.
  Installer(std::shared_ptr<IReleaseSource> source, std::string platform,
            std::optional<ReleaseKeys> keys = std::nullopt, LogCallback log = {}, int32_t parallelism = 8,
            std::chrono::milliseconds saved_address_limit = std::chrono::seconds(20));
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // The source given at construction; lives as long as the Installer.
  IReleaseSource& Source() const;

  // The state folder client/.zm, where the launcher keeps files of its own beside the engine's.
  static std::filesystem::path StatePath(const std::filesystem::path& folder);

  // ---- Check ----

  // Reads and verifies the channel, compares it with the installed release and the skip list,
  // and plans the update from the release's delta or full manifest. Changes no release file;
  // only login.json may be rewritten.
  UpdatePlan CheckAsync(const std::filesystem::path& folder, std::stop_token token);
  // The verified and validated channel; makes the one-time choice between a saved and the
  // default address when the source is an unsettled FallbackSource.
  ChannelFile ReadChannelAsync(std::stop_token token);
  // The release notes of a channel, or none when it has none or they cannot be had.
  std::optional<std::string> ReadNotesAsync(const ChannelFile& channel, std::stop_token token);

  // The state files of a folder, read as they are on disk: safe on any thread, blocking on the
  // read only.
  static std::optional<InstalledState> ReadInstalled(const std::filesystem::path& folder);
  // The version a rollback would restore: the installed release's previous one, when its backup
  // is there.
  static std::optional<std::string> RollbackTarget(const std::filesystem::path& folder);
  // Raises UpdateRefusedException when the folder holds a .git file or folder.
  static void RefuseGitCheckout(const std::filesystem::path& folder);

  // ---- Download, apply, recovery, rollback, repair ----

  // Stages every file of plan.Fetch below client/.zm/staging/<version>/files, verified by size
  // and SHA-256. Resumes what an earlier attempt left. progress is called on the fetching
  // threads, several at once.
  void DownloadAsync(const std::filesystem::path& folder, const UpdatePlan& plan,
                     const InstallProgressCallback& progress, std::stop_token token);
  // Installs the staged release of a plan through an "update" journal. Synchronous.
  InstallReport Apply(const std::filesystem::path& folder, const UpdatePlan& plan);
  // Finishes a journal that a crash left behind; true when there was one. A journal that still
  // has to make a symbolic link where the drive cannot hold one (written by an older launcher,
  // or before the folder was copied to such a drive) is gone back on instead: the release in
  // force before it is put back from the journal's backup, and the log says so. Synchronous.
  bool Recover(const std::filesystem::path& folder);
  // Restores the release before the installed one from its backup; returns the version now
  // installed. Takes the folder lock itself. Synchronous.
  std::string Rollback(const std::filesystem::path& folder);
  // Checks every installed file and puts fresh copies of the damaged ones back through a
  // "repair" journal. Takes the folder lock itself. Returns the repaired paths.
  std::vector<std::string> RepairAsync(const std::filesystem::path& folder, const InstallProgressCallback& progress,
                                       std::stop_token token);

 private:
  friend Engine& EngineOf(Installer& installer);

  std::unique_ptr<Engine> engine_;
};

}  // namespace zm
