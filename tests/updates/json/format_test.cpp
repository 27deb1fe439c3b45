/*
 * Checks the JSON document format from both sides: which texts each record type accepts, how a
 * refusal reports its reason with a $-rooted member path or a line and byte, how timestamps, raw
 * JSON and optional flags are read, and how writing lays out, escapes and streams values. Most
 * tests are tables of cases run in a loop, and each row carries an intent that labels any failure.
 * RefusalOf reads a text that must fail and returns the message, after checking that the JSON
 * reader's fault is nested inside it as its cause. ExpectRoundTrip and ReadsOrRefusesCleanly wrap
 * ReadText and WriteText in the same way. The timestamp reading tests run under a fixture that
 * pins the process time zone and restores it afterwards.
 */
#include "updates/json/format.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/format_text.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "updates/codecs/zstd.h"
#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/disk/streams.h"

namespace zm {
namespace {

using test::ReadText;
using test::WriteText;

// The message of the InvalidDataError that reading `text` as T raises, after checking that the
// JSON reader's own fault is kept as its cause and is what the message reports.
template <typename T>
std::string RefusalOf(std::string_view text) {
  // Any exception other than InvalidDataError escapes and fails the calling test. A text that is
  // accepted falls through to the failure below the handler.
  try {
    ReadText<T>(text);
  } catch (const InvalidDataError& error) {
    std::string message = error.what();
    try {
      // rethrow_if_nested throws the stored cause when the error carries one and returns
      // otherwise, so reaching the next line means the refusal has no cause.
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "no inner cause for: " << message;
    } catch (const JsonError& cause) {
      // The outer message must quote the cause's text, so the log shows the parser's own words and
      // position.
      EXPECT_NE(message.find(cause.what()), std::string::npos) << message;
    } catch (...) {
      ADD_FAILURE() << "inner cause is not a JsonError: " << message;
    }
    // The message is returned even when the cause check failed, so the caller can still search it
    // for its expected fragment.
    return message;
  }
  ADD_FAILURE() << "accepted: " << text;
  // An empty message contains no expected fragment, so an accepted text also fails the caller's
  // search.
  return {};
}

// Seconds since 1970 of a UTC reading, for every year the timestamps hold (the C runtime of
// Windows stops at 3000).
time_t UtcSeconds(struct tm* parts) {
  using namespace std::chrono;
  // std::chrono's civil calendar counts days from 1970 itself, so leap years and years past 2038
  // or 3000 need neither timegm nor the C runtime's range. The fields are taken as already
  // normalized.
  const sys_days date = year{parts->tm_year + 1900} / month{static_cast<unsigned>(parts->tm_mon + 1)} /
                        day{static_cast<unsigned>(parts->tm_mday)};
  // Days become seconds and the clock time is added, with no zone and no leap seconds. For
  // example, 1970-01-02 01:00:00 gives 86400 + 3600 = 90000.
  return static_cast<time_t>(date.time_since_epoch().count()) * 86400 + parts->tm_hour * 3600 + parts->tm_min * 60 +
         parts->tm_sec;
}

// 100-ns ticks since 0001-01-01 of a UTC clock reading.
int64_t UtcTicks(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int64_t fraction = 0) {
  // Only the date and clock fields are filled. The rest stay zero, and UtcSeconds never reads
  // them.
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // kUnixEpochTicks moves the count from 1970 to year 1, and fraction is added as raw 100-ns
  // ticks, so 1234567 means .1234567 of a second.
  return Timestamp::kUnixEpochTicks + static_cast<int64_t>(UtcSeconds(&parts)) * Timestamp::kTicksPerSecond + fraction;
}

std::string Channel(std::string_view members) {
  return std::string(R"({"schema": 1, "serial": 5, "version": "2024.5.1.1", )") + std::string(members) + "}";
}

// Nested(3) is "[[[]]]". Used as an object member, it adds its depth to the object's own level.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---- refusals ------------------------------------------------------------------------------

struct Refusal {
  const char* intent;
  std::string document;  // a manifest unless it begins like a channel file
  std::string expected;  // part of the message
};

// Each row must be refused with the record type's prefix and a message containing `expected`.
// Positions are line and 1-based byte of the first bad byte: in {"schema": 1,} the closing brace
// right after the comma is byte 14. In the last row, the 52 fixed bytes plus "version": and a
// space fill bytes up to 63, so the n of nul is byte 64.
TEST(FormatReadTest, RefusesWhatDoesNotFitWithReasonAndPath) {
  // The integer rows show that integer members take no strings, fractions, exponents, nulls or
  // out-of-range values. The row with 65 levels counts the outer object plus 64 arrays.
  const std::vector<Refusal> cases = {
      {"a number in a string", Channel(R"("remindMinutes": "5")"), "expected an integer, got a string at $.remindMinutes"},
      {"a fraction", Channel(R"("remindMinutes": 5.0)"), "fraction or an exponent at $.remindMinutes"},
      {"an exponent", Channel(R"("remindMinutes": 5e0)"), "fraction or an exponent at $.remindMinutes"},
      {"null for an integer", Channel(R"("remindMinutes": null)"), "expected an integer, got null at $.remindMinutes"},
      {"int32 just above its range", Channel(R"("remindMinutes": 2147483648)"), "2147483648 is out of range"},
      {"int32 just below its range", Channel(R"("remindMinutes": -2147483649)"), "-2147483649 is out of range"},
      {"int64 just above its range", Channel(R"("serial": 9223372036854775808)"), "out of range at $.serial"},
      {"an integer beyond any range", Channel(R"("serial": 123456789012345678901234)"), "number"},
      {"a string where a number belongs, deep", Channel(R"("manifests": {"linux-x64": {"size": "1"}})"),
       R"(at $.manifests["linux-x64"].size)"},
      {"a number for a string", Channel(R"("version": 5)"), "expected a string, got a number at $.version"},
      {"null for a boolean", Channel(R"("required": null)"), "expected true or false, got null at $.required"},
      {"an array for a map", Channel(R"("manifests": [])"), "expected an object, got an array at $.manifests"},
      {"an object for a list", R"({"packs": {}})", "expected an array, got an object at $.packs"},
      {"a top-level array for a record", "[]", "expected an object, got an array"},
      {"a null map entry", R"({"files": {"a/b": null}})", R"(null is not allowed here at $.files["a/b"])"},
      {"a null list element", R"({"packs": [null]})", "null is not allowed here at $.packs[0]"},
      {"a bad list element", R"({"packs": [{}, {"files": 1.5}]})", "at $.packs[1].files"},
      {"a missing comma between the records of a list", R"({"packs": [{"files": 1} {"files": 2}]})",
       "etc. (line 1, byte 25)"},
      {"a path key that needs quoting", R"({"files": {"a\"b": {"z": "x"}}})", R"(at $.files["a\"b"].z)"},
      {"empty input", "", "no JSON found"},
      {"white space only", " \n\t", "no JSON found"},
      {"a byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"a trailing comma", R"({"schema": 1,})", "line 1, byte 14"},
      {"a comment", "{\n  // note\n  \"schema\": 1}", "line 2, byte 3"},
      {"a truncated document", R"({"schema": 1)", "line 1, byte 13"},
      {"anything after the value", "{} {}", "line 1, byte 4"},
      {"invalid UTF-8 in a string", "{\"channel\": \"a\xC3\"}", "line 1, byte 15"},
      {"a lone surrogate escape", R"({"channel": "\ud800"})", "line 1, byte 13"},
      {"65 levels of nesting", "{\"x\": " + Nested(64) + "}", "too deep"},
      {"a number beyond a double's range where an integer belongs", Channel(R"("serial": 1e400)"),
       "fraction or an exponent at $.serial"},
      {"an integer beyond 64 bits unsigned", Channel(R"("serial": 18446744073709551616)"),
       "the number 18446744073709551616 is out of range at $.serial"},
      {"a broken string where a number belongs is reported as broken", Channel(R"("serial": "5})"),
       "never closed"},
      {"a broken literal where a string belongs", Channel(R"("version": nul, "x": 1)"), "letter 'n' (line 1, byte 64)"},
  };
  for (const auto& row : cases) {
    // A row is a channel file when it starts with the first 20 bytes of the fixed members;
    // Channel("") ends with a dangling comma, but only its prefix is used. Every other row is read
    // as a manifest.
    bool channel = row.document.starts_with(Channel("").substr(0, 20));
    std::string message = channel ? RefusalOf<ChannelFile>(row.document) : RefusalOf<Manifest>(row.document);
    std::string prefix = channel ? "not a valid ChannelFile: " : "not a valid Manifest: ";
    // The prefix names the record type being read and comes ahead of the path and the reason.
    EXPECT_TRUE(message.starts_with(prefix)) << row.intent << ": " << message;
    EXPECT_NE(message.find(row.expected), std::string::npos) << row.intent << ": " << message;
  }
}

