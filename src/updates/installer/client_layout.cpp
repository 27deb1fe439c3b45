/*
 * Derives the engine's state paths, each under a ".zm" folder inside the caller's client folder,
 * and reads the skip list kept at one of them.
 */
#include "updates/installer/client_layout.h"

#include <optional>
#include <utility>

#include "updates/documents/state_documents.h"
#include "updates/json/state_file.h"

namespace zm::ClientLayout {

namespace fs = std::filesystem;

// Every other path here is built on this one, so changing it moves all state files together.
fs::path StatePath(const fs::path& folder) { return folder / ".zm"; }
fs::path InstalledPath(const fs::path& folder) { return StatePath(folder) / "installed.json"; }
fs::path JournalPath(const fs::path& folder) { return StatePath(folder) / "journal.json"; }
fs::path SkipPath(const fs::path& folder) { return StatePath(folder) / "skip.json"; }
fs::path StagingRoot(const fs::path& folder) { return StatePath(folder) / "staging"; }
fs::path BackupRoot(const fs::path& folder) { return StatePath(folder) / "backup"; }

std::vector<std::string> ReadSkipped(const fs::path& folder) {
  std::optional<SkipList> skipped = StateFile::Read<SkipList>(SkipPath(folder));
  // No skip list read means no version is skipped.
  if (!skipped) return {};
  return std::move(*skipped);
}

}  // namespace zm::ClientLayout
