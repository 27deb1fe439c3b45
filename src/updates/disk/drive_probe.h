// The drive probe: what the file system that holds a client folder can keep. Players install on
// NTFS (names compared without regard to case, links only with a special right), on exFAT and
// FAT32 sticks (no links, no modes) as well as on Linux file systems; the plan, the journal, the
// repair and the rollback ask these traits instead of assuming any one of them.
//
// Probe makes and removes a few small entries in the state folder: it blocks on the file system,
// and the caller must hold the folder lock (no other run may probe the same folder at once).
// DriveTraits is a plain value, safe to copy to any thread.
#pragma once

#include <filesystem>

namespace zm {

struct DriveTraits {
  bool caseInsensitive = false;  // two names that differ only by case name one entry
  bool symlinks = true;          // symbolic links can be made
  bool modes = true;             // permission bits set on a file stay there
  // bytes stored through a shared mapping of a reserved file (as the patch route decodes into
  // its staged file) are what an ordinary read of the file finds once it is closed
  bool mappedWrites = true;

  bool operator==(const DriveTraits&) const = default;
};

namespace DriveProbe {

// Probes the folder `state` (client/.zm, created when missing): makes a file and looks it up
// under another case, tries a symbolic link, sets the file's execute bits and reads them back,
// and makes a second file as the patch route makes a staged file (its blocks reserved, mapped,
// stored into, closed as a staged file is closed) and reads it back with ordinary reads; a
// reservation the drive refuses (FUSE drivers that take no fallocate and refuse its emulation)
// or bytes that read back otherwise say no mapped writes. That file is small, so that a disk
// with little room left says no only when it has almost none (the route then writes as it
// does there: through ordinary writes, which report a full disk as such).
// On Windows names are always compared without regard to case and there are no modes; links
// count only when this process may make them. Raises IoError / AccessDeniedError naming the path
// when the folder cannot be written at all.
DriveTraits Probe(const std::filesystem::path& state);

// True for the errors of a mode change that say the file system keeps no modes, rather than that
// one file could not be changed.
bool NoModesError(int error);

}  // namespace DriveProbe

}  // namespace zm
