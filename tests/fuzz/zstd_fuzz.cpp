// The zstd decoder: the stream over inputs that arrive in pieces of every size, the in-memory
// read under a ceiling, and patches against a reference. The first byte picks the mode.
// Failures are InvalidDataError, and IoError for an input cut inside a frame; the stream and
// the in-memory read agree on every input; a patch that applies gives exactly its size.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "fuzz_target.h"
#include "updates/codecs/zstd.h"
#include "updates/common/errors.h"

namespace {

// The decoded bytes, or none when the decoder refused the input.
std::optional<zm::Bytes> Streamed(zm::ByteView compressed, std::size_t piece, std::size_t read_size) {
  std::unique_ptr<zm::InputStream> stream =
      zm::Zstd::Decompress(std::make_unique<zm::fuzz::PieceInput>(zm::Bytes(compressed.begin(), compressed.end()), piece));
  zm::Bytes out;
  zm::Bytes buffer(read_size);
  try {
    for (;;) {
      const std::size_t n = stream->Read(buffer);
      if (n == 0) return out;
      ZM_FUZZ_CHECK(n <= buffer.size());
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
  } catch (const zm::InvalidDataError&) {
  } catch (const zm::IoError& error) {
    ZM_FUZZ_CHECK(std::string_view(error.what()) == "Premature end of stream");
  }
  return std::nullopt;
}

// True when the input starts with the magic of one of libzstd's old frame formats.
bool OldFormat(zm::ByteView compressed) {
  if (compressed.size() < 4) return false;
  const uint32_t magic = static_cast<uint32_t>(compressed[0]) | static_cast<uint32_t>(compressed[1]) << 8 |
                         static_cast<uint32_t>(compressed[2]) << 16 | static_cast<uint32_t>(compressed[3]) << 24;
  return magic >= 0xFD2FB521u && magic <= 0xFD2FB527u;
}

void StreamAndMemory(zm::fuzz::Cursor& input) {
  const std::size_t piece = 1 + input.Byte() * 37;
  const std::size_t read_size = 1 + input.Byte() * 131;
  const zm::ByteView compressed = input.Rest();
  if (!zm::fuzz::SmallZstd(compressed, true)) return;
  const std::optional<zm::Bytes> streamed = Streamed(compressed, piece, read_size);
  std::optional<zm::Bytes> whole;
  bool corrupt_whole = false;
  try {
    whole = zm::Zstd::Decompress(compressed, zm::fuzz::kMaxOutput);
  } catch (const zm::InvalidDataError& error) {
    corrupt_whole = std::string_view(error.what()) == "zstd: Data corruption detected";
  } catch (const zm::IoError& error) {
    ZM_FUZZ_CHECK(std::string_view(error.what()) == "Premature end of stream");
  }
  // libzstd itself is not of one mind on some odd frames (empty RLE blocks among others): given
  // the whole frame it calls it corrupt, fed a byte at a time it decodes it. It also reads the
  // frames of its old formats (magic 0xFD2FB521 to 0xFD2FB527), but only when one piece of input
  // holds the whole magic; in smaller pieces the frame is an "Unknown frame descriptor". Either
  // answer is safe, as every byte is checked against its hash afterwards; any other difference
  // is ours.
  ZM_FUZZ_CHECK(streamed == whole || (corrupt_whole && streamed) || (!streamed && whole && OldFormat(compressed)));
  if (!whole || whole->empty()) return;
  // A ceiling one byte below the content refuses it; exactly the content passes.
  const int64_t length = static_cast<int64_t>(whole->size());
  ZM_FUZZ_CHECK(zm::Zstd::Decompress(compressed, length) == *whole);
  bool refused = false;
  try {
    zm::Zstd::Decompress(compressed, length - 1);
  } catch (const zm::InvalidDataError&) {
    refused = true;
  }
  ZM_FUZZ_CHECK(refused);
}

void Patch(zm::fuzz::Cursor& input) {
  const std::size_t old_length = input.Byte() | (input.Byte() << 8);
  const zm::ByteView old = input.Take(old_length);
  // Sizes up to 64 KiB (the result buffer is made and cleared whole, which would dominate the
  // run time otherwise), now and then one outside the accepted range.
  const uint8_t kind = input.Byte();
  int64_t size = input.Byte() | (input.Byte() << 8);
  if (kind == 0) size = -size - 1;
  if (kind == 1) size += int64_t{1} << 31;
  const zm::ByteView patch = input.Rest();
  std::optional<zm::Bytes> one_shot;
  std::string one_shot_error;
  try {
    one_shot = zm::Zstd::ApplyPatch(old, patch, size);
    ZM_FUZZ_CHECK(static_cast<int64_t>(one_shot->size()) == size);
  } catch (const zm::InvalidDataError& error) {
    one_shot_error = error.what();
  }
  // The mapped route's decode in place: the one-shot call's text for every patch it refuses, its
  // bytes for every patch both accept, and nothing written beyond the output.
  if (size < 0 || size > 65535) return;
  zm::Bytes room(static_cast<std::size_t>(size) + 16, 0x5a);
  std::size_t reported = 0;
  try {
    zm::Zstd::ApplyPatch(old, patch, std::span<uint8_t>(room.data(), static_cast<std::size_t>(size)),
                         [&](std::size_t final_bytes) {
                           ZM_FUZZ_CHECK(final_bytes > reported && final_bytes <= static_cast<std::size_t>(size));
                           reported = final_bytes;
                         });
    for (std::size_t at = static_cast<std::size_t>(size); at < room.size(); ++at) ZM_FUZZ_CHECK(room[at] == 0x5a);
    room.resize(static_cast<std::size_t>(size));
    // The stream may decode odd frames that the one-shot call refuses (see above); the hash of
    // the output decides then.
    if (one_shot) ZM_FUZZ_CHECK(room == *one_shot);
  } catch (const zm::InvalidDataError& error) {
    if (!one_shot) ZM_FUZZ_CHECK(one_shot_error == error.what());
  }
}

}  // namespace

ZM_FUZZ_TARGET(zstd) {
  zm::fuzz::Cursor input(data, size);
  if (input.Byte() % 2 == 0)
    StreamAndMemory(input);
  else
    Patch(input);
}
