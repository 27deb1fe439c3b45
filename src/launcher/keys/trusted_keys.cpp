// Which release keys an executable trusts. This file is compiled into each executable on its
// own rather than into the launcher library: the launcher trusts the engine's built-in table,
// and the test executables are linked with a copy that trusts the test key instead.
#include <stdexcept>

#include "launcher/program.h"

namespace zm::app {

std::optional<ReleaseKeys> Program::TrustedKeys() {
#ifdef ZM_TRUSTED_RELEASE_KEY
  static const ReleaseKeys keys = [] {
    std::optional<Bytes> key = Signing::DecodeBase64(ZM_TRUSTED_RELEASE_KEY);
    if (!key || key->size() != 32) throw std::logic_error("the trusted release key is not base64 of 32 bytes");
    return ReleaseKeys(ReleaseKeys::Map{{std::string(Signing::kReleaseKeyId), *key}});
  }();
  return keys;
#else
  return std::nullopt;
#endif
}

}  // namespace zm::app
