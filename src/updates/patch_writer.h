// A patch decoded straight into its staged file: the decoder stores into the file's mapping
// while a second thread hashes each finished piece and starts its writing to the disk, so that
// the decode, the hash and the writeback overlap instead of following one another.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>

#include "updates/bytes.h"
#include "updates/mapped_file.h"

namespace zm::PatchWriter {

// Decodes `patch` (a patch-from frame) with `old` as its raw-content reference into `out`, a
// file made with MappedFile::Create at the expected size, and returns the SHA-256 text of the
// bytes produced. Where the file system is synced as a whole (Sys::kSyncsFileSystem), every
// `writeback_piece` bytes hashed are handed to the disk's writeback at once; elsewhere the
// caller's Sync writes the file. Raises as Zstd::ApplyPatch does (the output's size included),
// CancelledError when the token fires (checked after each piece the decoder finishes), and the
// hash's errors. Blocks for the decode; runs one helper thread, joined before it returns.
std::string Decode(ByteView old, ByteView patch, MappedFile& out, const std::stop_token& token,
                   int64_t writeback_piece);

// Makes the pages of a file made with MappedFile::Create present, from its start to its end, on
// a thread of its own, so that the page faults of a fresh file (each page found and zeroed) are
// paid beside the work that comes before the decode (the installed copy's hash) and ahead of the
// decoder, not by it. Stops and joins when destroyed or Stop is called; the file must outlive it.
class Preparer {
 public:
  explicit Preparer(const MappedFile& out);
  void Stop();

 private:
  std::jthread thread_;
};

}  // namespace zm::PatchWriter
