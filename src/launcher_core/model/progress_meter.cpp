#include "launcher_core/model/progress_meter.h"

#include <algorithm>

namespace zm::core {

void ProgressMeter::Report(const InstallProgress& progress) {
  std::lock_guard lock(mutex_);
  if (has_ && progress.Phase == phase_ && progress.Total == total_) {
    done_ = std::max(done_, progress.Done);
    files_ = std::max(files_, progress.Files);
  } else {
    if (has_ && progress.Phase != phase_) {
      // The last phase's file means nothing in the new one.
      has_file_ = false;
      file_.clear();
      file_done_ = 0;
      file_total_ = 0;
    }
    done_ = progress.Done;
    files_ = progress.Files;
  }
  phase_ = progress.Phase;
  total_ = progress.Total;
  files_total_ = progress.FilesTotal;
  has_ = true;
  // Parallel transfers report their files in turn: the file shown keeps its place until it has
  // ended, so that the name and the thin bar follow one file instead of switching on every tick.
  const bool shown_ended = file_done_ >= file_total_;
  if (progress.File && (!has_file_ || shown_ended || *progress.File == file_)) {
    has_file_ = true;
    file_.assign(*progress.File);
    file_done_ = progress.FileDone;
    file_total_ = progress.FileTotal;
  }
}

void ProgressMeter::Reset() {
  std::lock_guard lock(mutex_);
  has_ = false;
  phase_ = InstallPhase::Downloading;
  done_ = total_ = 0;
  files_ = files_total_ = 0;
  has_file_ = false;
  file_.clear();
  file_done_ = file_total_ = 0;
}

ProgressSnapshot ProgressMeter::Read() const {
  std::lock_guard lock(mutex_);
  ProgressSnapshot snapshot;
  if (!has_) return snapshot;
  snapshot.Has = true;
  if (has_file_) snapshot.File = file_;
  snapshot.Done = done_;
  snapshot.Total = total_;
  snapshot.FileDone = file_done_;
  snapshot.FileTotal = file_total_;
  snapshot.Phase = phase_;
  snapshot.Files = files_;
  snapshot.FilesTotal = files_total_;
  return snapshot;
}

InstallProgressCallback ProgressMeter::Callback() {
  return [this](const InstallProgress& progress) { Report(progress); };
}

}  // namespace zm::core
