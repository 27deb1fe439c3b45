#include "updates/disk/drive_probe.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "updates/common/errors.h"
#include "updates/disk/files.h"
#include "updates/disk/mapped_file.h"
#include "updates/platform/files.h"
#include "updates/platform/system_errors.h"

namespace zm::DriveProbe {

namespace fs = std::filesystem;

namespace {

// Names of the probe's own entries in the state folder, each removed again before Probe returns.
constexpr const char* kFile = "drive-probe";
constexpr const char* kOtherCase = "DRIVE-PROBE";
constexpr const char* kLink = "drive-probe-link";
constexpr const char* kMapped = "drive-probe-mapped";
// A few whole pages and a part of one: the part page's tail is beyond the file's end.
constexpr int64_t kMappedSize = 3 * 65536 + 4099;

uint8_t PatternAt(int64_t at) { return static_cast<uint8_t>((at * 131 + at / 4096 * 7 + 1) & 0xff); }

void RemoveIfThere(const fs::path& path) {
  if (Sys::Unlink(path) != 0 && errno != ENOENT && errno != ENOTDIR) ThrowErrno(path.string());
}

#ifndef _WIN32
// Whether the execute bits of the file read back as set (exec) or clear.
bool ModeSticks(const fs::path& file, unsigned mode) {
  if (Sys::SetMode(file, mode) != 0) {
    if (NoModesError(errno)) return false;
    ThrowErrno(file.string());
  }
  Sys::Info info;
  if (Sys::Stat(file, info, false) != 0) ThrowErrno(file.string());
  return (info.mode & 0111u) == (mode & 0111u);
}
#endif

// Whether what is stored through a writable mapping of a reserved file reads back with ordinary
// reads, the file made and closed as the patch route makes and closes a staged file (Linux:
// writeback started, the file system's sync left for later; Windows: flushed). A failure to
// reserve, map or close is a no; so is any byte that reads back otherwise.
bool MappedWritesLand(const fs::path& file) {
  try {
    MappedFile out = MappedFile::Create(file, kMappedSize);
    const std::span<uint8_t> bytes = out.Writable();
    for (int64_t at = 0; at < kMappedSize; ++at) bytes[static_cast<std::size_t>(at)] = PatternAt(at);
    if constexpr (Sys::kSyncsFileSystem) {
      out.StartWriteback();
    } else {
      out.Sync();
    }
    out.Close();
  } catch (const IoError&) {
    return false;
  } catch (const AccessDeniedError&) {
    return false;
  }
  const int fd = Sys::Open(file, Sys::kRead);
  if (fd < 0) ThrowErrno(file.string());
  std::vector<uint8_t> back(static_cast<std::size_t>(kMappedSize) + 1);
  std::size_t have = 0;
  for (;;) {
    const std::ptrdiff_t n = Sys::Read(fd, back.data() + have, back.size() - have);
    if (n < 0) {
      const int error = errno;
      Sys::Close(fd);
      ThrowErrno(file.string(), error);
    }
    if (n == 0 || (have += static_cast<std::size_t>(n)) == back.size()) break;
  }
  Sys::Close(fd);
  if (have != static_cast<std::size_t>(kMappedSize)) return false;
  for (int64_t at = 0; at < kMappedSize; ++at)
    if (back[static_cast<std::size_t>(at)] != PatternAt(at)) return false;
  return true;
}

}  // namespace

bool NoModesError(int error) {
  return error == ENOSYS || error == EPERM || error == EOPNOTSUPP || error == ENOTSUP;
}

DriveTraits Probe(const fs::path& state) {
  Files::CreateFolders(state);
  const fs::path file = state / kFile;
  const fs::path other_case = state / kOtherCase;
  const fs::path link = state / kLink;
  const fs::path mapped = state / kMapped;
  // A leftover in the other spelling on a drive that tells the two apart would pass for the file.
  RemoveIfThere(other_case);
  RemoveIfThere(file);
  RemoveIfThere(link);
  RemoveIfThere(mapped);

  const int fd = Sys::Open(file, Sys::kWrite | Sys::kCreate | Sys::kTruncate);
  if (fd < 0) ThrowErrno(file.string());
  Sys::Close(fd);

  DriveTraits traits;
#ifdef _WIN32
  traits.caseInsensitive = true;
  traits.modes = false;
#else
  Sys::Info info;
  traits.caseInsensitive = Sys::Stat(other_case, info, false) == 0;
  traits.modes = ModeSticks(file, 0755) && ModeSticks(file, 0644);
#endif
  // Made and read back: wine reports a link made where it made none.
  std::string target;
  traits.symlinks = Sys::MakeLink(kFile, link) == 0 && Sys::ReadLink(link, target) == 0 && target == kFile;
  RemoveIfThere(link);
  traits.mappedWrites = MappedWritesLand(mapped);
  RemoveIfThere(mapped);
  RemoveIfThere(file);
  return traits;
}

}  // namespace zm::DriveProbe
