#include "updates/installer/engine.h"

#include "updates/common/errors.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/installer.h"

namespace zm {

namespace fs = std::filesystem;

Engine::Engine(std::shared_ptr<IReleaseSource> source, std::string platform, std::optional<ReleaseKeys> keys,
               LogCallback log, int32_t parallelism, std::chrono::milliseconds saved_address_limit)
    : source_(std::move(source)),
      platform_(std::move(platform)),
      keys_(std::move(keys)),
      log_(std::move(log)),
      parallelism_(parallelism),
      saved_address_limit_(saved_address_limit) {}

DriveTraits Engine::Drive(const fs::path& folder) {
  const fs::path key = fs::absolute(folder).lexically_normal();
  std::lock_guard lock(drives_mutex_);
  auto it = drives_.find(key);
  if (it == drives_.end()) it = drives_.emplace(key, DriveProbe::Probe(ClientLayout::StatePath(folder))).first;
  return it->second;
}

void Engine::AssumeDrive(const fs::path& folder, DriveTraits traits) {
  const fs::path key = fs::absolute(folder).lexically_normal();
  std::lock_guard lock(drives_mutex_);
  drives_.insert_or_assign(key, traits);
}

void Engine::DropModes(const fs::path& folder) {
  const fs::path key = fs::absolute(folder).lexically_normal();
  std::lock_guard lock(drives_mutex_);
  if (auto it = drives_.find(key); it != drives_.end()) it->second.modes = false;
}

void Engine::RefuseLinks(const fs::path& folder, const FileMap& files, const std::string& release) {
  const std::string* first = nullptr;
  for (const auto& [path, entry] : files)
    if (entry.IsLink() && (first == nullptr || path < *first)) first = &path;
  // A release without links is never held up by a probe.
  if (first == nullptr || Drive(folder).symlinks) return;
  throw UpdateRefusedException(folder.string() + ": this drive cannot hold symbolic links, and release " + release +
                               " has one at " + *first);
}

Engine& EngineOf(Installer& installer) { return *installer.engine_; }

}  // namespace zm
