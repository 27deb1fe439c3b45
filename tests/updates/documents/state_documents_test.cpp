/*
 * Tests the JSON documents that record a client's state, namely InstalledState, Journal with its
 * JournalStep entries, SkipList and LoginFile, through ReadText and WriteText round trips. It also
 * tests the file helpers WriteFileAtomic and ReadFileIfExists. The document tests fix which
 * optional members are left out when they have no value, how unknown step ops survive a read and a
 * write, and the order keys are written in. The file tests check that a write passes through a
 * ".new" file beside the target, and that a failed write leaves the old document as it was.
 */
#include "updates/documents/state_documents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/format_text.h"
#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/disk/streams.h"
#include "updates/json/format.h"

namespace zm {
namespace {

using test::ReadText;
using test::WriteText;

TEST(StateDocumentsTest, InstalledStateWithoutPreviousStaysWithout) {
  InstalledState state = ReadText<InstalledState>(
      R"({"schema": 1, "version": "2024.5.1.1", "serial": 3, "platform": "linux-x64",
          "installed": "2024-05-01T10:00:00+00:00", "files": {}})");
  EXPECT_FALSE(state.Previous());
  // An empty files object still reads as present, so an empty map is kept apart from a missing
  // one.
  ASSERT_TRUE(state.Files());
  std::string written = WriteText(state);
  EXPECT_EQ(written.find("previous"), std::string::npos) << written;
  // The written text reading back equal shows that an absent previous survives the round trip, and
  // is not turned into an empty value.
  EXPECT_EQ(ReadText<InstalledState>(written), state);
}

TEST(StateDocumentsTest, JournalCarriesFromAndSkipOnlyWhenTheyHaveValues) {
  InstalledState state(1, "2024.5.1.1", 3, "linux-x64", Timestamp::UtcNow(), FileMap{});
  struct Case {
    const char* intent;
    Journal journal;
    bool from;
    bool skip;
  };
  // The first row passes nullopt where the second passes a version, and only the second passes a
  // SkipList; those two arguments decide whether the keys appear.
  const std::vector<Case> cases = {
      {"a first install has neither",
       Journal(1, "update", std::nullopt, "2024.5.1.1", "/c/.zm/staging/2024.5.1.1/files", "/c/.zm/backup/before-install",
               std::vector<JournalStep>{JournalStep("install", "a")}, state),
       false, false},
      {"a rollback has both",
       Journal(1, "rollback", "2024.5.1.1", "2024.4.1.1", "/c/.zm/backup/2024.4.1.1",
               "/c/.zm/staging/rolled-back-2024.5.1.1", std::vector<JournalStep>{JournalStep("link", "b", "a")}, state,
               SkipList{"2024.5.1.1"}),
       true, true},
  };
  for (const auto& row : cases) {
    std::string written = WriteText(row.journal);
    // The key is searched with its quotes so a word inside some value cannot count as the member.
    EXPECT_EQ(written.find("\"from\"") != std::string::npos, row.from) << row.intent;
    EXPECT_EQ(written.find("\"skip\"") != std::string::npos, row.skip) << row.intent;
    EXPECT_EQ(ReadText<Journal>(written), row.journal) << row.intent;
  }
  // A step other than "link" carries no link member.
  EXPECT_EQ(WriteText(JournalStep("install", "a")), "{\n  \"op\": \"install\",\n  \"path\": \"a\"\n}");
}

// The ops' texts are what stored journals hold, also those of older launchers: each reads as
// its op and is written back as it was; any other text is kept as read, for the run to refuse.
TEST(StateDocumentsTest, JournalStepOpsReadAndWriteTheirStoredTexts) {
  // Only the exact lower-case texts map to named ops. A capitalised text and the empty text both
  // fall to Other, while OpText still returns what was read.
  const struct {
    std::string text;
    JournalOp op;
  } rows[] = {
      {"install", JournalOp::Install}, {"backup", JournalOp::Backup}, {"link", JournalOp::Link},
      {"frobnicate", JournalOp::Other}, {"Install", JournalOp::Other}, {"", JournalOp::Other},
  };
  for (const auto& row : rows) {
    const std::string json = R"({"op": ")" + row.text + R"(", "path": "a"})";
    const JournalStep step = ReadText<JournalStep>(json);
    EXPECT_EQ(step.Op(), row.op) << row.text;
    EXPECT_EQ(step.OpText(), row.text);
    EXPECT_EQ(ReadText<JournalStep>(WriteText(step)), step) << row.text;
    // For a named op, a step built from the enum equals the one read from text and writes the same
    // text, so the enum and the stored text stay in step.
    if (row.op != JournalOp::Other) {
      EXPECT_EQ(JournalStep(row.op, "a"), step) << row.text;
      EXPECT_EQ(WriteText(JournalStep(row.op, "a")), WriteText(step)) << row.text;
    }
  }
  // Two Other steps with different texts are unequal, so equality compares the stored text and not
  // only the op.
  EXPECT_NE(ReadText<JournalStep>(R"({"op": "frobnicate", "path": "a"})"),
            ReadText<JournalStep>(R"({"op": "frobnicated", "path": "a"})"));
  // A default-built step matches one read with an empty op text: op Other, text empty.
  EXPECT_EQ(JournalStep().Op(), JournalOp::Other);
  EXPECT_EQ(JournalStep().OpText(), "");
}

// A journal with only schema, kind and to reads without error: the missing steps and state are
// empty optionals, and the two paths are empty.
TEST(StateDocumentsTest, JournalWithoutItsPartsReadsWithThemAbsent) {
  Journal journal = ReadText<Journal>(R"({"schema": 1, "kind": "update", "to": "2024.5.1.1"})");
  EXPECT_FALSE(journal.Steps());
  EXPECT_FALSE(journal.State());
  EXPECT_TRUE(journal.Source().empty());
  EXPECT_TRUE(journal.Backup().empty());
}

// A skip list is stored as a bare array of strings; an object around it, or an element that is not
// a string, raises InvalidDataError.
TEST(StateDocumentsTest, SkipListIsABareArray) {
  EXPECT_TRUE(ReadText<SkipList>("[]").empty());
  EXPECT_EQ(ReadText<SkipList>(R"(["2024.5.1.1", "2024.4.1.1"])"), (SkipList{"2024.5.1.1", "2024.4.1.1"}));
  EXPECT_THROW(ReadText<SkipList>(R"({"skip": []})"), InvalidDataError);
  EXPECT_THROW(ReadText<SkipList>(R"([1])"), InvalidDataError);
}

// The key "10" is written before "9", which is byte order of the key texts, since '1' sorts below
// '9', rather than numeric order. Within each value, build comes before assetsHash.
TEST(StateDocumentsTest, LoginFileListsVersionTenBeforeNine) {
  LoginFile file(1, 12, LoginMap{{"9", LoginValues("b", "h")}, {"10", LoginValues("c", "i")}});
  EXPECT_EQ(WriteText(file), R"({
  "schema": 1,
  "serial": 12,
  "login": {
    "10": {
      "build": "c",
      "assetsHash": "i"
    },
    "9": {
      "build": "b",
      "assetsHash": "h"
    }
  }
})");
}

