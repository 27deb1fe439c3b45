// Reading launcher.json: Decode raises only InvalidDataError, what it reads comes back unchanged
// through Encode, and Load of the same bytes on disk never raises and agrees with Decode.
#include "fuzz_support.h"
#include "fuzz_target.h"
#include "launcher_core/settings/launcher_settings.h"
#include "updates/common/errors.h"

#include <fstream>

ZM_FUZZ_TARGET(launcher_settings) {
  const zm::ByteView bytes(data, size);
  std::optional<zm::core::LauncherSettings> decoded;
  try {
    decoded = zm::core::LauncherSettings::Decode(bytes);
  } catch (const zm::InvalidDataError&) {
  }
  if (decoded) ZM_FUZZ_CHECK(zm::core::LauncherSettings::Decode(decoded->Encode()) == *decoded);

  static const std::filesystem::path folder = zm::fuzz::ScratchFolder("settings");
  {
    std::ofstream file(folder / zm::core::LauncherSettings::FileName, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const zm::core::LauncherSettings loaded = zm::core::LauncherSettings::Load(folder);
  ZM_FUZZ_CHECK(loaded == decoded.value_or(zm::core::LauncherSettings()));
}