// Skipping checks a value as strictly as reading it does: each fault is found inside an
// unknown member too, at its own place.
TEST(FormatReadTest, FaultsInsideSkippedMembersAreRefusedWhereTheyLie) {
  struct Case {
    const char* intent;
    std::string member;  // the value of an unknown member "x", at byte 7 of line 1
    std::string expected;
  };
  // Each value stands in for "x", which neither record reads, so only the skipping code meets the
  // fault. Since {"x": takes six bytes, the expected byte is 6 plus the fault's 1-based place in
  // the member: in [1,] the ] is at byte 10.
  const std::vector<Case> cases = {
      {"a broken literal deep inside", R"([1, {"a": [tru]}])", "letter 't' (line 1, byte 18)"},
      {"a literal run on", "[nullx]", "letter 'n' (line 1, byte 8)"},
      {"a closing brace for an array", R"([1, 2})", "etc. (line 1, byte 12)"},
      {"a closing bracket for an object", R"({"a": 1])", "etc. (line 1, byte 14)"},
      {"a member without a colon", R"({"a" 1})", "etc. (line 1, byte 12)"},
      {"a key that is not a string", "{1: 2}", "etc. (line 1, byte 8)"},
      {"a trailing comma", "[1,]", "etc. (line 1, byte 10)"},
      {"a missing comma", "[1 2]", "etc. (line 1, byte 10)"},
      {"a leading zero", "[01]", "parsing a number (line 1, byte 8)"},
      {"a fraction without digits", "1.e5", "parsing a number (line 1, byte 7)"},
      {"an exponent without digits", "1e+", "parsing a number (line 1, byte 7)"},
      {"a control character in a string", "\"a\tb\"", "unescaped characters (line 1, byte 9)"},
      {"an unknown escape", R"("a\qb")", "parsing a string (line 1, byte 7)"},
      {"a high surrogate without its low one", R"("\ud83d\u0041")", "parsing a string (line 1, byte 7)"},
      {"an overlong UTF-8 form in a key", "{\"\xC0\xAF\": 1}", "not valid UTF-8 (line 1, byte 9)"},
      {"an encoded surrogate", "\"\xED\xA0\x80\"", "not valid UTF-8 (line 1, byte 8)"},
      {"a stray byte outside strings", "[1, \xFF]", "not valid UTF-8 (line 1, byte 11)"},
      {"a line break moves the position", "[\n  1,\n  ]", "etc. (line 3, byte 3)"},
      {"a control character late in a long string", "\"abcdefghij\tk\"", "unescaped characters (line 1, byte 18)"},
      {"a leading zero among plain integers", "[1,2,01]", "parsing a number (line 1, byte 12)"},
      {"a sign without digits among plain integers", "[1,-,2]", "parsing a number (line 1, byte 10)"},
      {"a missing comma among plain integers", "[1, 2, 3 4]", "etc. (line 1, byte 16)"},
      {"a trailing comma after plain integers", "[1,2,]", "etc. (line 1, byte 12)"},
      {"a fraction without digits after plain integers", "[1,2,3.]", "parsing a number (line 1, byte 12)"},
      {"plain integers closed by a brace", "[1,2,3}", "etc. (line 1, byte 13)"},
  };
  for (const auto& row : cases) {
    // A known member follows x, so the bad value is never the last thing in the document.
    std::string message = RefusalOf<ChannelFile>("{\"x\": " + row.member + ", \"schema\": 1}");
    EXPECT_NE(message.find(row.expected), std::string::npos) << row.intent << ": " << message;
  }
  // The accepted counterpart: plain integers, minus zero, an exponent, a fraction, a string,
  // arrays, an object and literals, with a line break, are all skipped and schema is still read.
  const ChannelFile mixed = ReadText<ChannelFile>(
      "{\"x\": [0, -1,10,\n -0, 2e3, 1.5, \"s\", [3,4], {\"k\": [5,6]}, true, null, 7], \"schema\": 1}");
  EXPECT_EQ(mixed.Schema(), 1) << "plain integers mixed with other values";
}

