// Progress of a download or a repair, reported many times a second from worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zm {

enum class InstallPhase {
  Downloading = 0,  // bytes of downloads
  Applying = 1,     // defined for callers; the engine never reports it
  Checking = 2,     // the repair's check of installed files
};

struct InstallProgress {
  InstallPhase Phase = InstallPhase::Downloading;
  int64_t Done = 0;                 // bytes done of the whole operation
  int64_t Total = 0;                // bytes expected for the whole operation
  std::optional<std::string> File = std::nullopt;  // release path, or "{name} pack"
  int64_t FileDone = 0;
  int64_t FileTotal = 0;
  int32_t Files = 0;       // files checked so far (repair check only)
  int32_t FilesTotal = 0;  // files to check (repair check only)

  bool operator==(const InstallProgress&) const = default;
};

// Called on the worker threads that do the work, several at once during a download; must accept
// concurrent calls.
using InstallProgressCallback = std::function<void(const InstallProgress&)>;

// Receives the engine's log lines; called on whichever thread logs.
using LogCallback = std::function<void(const std::string&)>;

}  // namespace zm
