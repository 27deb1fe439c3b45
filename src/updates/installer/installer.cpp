/*
 * Builds an Installer that owns one Engine and hands its work to it, and reads a client folder's
 * state files directly. The static helpers need no Engine: they locate files through ClientLayout,
 * so they can run on any thread. RollbackTarget offers the previous version only when that
 * version's backup still holds its installed.json.
 */
#include "updates/installer/installer.h"

#include "updates/common/errors.h"
#include "updates/disk/files.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/json/state_file.h"

namespace zm {

namespace fs = std::filesystem;

// Every constructor argument goes to the single Engine, which the Installer owns and which holds
// its whole state.
Installer::Installer(std::shared_ptr<IReleaseSource> source, std::string platform, std::optional<ReleaseKeys> keys,
                     LogCallback log, int32_t parallelism, std::chrono::milliseconds saved_address_limit)
    : engine_(std::make_unique<Engine>(std::move(source), std::move(platform), std::move(keys), std::move(log),
                                       parallelism, saved_address_limit)) {}

Installer::~Installer() = default;

IReleaseSource& Installer::Source() const { return engine_->Source(); }

fs::path Installer::StatePath(const fs::path& folder) { return ClientLayout::StatePath(folder); }

std::optional<InstalledState> Installer::ReadInstalled(const fs::path& folder) {
  return StateFile::Read<InstalledState>(ClientLayout::InstalledPath(folder));
}

std::optional<std::string> Installer::RollbackTarget(const fs::path& folder) {
  std::optional<InstalledState> installed = ReadInstalled(folder);
  // With no installed state, or no previous version recorded, there is nothing to roll back to.
  if (!installed || !installed->Previous()) return std::nullopt;
  // For example, previous "1.2" is offered only while <backup root>/1.2/installed.json exists.
  if (Files::VisibleKind(ClientLayout::BackupRoot(folder) / *installed->Previous() / "installed.json",
                         Files::Links::Followed) == Files::Kind::Missing)
    return std::nullopt;
  return installed->Previous();
}

void Installer::RefuseGitCheckout(const fs::path& folder) {
  // Any entry named .git that is not missing refuses the folder, whatever its kind.
  if (Files::VisibleKind(folder / ".git", Files::Links::Kept) != Files::Kind::Missing)
    throw UpdateRefusedException(folder.string() + " is a git checkout, which the installer never changes");
}

}  // namespace zm