// 64 objects and arrays may be open at once, whatever the innermost one holds; the 65th bracket
// is where the document is refused.
TEST(FormatReadTest, NestingLimitIsSixtyFourOpenObjectsOrArrays) {
  // objects(n, v) nests n single-member objects around v, and each opening {"a":  takes six bytes.
  auto objects = [](int depth, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\": ";
    return text + inner + std::string(depth, '}');
  };
  auto arrays = [](int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  struct Case {
    const char* intent;
    std::string document;  // read as a manifest; "x" is unknown to it
    std::optional<std::string> refusal;
  };
  // The outer record counts as a level, so {"x": with 63 arrays inside is 64 open at once. In the
  // refused rows the 65th opening bracket is the reported byte. With {"x": taking 6 bytes, the
  // 64th [ is byte 70. With 64 object openings of 6 bytes each, the 65th { is byte 385.
  const std::vector<Case> cases = {
      {"64 arrays around a number", "{\"x\": " + arrays(63, "0") + "}", std::nullopt},
      {"64 objects around a number", objects(64, "0"), std::nullopt},
      {"64 objects around a string", objects(64, "\"s\""), std::nullopt},
      {"64 arrays with the record's own members after them",
       "{\"x\": " + arrays(63, "true") + ", \"files\": {\"a\": {\"size\": 1}}}", std::nullopt},
      {"65 arrays around a number", "{\"x\": " + arrays(64, "0") + "}", "nested objects and arrays) (line 1, byte 70)"},
      {"65 objects", objects(65, "0"), "nested objects and arrays) (line 1, byte 385)"},
      {"65 empty arrays", "{\"x\": " + arrays(64, "") + "}", "nested objects and arrays) (line 1, byte 70)"},
  };
  for (const auto& row : cases) {
    // A row with a refusal must fail with that fragment; every other row must read without any
    // exception.
    if (row.refusal) {
      std::string message = RefusalOf<Manifest>(row.document);
      EXPECT_NE(message.find(*row.refusal), std::string::npos) << row.intent << ": " << message;
    } else {
      EXPECT_NO_THROW(ReadText<Manifest>(row.document)) << row.intent;
    }
  }
  // A raw value at the limit keeps its compact text and survives a write.
  const std::string login = arrays(63, "1");
  const ChannelFile channel = ReadText<ChannelFile>("{\"login\": " + login + "}");
  ASSERT_TRUE(channel.Login());
  // The text comes back unchanged because it has no white space to drop.
  EXPECT_EQ(channel.Login()->Text(), login);
  EXPECT_EQ(ReadText<ChannelFile>(WriteText(channel)), channel);
  // Read as a document of its own, a RawJson has no enclosing object, so 64 arrays are still
  // within the limit.
  EXPECT_EQ(ReadText<RawJson>(arrays(64, "1")).Text(), arrays(64, "1"));
}

// Very long maps take their entries in batches and lists are counted before they are filled:
// what they read, and where they are refused, must be what a plain pass gives.
TEST(FormatReadTest, VeryLongMapsAndListsReadAlikeBeforeAndAfterTheirCount) {
  constexpr int kEntries = 530000;
  std::string map = "{";
  std::string list = "[";
  // The reservations only spare reallocation. A map entry such as "p529999": 529999,  is 19 bytes
  // and a list element 6, so they cover the whole text.
  map.reserve(std::size_t{kEntries} * 20);
  list.reserve(std::size_t{kEntries} * 6);
  // Map entries look like "p12": 12, and list elements cycle through "s0" to "s9". Both texts are
  // left open after a trailing comma, so each case appends its own last entry and closing bracket.
  for (int i = 0; i < kEntries; ++i) {
    const std::string number = std::to_string(i);
    map.append("\"p").append(number).append("\": ").append(number).append(", ");
    list.append("\"s").append(1, static_cast<char>('0' + i % 10)).append("\", ");
  }
  // A repeated key far behind the count keeps its first place with the later value.
  const PatchMap patches = ReadText<PatchMap>(map + "\"p0\": -1}");
  EXPECT_EQ(patches.size(), std::size_t{kEntries});
  EXPECT_EQ(patches.begin()->first, "p0");
  EXPECT_EQ(*patches.Find("p0"), -1);
  EXPECT_EQ(*patches.Find("p529999"), 529999);
  const SkipList skip = ReadText<SkipList>(list + "\"last\"]");
  ASSERT_EQ(skip.size(), std::size_t{kEntries} + 1);
  // Index 123457 ends in 7, so its element is s7. The list holds the 530000 built elements plus
  // "last".
  EXPECT_EQ(skip[123457], "s7");
  EXPECT_EQ(skip.back(), "last");

  // A fault at the end is met where it lies.
  const std::string broken = map + "\"q\": tru}";
  // Without a line break, broken.size() - 3 is the 1-based byte of the t in the closing tru}.
  EXPECT_NE(RefusalOf<PatchMap>(broken).find("letter 't' (line 1, byte " + std::to_string(broken.size() - 3) + ")"),
            std::string::npos);
}

// A document that is only the literal null, with or without white space around it, is refused as
// "empty" plus the type name. An empty text is refused by the JSON reader instead, with its
// no-JSON fault behind the usual prefix.
TEST(FormatReadTest, NullDocumentIsEmptyForEveryType) {
  // Returns the refusal's text, or "accepted" when the read succeeds, so every comparison fails on
  // either wrong outcome.
  auto message = [](const std::function<void()>& read) -> std::string {
    try {
      read();
    } catch (const InvalidDataError& error) {
      return error.what();
    }
    return "accepted";
  };
  EXPECT_EQ(message([] { ReadText<ChannelFile>("null"); }), "empty ChannelFile");
  EXPECT_EQ(message([] { ReadText<SignatureFile>(" null\n"); }), "empty SignatureFile");
  EXPECT_EQ(message([] { ReadText<InstalledState>("null"); }), "empty InstalledState");
  EXPECT_EQ(message([] { ReadText<SkipList>("null"); }), "empty SkipList");
  EXPECT_TRUE(message([] { ReadText<LoginFile>(""); }).starts_with("not a valid LoginFile: Empty: no JSON found"));
}

// ---- what is accepted ----------------------------------------------------------------------

TEST(FormatReadTest, MembersByExactNameInAnyOrderLaterDuplicateWins) {
  struct Case {
    const char* intent;
    std::string document;
    int32_t schema;
    int64_t serial;
  };
  // A ChannelFile holds 0 for schema or serial when the member is absent. Names match exactly and
  // case-sensitively after escapes are decoded, and a repeated name takes its last value. A
  // skipped number needs no range, although 1e400 is refused where an integer is read.
  const std::vector<Case> cases = {
      {"plain", R"({"schema": 1, "serial": 7})", 1, 7},
      {"another order", R"({"serial": 7, "schema": 1})", 1, 7},
      {"a repeated member takes the later value", R"({"schema": 1, "serial": 7, "schema": 2})", 2, 7},
      {"a capital S is another, unknown name", R"({"Schema": 1, "serial": 7})", 0, 7},
      {"unknown members of every kind are skipped",
       R"({"x": {"schema": 9, "y": [1, {"serial": 3}]}, "schema": 1, "z": [[]], "w": 1.5e300, "serial": 7, "v": null})",
       1, 7},
      {"an unknown member may nest as deep as the limit allows", "{\"x\": " + Nested(63) + ", \"serial\": 7}", 0, 7},
      {"the largest int64", R"({"serial": 9223372036854775807})", 0, 9223372036854775807},
      {"the smallest int64", R"({"serial": -9223372036854775808})", 0, INT64_MIN},
      {"minus zero is an integer", R"({"serial": -0})", 0, 0},
      {"white space around the value", " \r\n\t{\"serial\": 7}\n ", 0, 7},
      {"a skipped number needs no range", R"({"w": [1e400, -1e400, 123456789012345678901234], "serial": 7})", 0, 7},
      {"escapes in a member name are decoded before it is matched", R"({"\u0073chema": 3, "serial": 7})", 3, 7},
  };
  for (const auto& row : cases) {
    ChannelFile channel = ReadText<ChannelFile>(row.document);
    EXPECT_EQ(channel.Schema(), row.schema) << row.intent;
    EXPECT_EQ(channel.Serial(), row.serial) << row.intent;
  }
}

// Absent and null members read alike. Optional members are empty, the string is empty, the
// timestamp is at its default and the flag is false, so the two records compare equal.
TEST(FormatReadTest, MissingAndNullMembersAreEmpty) {
  ChannelFile bare = ReadText<ChannelFile>(Channel(R"("manifests": {})"));
  ChannelFile nulls = ReadText<ChannelFile>(Channel(
      R"("manifests": {}, "deltas": null, "launcher": null, "notes": null, "login": null, "updateUrl": null, "channel": null)"));
  for (const ChannelFile* channel : {&bare, &nulls}) {
    EXPECT_FALSE(channel->Deltas());
    EXPECT_FALSE(channel->Launcher());
    EXPECT_FALSE(channel->Notes());
    EXPECT_FALSE(channel->Login());
    EXPECT_FALSE(channel->UpdateUrl());
    EXPECT_EQ(channel->Channel(), "");
    EXPECT_EQ(channel->Published(), Timestamp());
    EXPECT_FALSE(channel->Required());
  }
  EXPECT_EQ(bare, nulls);
  // A manifest without files has no file map at all, not an empty one.
  EXPECT_FALSE(ReadText<Manifest>("{}").Files());
}

TEST(FormatReadTest, RawValuesKeepTheirKindAndACompactCopy) {
  std::string text = Channel(R"("login": "not an object", "updateUrl": 42)");
  ChannelFile scalars = ReadText<ChannelFile>(text);
  // A raw member takes any JSON kind and records which one it got; a string keeps its quotes in
  // Text.
  EXPECT_EQ(scalars.Login()->GetKind(), RawJson::Kind::String);
  EXPECT_EQ(scalars.Login()->Text(), R"("not an object")");
  EXPECT_EQ(scalars.UpdateUrl()->GetKind(), RawJson::Kind::Number);

  std::optional<ChannelFile> nested;
  {
    std::string input = Channel(R"("login": { "1": {"build" : "b", "list": [1, true, null]} }, "updateUrl": false)");
    nested = ReadText<ChannelFile>(input);
    // Overwriting the input after reading shows that the raw values own copies of their text
    // rather than views into the input.
    input.assign(input.size(), ' ');  // the values must not point into the input
  }
  EXPECT_EQ(nested->Login()->GetKind(), RawJson::Kind::Object);
  // The compact copy drops the white space between tokens, here around the colons and inside the
  // braces.
  EXPECT_EQ(nested->Login()->Text(), R"({"1":{"build":"b","list":[1,true,null]}})");
  EXPECT_EQ(nested->UpdateUrl()->GetKind(), RawJson::Kind::False);
}

TEST(FormatReadTest, RepeatedPathKeepsFirstPlaceWithLaterValue) {
  // A repeated path key replaces the first entry's value but keeps its place, so the order is a
  // then b and a's size is 3. An empty packs array reads as a list that is present but empty.
  Manifest manifest = ReadText<Manifest>(
      R"({"files": {"a": {"size": 1}, "b": {"size": 2}, "a": {"size": 3}}, "packs": []})");
  ASSERT_TRUE(manifest.Files());
  std::vector<std::string> keys;
  for (const auto& [key, entry] : *manifest.Files()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(manifest.Files()->Find("a")->Size(), 3);
  ASSERT_TRUE(manifest.Packs());
  EXPECT_TRUE(manifest.Packs()->empty());
}

TEST(FormatReadTest, OptionalFlagsKeepFalseApartFromAbsent) {
  // Seed is an optional flag: null and absence both read as empty, false stays a present false,
  // and writing puts false back out so the round trip is equal.
  FileMap files = ReadText<FileMap>(R"({"n": {"seed": null}, "f": {"seed": false}, "t": {"seed": true}, "a": {}})");
  EXPECT_FALSE(files.Find("n")->Seed());
  EXPECT_EQ(files.Find("f")->Seed(), false);
  EXPECT_EQ(files.Find("t")->Seed(), true);
  EXPECT_FALSE(files.Find("a")->Seed());
  std::string written = WriteText(files);
  EXPECT_NE(written.find("\"seed\": false"), std::string::npos);
  EXPECT_EQ(ReadText<FileMap>(written), files);
}

// ---- timestamps ----------------------------------------------------------------------------

// Runs the test in a fixed local time zone (a POSIX rule, so no zone database is needed).
class LocalZone : public ::testing::Test {
 protected:
  // Sets TZ to a zone one hour ahead of UTC, with summer time from the last Sunday of March until
  // 03:00 on the last Sunday of October. tzset makes the C runtime reread the variable.
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the C runtime of Windows reads no POSIX zone rules";
#else
    // The old value is copied at once, because the pointer from getenv may not survive the setenv
    // below.
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
#endif
  }
  void TearDown() override {
#ifndef _WIN32
    // Puts back the TZ that was there before, or removes it when there was none, then rereads it
    // so later tests see the original zone.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
#endif
  }

 private:
  // Empty when TZ was unset at SetUp.
  std::optional<std::string> saved_;
};

// Each row becomes the installed member of an InstalledState. Rows with a UTC value must read to
// those ticks and that offset in minutes; rows without one must be refused as not ISO 8601 at
// $.installed.
TEST_F(LocalZone, TimestampFormsAndCalendar) {
  constexpr int64_t kMinute = 60 * Timestamp::kTicksPerSecond;
  struct Case {
    const char* intent;
    std::string text;
    std::optional<int64_t> utc;  // none: refused
    int offset = 0;
  };
  // Text without an offset is taken in the fixture's local zone: 2024-01-15 is local midnight at
  // +60, which is 2024-01-14 23:00 UTC, and July's summer time gives +120 and 22:00. An explicit
  // offset is subtracted, so 10:20-05 is 15:20 UTC with offset -300. 0001-01-01T00:00+01:00 would
  // fall an hour before tick 0, so it is refused.
  const std::vector<Case> cases = {
      {"date only is local midnight (winter)", "2024-01-15", UtcTicks(2024, 1, 14, 23), 60},
      {"date only is local midnight (summer)", "2024-07-15", UtcTicks(2024, 7, 14, 22), 120},
      {"hours and minutes, local", "2024-07-15T10:30", UtcTicks(2024, 7, 15, 8, 30), 120},
      {"Z is offset zero", "2024-05-01T10:20:30Z", UtcTicks(2024, 5, 1, 10, 20, 30), 0},
      {"seven fraction digits", "2024-05-01T10:20:30.1234567+00:00", UtcTicks(2024, 5, 1, 10, 20, 30, 1234567), 0},
      {"digits past the seventh are dropped", "2024-05-01T10:20:30.1234567899999999Z",
       UtcTicks(2024, 5, 1, 10, 20, 30, 1234567), 0},
      {"an hour-only offset", "2024-05-01T10:20-05", UtcTicks(2024, 5, 1, 15, 20), -300},
      {"a full negative offset", "2024-05-01T10:20:30-03:30", UtcTicks(2024, 5, 1, 13, 50, 30), -210},
      {"the largest offset", "2024-05-01T00:00+14:00", UtcTicks(2024, 4, 30, 10), 840},
      {"a leap day", "2024-02-29T12:00Z", UtcTicks(2024, 2, 29, 12), 0},
      {"the earliest instant", "0001-01-01T00:00:00Z", 0, 0},
      {"day first with points", "01.05.2024", std::nullopt},
      {"no leap day in 2023", "2023-02-29", std::nullopt},
      {"no leap day in 1900", "1900-02-29", std::nullopt},
      {"month 13", "2024-13-01", std::nullopt},
      {"hour 24", "2024-05-01T24:00Z", std::nullopt},
      {"second 60", "2024-05-01T10:20:60Z", std::nullopt},
      {"an offset beyond 14 hours", "2024-05-01T10:20+14:01", std::nullopt},
      {"an offset on a date alone", "2024-05-01Z", std::nullopt},
      {"a lower-case t", "2024-05-01t10:20Z", std::nullopt},
      {"a space instead of T", "2024-05-01 10:20Z", std::nullopt},
      {"seventeen fraction digits", "2024-05-01T10:20:30.12345678901234567Z", std::nullopt},
      {"a point without digits", "2024-05-01T10:20:30.Z", std::nullopt},
      {"a fraction without seconds", "2024-05-01T10:20.5Z", std::nullopt},
      {"year zero", "0000-01-01", std::nullopt},
      {"before the earliest instant", "0001-01-01T00:00+01:00", std::nullopt},
      {"an offset with one digit", "2024-05-01T10:20+1", std::nullopt},
      {"a compact form", "20240501T102030Z", std::nullopt},
  };
  for (const auto& row : cases) {
    std::string document = "{\"installed\": \"" + row.text + "\"}";
    if (!row.utc) {
      std::string message = RefusalOf<InstalledState>(document);
      EXPECT_NE(message.find("is not an ISO 8601 date and time at $.installed"), std::string::npos)
          << row.intent << ": " << message;
      continue;
    }
    Timestamp stamp = ReadText<InstalledState>(document).Installed();
    // On a mismatch the message also gives the difference in whole minutes, which points straight
    // at a wrong offset.
    EXPECT_EQ(stamp.UtcTicks(), *row.utc) << row.intent << " (" << (stamp.UtcTicks() - *row.utc) / kMinute << " min)";
    EXPECT_EQ(stamp.OffsetMinutes(), row.offset) << row.intent;
  }
  // Null and numbers are refused with the kind they have, not as badly formed dates.
  EXPECT_NE(RefusalOf<InstalledState>(R"({"installed": null})").find("got null at $.installed"), std::string::npos);
  EXPECT_NE(RefusalOf<InstalledState>(R"({"installed": 0})").find("got a number at $.installed"), std::string::npos);
}

// Written timestamps show the local clock of their offset, trim trailing zeros from the
// seven-digit fraction, leave out the point for whole seconds, and always write an offset, with
// +00:00 for zero. For example, 01:00 UTC at -210 minutes is 21:30 of the day before, and 23:00
// UTC on New Year's Eve at +120 is 01:00 of the next year.
TEST(FormatWriteTest, TimestampsTrimTheFractionAndAlwaysWriteTheOffset) {
  constexpr int64_t kMinute = 60 * Timestamp::kTicksPerSecond;
  struct Case {
    const char* intent;
    Timestamp value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a fraction loses its trailing zeros", Timestamp(UtcTicks(2024, 5, 1, 10, 20, 30, 1234500), 0),
       "2024-05-01T10:20:30.12345+00:00"},
      {"a whole second has no point", Timestamp(UtcTicks(2024, 5, 1, 10, 20, 30), 0), "2024-05-01T10:20:30+00:00"},
      {"one tick", Timestamp(UtcTicks(2024, 5, 1, 10, 20, 30, 1), 0), "2024-05-01T10:20:30.0000001+00:00"},
      {"the clock of a negative offset", Timestamp(UtcTicks(2024, 5, 1, 1, 0), -210), "2024-04-30T21:30:00-03:30"},
      {"the clock of a positive offset", Timestamp(UtcTicks(2024, 12, 31, 23, 0), 120), "2025-01-01T01:00:00+02:00"},
      {"the earliest value", Timestamp(), "0001-01-01T00:00:00+00:00"},
      {"the last value", Timestamp(UtcTicks(9999, 12, 31, 23, 59, 59, 9999999), 0), "9999-12-31T23:59:59.9999999+00:00"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(WriteText(row.value), "\"" + row.text + "\"") << row.intent;
    // Reading back must give the same instant and also the same offset.
    Timestamp back = ReadText<Timestamp>(WriteText(row.value));
    EXPECT_EQ(back, row.value) << row.intent;
    EXPECT_EQ(back.OffsetMinutes(), row.value.OffsetMinutes()) << row.intent;
  }
  (void)kMinute;
}

// ---- layout and escaping -------------------------------------------------------------------

TEST(FormatWriteTest, IndentedLayoutLeavesOutMembersWithoutValue) {
  // Entries keep the order they were set in, so data/p is written last even though its key sorts
  // earlier.
  FileMap files;
  files.Set("bin/run", FileEntry(10, "ab", 7, std::nullopt, true));
  files.Set("lib/x.so", FileEntry(0, "", 0, std::nullopt, std::nullopt, "x.so.1"));
  files.Set("data/p", FileEntry(1, "cd", 2, false, std::nullopt, std::nullopt, PatchMap{}));
  InstalledState state(1, "2024.5.1.1", 42, "linux-x64", Timestamp(UtcTicks(2024, 5, 1, 10, 20, 30, 1234500), 0),
                       files);
  // Each level is indented two spaces, with one member per line. Empty optional members are left
  // out entirely, as is the empty sha256 of lib/x.so, while an explicit false seed and an empty
  // patch map are written.
  EXPECT_EQ(WriteText(state), R"({
  "schema": 1,
  "version": "2024.5.1.1",
  "serial": 42,
  "platform": "linux-x64",
  "installed": "2024-05-01T10:20:30.12345+00:00",
  "files": {
    "bin/run": {
      "size": 10,
      "sha256": "ab",
      "z": 7,
      "exec": true
    },
    "lib/x.so": {
      "size": 0,
      "z": 0,
      "link": "x.so.1"
    },
    "data/p": {
      "size": 1,
      "sha256": "cd",
      "z": 2,
      "seed": false,
      "patches": {}
    }
  }
})");
  // A default manifest still writes its schema. An empty list and a record with no members each
  // fit on one line.
  EXPECT_EQ(WriteText(Manifest()), "{\n  \"schema\": 0\n}");
  EXPECT_EQ(WriteText(SkipList{}), "[]");
  EXPECT_EQ(WriteText(SkipList{"2024.5.1.1", "2024.5.2.1"}), "[\n  \"2024.5.1.1\",\n  \"2024.5.2.1\"\n]");
  EXPECT_EQ(WriteText(LoginFile(1, 3, LoginMap{})), "{\n  \"schema\": 1,\n  \"serial\": 3,\n  \"login\": {}\n}");
  EXPECT_EQ(WriteText(JournalStep()), "{}");
}

