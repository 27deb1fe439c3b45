#include "updates/drive_probe.h"

#include <cerrno>
#include <string>

#include "updates/errors.h"
#include "updates/journal_files.h"
#include "updates/platform/files.h"

namespace zm::DriveProbe {

namespace fs = std::filesystem;

namespace {

// Names of the probe's own entries in the state folder, each removed again before Probe returns.
constexpr const char* kFile = "drive-probe";
constexpr const char* kOtherCase = "DRIVE-PROBE";
constexpr const char* kLink = "drive-probe-link";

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

}  // namespace

bool NoModesError(int error) {
  return error == ENOSYS || error == EPERM || error == EOPNOTSUPP || error == ENOTSUP;
}

DriveTraits Probe(const fs::path& state) {
  JournalFiles::CreateFolders(state);
  const fs::path file = state / kFile;
  const fs::path other_case = state / kOtherCase;
  const fs::path link = state / kLink;
  // A leftover in the other spelling on a drive that tells the two apart would pass for the file.
  RemoveIfThere(other_case);
  RemoveIfThere(file);
  RemoveIfThere(link);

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
  RemoveIfThere(file);
  return traits;
}

}  // namespace zm::DriveProbe
