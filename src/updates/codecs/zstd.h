// The one zstd decoder that every compressed byte passes through: objects, packs and launcher
// archives as streams, manifests into memory under a ceiling, and patches made in zstd's
// patch-from mode applied against the installed file.
//
// No shared state: every call has its own decoder, so any number of threads may decode at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "updates/common/bytes.h"
#include "updates/disk/streams.h"

namespace zm::Zstd {

// The largest window a frame may ask for: 2^31 bytes, the size long-distance matching uses.
inline constexpr int kWindowLogMax = 31;

// A read-only stream of the decompressed bytes of `input`; it owns `input` and frees it with the
// decoder. Consecutive frames decode one after another and skippable frames are passed over; an
// empty input decodes to nothing. Input is read in pieces of ZSTD_DStreamInSize() bytes.
//
// Read blocks as long as `input` does and returns at least one byte unless the end is reached.
// An input that ends inside a frame raises IoError "Premature end of stream"; a libzstd error
// raises InvalidDataError as Check does; errors of `input` pass through. A caller that must stop
// on request checks its stop token between reads.
std::unique_ptr<InputStream> Decompress(std::unique_ptr<InputStream> input);

// The whole decompressed content of `compressed`; raises InvalidDataError "decompresses to more
// than {max} bytes" as soon as the output would exceed `max` bytes (exactly `max` is accepted).
// The buffer has kReadAheadRoom bytes to spare after the content when the frame states its size
// or was written as a stream of one frame.
Bytes Decompress(ByteView compressed, int64_t max);

// The content that `patch` (a patch-from frame) produces with `old` as its raw-content reference;
// it must be exactly `size` bytes. Raises InvalidDataError: "a patch result of {size} bytes is too
// big" for a size outside 0..2147483647, "zstd: {error}" for libzstd's errors (an output larger
// than `size` gives "Destination buffer is too small"), and "the patch produced {n} bytes instead
// of {size}" for a shorter output.
Bytes ApplyPatch(ByteView old, ByteView patch, int64_t size);

// Reports how many bytes at the start of the output are final: a piece of the output, once
// reported, is never written again. Called on the decoding thread; may throw to stop the decode,
// which then raises what it threw.
using PatchProgress = std::function<void(std::size_t final_bytes)>;

// The same decode as ApplyPatch, into memory the caller provides (a mapped staged file) whose
// size is the expected size: the patch is fed to a streaming decoder a piece at a time with the
// output as a stable buffer, so that the decoder writes in place, keeps no window of its own
// (the output is its window, the reference its prefix), and `produced` can hash or write back each
// finished piece while later ones decode. Raises what ApplyPatch raises for the same input, with
// the same texts: the streaming decoder names some faults otherwise (a cut checksum, bytes after
// the frame, a damaged header), so a patch it refuses is decoded once more in one call into `out`
// and that call's error is raised (should that call accept what the stream refused, the
// stream's error stands). Also raises what `produced` throws. Only `out` is written; blocks for
// the decode.
void ApplyPatch(ByteView old, ByteView patch, std::span<uint8_t> out, const PatchProgress& produced);

// Returns when `code`, a libzstd return value, is not an error; otherwise raises
// InvalidDataError "zstd: {ZSTD_getErrorName(code)}".
void Check(std::size_t code);

}  // namespace zm::Zstd