TEST(FormatWriteTest, EscapesEverythingButPlainAscii) {
  struct Case {
    const char* intent;
    std::string text;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"plain ASCII stays", "a/b c-d_e.f~!#$%()*,:;=?@[]^{|}", "a/b c-d_e.f~!#$%()*,:;=?@[]^{|}"},
      {"quote and backslash", "\"\\", R"(\u0022\\)"},
      {"named control escapes", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"other controls and DEL", std::string("\0\x01\x1F\x7F", 4), R"(\u0000\u0001\u001F\u007F)"},
      {"characters that are unsafe in markup", "<>&'+`", R"(\u003C\u003E\u0026\u0027\u002B\u0060)"},
      {"two- and three-byte characters", "\xC3\xA9\xE2\x82\xAC", R"(\u00E9\u20AC)"},
      {"beyond the basic plane as a surrogate pair", "\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},
      {"a stray byte becomes a replacement character", "a\xFF" "b", R"(a\uFFFDb)"},
  };
  for (const auto& row : cases) {
    EXPECT_EQ(WriteText(row.text), "\"" + row.written + "\"") << row.intent;
    // A stray byte is written as U+FFFD, which reads back as that character rather than the
    // original byte, so those rows stop before the round trip.
    if (row.text.find('\xFF') != std::string::npos) continue;
    EXPECT_EQ(ReadText<std::string>(WriteText(row.text)), row.text) << row.intent;
  }
}

