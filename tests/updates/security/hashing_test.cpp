/*
 * Tests SHA-256 hashing at every level it is used: whole files, the hex-text check, the Sha256Text
 * value type, the incremental Sha256 and HashingWriter. Each level is compared with three fixed
 * digests. HashingWriter passes bytes on to another OutputStream while it counts and hashes them.
 * RecordingStream plays that inner stream: it keeps every byte and counts flushes, and it can be
 * set to throw, so the tests can see what was passed on and what happens when the inner write
 * fails.
 */
#include "updates/security/hashing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/documents/sha256_text.h"

namespace zm {
namespace {

// The cases below pair these digests with empty content, "abc" and one million 'a' characters.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kMillionASha256[] = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(HashingTest, Sha256FileMatchesKnownDigests) {
  struct Case {
    const char* intent;
    std::string content;
    const char* sha256;
  };
  const std::vector<Case> cases = {
      {"an empty file", "", kEmptySha256},
      {"a short file", "abc", kAbcSha256},
      {"a file many read buffers long, ending inside one", std::string(1000000, 'a'), kMillionASha256},
  };
  test::TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_EQ(Hashing::Sha256File(folder.Write("file", c.content)), c.sha256);
  }
}

TEST(HashingTest, Sha256FilePassesFileSystemErrorsThrough) {
  test::TempFolder folder;
  // The thrown IoError must name the file it could not read.
  EXPECT_THAT([&] { Hashing::Sha256File(folder / "missing"); },
              testing::ThrowsMessage<IoError>(testing::HasSubstr("missing")));
}

