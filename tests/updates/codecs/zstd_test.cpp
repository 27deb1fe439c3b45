/*
 * Tests the Zstd wrapper in its three uses: streaming decompression through an InputStream,
 * whole-buffer decompression under a size ceiling, and applying patch-from frames against an old
 * file. Patches are applied either into a new buffer or in place into a given span with progress
 * reports. Inputs come from libzstd directly, from frame headers written by hand, or from the zstd
 * command. Error types and texts are compared exactly, so any change to the wrapper's messages
 * must be matched in these expectations.
 */
#include "updates/codecs/zstd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to check the windows of test frames
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/security/hashing.h"

namespace zm {
namespace {

using testing::Eq;
using testing::HasSubstr;
using testing::StartsWith;
using testing::ThrowsMessage;

// Text-like bytes: compressible, but not so regular that every block is a single match.
Bytes MakeContent(std::size_t size, unsigned seed = 1) {
  // A fixed seed gives the same bytes on every run, since mt19937 is fully specified by the
  // standard.
  std::mt19937 random(seed);
  static const std::vector<std::string> words = {"zelvo ", "marun ", "release ", "object ", "pack ",
                                                 "\n", "0123 ", "staging ", "files/", "data "};
  Bytes out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const std::string& word = words[random() % words.size()];
    out.insert(out.end(), word.begin(), word.end());
    // On about one word in seven, a separate draw appends an arbitrary byte, which breaks up long
    // repeats.
    if (random() % 7 == 0) out.push_back(static_cast<uint8_t>(random()));
  }
  // The last word may overshoot, so the content is trimmed to exactly size bytes.
  out.resize(size);
  return out;
}

Bytes Compress(ByteView content, int level = 3) {
  // ZSTD_compressBound is the worst case, so one call always has room; the vector is then shrunk
  // to what was written.
  Bytes out(ZSTD_compressBound(content.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), level);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A frame without a content size, as a compressor streaming from a pipe writes it.
Bytes CompressStreamed(ByteView content) {
  // With no pledged size, the streaming API leaves the content size out of the frame header.
  ZSTD_CCtx* context = ZSTD_createCCtx();
  Bytes out(ZSTD_compressBound(content.size()) + 64);
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{content.data(), content.size(), 0};
  EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue)));
  // ZSTD_e_end returns 0 only once the whole frame has been flushed into the output.
  EXPECT_EQ(ZSTD_compressStream2(context, &output, &input, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(context);
  out.resize(output.pos);
  return out;
}

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Hands out at most `piece` bytes per read, then optionally fails instead of ending.
class PieceStream final : public InputStream {
 public:
  PieceStream(Bytes bytes, std::size_t piece, bool failAtEnd = false)
      : bytes_(std::move(bytes)), piece_(piece), failAtEnd_(failAtEnd) {}
  std::size_t Read(std::span<uint8_t> buffer) override {
    std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - at_});
    // The failure comes only after every byte has been delivered, so the decoder has seen the full
    // data before the input breaks.
    if (n == 0 && failAtEnd_) throw IoError("connection reset");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
  bool failAtEnd_;
};

