#include "updates/installer/installer.h"

#include <algorithm>
#include <system_error>

#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/json/format.h"
#include "updates/json/state_file.h"

namespace zm {

namespace fs = std::filesystem;

Installer::Installer(std::shared_ptr<IReleaseSource> source, std::string platform, std::optional<ReleaseKeys> keys,
                     LogCallback log, int32_t parallelism, std::chrono::milliseconds saved_address_limit)
    : source_(std::move(source)),
      platform_(std::move(platform)),
      keys_(std::move(keys)),
      log_(std::move(log)),
      parallelism_(parallelism),
      saved_address_limit_(saved_address_limit) {}

fs::path Installer::StatePath(const fs::path& folder) { return folder / ".zm"; }
fs::path Installer::InstalledPath(const fs::path& folder) { return StatePath(folder) / "installed.json"; }
fs::path Installer::JournalPath(const fs::path& folder) { return StatePath(folder) / "journal.json"; }
fs::path Installer::SkipPath(const fs::path& folder) { return StatePath(folder) / "skip.json"; }
fs::path Installer::StagingRoot(const fs::path& folder) { return StatePath(folder) / "staging"; }
fs::path Installer::BackupRoot(const fs::path& folder) { return StatePath(folder) / "backup"; }

std::optional<InstalledState> Installer::ReadInstalled(const fs::path& folder) {
  return StateFile::Read<InstalledState>(InstalledPath(folder));
}

std::vector<std::string> Installer::ReadSkipped(const fs::path& folder) {
  std::optional<SkipList> skipped = StateFile::Read<SkipList>(SkipPath(folder));
  if (!skipped) return {};
  return std::move(*skipped);
}

std::optional<std::string> Installer::RollbackTarget(const fs::path& folder) {
  std::optional<InstalledState> installed = ReadInstalled(folder);
  if (!installed || !installed->Previous()) return std::nullopt;
  std::error_code error;
  if (!fs::exists(BackupRoot(folder) / *installed->Previous() / "installed.json", error)) return std::nullopt;
  return installed->Previous();
}

void Installer::RefuseGitCheckout(const fs::path& folder) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(folder / ".git", error)))
    throw UpdateRefusedException(folder.string() + " is a git checkout, which the installer never changes");
}

UpdatePlan Installer::Done(const ChannelFile& channel, std::optional<InstalledState> installed, bool up_to_date) {
  UpdatePlan plan;
  plan.Channel = channel;
  // Shares the installed entries rather than copying them (see OrderedMap).
  if (installed && installed->Files()) plan.Files = *installed->Files();
  plan.Installed = std::move(installed);
  plan.UpToDate = up_to_date;
  plan.Skipped = !up_to_date;
  return plan;
}

DriveTraits Installer::Drive(const fs::path& folder) {
  const fs::path key = fs::absolute(folder).lexically_normal();
  std::lock_guard lock(drives_mutex_);
  auto it = drives_.find(key);
  if (it == drives_.end()) it = drives_.emplace(key, DriveProbe::Probe(StatePath(folder))).first;
  return it->second;
}

void Installer::AssumeDrive(const fs::path& folder, DriveTraits traits) {
  const fs::path key = fs::absolute(folder).lexically_normal();
  std::lock_guard lock(drives_mutex_);
  drives_.insert_or_assign(key, traits);
}

void Installer::DropModes(const fs::path& folder) {
  const fs::path key = fs::absolute(folder).lexically_normal();
  std::lock_guard lock(drives_mutex_);
  if (auto it = drives_.find(key); it != drives_.end()) it->second.modes = false;
}

void Installer::RefuseLinks(const fs::path& folder, const FileMap& files, const std::string& release) {
  const std::string* first = nullptr;
  for (const auto& [path, entry] : files)
    if (entry.IsLink() && (first == nullptr || path < *first)) first = &path;
  // A release without links is never held up by a probe.
  if (first == nullptr || Drive(folder).symlinks) return;
  throw UpdateRefusedException(folder.string() + ": this drive cannot hold symbolic links, and release " + release +
                               " has one at " + *first);
}

void Installer::WriteAtomic(const fs::path& path, ByteView bytes) { WriteFileAtomic(path, bytes); }

}  // namespace zm
