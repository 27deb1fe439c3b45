// The verdicts of this process on the files it wrote or read in full and found right, so that
// a later check of the same file (the apply's, after the download's) need not read it again.
// A verdict holds only for the version of the file it was made on: its identity on the volume,
// its length and its change times; a file that another run or program wrote, replaced or
// touched since has another version and is read again.
//
// Process-wide; every function may be called from any thread at once, and none blocks beyond
// a short lock (and, for Known, one stat of the file).
#pragma once

#include <filesystem>

#include "updates/documents/sha256_text.h"
#include "updates/platform/files.h"

namespace zm::VerifiedFiles {

// Files below this size are not remembered: reading them again costs little more than the
// stat that a remembered verdict needs, and many of them would make the memory grow.
inline constexpr int64_t kMinimumSize = 64 * 1024;

// Records that the file of this identity holds content of this SHA-256 (nothing is recorded for
// a text that is no SHA-256).
void Remember(const Sys::Identity& identity, const Sha256Text& sha256);
// Whether the regular file at path is a version of which Remember recorded this SHA-256.
bool Known(const std::filesystem::path& path, const Sha256Text& sha256);

}  // namespace zm::VerifiedFiles