// With the default piece of SIZE_MAX, each read gets as much input as it asks for. Output is
// collected until a read gives 0, and then one more read is made.
Bytes DecodeStream(Bytes compressed, std::size_t readSize, std::size_t inputPiece = SIZE_MAX) {
  auto stream = Zstd::Decompress(std::make_unique<PieceStream>(std::move(compressed), inputPiece));
  Bytes out;
  std::vector<uint8_t> buffer(readSize);
  for (;;) {
    std::size_t n = stream->Read(buffer);
    if (n == 0) break;
    EXPECT_LE(n, readSize);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(stream->Read(buffer), 0u) << "the end stays the end";
  return out;
}

// ASSERT inside a void helper returns only from the helper, so a failed command marks the test
// failed while the caller goes on.
void RunCommand(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Single quotes make a temporary path with spaces reach the shell as one word.
std::string Quote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Reads smaller than a frame's content keep libzstd on its streaming path, which is where the
// window limit applies; a read that holds the whole content decodes in one pass without a window.
constexpr std::size_t kBelowContent = 64;

// A frame header and one raw block by hand: magic, descriptor, window, 2-byte content size.
Bytes RawFrameWithWindow(uint8_t windowDescriptor, ByteView content) {
  Bytes frame = {0x28, 0xb5, 0x2f, 0xfd, 0x40, windowDescriptor};
  // The 2-byte content-size field holds the size minus 256, so 300 bytes are stored as 44. Content
  // must therefore be 256 to 65791 bytes long.
  uint16_t fcs = static_cast<uint16_t>(content.size() - 256);
  frame.push_back(static_cast<uint8_t>(fcs));
  frame.push_back(static_cast<uint8_t>(fcs >> 8));
  // Size shifted left by 3 with bit 0 set: for 300 bytes this is 2401, written as three
  // little-endian bytes.
  uint32_t block = static_cast<uint32_t>(content.size() << 3) | 1;  // last, raw
  frame.insert(frame.end(), {static_cast<uint8_t>(block), static_cast<uint8_t>(block >> 8),
                             static_cast<uint8_t>(block >> 16)});
  frame.insert(frame.end(), content.begin(), content.end());
  return frame;
}

TEST(ZstdStreamTest, DecodesFramesWhateverTheReadAndPieceSizes) {
  const Bytes a = MakeContent(300000, 1);
  const Bytes b = MakeContent(5000, 2);
  const Bytes skippable = {0x50, 0x2a, 0x4d, 0x18, 3, 0, 0, 0, 'x', 'y', 'z'};
  struct Case {
    const char* intent;
    Bytes compressed;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"one frame over several blocks and input pieces", Compress(a), a},
      {"a frame without a content size", CompressStreamed(a), a},
      {"frames one after another, skippable ones passed over",
       Concat({skippable, Compress(b), skippable, Compress(a), Compress({}), skippable}), Concat({b, a})},
      {"an empty input is empty content", {}, {}},
  };
  for (const Case& c : cases) {
    // Reads run from 1 byte to 1 MiB, so output is split at every scale, and the largest holds a
    // whole frame's content.
    for (std::size_t readSize : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, std::size_t{1} << 20}) {
      if (readSize == 1 && c.expected.size() > 10000) continue;  // byte by byte only where it stays quick
      SCOPED_TRACE(std::string(c.intent) + ", reads of " + std::to_string(readSize));
      EXPECT_EQ(DecodeStream(c.compressed, readSize), c.expected);
      // Input pieces of 1000 bytes make the decoder resume in the middle of frame headers and
      // blocks.
      EXPECT_EQ(DecodeStream(c.compressed, readSize, 1000), c.expected) << "input arriving in small pieces";
    }
  }
  // The smallest case: each input read and each output read carries a single byte.
  EXPECT_EQ(DecodeStream(Compress(b), 1, 1), b) << "one byte in, one byte out";
}

