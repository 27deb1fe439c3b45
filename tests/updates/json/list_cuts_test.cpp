/*
 * Tests how a named list inside a JSON text is planned into windows, and how a manifest is read
 * through those windows. PlanWindows looks for a top-level member of the given name whose value is
 * an object. For each such list it records the opening and closing brace and the commas where the
 * list may be cut. It gives no plan for any text it cannot vouch for as a whole. ReadWithWindow
 * reads a Manifest or DeltaManifest with a given window, and each window size tried must give the
 * same written record, or the same refusal with its cause, as the whole read.
 */
#include "updates/json/list_cuts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "updates/common/errors.h"
#include "updates/json/format.h"
#include "updates/security/validate.h"

namespace zm {
namespace {

using format_detail::PlanWindows;
using format_detail::ReadWithWindow;
using format_detail::WindowPlan;

// The windows of every planned list as the parser is handed them.
std::vector<std::string> WindowsOf(std::string_view text, const WindowPlan& plan) {
  std::vector<std::string> windows;
  for (const auto& list : plan.lists) {
    // Bounds run open, each cut, close, and the text strictly between two neighbouring bounds is
    // one window, wrapped in braces so it reads as an object. For {"a": 1, "b": 2} with one cut at
    // the comma, this gives {"a": 1} and { "b": 2}, with the space after the comma kept.
    std::vector<std::size_t> bounds = {list.open};
    bounds.insert(bounds.end(), list.cuts.begin(), list.cuts.end());
    bounds.push_back(list.close);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
      windows.push_back("{" + std::string(text.substr(bounds[i] + 1, bounds[i + 1] - bounds[i] - 1)) + "}");
  }
  return windows;
}

// Each expected window keeps the exact text between its bounds, so the space after a cut comma
// shows at the start of every later window.
TEST(FormatListCutsTest, ListsAreCutOnlyBetweenTheirOwnMembers) {
  struct Case {
    const char* intent;
    std::string text;
    std::size_t window;
    std::vector<std::string> windows;
  };
  // In the second case, the text of a and b, "a": 1, "b": 2, is 14 characters, the window given,
  // and the expected split puts two members in each window. In the last case, a comma with an
  // empty side is not a cut, so it stays inside its window.
  const std::vector<Case> cases = {
      {"every member its own window", R"({"files": {"a": 1, "b": [1, 2], "c": {"d": 1, "e": 2}}})", 1,
       {R"({"a": 1})", R"({ "b": [1, 2]})", R"({ "c": {"d": 1, "e": 2}})"}},
      {"members gathered up to the window's size", R"({"files": {"a": 1, "b": 2, "c": 3, "d": 4}})", 14,
       {R"({"a": 1, "b": 2})", R"({ "c": 3, "d": 4})"}},
      {"commas, brackets and escaped quotes inside strings are no places to cut",
       R"({"files": {"a,{b": "],\",}", "c\\": 1}})", 1, {R"({"a,{b": "],\",}"})", R"({ "c\\": 1})"}},
      {"a member of that name deeper down is no list; other members pass",
       R"({"x": {"files": {"p": 1, "q": 2}}, "files": {"a": 1, "b": 2}, "y": [1, 2]})", 1,
       {R"({"a": 1})", R"({ "b": 2})"}},
      {"a repeated list is cut too", R"({"files": {"a": 1, "b": 2}, "files": {"c": 3, "d": 4}})", 1,
       {R"({"a": 1})", R"({ "b": 2})", R"({"c": 3})", R"({ "d": 4})"}},
      {"the text between the cuts is handed on as it is, faults and all",
       R"({"files": {"a": 1 "b": 2, "c": tru, "d"}})", 1, {R"({"a": 1 "b": 2})", R"({ "c": tru})", R"({ "d"})"}},
      {"no cut where a comma has no value before it or no name after it",
       R"({"files": {"a": 1, , "b": 2 , "c": {}, "d": [,], "e": 1 ,}})", 1,
       {R"({"a": 1, , "b": 2 })", R"({ "c": {}})", R"({ "d": [,]})", R"({ "e": 1 ,})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // The list is looked up by the name "files", and every text here must get a plan.
    const std::optional<WindowPlan> plan = PlanWindows(c.text, "files", c.window);
    ASSERT_TRUE(plan);
    EXPECT_EQ(WindowsOf(c.text, *plan), c.windows);
    // widest must equal the longest expected window counted with its two added braces, e.g. 17 for
    // { "c": 3, "d": 4}.
    std::size_t widest = 0;
    for (const std::string& window : c.windows) widest = std::max(widest, window.size());
    EXPECT_EQ(plan->widest, widest);
  }
}

// A fault anywhere in the text refuses the plan, not only a fault inside the list. So do a list
// with fewer than two members, a stray comma, a list name written with an escape, and a list that
// is not an object.
TEST(FormatListCutsTest, TextsThePlanCannotVouchForGetNoPlan) {
  struct Case {
    const char* intent;
    std::string text;
  };
  // In the depth case, the outer object and the files object are two levels, so 63 brackets make
  // 65.
  const std::vector<Case> cases = {
      {"not UTF-8 somewhere after the list", "{\"files\": {\"a\": 1, \"b\": 2}, \"x\": \"\xC3\x28\"}"},
      {"a control character inside a string", "{\"files\": {\"a\": 1, \"b\": 2}, \"x\": \"\x01\"}"},
      {"an escaped control character", "{\"files\": {\"a\": 1, \"b\": 2}, \"x\": \"\\\x01\"}"},
      {"a string that never closes", R"({"files": {"a": 1, "b": 2}, "x": "open)"},
      {"a backslash outside a string", R"({"files": {"a": 1, "b": 2}, \"x": 1})"},
      {"brackets that do not pair", R"({"files": {"a": 1, "b": [2}]})"},
      {"more closed than opened", R"({"files": {"a": 1, "b": 2}}})"},
      {"an object that never closes", R"({"files": {"a": 1, "b": 2})"},
      {"something after the object", R"({"files": {"a": 1, "b": 2}} 1)"},
      {"something before it", R"(1 {"files": {"a": 1, "b": 2}})"},
      {"an array, not an object", R"([{"files": {"a": 1, "b": 2}}])"},
      {"more than 64 levels", R"({"files": {"a": 1, "b": )" + std::string(63, '[') + std::string(63, ']') + "}}"},
      {"a list of one member", R"({"files": {"a": 1}})"},
      {"commas with no member on one side", R"({"files": {, "a": 1, , "b": 2,}})"},
      {"the list's name written with an escape", R"({"fil\u0065s": {"a": 1, "b": 2}})"},
      {"a list that is an array", R"({"files": [1, 2]})"},
      {"no list at all", R"({"packs": [1, 2]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    EXPECT_FALSE(PlanWindows(c.text, "files", 1));
  }
}

// What a read gave: the record as written, or the refusal's message and its cause's.
template <typename T>
std::string Outcome(const std::string& text, Format::EntryCheck check, std::size_t window) {
  // A read counts as the same as another only when its outcome string is the same. That means the
  // same written record, or the same refusal message and the same cause.
  const Bytes bytes(text.begin(), text.end());
  try {
    return "read " + std::string(AsText(Format::Write(ReadWithWindow<T>(bytes, check, window))));
  } catch (const InvalidDataError& error) {
    std::string outcome = std::string("refused: ") + error.what();
    try {
      // This throws only when the error also derives from std::nested_exception and holds a cause;
      // otherwise the outcome is the message alone. typeid names are implementation-defined but
      // fixed within one run, which is all the comparisons need.
      std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
      outcome += std::string(" / ") + typeid(cause).name() + ": " + cause.what();
    }
    return outcome;
  }
}

const std::string kSha(64, 'a');
// An entry value with a size, a 64-character sha256 and a member z; the cases swap it for broken
// values in chosen entries.
const std::string kGood = R"({"size": 1, "sha256": ")" + kSha + R"(", "z": 1})";

// Entries are joined with ", " inside the files object, and after is spliced in before the outer
// closing brace. Callers can use it to add members, or a second files list, behind the first.
std::string ManifestOf(const std::vector<std::string>& entries, const std::string& after = R"(, "packs": [])") {
  std::string text = R"({"schema": 1, "version": "2024.5.1.1", "platform": "linux-x64", "files": {)";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i > 0 ? ", " : "") + entries[i];
  return text + "}" + after + "}";
}

std::string Entry(const std::string& path, const std::string& value = kGood) { return "\"" + path + "\": " + value; }

// Whole or in windows, with the shape rules of each entry or without them: one outcome.
TEST(FormatListCutsTest, ReadInWindowsGivesWhatTheWholeReadGives) {
  struct Case {
    const char* intent;
    bool delta;
    std::string text;
    bool cut;                      // the text has a plan, so the windows are really taken
    std::string outcome;           // part of the outcome, read without the shape rules
    std::string checked_outcome;   // and with them
  };
  // An entry value left open after "x": . The manifest object, the files object and the entry
  // object are three levels, so 61 brackets make 64 levels and 62 make 65.
  const std::string nested = R"({"size": 1, "sha256": ")" + kSha + R"(", "z": 1, "x": )";
  const std::vector<Case> cases = {
      {"a list read across windows", false, ManifestOf({Entry("a"), Entry("b"), Entry("c"), Entry("d")}), true,
       "\"d\": {", "\"d\": {"},
      {"a repeated path keeps its first place and takes the later value from another window", false,
       ManifestOf({Entry("a"), Entry("b"), Entry("a", R"({"size": 7, "sha256": ")" + kSha + R"(", "z": 1})")}), true,
       "\"files\": {\n    \"a\": {\n      \"size\": 7", "\"size\": 7"},
      {"an entry the shape rules refuse in a later window", false,
       ManifestOf({Entry("a"), Entry("b"), Entry("c", "{}"), Entry("d")}), true, "read", "refused: c: bad sha256"},
      {"a member of the wrong kind in a later window", false,
       ManifestOf({Entry("a"), Entry("b"), Entry("c", R"({"size": "1"})")}), true,
       R"(expected an integer, got a string at $.files["c"].size)", R"(at $.files["c"].size)"},
      {"a missing comma in a later window", false, ManifestOf({Entry("a"), Entry("b"), Entry("c") + " " + Entry("d")}),
       true, "not a valid Manifest", "not a valid Manifest"},
      {"a refused entry before a broken literal: the entry is met first", false,
       ManifestOf({Entry("a", "{}"), Entry("b"), Entry("c", R"({"seed": tru})")}), true, "not a valid Manifest",
       "refused: a: bad sha256"},
      {"text that is not UTF-8 after a refused entry is refused for that", false,
       ManifestOf({Entry("a", "{}"), Entry("b"), Entry("c\xC3\x28")}), false, "UTF-8", "UTF-8"},
      {"a control character in a late string, after a refused entry", false,
       ManifestOf({Entry("a", "{}"), Entry("b"), Entry("c\x01")}), false, "unescaped", "unescaped"},
      {"a list ended by a trailing comma", false, ManifestOf({Entry("a"), Entry("b"), Entry("c") + ","}), true,
       "not a valid Manifest", "not a valid Manifest"},
      {"two file lists: the later one counts", false,
       ManifestOf({Entry("a"), Entry("b")},
                  ", \"files\": {" + Entry("c") + ", " + Entry("d", "{}") + R"(}, "packs": [])"),
       true, "\"c\": {", "refused: d: bad sha256"},
      {"unknown members around the list, one holding a list of the same name", false,
       ManifestOf({Entry("a"), Entry("b")},
                  R"(, "x": {"files": {"p": {}, "q": {}}}, "packs": [], "y": [1, {"a": "\"}{,"}])"),
       true, "\"b\": {", "\"b\": {"},
      {"keys with escapes, commas and brackets", false,
       ManifestOf({Entry(R"(a,{b)"), Entry(R"(c\u00E9d)"), Entry(R"(e\u002Ff)", "{}")}), true, "\"e/f\": {",
       "refused: e/f: bad sha256"},
      {"a path the path rules refuse, written with an escape", false,
       ManifestOf({Entry("a"), Entry("b"), Entry(R"(c\"d)")}), true, "\"c\\u0022d\": {",
       "refused: refused path \"c\"d\""},
      {"64 levels inside an entry are read", false,
       ManifestOf({Entry("a"), Entry("b", nested + std::string(61, '[') + std::string(61, ']') + "}")}), true,
       "\"b\": {", "\"b\": {"},
      {"a 65th level is refused", false,
       ManifestOf({Entry("a"), Entry("b", nested + std::string(62, '[') + std::string(62, ']') + "}")}), false,
       "not a valid Manifest", "not a valid Manifest"},
      {"a list that never closes", false, ManifestOf({Entry("a"), Entry("b")}).substr(0, 200), false,
       "not a valid Manifest", "not a valid Manifest"},
      {"a list of one entry is read whole", false, ManifestOf({Entry("a", "{}")}), false, "read",
       "refused: a: bad sha256"},
      {"a delta's changed list", true,
       R"({"schema": 1, "version": "2024.5.1.2", "from": "2024.5.1.1", "platform": "linux-x64", "changed": {)" +
           Entry("a") + ", " + Entry("b") + ", " + Entry("c", R"({"size": 1, "sha256": ")" + kSha + R"(", "z": 0})") +
           R"(}, "removed": ["x", "y"]})",
       true, "\"removed\": [", "refused: c: bad size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // The plan alone decides whether windows are taken, so cases with cut false are read whole at
    // every window. That is how refusals of the whole text, such as bad UTF-8 or a 65th level,
    // stay the same at every window.
    EXPECT_EQ(PlanWindows(c.text, c.delta ? "changed" : "files", 1).has_value(), c.cut);
    // Each case runs twice, without the shape rules of an entry (a null check) and with
    // Validate::Entry.
    for (const Format::EntryCheck check : {Format::EntryCheck{nullptr}, Format::EntryCheck{Validate::Entry}}) {
      const auto outcome = [&](std::size_t window) {
        return c.delta ? Outcome<DeltaManifest>(c.text, check, window) : Outcome<Manifest>(c.text, check, window);
      };
      // Window 0 gives the whole read that the windowed reads are held to.
      const std::string whole = outcome(0);
      EXPECT_NE(whole.find(check != nullptr ? c.checked_outcome : c.outcome), std::string::npos) << whole;
      // Starting from one entry per window, each window must give the whole read's outcome string
      // exactly, refusal and cause included.
      for (const std::size_t window : {1, 9, 70, 400}) EXPECT_EQ(outcome(window), whole) << "window " << window;
    }
  }
}

// A manifest above the default window is cut by Format::Read itself.
TEST(FormatListCutsTest, ManifestsAboveTheDefaultWindowAreReadInWindows) {
  // 30000 entries make the text more than twice the default window, so the plan has at least two
  // cuts. Format::Read, given no window, must then read in windows and still write the same record
  // as the whole read.
  std::vector<std::string> entries;
  for (int i = 0; i < 30000; ++i) entries.push_back(Entry("data/f" + std::to_string(i)));
  const std::string text = ManifestOf(entries);
  ASSERT_GT(text.size(), 2 * format_detail::kListWindow);
  const std::optional<WindowPlan> plan = PlanWindows(text, "files", format_detail::kListWindow);
  ASSERT_TRUE(plan);
  EXPECT_GE(plan->lists.at(0).cuts.size(), 2u);
  const Bytes bytes(text.begin(), text.end());
  EXPECT_EQ(Format::Write(Format::Read<Manifest>(bytes, Validate::Entry)),
            Format::Write(ReadWithWindow<Manifest>(bytes, Validate::Entry, 0)));
}

}  // namespace
}  // namespace zm
