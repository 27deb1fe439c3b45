// What the operations of one Installer share: the release source and platform, the trusted keys,
// the log, the running totals and what each folder's drive can keep.
//
// The operations of the room take it from their Installer (EngineOf) and hand it to one another;
// it lives as long as its Installer. Safe on any thread: the configuration never changes after
// construction, the totals change by atomic additions only, and the drive table has a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "updates/disk/drive_probe.h"
#include "updates/documents/release_documents.h"
#include "updates/network/release_source.h"
#include "updates/plan/install_progress.h"
#include "updates/security/signing.h"

namespace zm {

class Installer;

class Engine {
 public:
  // See the Installer's constructor.
  Engine(std::shared_ptr<IReleaseSource> source, std::string platform, std::optional<ReleaseKeys> keys, LogCallback log,
         int32_t parallelism, std::chrono::milliseconds saved_address_limit);

  IReleaseSource& Source() const { return *source_; }
  const std::shared_ptr<IReleaseSource>& SourcePtr() const { return source_; }
  const std::string& Platform() const { return platform_; }
  const ReleaseKeys& Keys() const { return keys_ ? *keys_ : ReleaseKeys::BuiltIn(); }
  int32_t Parallelism() const { return parallelism_; }
  std::chrono::milliseconds SavedAddressLimit() const { return saved_address_limit_; }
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
  void CountDownloaded(int64_t bytes) { downloaded_.fetch_add(bytes); }
  void CountPatched() { patched_.fetch_add(1); }
  void CountPatchedInPlace() { patched_in_place_.fetch_add(1); }
  void CountFromPacks(int32_t files) { from_packs_.fetch_add(files); }

  // What the drive that holds the folder can keep. Probed at the first call for a folder (a few
  // entries made and removed in client/.zm; the caller holds the folder lock), then kept for
  // the Installer's life, which is one run.
  DriveTraits Drive(const std::filesystem::path& folder);
  // Takes `traits` as what the folder's drive keeps, instead of probing it: for a caller that
  // knows the drive better than a probe would (tests standing in for another drive or launcher).
  void AssumeDrive(const std::filesystem::path& folder, DriveTraits traits);
  // Records that the folder's drive keeps no modes after all: a mode change said so.
  void DropModes(const std::filesystem::path& folder);
  // Raises UpdateRefusedException naming the first link of `files` (in ordinal order) when the
  // folder's drive cannot hold symbolic links; `release` names the release in the line.
  void RefuseLinks(const std::filesystem::path& folder, const FileMap& files, const std::string& release);

 private:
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

// The engine of `installer`, for the room's own operations and its tests.
Engine& EngineOf(Installer& installer);

}  // namespace zm
