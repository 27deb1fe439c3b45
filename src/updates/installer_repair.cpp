// Stands in for the repair until it is built: the launcher links, and a repair fails plainly.
#include "updates/errors.h"
#include "updates/installer.h"

namespace zm {

std::vector<std::string> Installer::RepairAsync(const std::filesystem::path&, const InstallProgressCallback&,
                                                std::stop_token) {
  throw InvalidOperationError("repair is not built yet");
}

}  // namespace zm