TEST(HashingTest, IsSha256AcceptsOnlyLowerCaseHexOf64Digits) {
  struct Case {
    const char* intent;
    std::optional<std::string> text;
    bool expected;
  };
  const std::string good = kAbcSha256;
  const std::vector<Case> cases = {
      {"a computed hash", good, true},
      {"all digits", std::string(64, '0'), true},
      {"one upper-case digit", "A" + good.substr(1), false},
      {"63 digits", good.substr(1), false},
      {"65 digits", good + "0", false},
      {"a letter past f", "g" + good.substr(1), false},
      {"empty", "", false},
      {"absent", std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Hashing::IsSha256(c.text), c.expected) << c.intent;
}

// Entries keep a right hash as its 32 bytes; every other text must come back exactly as given,
// so that a document reads, compares and writes back unchanged until the shape rules refuse it.
TEST(Sha256TextTest, KeepsEveryTextAsGiven) {
  struct Case {
    const char* intent;
    std::string text;
    bool is_sha256;
  };
  const std::string good = kAbcSha256;
  std::string upper = good;
  // The cast to unsigned char keeps toupper defined for every char value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"a computed hash", good, true},
      {"all zero digits", std::string(64, '0'), true},
      {"upper-case digits", upper, false},
      {"63 digits", good.substr(1), false},
      {"a letter past f", "g" + good.substr(1), false},
      {"a short text", "ab", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    const Sha256Text hash(c.text);
    EXPECT_EQ(hash.IsSha256(), c.is_sha256) << c.intent;
    EXPECT_EQ(hash.Hex(), c.text) << c.intent;
    EXPECT_EQ(hash, c.text) << c.intent;
    EXPECT_EQ(hash.empty(), c.text.empty()) << c.intent;
    // Storage supplied by the caller, which View may use to build the hex text of a hash kept as
    // bytes.
    Sha256Text::Room room;
    EXPECT_EQ(hash.View(room), c.text) << c.intent;
    // Copies and moves stand on their own: the original is gone before they are read.
    auto original = std::make_unique<Sha256Text>(c.text);
    Sha256Text copy(*original);
    Sha256Text assigned("other");
    assigned = *original;
    Sha256Text moved(std::move(*original));
    // The original is freed before the copies are read, so a copy that still pointed into it would
    // show up here.
    original.reset();
    EXPECT_EQ(copy, c.text) << c.intent;
    EXPECT_EQ(assigned, c.text) << c.intent;
    EXPECT_EQ(moved, c.text) << c.intent;
  }
  EXPECT_NE(Sha256Text(good), Sha256Text(upper)) << "a hash and its upper-case text differ, as texts do";
  EXPECT_NE(Sha256Text(good), upper);
  // Turning a hash into bytes and back with Of must give the same text.
  EXPECT_EQ(Sha256Text(good), Sha256Text::Of(Sha256Text(good).Bytes()));
  Sha256 sha;
  sha.Update(AsBytes("abc"));
  EXPECT_EQ(Sha256Text(good), sha.Finish()) << "compares with a computed digest";
  EXPECT_FALSE(Sha256Text(upper) == Sha256Text(upper).Bytes()) << "a text that is no hash equals no digest";
}

TEST(Sha256Test, PiecesHashAsTheWholeAndFinishStartsAgain) {
  const std::string text(1000000, 'a');
  // 63, 64 and 65 bytes sit on either side of the 64-byte SHA-256 block; 1 and the whole text are
  // the extremes.
  for (std::size_t piece : {1u, 63u, 64u, 65u, 4096u, 1000000u}) {
    Sha256 hash;
    for (std::size_t at = 0; at < text.size(); at += piece)
      hash.Update(AsBytes(std::string_view(text).substr(at, piece)));
    EXPECT_EQ(hash.FinishHex(), kMillionASha256) << "pieces of " << piece;
    // With no Update after the first finish, the second finish must give the empty digest, showing
    // that finishing starts the hash again.
    EXPECT_EQ(hash.FinishHex(), kEmptySha256) << "after finishing, pieces of " << piece;
  }
}

// Keeps what it receives; can be told to fail.
class RecordingStream final : public OutputStream {
 public:
  void Write(ByteView bytes) override {
    // Throws before appending, so a failed write adds nothing to written.
    if (fail) throw IoError("disk full");
    written.insert(written.end(), bytes.begin(), bytes.end());
  }
  void Flush() override { ++flushes; }

  Bytes written;
  int flushes = 0;
  bool fail = false;
};

TEST(HashingWriterTest, ForwardsCountsAndHashesEveryByte) {
  RecordingStream inner;
  HashingWriter writer(inner);
  writer.Write(AsBytes("a"));
  // An empty write must change neither the count nor the hash.
  writer.Write(AsBytes(""));
  writer.Write(AsBytes("bc"));
  writer.Flush();
  EXPECT_EQ(AsText(inner.written), "abc");
  EXPECT_EQ(inner.flushes, 1);
  EXPECT_EQ(writer.Length(), 3);
  EXPECT_EQ(writer.Sha256Hex(), kAbcSha256);
  // The hash starts again from nothing; the count keeps what was written.
  EXPECT_EQ(writer.Sha256Hex(), kEmptySha256);
  // The length is the total of 1 + 0 + 2 bytes and is not reset by reading the hash.
  EXPECT_EQ(writer.Length(), 3);
}

TEST(HashingWriterTest, NothingWrittenIsLengthZeroAndTheEmptyHash) {
  RecordingStream inner;
  HashingWriter writer(inner);
  EXPECT_EQ(writer.Length(), 0);
  EXPECT_EQ(writer.Sha256Hex(), kEmptySha256);
}

TEST(HashingWriterTest, FailedInnerWriteLeavesTheCountAndPassesTheErrorThrough) {
  RecordingStream inner;
  HashingWriter writer(inner);
  writer.Write(AsBytes("ab"));
  inner.fail = true;
  EXPECT_THROW(writer.Write(AsBytes("c")), IoError);
  // The count stays at the 2 bytes that got through, so the bytes of a failed write are not
  // counted.
  EXPECT_EQ(writer.Length(), 2);
}

}  // namespace
}  // namespace zm
