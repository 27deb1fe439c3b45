// The pack route of a first install: a pack (zstd over tar) already in the download folder is
// unpacked by Staging::FetchPackAsync into the staging files folder of a client under a
// scratch root. The files it is asked for are the pack's own regular entries, with their true
// hashes or (first byte) a wrong one, and now and then an entry that is not a regular file.
// Failures are InvalidDataError and IoError; whatever happens, nothing lands outside the
// staging folders and nothing in them is a link.

#include "fuzz_support.h"
#include "fuzz_target.h"
#include "updates/codecs/tar_reader.h"
#include "updates/codecs/zstd.h"
#include "updates/common/errors.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/installer.h"
#include "updates/installer/staging.h"
#include "updates/security/hashing.h"

namespace fs = std::filesystem;

namespace {

// The pack is in place before the call; asking the server for anything is a fault.
class NoSource final : public zm::IReleaseSource {
 public:
  std::string Describe() const override { return "none"; }
  zm::Bytes ReadAsync(std::string_view, int64_t, std::stop_token) override {
    zm::fuzz::Fail("the pack route asked the server", __FILE__, __LINE__);
  }
  void DownloadAsync(std::string_view, const fs::path&, int64_t, const zm::ByteProgress&, std::stop_token) override {
    zm::fuzz::Fail("the pack route downloaded", __FILE__, __LINE__);
  }
};

constexpr std::size_t kMaxEntryBytes = 1 << 20;

// The entries the installer is asked for: every regular entry with its size and hash (the
// first kMaxEntryBytes of it), others with made-up values when also_odd is set.
zm::FetchList Wanted(zm::ByteView pack, bool right, bool also_odd) {
  zm::FetchList wanted;
  try {
    std::unique_ptr<zm::InputStream> decoded =
        zm::Zstd::Decompress(std::make_unique<zm::fuzz::PieceInput>(zm::Bytes(pack.begin(), pack.end()), 65536));
    zm::TarReader reader(*decoded);
    while (std::optional<zm::TarReader::Entry> entry = reader.Next()) {
      if (entry->Type != '0') {
        if (also_odd) wanted.Set(entry->Name, zm::FileEntry(1, std::string(64, '0'), 1));
        continue;
      }
      zm::Bytes content;
      uint8_t buffer[65536];
      while (content.size() < kMaxEntryBytes) {
        const std::size_t n = reader.Data().Read(buffer);
        if (n == 0) break;
        content.insert(content.end(), buffer, buffer + n);
      }
      std::string sha = zm::Sha256::Hex(content);
      if (!right) sha[0] = sha[0] == '0' ? '1' : '0';
      wanted.Set(entry->Name, zm::FileEntry(static_cast<int64_t>(content.size()), sha, 1));
    }
  } catch (const zm::InvalidDataError&) {
  } catch (const zm::IoError&) {
  }
  return wanted;
}

}  // namespace

ZM_FUZZ_TARGET(pack) {
  zm::fuzz::Cursor input(data, size);
  const uint8_t mode = input.Byte();
  const zm::ByteView pack = input.Rest();
  if (!zm::fuzz::SmallZstd(pack, false)) return;

  const fs::path scratch = zm::fuzz::ScratchFolder("pack");
  const fs::path client = scratch / "root" / "client";
  const fs::path staging = zm::ClientLayout::StagingRoot(client) / "1";
  const fs::path files = staging / "files";
  const fs::path download = staging / "download";
  fs::create_directories(files);
  fs::create_directories(download);

  const std::string sha = zm::Sha256::Hex(pack);
  {
    zm::FileOutputStream out(download / (sha + ".pack"));
    out.Write(pack);
    out.Close();
  }
  const zm::PackRef ref("fuzz", sha, static_cast<int64_t>(pack.size()), 1, 1);
  const zm::FetchList wanted = Wanted(pack, (mode & 1) == 0, (mode & 2) != 0);

  zm::Installer installer(std::make_shared<NoSource>(), "linux-x64");
  zm::Staging::Meter meter({}, static_cast<int64_t>(pack.size()));
  try {
    zm::Staging::FetchPackAsync(zm::EngineOf(installer), ref, files, download, wanted, meter, {});
  } catch (const zm::InvalidDataError&) {
  } catch (const zm::IoError&) {
  }

  for (const fs::path& path : zm::fuzz::TreeBelow(scratch)) {
    const bool inside = zm::fuzz::Within(path, files) || zm::fuzz::Within(path, download);
    ZM_FUZZ_CHECK(inside || zm::fuzz::Within(staging, path));
    if (inside) ZM_FUZZ_CHECK(!fs::is_symlink(fs::symlink_status(path)));
  }
}
