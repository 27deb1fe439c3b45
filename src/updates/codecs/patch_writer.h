// A patch decoded straight into its staged file, the pieces of the mapped patch route that run
// beside each other: the installed copy's hash, the preparing of the staged file's pages, and the
// decode, whose finished pieces a second thread hashes and hands to the disk's writeback while
// later ones decode, so that these steps overlap instead of following one another.
//
// Every helper thread starts through Threads::Start (a thread that cannot be had is named) and
// is joined before its object goes; none outlives the call or object that started it.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stop_token>
#include <thread>

#include "updates/common/bytes.h"
#include "updates/disk/mapped_file.h"
#include "updates/security/hashing.h"

namespace zm::PatchWriter {

// The SHA-256 of a block of bytes (the mapping of an installed file), made on a thread of its
// own in pieces. The bytes must outlive the hasher.
class Hasher {
 public:
  Hasher(ByteView bytes, std::string_view purpose);
  // Stops the hash where it is and joins.
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  // Blocks until the hash is made; raises what hashing raised.
  const Sha256::Digest& Wait();

 private:
  ByteView bytes_;
  Sha256::Digest digest_{};
  std::exception_ptr failure_;
  bool waited_ = false;
  std::jthread thread_;
};

// Makes the pages of a file made with MappedFile::Create present, from its start to its end, on
// a thread of its own (Sys::Mapping::Use::kPresent), so that the page faults of a fresh file
// (each page found and zeroed) are paid beside the installed copy's hash and ahead of the decoder,
// not by it. Stops and joins when destroyed or Stop is called; the file must outlive it.
class Preparer {
 public:
  explicit Preparer(const MappedFile& out);
  void Stop();

 private:
  std::jthread thread_;
};

// Decodes `patch` (a patch-from frame) with `old` as its raw-content reference into `out`, a
// file made with MappedFile::Create at the expected size, and returns the SHA-256 of the bytes
// produced. Where the file system is synced as a whole (Sys::kSyncsFileSystem), every
// `writeback_piece` bytes hashed are handed to the disk's writeback at once; elsewhere the
// caller's Sync writes the file. Raises as Zstd::ApplyPatch does (the output's size included),
// CancelledError when the token fires (checked after each piece the decoder finishes), and the
// hash's errors. Blocks for the decode; runs one helper thread, joined before it returns.
Sha256::Digest Decode(ByteView old, ByteView patch, MappedFile& out, const std::stop_token& token,
                      int64_t writeback_piece);

}  // namespace zm::PatchWriter
