/*
 * Tests TarReader against archives built by the release publisher's MakeTar. It covers entries and
 * their data in order, the stored type flag, UTF-8 names read on another thread without changing
 * the process locale, skipping of unread data, and the errors of cut, garbage and failing input.
 * Each archive reaches the reader through an InputStream that hands out only a few bytes per read,
 * so headers and data are put together from many reads.
 */
#include "updates/codecs/tar_reader.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "support/release_publisher.h"
#include "updates/common/errors.h"

namespace zm {
namespace {

class BytesInput final : public InputStream {
 public:
  // Pieces of 7 bytes by default, so that no header arrives in one read.
  explicit BytesInput(Bytes bytes, std::size_t piece = 7) : bytes_(std::move(bytes)), piece_(piece) {}
  std::size_t Read(std::span<uint8_t> buffer) override {
    // Takes the smallest of the caller's room, the piece and what is left; once everything is out
    // this is 0, which is the end of input.
    std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - at_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

class FailingInput final : public InputStream {
 public:
  // Throws on every read, so the reader fails before it has seen any header.
  std::size_t Read(std::span<uint8_t>) override { throw IoError("disk gone"); }
};

Bytes MakeTar(const std::vector<test::TarEntrySpec>& entries) { return test::ReleasePublisher::MakeTar(entries); }

TEST(TarReaderTest, YieldsEntriesInOrderWithTheirData) {
  BytesInput input(MakeTar({{"a.txt", "alpha"},
                            {"dir", "", '5'},
                            {"empty", ""},
                            {"link", "", '2', "a.txt"},
                            {"données/é.bin", std::string(200000, 'x')}}));
  TarReader reader(input);
  struct Seen {
    char type;
    std::string name;
    bool has_data;
    std::string data;
  };
  std::vector<Seen> seen;
  while (auto entry = reader.Next()) {
    std::string data;
    // Data is read only when HasData is set; the test expects the empty file to have none.
    if (entry->HasData) data = std::string(AsText(ReadAll(reader.Data())));
    seen.push_back({entry->Type, entry->Name, entry->HasData, data});
  }
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].data, "alpha");
  EXPECT_EQ(seen[1].type, '5');
  EXPECT_FALSE(seen[2].has_data) << "an empty file has no data stream";
  EXPECT_EQ(seen[3].type, '2');
  EXPECT_EQ(seen[4].name, "données/é.bin");
  EXPECT_EQ(seen[4].data.size(), 200000u);
}

TEST(TarReaderTest, TheStoredTypeFlagTellsARegularFileFromWhatOnlyPassesForOne) {
  struct Case {
    const char* intent;
    char stored;
    std::string name;
    char type;
  };
  const std::vector<Case> cases = {
      {"a regular file", '0', "a.bin", '0'},
      {"the old-style NUL flag is a regular file", '\0', "a.bin", '0'},
      {"a contiguous file", '7', "a.bin", '7'},
      {"a sparse file", 'S', "a.bin", 'S'},
      {"an unknown flag", 'Q', "a.bin", 'Q'},
      {"behind an extended header of its own", '7', std::string(120, 'n') + "/é.bin", '7'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Behind an entry that the reader skips, so that the header lies well inside the stream.
    BytesInput input(MakeTar({{"before", std::string(300000, 'b')}, {c.name, "data", c.stored}, {"after", "z"}}), 4096);
    TarReader reader(input);
    ASSERT_TRUE(reader.Next());
    const auto entry = reader.Next();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Name, c.name);
    EXPECT_EQ(entry->Type, c.type);
    // Only a regular file, stored as '0' or as NUL, carries data; every other flag comes back as
    // stored, with no data stream.
    EXPECT_EQ(entry->HasData, c.type == '0');
    if (entry->HasData) {
      EXPECT_EQ(AsText(ReadAll(reader.Data())), "data");
    }
    const auto after = reader.Next();
    ASSERT_TRUE(after);
    // The entry after it is still found, whether or not its data was read.
    EXPECT_EQ(after->Type, '0');
  }
}

TEST(TarReaderTest, NamesAreReadAsUtf8WithoutTouchingTheProcesssLocale) {
  // Records the locale now, to show afterwards that reading the names did not change it.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  std::string name;
  // On a thread of its own, as the download's workers read packs.
  std::thread([&] {
    BytesInput input(MakeTar({{"données/é.bin", "x"}}));
    TarReader reader(input);
    if (auto entry = reader.Next()) name = entry->Name;
  }).join();
  EXPECT_EQ(name, "données/é.bin");
  EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), before);
}

TEST(TarReaderTest, UnreadDataIsSkipped) {
  BytesInput input(MakeTar({{"big", std::string(100000, 'b')}, {"next", "n"}}));
  TarReader reader(input);
  // The first entry's 100000 bytes are never read, so this Next must step over them to reach the
  // next header.
  ASSERT_TRUE(reader.Next());
  auto next = reader.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Name, "next");
  EXPECT_EQ(AsText(ReadAll(reader.Data())), "n");
}

TEST(TarReaderTest, FaultsAreReported) {
  Bytes tar = MakeTar({{"a", std::string(5000, 'a')}});
  // Keeps the first 1000 bytes of an archive whose one entry holds 5000. The error may come from
  // Next or from reading the data, and the check accepts either.
  Bytes cut(tar.begin(), tar.begin() + 1000);
  BytesInput cut_input(cut);
  TarReader cut_reader(cut_input);
  EXPECT_THROW(
      {
        cut_reader.Next();
        ReadAll(cut_reader.Data());
      },
      InvalidDataError);

  BytesInput garbage(Bytes(1024, 'g'));
  EXPECT_THROW(TarReader(garbage).Next(), InvalidDataError);

  FailingInput failing;
  EXPECT_THROW(TarReader(failing).Next(), IoError) << "the input's own error passes through";
}

}  // namespace
}  // namespace zm
