// Check::UpdateLogin: the check's one entry to the login values.
#include "updates/common/errors.h"
#include "updates/installer/check.h"
#include "updates/login/login.h"

namespace zm {

void Check::UpdateLogin(Engine& engine, const std::filesystem::path& folder, const ChannelFile& channel) {
  // The login values never decide whether the client can be updated: a file that cannot be
  // written is reported and the check goes on.
  try {
    if (std::optional<std::string> line = Login::Apply(folder, channel)) engine.Log(*line);
  } catch (const IoError& error) {
    engine.Log("could not update " + Login::FilePath(folder).string() + ": " + error.what());
  } catch (const AccessDeniedError& error) {
    engine.Log("could not update " + Login::FilePath(folder).string() + ": " + error.what());
  }
}

}  // namespace zm
