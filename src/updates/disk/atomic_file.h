// Whole-file reads and crash-safe replacement of the engine's state documents.
//
// Both block on the file system and may run on any thread; callers that write the same document
// serialise among themselves (the folder lock does that for the state folder).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "updates/common/bytes.h"

namespace zm {

class OutputStream;

// Replaces `path` with `bytes` so that a reader, or the folder after a crash, sees either the old
// content or the new one, never a part: writes `<path>.new` (replacing a stale one), syncs it to
// the disk, renames it over `path` and syncs the folder so that the rename itself survives.
// Throws IoError / AccessDeniedError naming the file; on failure `path` is untouched and the
// ".new" file is removed where possible.
// readers: Owner leaves a file that only its owner may read or write (Windows: as Anyone), for
// a secret; its ".new" file has those bits from its opening on.
enum class Readers { Anyone, Owner };
void WriteFileAtomic(const std::filesystem::path& path, ByteView bytes, Readers readers = Readers::Anyone);

// The same for a content that `write` produces piece by piece into the stream of `<path>.new`
// (called once), so that it never needs to be whole in memory. An exception from `write` leaves
// `path` untouched, as a failed write does.
void WriteFileAtomic(const std::filesystem::path& path, const std::function<void(OutputStream&)>& write,
                     Readers readers = Readers::Anyone);

// The whole content of `path`, or none when the file does not exist; the buffer has
// kReadAheadRoom bytes to spare after it (unless the file grew while it was read). Any other
// failure (a folder in its place, no permission, a read error) throws IoError /
// AccessDeniedError.
std::optional<Bytes> ReadFileIfExists(const std::filesystem::path& path);
// The same, opened with these Sys::Open flags besides Sys::kRead (Sys::kNoFollow: a symbolic
// link at path raises IoError naming it).
std::optional<Bytes> ReadFileIfExists(const std::filesystem::path& path, unsigned open_flags);

}  // namespace zm