TEST(ZstdStreamTest, ACutStreamIsPrematureEnd) {
  // 300000 bytes of content make a frame of several blocks, so a cut can fall in a header or in
  // any block.
  const Bytes compressed = Compress(MakeContent(300000));
  struct Case {
    const char* intent;
    std::size_t keep;
  };
  const std::vector<Case> cases = {
      {"one byte short", compressed.size() - 1},
      {"cut in the middle", compressed.size() / 2},
      {"only the magic number", 4},
      {"one byte", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    Bytes cut(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(c.keep));
    // Every cut, down to one byte, raises an IoError with the same text rather than
    // InvalidDataError.
    EXPECT_THAT([&] { DecodeStream(cut, 65536); }, ThrowsMessage<IoError>(Eq("Premature end of stream")));
  }
}

TEST(ZstdStreamTest, BadDataIsInvalidDataWithLibzstdsText) {
  Bytes content = MakeContent(1000);
  Bytes reservedBlock = {0x28, 0xb5, 0x2f, 0xfd, 0x20, 5, 0x2f, 0, 0, 'a', 'b', 'c', 'd', 'e'};
  Bytes checksummed;
  {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    // The checksum flag appends a content checksum, so flipping the final byte damages only the
    // checksum and not the blocks.
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    checksummed.resize(ZSTD_compressBound(content.size()));
    checksummed.resize(ZSTD_compress2(context, checksummed.data(), checksummed.size(), content.data(), content.size()));
    ZSTD_freeCCtx(context);
  }
  Bytes badChecksum = checksummed;
  badChecksum.back() ^= 0xff;
  Bytes notZstd = ToBytes("plain text, not a frame");
  struct Case {
    const char* intent;
    Bytes compressed;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a block of the reserved type", reservedBlock, "zstd: Data corruption detected"},
      {"content that does not match its checksum", badChecksum, "zstd: Restored data doesn't match checksum"},
      {"no frame at all", notZstd, "zstd: Unknown frame descriptor"},
      {"a window above 2^31", RawFrameWithWindow(0xa9, MakeContent(300)),
       "zstd: Frame requires too much memory for decoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Reads of kBelowContent keep libzstd on its streaming path, where a window above 2^31 is
    // refused.
    EXPECT_THAT([&] { DecodeStream(c.compressed, kBelowContent); }, ThrowsMessage<InvalidDataError>(Eq(c.message)));
  }
}

TEST(ZstdStreamTest, InputErrorsPassThrough) {
  // Each compressed byte arrives, and after that the input throws instead of ending. The test
  // expects the input's own error type and text to reach the caller unchanged.
  auto stream = Zstd::Decompress(std::make_unique<PieceStream>(Compress(MakeContent(300000)), 4096, true));
  EXPECT_THAT([&] { ReadAll(*stream); }, ThrowsMessage<IoError>(Eq("connection reset")));
}

TEST(ZstdStreamTest, AcceptsWindowsUpTo2To31) {
  const Bytes content = MakeContent(300);
  Bytes frame = RawFrameWithWindow(0xa8, content);  // exponent 21: a window of exactly 2^31
  ZSTD_frameHeader header{};
  // Confirms that the hand-written descriptor parses to a window of exactly 2^31, so the frame
  // tests what it claims to.
  ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  ASSERT_EQ(header.windowSize, 1ull << 31);
  {
    // A plain decoder context at libzstd's default limit refuses this frame, which shows that the
    // wrapper raises the limit.
    ZSTD_DCtx* plain = ZSTD_createDCtx();
    uint8_t out[64];
    ZSTD_outBuffer output{out, sizeof out, 0};
    ZSTD_inBuffer input{frame.data(), frame.size(), 0};
    std::size_t code = ZSTD_decompressStream(plain, &output, &input);
    ZSTD_freeDCtx(plain);
    ASSERT_TRUE(ZSTD_isError(code)) << "libzstd's default limit would take this frame";
  }
  EXPECT_EQ(DecodeStream(frame, kBelowContent), content);
}

// A real long-distance frame: the repeat lies beyond the default 2^27 window, so the compressor
// keeps a window of 2^28.
TEST(ZstdStreamTest, DecodesALongDistanceFrameFromTheZstdCommand) {
  test::TempFolder folder;
  // 2^27 plus 1 MiB is 135266304 bytes of zeros, so the second copy of head lies farther back than
  // the default window reaches.
  const std::size_t gap = (std::size_t{1} << 27) + (1 << 20);
  Bytes head = MakeContent(1 << 20, 7);
  Sha256 expected;
  {
    FileOutputStream out(folder / "big");
    Bytes zeros(1 << 20);
    out.Write(head);
    expected.Update(head);
    // Writes zeros in 1 MiB pieces: 129 writes fill the gap exactly, and the hash sees the same
    // bytes the file gets.
    for (std::size_t written = 0; written < gap; written += zeros.size()) {
      out.Write(zeros);
      expected.Update(zeros);
    }
    out.Write(head);
    expected.Update(head);
  }
  // Level 1 keeps the command quick; --long=31 lets it match the second head against the first
  // across the gap.
  RunCommand("zstd -q -1 --long=31 -f " + Quote(folder / "big") + " -o " + Quote(folder / "big.zst"));
  // Only the compressed file stays on disk.
  std::filesystem::remove(folder / "big");

  // 32 bytes hold any zstd frame header.
  Bytes start(32);
  FileInputStream(folder / "big.zst").Read(start);
  ZSTD_frameHeader header{};
  ASSERT_EQ(ZSTD_getFrameHeader(&header, start.data(), start.size()), 0u);
  ASSERT_GT(header.windowSize, 1ull << 27) << "the frame would not need a raised window limit";

  auto stream = Zstd::Decompress(std::make_unique<FileInputStream>(folder / "big.zst"));
  Sha256 actual;
  std::vector<uint8_t> buffer(1 << 17);
  int64_t total = 0;
  // Decodes in 128 KiB reads and hashes as it goes, so the 137363456-byte output is never held in
  // memory.
  while (std::size_t n = stream->Read(buffer)) {
    actual.Update(ByteView(buffer.data(), n));
    total += static_cast<int64_t>(n);
  }
  EXPECT_EQ(total, static_cast<int64_t>(gap + 2 * head.size()));
  EXPECT_EQ(actual.FinishHex(), expected.FinishHex());
}

// The ceiling is inclusive. The content's exact size passes, and one byte less fails with a
// message naming the ceiling.
TEST(ZstdMemoryTest, KeepsToTheCeiling) {
  const Bytes content = MakeContent(200000);
  const Bytes compressed = Compress(content);
  EXPECT_EQ(Zstd::Decompress(compressed, 200000), content) << "exactly the ceiling";
  EXPECT_THAT([&] { Zstd::Decompress(compressed, 199999); },
              ThrowsMessage<InvalidDataError>(Eq("decompresses to more than 199999 bytes")));
  EXPECT_THAT([&] { Zstd::Decompress(compressed, 0); },
              ThrowsMessage<InvalidDataError>(Eq("decompresses to more than 0 bytes")));
  // Empty input decodes to empty output even under a ceiling of 0.
  EXPECT_EQ(Zstd::Decompress(ByteView{}, 0), Bytes{}) << "nothing fits under a ceiling of 0";
  Bytes cut(compressed.begin(), compressed.end() - 1);
  // A frame cut short gives the same IoError as in the streaming route.
  EXPECT_THAT([&] { Zstd::Decompress(cut, 1 << 20); }, ThrowsMessage<IoError>(Eq("Premature end of stream")));
}

// A frame written as a stream does not state its size; its text is still decoded into one
// buffer with room after it for the JSON reader, not into one that grew to fit.
TEST(ZstdMemoryTest, AFrameWithoutItsSizeIsDecodedIntoOneBufferWithRoom) {
  // Grown 64 KiB at a time, a buffer would end 10 bytes after this content.
  const Bytes content = MakeContent(131072 - 10);
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // Turning the content-size flag off leaves the size out of the header, as a streamed frame does.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  Bytes compressed(ZSTD_compressBound(content.size()));
  const std::size_t n = ZSTD_compress2(context, compressed.data(), compressed.size(), content.data(), content.size());
  ZSTD_freeCCtx(context);
  ASSERT_FALSE(ZSTD_isError(n));
  compressed.resize(n);
  ASSERT_EQ(ZSTD_getFrameContentSize(compressed.data(), compressed.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  // Both the exact size and a ceiling of 1 MiB must decode, and each result must leave
  // kReadAheadRoom spare capacity.
  for (const int64_t ceiling : {int64_t{131072 - 10}, int64_t{1} << 20}) {
    const Bytes decoded = Zstd::Decompress(compressed, ceiling);
    EXPECT_EQ(decoded, content);
    EXPECT_GE(decoded.capacity() - decoded.size(), kReadAheadRoom) << ceiling;
  }
  // One byte under the content's 131062 bytes fails, and the message names the ceiling.
  EXPECT_THAT([&] { Zstd::Decompress(compressed, 131072 - 11); },
              ThrowsMessage<InvalidDataError>(Eq("decompresses to more than 131061 bytes")));
}

class ZstdPatchTest : public testing::Test {
 protected:
  // The patch that `zstd --patch-from` makes from `old` to `now`.
  Bytes MakePatch(ByteView old, ByteView now) {
    std::filesystem::path oldFile = folder_.Write("old", old);
    std::filesystem::path newFile = folder_.Write("new", now);
    std::filesystem::path patch = folder_ / "patch";
    // --patch-from makes a frame that refers to oldFile's bytes, so it decodes only against that
    // same old file.
    std::string command = "zstd -q -f --patch-from=" + Quote(oldFile) + " " + Quote(newFile) + " -o " + Quote(patch);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return ReadFileBytes(patch);
  }

  // The zstd command cannot make a patch to an empty file; the library can.
  static Bytes CompressAgainst(ByteView old, ByteView now) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    // The prefix holds for this one compression, which is the form --patch-from produces. The
    // checksum flag makes a wrong old file fail the frame's checksum.
    ZSTD_CCtx_refPrefix(context, old.data(), old.size());
    Bytes out(ZSTD_compressBound(now.size()));
    std::size_t n = ZSTD_compress2(context, out.data(), out.size(), now.data(), now.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
  }

  test::TempFolder folder_;
};

TEST_F(ZstdPatchTest, AppliesPatchesOfTheZstdCommand) {
  Bytes old = MakeContent(400000, 3);
  Bytes now = old;
  // Deletes 4000 bytes, overwrites 100 bytes and appends 3000, so now is 399000 bytes long.
  now.erase(now.begin() + 1000, now.begin() + 5000);
  std::fill(now.begin() + 200000, now.begin() + 200100, 'z');
  Bytes tail = MakeContent(3000, 4);
  now.insert(now.end(), tail.begin(), tail.end());
  Bytes patch = MakePatch(old, now);
  ASSERT_LT(patch.size(), now.size() / 10) << "the patch does not refer to the old file";
  const int64_t size = static_cast<int64_t>(now.size());

  EXPECT_EQ(Zstd::ApplyPatch(old, patch, size), now);
  // Too small an output fails inside libzstd with its own text. Too large an output fails
  // afterwards with the wrapper's text, which names the 399000 bytes actually produced.
  EXPECT_THAT([&] { Zstd::ApplyPatch(old, patch, size - 1); },
              ThrowsMessage<InvalidDataError>(Eq("zstd: Destination buffer is too small")));
  EXPECT_THAT([&] { Zstd::ApplyPatch(old, patch, size + 1); },
              ThrowsMessage<InvalidDataError>(Eq("the patch produced " + std::to_string(size) +
                                                 " bytes instead of " + std::to_string(size + 1))));
  Bytes otherOld = old;
  // Flipping one bit in the old file changes what the patch's matches copy, so the result no
  // longer matches the checksum.
  otherOld[100000] ^= 1;
  EXPECT_THAT([&] { Zstd::ApplyPatch(otherOld, patch, size); },
              ThrowsMessage<InvalidDataError>(StartsWith("zstd: ")))
      << "the wrong installed file fails the frame's checksum";
  Bytes cut(patch.begin(), patch.end() - 1);
  EXPECT_THAT([&] { Zstd::ApplyPatch(old, cut, size); }, ThrowsMessage<InvalidDataError>(StartsWith("zstd: ")))
      << "a patch cut short";
}

// The outcome of a decode: the output, or the type and text of what it raised.
struct Outcome {
  // Holds either the output or the text of an InvalidDataError; other exception types are not
  // caught and fail the test.
  std::optional<Bytes> out;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

Outcome OneShot(ByteView old, ByteView patch, int64_t size) {
  try {
    return {Zstd::ApplyPatch(old, patch, size), {}};
  } catch (const InvalidDataError& error) {
    return {std::nullopt, error.what()};
  }
}

Outcome InPlace(ByteView old, ByteView patch, int64_t size) {
  // Room beyond the output: the in-place decode must write only what it was given.
  Bytes room(static_cast<std::size_t>(size) + 64, 0xa5);
  try {
    Zstd::ApplyPatch(old, patch, std::span<uint8_t>(room.data(), static_cast<std::size_t>(size)), nullptr);
    EXPECT_TRUE(std::all_of(room.end() - 64, room.end(), [](uint8_t b) { return b == 0xa5; }));
    room.resize(static_cast<std::size_t>(size));
    return {room, {}};
  } catch (const InvalidDataError& error) {
    return {std::nullopt, error.what()};
  }
}

TEST_F(ZstdPatchTest, DecodesInPlaceAndReportsEachFinishedPiece) {
  // Mostly new content, so that the patch is large and its output comes in many pieces.
  Bytes old = MakeContent(300000, 5);
  Bytes now = old;
  Bytes fresh = MakeContent(3000000, 6);
  // Inserts 3000000 new bytes into 300000 old ones, for a result of 3300000 bytes.
  now.insert(now.begin() + 100000, fresh.begin(), fresh.end());
  // Made by the library (the zstd command is not there on Windows), in the same patch-from form.
  Bytes patch = CompressAgainst(old, now);
  Bytes out(now.size(), 0);
  std::vector<std::size_t> reports;
  // final_bytes is a prefix length. Each report is checked against the new content at the moment
  // it is made.
  Zstd::ApplyPatch(old, patch, out, [&](std::size_t final_bytes) {
    // What is reported final is already the new content, and stays so.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(final_bytes), now.begin()));
    reports.push_back(final_bytes);
  });
  EXPECT_EQ(out, now);
  // Reports rise and end at the full size; there must be more than two, so the output really came
  // in pieces.
  ASSERT_GT(reports.size(), 2u);
  EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
  EXPECT_EQ(reports.back(), now.size());

  // A report that throws ends the decode with what it threw.
  int calls = 0;
  EXPECT_THROW(Zstd::ApplyPatch(old, patch, out,
                                [&](std::size_t) {
                                  // The second report throws, and the check below shows no further
                                  // report follows it.
                                  if (++calls == 2) throw CancelledError();
                                }),
               CancelledError);
  EXPECT_EQ(calls, 2);
}

// The mapped route decodes in place, the in-memory route in one call: for every patch, right or
// wrong, both give the same bytes or raise the same text, so that no drive's route says other
// things of a patch than another's.
TEST_F(ZstdPatchTest, TheInPlaceDecodeAnswersAsTheOneShotDoes) {
  Bytes old = MakeContent(400000, 3);
  Bytes now = old;
  now.erase(now.begin() + 1000, now.begin() + 5000);
  Bytes tail = MakeContent(30000, 4);
  now.insert(now.end(), tail.begin(), tail.end());
  // Made by the library (the zstd command is not there on Windows), in the same patch-from form.
  const Bytes patch = CompressAgainst(old, now);
  const int64_t size = static_cast<int64_t>(now.size());
  Bytes other_old = old;
  other_old[100000] ^= 1;
  Bytes shorter_old(old.begin(), old.end() - 1);
  Bytes trailing = patch;
  // Nine bytes after the frame that belong to no frame.
  trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
  Bytes two = patch;
  const Bytes plain = Compress(tail);
  // A plain frame after the patch; the size asked for covers the output of both frames.
  two.insert(two.end(), plain.begin(), plain.end());

  struct Case {
    std::string intent;
    ByteView old;
    Bytes patch;
    int64_t size;
  };
  std::vector<Case> cases = {
      {"the right patch", old, patch, size},
      {"an output one byte too small", old, patch, size - 1},
      {"an output one byte too large", old, patch, size + 1},
      {"an output of nothing", old, patch, 0},
      {"another installed copy", other_old, patch, size},
      {"an installed copy a byte shorter", shorter_old, patch, size},
      {"bytes after the frame", old, trailing, size},
      {"a second frame after the patch", old, two, size + static_cast<int64_t>(tail.size())},
      {"no patch at all", old, {}, 0},
      {"no patch for some bytes", old, {}, 10},
      {"a size beyond the limit", old, patch, int64_t{2147483648}},
  };
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{20}, patch.size() / 2, patch.size() - 4,
                          patch.size() - 1})
    cases.push_back({"cut to " + std::to_string(cut) + " bytes", old, Bytes(patch.begin(), patch.begin() + cut), size});
  for (std::size_t at : {std::size_t{5}, std::size_t{12}, patch.size() / 3, patch.size() - 2}) {
    Bytes damaged = patch;
    // Flipping bit 6 damages the header, the blocks or the checksum, depending on where the byte
    // lies.
    damaged[at] ^= 0x40;
    cases.push_back({"a byte damaged at " + std::to_string(at), old, damaged, size});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    const Outcome one_shot = OneShot(c.old, c.patch, c.size);
    // No buffer of 2^31 bytes is made here: a null span of that length must be refused before
    // anything is written, and with the one-shot route's text.
    if (c.size > std::numeric_limits<int32_t>::max()) {
      EXPECT_THAT([&] { Zstd::ApplyPatch(c.old, c.patch, std::span<uint8_t>(static_cast<uint8_t*>(nullptr), static_cast<std::size_t>(c.size)), nullptr); },
                  ThrowsMessage<InvalidDataError>(Eq(one_shot.error)));
      continue;
    }
    const Outcome in_place = InPlace(c.old, c.patch, c.size);
    EXPECT_EQ(in_place.error, one_shot.error);
    EXPECT_EQ(in_place.out.has_value(), one_shot.out.has_value());
    // Compares the optional outputs themselves, so that two failures and two equal results both
    // count as agreement.
    EXPECT_TRUE(in_place.out == one_shot.out);
  }
}

TEST_F(ZstdPatchTest, EmptyResultsAndEmptyReferences) {
  Bytes old = MakeContent(5000);
  // A patch whose new content is empty decodes to nothing at size 0.
  EXPECT_EQ(Zstd::ApplyPatch(old, CompressAgainst(old, {}), 0), Bytes{}) << "a patch producing nothing";
  Bytes fresh = MakeContent(5000, 9);
  // A frame with no prefix decodes against an empty old file.
  EXPECT_EQ(Zstd::ApplyPatch({}, Compress(fresh), 5000), fresh) << "a plain frame against an empty file";
}

TEST_F(ZstdPatchTest, RefusesSizesBeyondWhatAPatchMayMake) {
  // Sizes must lie from 0 to 2^31 minus 1, and the message names the size refused.
  for (int64_t size : {int64_t{-1}, int64_t{2147483648}}) {
    EXPECT_THAT([&] { Zstd::ApplyPatch({}, {}, size); },
                ThrowsMessage<InvalidDataError>(Eq("a patch result of " + std::to_string(size) + " bytes is too big")));
  }
}

}  // namespace
}  // namespace zm
