/*
 * Checks LogFile, which appends one stamped line per Write and moves the file to a single .1
 * rotation once it has grown past its limit. Most tests inject a fixed clock so every stamp is
 * known in advance. They cover the stamp's form across offsets, day and year boundaries and times
 * before 1970, where the size limit falls, lines dropped without an exception when they cannot be
 * written, descriptors left open, and concurrent writers, whose lines must arrive whole and in
 * order.
 */
#include "launcher_core/settings/log_file.h"

#include <gtest/gtest.h>


#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"
#include "updates/disk/streams.h"

namespace zm::core {
namespace {

using namespace std::chrono;
using test::TempFolder;

std::string ReadText(const std::filesystem::path& path) {
  Bytes bytes = ReadFileBytes(path);
  return std::string(AsText(bytes));
}

// Builds a local time from a UTC day, the time within it, and the offset east of UTC; the stamp
// shows the UTC time plus the offset.
LocalTime At(sys_days day, milliseconds in_day, minutes offset) { return {day + in_day, offset}; }

// Every stamp from this clock reads 09:05:01.042 +01:00, that is 08:05:01.042 UTC plus sixty
// minutes.
LocalTime Fixed() { return At(2025y / March / 7, 8h + 5min + 1s + 42ms, 60min); }

TEST(LogFileTest, StampIsTheLocalTimeToTheMillisecondWithItsOffset) {
  struct Case {
    LocalTime time;
    std::string stamp;
    const char* intent;
  };
  // Offsets move the clock across days: 23:30 UTC at +60 minutes becomes 00:30 of the next day,
  // and 23:00 at +14 hours lands on the leap day at 13:00.
  const std::vector<Case> cases = {
      {Fixed(), "2025-03-07 09:05:01.042 +01:00", "an ordinary winter moment east of UTC"},
      {At(2025y / July / 1, 12h, 0min), "2025-07-01 12:00:00.000 +00:00", "UTC is written with a plus"},
      {At(2025y / July / 1, 12h, -210min), "2025-07-01 08:30:00.000 -03:30", "a negative offset with minutes"},
      {At(2025y / July / 1, 12h, 345min), "2025-07-01 17:45:00.000 +05:45", "an offset of 45 minutes"},
      {At(2024y / December / 31, 23h + 30min, 60min), "2025-01-01 00:30:00.000 +01:00",
       "the offset carries into a new year"},
      {At(2025y / January / 1, 15min, -60min), "2024-12-31 23:15:00.000 -01:00",
       "the offset goes back into the old year"},
      {At(2024y / February / 28, 23h, 14h), "2024-02-29 13:00:00.000 +14:00", "into a leap day"},
      {At(1969y / December / 31, 23h + 59min + 59s + 999ms, 0min), "1969-12-31 23:59:59.999 +00:00",
       "before 1970 the milliseconds still count up"},
      {At(2025y / March / 7, 9h + 999ms, -720min), "2025-03-06 21:00:00.999 -12:00", "the furthest west"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogFile::Stamp(c.time), c.stamp) << c.intent;
}

TEST(LogFileTest, WriteAppendsOneStampedLinePerCall) {
  TempFolder folder;
  // The third argument replaces the real clock, so all three lines share one stamp; an empty
  // message still gets the space after the stamp.
  LogFile log(folder / "launcher.log", LogFile::DefaultLimit, &Fixed);
  log.Write("update: nothing -> 2025.3.1.1");
  log.Write("");
  log.Write("Grüße \"quoted\"\tand a tab");
  EXPECT_EQ(ReadText(folder / "launcher.log"),
            "2025-03-07 09:05:01.042 +01:00 update: nothing -> 2025.3.1.1\n"
            "2025-03-07 09:05:01.042 +01:00 \n"
            "2025-03-07 09:05:01.042 +01:00 Grüße \"quoted\"\tand a tab\n");
}

TEST(LogFileTest, TheRealClockGivesTheSameForm) {
  TempFolder folder;
  LogFile log(folder / "launcher.log");
  log.Write("started");
  // The real clock's offset is unknown here, so only the shape of the line is matched.
  const std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{2}:\d{2} started\n)");
  const std::string text = ReadText(folder / "launcher.log");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST(LogFileTest, RotatesOnceTheFileIsAboveTheLimit) {
  const std::string line = "2025-03-07 09:05:01.042 +01:00 next\n";
  struct Case {
    int64_t size;  // of launcher.log before the write; -1: no file
    bool rotated;
    const char* intent;
  };
  // The size before the write decides: only a file strictly larger than the limit moves to .1,
  // replacing the older rotation, and the new line starts a fresh file.
  const std::vector<Case> cases = {
      {-1, false, "no file yet: it is created"},
      {0, false, "an empty file"},
      {LogFile::DefaultLimit - 1, false, "just below the limit"},
      {LogFile::DefaultLimit, false, "exactly the limit stays"},
      {LogFile::DefaultLimit + 1, true, "one byte above moves"},
      {3 * LogFile::DefaultLimit, true, "far above moves"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    // With no file, old is empty, so the unrotated expectation is just the new line.
    const std::string old(c.size < 0 ? 0 : static_cast<std::size_t>(c.size), 'x');
    if (c.size >= 0) folder.Write("launcher.log", old);
    folder.Write("launcher.log.1", "older rotation");
    LogFile log(folder / "launcher.log", LogFile::DefaultLimit, &Fixed);
    log.Write("next");
    if (c.rotated) {
      EXPECT_EQ(ReadText(folder / "launcher.log"), line) << c.intent;
      EXPECT_EQ(ReadText(folder / "launcher.log.1"), old) << "the older rotation is replaced: " << c.intent;
    } else {
      EXPECT_EQ(ReadText(folder / "launcher.log"), old + line) << c.intent;
      EXPECT_EQ(ReadText(folder / "launcher.log.1"), "older rotation") << c.intent;
    }
  }
}

TEST(LogFileTest, GrowsPastTheLimitByOneLineThenRotatesBeforeTheNext) {
  TempFolder folder;
  folder.Write("launcher.log", std::string(90, 'x'));
  LogFile log(folder / "launcher.log", 100, &Fixed);
  log.Write("first");  // 90 bytes are not above 100: appended, now 127
  // 127 is the 90 old bytes plus the 30-character stamp, a space, the five letters and a newline.
  EXPECT_EQ(std::filesystem::file_size(folder / "launcher.log"), 127u);
  EXPECT_FALSE(std::filesystem::exists(folder / "launcher.log.1"));
  // 127 is now above 100, so this write first moves the whole file to .1 and then starts anew.
  log.Write("second");
  EXPECT_EQ(std::filesystem::file_size(folder / "launcher.log.1"), 127u);
  EXPECT_EQ(ReadText(folder / "launcher.log"), "2025-03-07 09:05:01.042 +01:00 second\n");
}

TEST(LogFileTest, ALineThatCannotBeWrittenIsDroppedQuietly) {
  TempFolder folder;
  // The parent folder is missing; Write does not create it and does not throw.
  LogFile missing(folder / "gone" / "launcher.log", LogFile::DefaultLimit, &Fixed);
  EXPECT_NO_THROW(missing.Write("lost"));
  EXPECT_FALSE(std::filesystem::exists(folder / "gone"));

  std::filesystem::create_directory(folder / "launcher.log");
  LogFile folder_in_place(folder / "launcher.log", LogFile::DefaultLimit, &Fixed);
  EXPECT_NO_THROW(folder_in_place.Write("lost"));

  // A full log whose rotation cannot take place is not grown further.
  TempFolder other;
  other.Write("launcher.log", std::string(200, 'x'));
  // A folder holding content at launcher.log.1 keeps the rotation from happening, and the size
  // check below shows the line was not appended instead.
  std::filesystem::create_directories(other / "launcher.log.1" / "busy");
  LogFile stuck(other / "launcher.log", 100, &Fixed);
  EXPECT_NO_THROW(stuck.Write("lost"));
  EXPECT_EQ(std::filesystem::file_size(other / "launcher.log"), 200u);
}

TEST(LogFileTest, LeavesNoDescriptorOpen) {
  auto open_count = [] {
    int count = 0;
    // /proc/self/fd lists the process's open descriptors; the iterator's own one is counted both
    // times, so equal counts show that each Write closed what it opened.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++count;
    }
    return count;
  };
  TempFolder folder;
  LogFile log(folder / "launcher.log", LogFile::DefaultLimit, &Fixed);
  const int before = open_count();
  log.Write("one");
  log.Write("two");
  EXPECT_EQ(open_count(), before);
}

// Lines from many threads arrive whole, none lost, each thread's own in its order; with a small
// limit, rotations happen between whole lines.
TEST(LogFileTest, ConcurrentWritersNeverInterleave) {
  struct Case {
    int64_t limit;
    const char* intent;
  };
  const std::vector<Case> cases = {
      {LogFile::DefaultLimit, "no rotation: every line is kept"},
      {2000, "rotations in between: the lines left are whole"},
  };
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  // Any interleaving of two writes would break the prefix or the run of 80 letters that each
  // thread writes in its own letter.
  const std::regex form(R"(2025-03-07 09:05:01\.042 \+01:00 thread (\d) line (\d+) [a-z]{80})");
  for (const Case& c : cases) {
    TempFolder folder;
    LogFile log(folder / "launcher.log", c.limit, &Fixed);
    {
      // A jthread joins when destroyed, so leaving this block waits for every writer.
      std::vector<std::jthread> writers;
      for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&log, t] {
          for (int i = 0; i < kLines; ++i) {
            log.Write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                      std::string(80, static_cast<char>('a' + t)));
          }
        });
      }
    }
    // operator[] gives 0 for a thread not yet seen, so its first line may have any number.
    std::map<int, int> next;  // thread -> the line expected after the last one seen
    int total = 0;
    // The rotation holds the older lines and is read first, so each thread's numbers must keep
    // rising across both files.
    for (const char* name : {"launcher.log.1", "launcher.log"}) {
      if (!std::filesystem::exists(folder / name)) continue;
      std::istringstream lines(ReadText(folder / name));
      for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, form)) << c.intent << ": " << line;
        const int thread = std::stoi(match[1]);
        const int number = std::stoi(match[2]);
        EXPECT_GE(number, next[thread]) << "out of order: " << c.intent;
        next[thread] = number + 1;
        ++total;
      }
    }
    // Only one .1 is kept, so lines rotated out earlier are gone and only a positive count can be
    // demanded.
    if (c.limit == LogFile::DefaultLimit) EXPECT_EQ(total, kThreads * kLines) << c.intent;
    else EXPECT_GT(total, 0) << c.intent;
  }
}

}  // namespace
}  // namespace zm::core