// Accents and + are escaped the same way in object keys as in string values, and the map reads
// back equal.
TEST(FormatWriteTest, PathsWithAccentsAndPlusRoundTripInKeysAndValues) {
  FileMap files;
  files.Set("data/caf\xC3\xA9+1.txt", FileEntry(1, "x", 1, std::nullopt, std::nullopt, "caf\xC3\xA9+2.txt"));
  std::string written = WriteText(files);
  EXPECT_NE(written.find(R"("data/caf\u00E9\u002B1.txt": {)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("link": "caf\u00E9\u002B2.txt")"), std::string::npos) << written;
  EXPECT_EQ(ReadText<FileMap>(written), files);
}

// Login maps are ordered by the bytes of their keys, in writing and in reading alike. "10" comes
// before "9" because '1' is below '9'.
TEST(FormatWriteTest, LoginValuesAreWrittenInByteOrderOfTheirKeys) {
  LoginMap login;
  login.insert_or_assign("9", LoginValues("b9", "h9"));
  login.insert_or_assign("10", LoginValues("b10", "h10"));
  std::string written = WriteText(LoginFile(1, 7, login));
  ASSERT_NE(written.find("\"10\""), std::string::npos);
  EXPECT_LT(written.find("\"10\""), written.find("\"9\""));
  // Reading sorts as well, whatever the document's order; a repeated key takes the later value.
  LoginFile read = ReadText<LoginFile>(R"({"login": {"9": {"build": "x"}, "10": {}, "9": {"build": "b9", "assetsHash": "h9"}}})");
  ASSERT_TRUE(read.Login());
  EXPECT_EQ(read.Login()->begin()->first, "10");
  EXPECT_EQ(read.Login()->at("9"), LoginValues("b9", "h9"));
}

