/*
 * Runs one update of a client folder in the launcher's order, keeping the folder lock in scope
 * until the plan is returned.
 */
#include "support/update_road.h"

#include "updates/installer/folder_lock.h"

namespace zm::test {

UpdatePlan UpdateFolder(Installer& installer, const std::filesystem::path& client) {
  Installer::RefuseGitCheckout(client);
  std::filesystem::create_directories(client);
  FolderLock lock = FolderLock::Take(client);
  installer.Recover(client);
  UpdatePlan plan = installer.CheckAsync(client, {});
  // A plan that is current or skipped is returned without downloading or applying.
  if (!plan.UpToDate && !plan.Skipped) {
    installer.DownloadAsync(client, plan, {}, {});
    installer.Apply(client, plan);
  }
  return plan;
}

}  // namespace zm::test
