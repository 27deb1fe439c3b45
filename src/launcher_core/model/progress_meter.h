// The progress meter that the engine's long operations (download, launcher self-update, repair)
// report into, and the snapshot that the window's 200 ms tick reads from it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "updates/plan/install_progress.h"

namespace zm::core {

// A consistent copy of a meter's state. When Has is false every other member is 0 or none.
struct ProgressSnapshot {
  bool Has = false;
  std::optional<std::string> File;  // the file shown, kept across reports without one or of other files
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t FileDone = 0;
  int64_t FileTotal = 0;
  InstallPhase Phase = InstallPhase::Downloading;
  int32_t Files = 0;
  int32_t FilesTotal = 0;

  bool operator==(const ProgressSnapshot&) const = default;
};

// Thread-safe: Report may be called from any number of worker threads at once, concurrently with
// Read and Reset on the UI thread; one lock owned by the meter makes each call atomic, and nothing
// inside it calls out. None of the calls block beyond that lock.
//
// Parallel workers report out of order, so within one phase and one total the shown byte and file
// counts never go back; a new total or a new phase lets them go back. The file shown is the first
// one named and stays until its own reports reach its size; only then does the next file named
// take its place (a new phase forgets it).
class ProgressMeter {
 public:
  ProgressMeter() = default;
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // Runs for every chunk of every download: constant work, and no allocation once the file name
  // buffer has grown to the longest name seen.
  void Report(const InstallProgress& progress);

  // Forgets the report and the file, as if nothing had been reported.
  void Reset();

  ProgressSnapshot Read() const;

  // A callback for the engine that reports into this meter. The meter must outlive every call.
  InstallProgressCallback Callback();

 private:
  mutable std::mutex mutex_;
  bool has_ = false;
  InstallPhase phase_ = InstallPhase::Downloading;
  int64_t done_ = 0;
  int64_t total_ = 0;
  int32_t files_ = 0;
  int32_t files_total_ = 0;
  // The file is kept in a buffer of its own (rather than an optional) so that a new name reuses
  // the buffer's capacity.
  bool has_file_ = false;
  std::string file_;
  int64_t file_done_ = 0;
  int64_t file_total_ = 0;
};

}  // namespace zm::core