// Keeps what it is given, piece by piece.
class PieceStream : public OutputStream {
 public:
  // Appends each piece to all and records the size of the largest single Write.
  void Write(ByteView bytes) override {
    all.insert(all.end(), bytes.begin(), bytes.end());
    largest = std::max(largest, bytes.size());
  }
  // Every byte written, in order.
  Bytes all;
  // The size of the biggest piece seen so far.
  std::size_t largest = 0;
};

// The streamed bytes must equal the one-shot Format::Write result, and no piece may exceed 64 <<
// 10 = 65536 bytes.
TEST(FormatWriteTest, StreamedWriteGivesTheSameBytesInBoundedPieces) {
  FileMap files;
  for (int i = 0; i < 3000; ++i)
    files.Set("data/caf\xC3\xA9/" + std::to_string(i), FileEntry(i, std::string(64, 'a'), i + 1, std::nullopt, true));
  const InstalledState state(1, "2024.5.1.1", 7, "linux-x64", Timestamp(), files, "2024.4.1.1");
  std::vector<JournalStep> steps;
  for (int i = 0; i < 3000; ++i) steps.emplace_back("install", "data/" + std::to_string(i));
  // The journal embeds the large state and 3000 steps, so one document holds both long sections.
  const Journal journal(1, "update", "2024.4.1.1", "2024.5.1.1", "s", "b", steps, state, SkipList{"x"});
  // A member name longer than the buffer must be split across pieces as well.
  const RawJson wide(RawJson::Kind::Object, "{\"" + std::string(200000, 'k') + "\":[" + std::string(63, '[') +
                                                std::string(63, ']') + "]}");

  auto check = [](const char* intent, const auto& value) {
    PieceStream stream;
    Format::Write(value, stream);
    EXPECT_EQ(stream.all, Format::Write(value)) << intent;
    EXPECT_LE(stream.largest, std::size_t{64} << 10) << intent;
  };
  check("a large installed state", state);
  check("a journal holding the state", journal);
  check("a raw value wider than the buffer and deeply nested", wide);
  // Small and empty documents cover the case where everything fits in a single piece.
  check("a small document", SkipList{"2024.5.1.1"});
  check("an empty list", SkipList{});
}