// ---- durable writes ------------------------------------------------------------------------

TEST(AtomicFileTest, ReplacesTheDocumentAndLeavesNoNewFile) {
  test::TempFolder folder;
  auto path = folder / "installed.json";
  struct Case {
    const char* intent;
    bool existing;
    bool stale_new;
  };
  const std::vector<Case> cases = {
      {"a first write creates the document", false, false},
      {"a later write replaces it", true, false},
      {"a stale .new file from a crash is overwritten, not kept", true, true},
  };
  for (const auto& row : cases) {
    std::filesystem::remove(path);
    // The old content is longer than "{}", so a write that replaced bytes without truncating would
    // leave a tail that the comparison catches.
    if (row.existing) folder.Write("installed.json", "old content that is longer");
    if (row.stale_new) folder.Write("installed.json.new", "stale half-written");
    WriteFileAtomic(path, AsBytes("{}"));
    EXPECT_EQ(ReadFileIfExists(path), ToBytes("{}")) << row.intent;
    EXPECT_FALSE(std::filesystem::exists(folder / "installed.json.new")) << row.intent;
  }
}

TEST(AtomicFileTest, FailedWriteKeepsTheOldDocument) {
  test::TempFolder folder;
  auto path = folder / "skip.json";
  folder.Write("skip.json", "[]");
  // A folder where the ".new" file belongs makes the write fail before the rename.
  std::filesystem::create_directory(folder / "skip.json.new");
  EXPECT_THROW(WriteFileAtomic(path, AsBytes("[\"x\"]")), IoError);
  EXPECT_EQ(ReadFileIfExists(path), ToBytes("[]"));
  // A missing parent folder is not created: the write raises IoError.
  EXPECT_THROW(WriteFileAtomic(folder / "missing" / "journal.json", AsBytes("{}")), IoError);
}

TEST(AtomicFileTest, StreamedDocumentIsWrittenWholeOrNotAtAll) {
  test::TempFolder folder;
  auto path = folder / "installed.json";
  FileMap files;
  // 2000 entries, each with a 64-character value, make a large document for the streamed form.
  for (int i = 0; i < 2000; ++i) files.Set("data/file-" + std::to_string(i), FileEntry(i, std::string(64, 'a'), i + 1));
  const InstalledState state(1, "2024.5.1.1", 3, "linux-x64", Timestamp(), files);
  WriteFileAtomic(path, [&](OutputStream& out) { Format::Write(state, out); });
  // The streamed write must give exactly the bytes that the one-shot Format::Write returns.
  EXPECT_EQ(ReadFileIfExists(path), Format::Write(state));
  EXPECT_FALSE(std::filesystem::exists(folder / "installed.json.new"));

  // A writer that fails halfway leaves the document as it was and no part of the new one.
  EXPECT_THROW(WriteFileAtomic(path,
                               [&](OutputStream& out) {
                                 out.Write(AsBytes("{\"schema\": 1,"));
                                 // The writer throws after sending part of a document; the IoError
                                 // reaches the caller, and the partial bytes must reach neither
                                 // the target nor a leftover ".new" file.
                                 throw IoError("disk full");
                               }),
               IoError);
  EXPECT_EQ(ReadFileIfExists(path), Format::Write(state));
  EXPECT_FALSE(std::filesystem::exists(folder / "installed.json.new"));
}

// Three outcomes are kept apart: a missing file gives nullopt, an empty file gives empty Bytes,
// and a folder at the path raises IoError.
TEST(AtomicFileTest, ReadIfExistsTellsAbsentFromUnreadable) {
  test::TempFolder folder;
  EXPECT_EQ(ReadFileIfExists(folder / "login.json"), std::nullopt);
  folder.Write("login.json", "");
  EXPECT_EQ(ReadFileIfExists(folder / "login.json"), Bytes{});
  std::filesystem::create_directory(folder / "journal.json");
  EXPECT_THROW(ReadFileIfExists(folder / "journal.json"), IoError);
}

}  // namespace
}  // namespace zm
