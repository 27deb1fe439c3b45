// The launcher archive (zstd over tar) unpacked by SelfUpdate::UnpackAsync into a folder under a
// scratch root, for the platform the first byte picks. Failures are InvalidDataError and
// IoError; whatever happens, only plain files land, and only directly in the destination; an
// unpack that succeeds names exactly the files it left there, the executable among them.
#include <algorithm>

#include "fuzz_support.h"
#include "fuzz_target.h"
#include "updates/common/errors.h"
#include "updates/self_update/self_update.h"

namespace fs = std::filesystem;

ZM_FUZZ_TARGET(launcher_archive) {
  zm::fuzz::Cursor input(data, size);
  const std::string platform = input.Byte() % 4 == 0 ? "win-x64" : "linux-x64";
  const zm::ByteView archive = input.Rest();
  if (!zm::fuzz::SmallZstd(archive, false)) return;

  const fs::path scratch = zm::fuzz::ScratchFolder("launcher");
  const fs::path destination = scratch / "root" / "files";
  fs::create_directories(destination);

  std::optional<std::vector<std::string>> names;
  try {
    names = zm::SelfUpdate::UnpackAsync(
        std::make_unique<zm::fuzz::PieceInput>(zm::Bytes(archive.begin(), archive.end()), 65536), destination,
        platform, {});
  } catch (const zm::InvalidDataError&) {
  } catch (const zm::IoError&) {
  }

  std::vector<std::string> present;
  for (const fs::path& path : zm::fuzz::TreeBelow(scratch)) {
    if (zm::fuzz::Within(destination, path)) continue;  // the folders that hold it
    ZM_FUZZ_CHECK(path.parent_path() == destination);
    ZM_FUZZ_CHECK(fs::symlink_status(path).type() == fs::file_type::regular);
    present.push_back(path.filename().string());
  }
  if (!names) return;
  std::sort(present.begin(), present.end());
  ZM_FUZZ_CHECK(*names == present);
  ZM_FUZZ_CHECK(std::find(names->begin(), names->end(), zm::SelfUpdate::ExecutableName(platform)) != names->end());
}