// ---- round trips ---------------------------------------------------------------------------

template <typename T>
void ExpectRoundTrip(const char* intent, const T& value) {
  // Writing, reading back and writing again must give an equal value and the very same text, so
  // the written form is stable.
  std::string written = WriteText(value);
  T back = ReadText<T>(written);
  EXPECT_EQ(back, value) << intent << "\n" << written;
  EXPECT_EQ(WriteText(back), written) << intent;
}

// Covers each record type with its optional members filled. It also covers a first-install journal
// without a from-version, an empty string in a skip list, and the int64 and int32 extremes.
TEST(FormatRoundTripTest, EveryWrittenTypeReadsBackEqual) {
  FileRef ref("releases/2024.5.1.1/linux-x64.json.zst", std::string(64, 'a'), 1234);
  FileMap files;
  files.Set("bin/game", FileEntry(100, std::string(64, 'b'), 60, std::nullopt, true, std::nullopt,
                                  PatchMap{{std::string(64, 'c'), 17}}));
  files.Set("bin/game.so", FileEntry(0, "", 0, std::nullopt, std::nullopt, "game.so.2"));
  files.Set("cfg/user.ini", FileEntry(5, std::string(64, 'd'), 9, true));
  Timestamp installed(UtcTicks(2024, 5, 1, 10, 20, 30, 5), 0);
  InstalledState state(1, "2024.5.1.1", 9223372036854775807, "linux-x64", installed, files, "2024.4.1.1");
  Journal rollback(1, "rollback", "2024.5.1.1", "2024.4.1.1", "/c/.zm/backup/2024.4.1.1",
                   "/c/.zm/staging/rolled-back-2024.5.1.1",
                   std::vector<JournalStep>{JournalStep("backup", "bin/game"), JournalStep("install", "bin/game"),
                                            JournalStep("link", "bin/game.so", "game.so.2")},
                   state, SkipList{"2024.5.1.1"});
  LoginMap login{{"10", LoginValues("b", std::string(64, 'e'))}, {"9", LoginValues("c", std::string(64, 'f'))}};
  FileRefMap platforms{{"linux-x64", ref}, {"win-x64", ref}};

  ExpectRoundTrip("channel file with everything",
                  ChannelFile(1, "stable", 5, "2024.5.1.1", Timestamp(UtcTicks(2024, 5, 1), -120), true, 60, platforms,
                              DeltaRefMap{{"linux-x64", FileRefMap{{"2024.4.1.1", ref}}}},
                              LauncherRelease("1.0.5", platforms), ref,
                              RawJson(RawJson::Kind::Object, R"({"1":{"build":"b"},"e":[]})"),
                              RawJson(RawJson::Kind::String, R"("https://x/")")));
  ExpectRoundTrip("signature file", SignatureFile("zm-release-1", "ed25519", "c2ln"));
  ExpectRoundTrip("signature file without members", SignatureFile());
  ExpectRoundTrip("manifest", Manifest(1, "2024.5.1.1", "linux-x64", "abc", "def", files,
                                       std::vector<PackRef>{PackRef("base", std::string(64, '1'), 10, 2, 20)}));
  ExpectRoundTrip("delta manifest", DeltaManifest(1, "2024.5.1.1", "2024.4.1.1", "linux-x64", files,
                                                  SkipList{"old/file", "other"}));
  ExpectRoundTrip("installed state", state);
  ExpectRoundTrip("first-install state", InstalledState(1, "2024.5.1.1", 1, "linux-x64", installed, FileMap{}));
  ExpectRoundTrip("rollback journal", rollback);
  ExpectRoundTrip("first-install journal", Journal(1, "update", std::nullopt, "2024.5.1.1", "s", "b",
                                                   std::vector<JournalStep>{}, state));
  ExpectRoundTrip("login file", LoginFile(1, 7, login));
  ExpectRoundTrip("skip list", SkipList{"2024.5.1.1", ""});
  ExpectRoundTrip("patch map with extreme sizes", PatchMap{{"a", INT64_MIN}, {"b", 0}, {"c", INT64_MAX}});
  ExpectRoundTrip("int32", int32_t{-2147483647 - 1});
  ExpectRoundTrip("optional boolean", std::optional<bool>(false));
  // The raw text is given in the compact form that reading produces, so the second write can match
  // the first.
  ExpectRoundTrip("raw array in its compact form", RawJson(RawJson::Kind::Array, "[1,\"\xC3\xA9\",{\"a\":null}]"));
}

// ---- damaged documents ---------------------------------------------------------------------

// Reads `document` as T; anything but success or InvalidDataError is a fault.
template <typename T>
bool ReadsOrRefusesCleanly(std::string_view document) {
  // Only InvalidDataError counts as a clean refusal; any other exception type, JsonError included,
  // returns false.
  try {
    ReadText<T>(document);
    return true;
  } catch (const InvalidDataError&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST(FormatReadTest, TruncatedAndMutatedDocumentsAreRefusedCleanly) {
  // The channel is read once and written again, so the text is in the writer's own layout, with
  // every member kind filled.
  std::string channel = WriteText(ReadText<ChannelFile>(Channel(
      R"("channel": "stable", "published": "2024-05-01T10:00:00Z", "required": true, "remindMinutes": 60,
         "manifests": {"linux-x64": {"path": "p", "sha256": "s", "size": 1}},
         "deltas": {"linux-x64": {"2024.4.1.1": {"path": "d", "sha256": "t", "size": 2}}},
         "launcher": {"version": "1.0.5", "platforms": {}}, "login": {"1": [true, null, -1.5e3, "\u00e9"]})")));
  std::string manifest = WriteText(Manifest(1, "v", "linux-x64", "c", "b",
                                            FileMap{{"a/\xC3\xA9", FileEntry(1, "h", 2, true, false, "l", PatchMap{{"o", 3}})}},
                                            std::vector<PackRef>{PackRef("n", "s", 1, 2, 3)}));
  struct Source {
    const char* name;
    std::string text;
    std::function<bool(std::string_view)> read;
  };
  const std::vector<Source> sources = {
      {"channel", channel, ReadsOrRefusesCleanly<ChannelFile>},
      {"manifest", manifest, ReadsOrRefusesCleanly<Manifest>},
  };
  // The explicit length of 15 keeps the NUL at the end of the literal. 0xFF and 0xC3 add bytes
  // that break UTF-8.
  const std::string replacements = std::string("\"{}[],:0-.e\\nu\0", 15) + "\xFF\xC3";
  for (const auto& source : sources) {
    // Every strict prefix lacks the closing brace, so each cut must be refused, whichever record
    // type reads it.
    for (std::size_t length = 0; length < source.text.size(); ++length) {
      std::string cut = source.text.substr(0, length);
      EXPECT_THROW(ReadText<Manifest>(cut), InvalidDataError) << source.name << " cut at " << length;
    }
    for (std::size_t at = 0; at < source.text.size(); ++at) {
      // Each byte is replaced by each candidate, and the text is then read again with that byte
      // removed. Either read may succeed or be refused, but no other exception may escape.
      for (char replacement : replacements) {
        std::string mutated = source.text;
        mutated[at] = replacement;
        EXPECT_TRUE(source.read(mutated)) << source.name << " byte " << at << " -> " << int(replacement);
        mutated.erase(at, 1);
        EXPECT_TRUE(source.read(mutated)) << source.name << " without byte " << at;
      }
    }
  }
}

// ---- the reader's working memory -----------------------------------------------------------

// A result may not depend on the reads before it, on where the text ends in its page (nothing
// past the last byte may be looked at), or on how many threads read at once.
TEST(FormatReadTest, ResultsDoNotDependOnEarlierReadsPlacementOrThreads) {
  FileMap files;
  // Every seventh file gets a link, so the entries differ in which members they hold.
  for (int i = 0; i < 300; ++i)
    files.Set("data/f" + std::to_string(i), FileEntry(i, std::string(64, 'a'), i + 1, std::nullopt, std::nullopt,
                                                      i % 7 == 0 ? std::optional<std::string>("l") : std::nullopt));
  const Manifest large(1, "v", "linux-x64", "c", "b", files, std::vector<PackRef>{});
  const std::string large_text = WriteText(large);
  const Manifest small(1, "w", "linux-x64", "c", "b", FileMap{{"a", FileEntry(1, "h", 2)}}, std::vector<PackRef>{});
  const std::string small_text = WriteText(small);

  // A small read after a large one, and a read after a refused text.
  EXPECT_EQ(ReadText<Manifest>(large_text), large);
  EXPECT_EQ(ReadText<Manifest>(small_text), small);
  EXPECT_THROW(ReadText<Manifest>(large_text.substr(0, large_text.size() / 2)), InvalidDataError);
  EXPECT_EQ(ReadText<Manifest>(large_text), large);

  // The text ends at every place from well before the end of a page to its last byte.
  constexpr std::size_t kPage = 4096;
  // Three pages are allocated so that page_end, the first page boundary above block + kPage, has
  // at least one page of the block on each side.
  std::unique_ptr<uint8_t[]> block(new uint8_t[3 * kPage]);
  const auto base = reinterpret_cast<std::uintptr_t>(block.get());
  uint8_t* page_end = block.get() + (2 * kPage - base % kPage);
  for (std::size_t gap = 0; gap <= 80; ++gap) {
    // For each gap the text ends gap bytes short of the boundary. The bytes after it are
    // uninitialized or leftovers of the previous copy, and they must not change the result. This
    // needs the small text to fit within a page less 80 bytes.
    uint8_t* start = page_end - gap - small_text.size();
    std::copy(small_text.begin(), small_text.end(), start);
    // Format::Read takes the bytes directly, so the view ends exactly at the text's last byte.
    EXPECT_EQ(Format::Read<Manifest>(ByteView(start, small_text.size())), small) << gap << " bytes before the page end";
  }

  std::vector<std::thread> readers;
  std::vector<int> mismatches(4, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // Each thread counts into its own slot of mismatches, so no two threads write the same int.
    // The joins below make the counts visible.
    readers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Odd rounds read the small manifest and even rounds the large one, so reads of both sizes
        // overlap across the threads.
        if (ReadText<Manifest>(i % 2 ? small_text : large_text) != (i % 2 ? small : large)) ++mismatches[t];
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// The readers of whole documents leave the room after the bytes that lets the JSON reader read
// them in place: without it every read copies the document first (a second installed.json or
// manifest in memory at the peak of a check).
TEST(FormatReadTest, DocumentBuffersLeaveRoomToBeReadInPlace) {
  test::TempFolder temp;
  const std::string text = WriteText(ReadText<Manifest>(R"({"schema": 1, "files": {"a": {"size": 1}}})"));
  // The file holds a written manifest under the name of the document whose reading is being
  // measured.
  const auto file = temp.Write("installed.json", text);
  const auto check = [&](const char* reader, const Bytes& bytes) {
    EXPECT_EQ(AsText(bytes), text) << reader;
    // For every reader, the spare capacity past the data must be at least kReadAheadRoom.
    EXPECT_GE(bytes.capacity() - bytes.size(), kReadAheadRoom) << reader;
  };
  check("ReadFileIfExists", ReadFileIfExists(file).value());
  check("ReadFileBytes", ReadFileBytes(file));
  // The compressed input comes from the test publisher, so decompression must give back the same
  // text with the same spare room.
  check("Zstd::Decompress", Zstd::Decompress(test::ReleasePublisher::Compress(AsBytes(text)), 1 << 20));
}

}  // namespace
}  // namespace zm
