/*
 * Tests the rules that Validate applies to a channel file, a file list, a manifest and a delta
 * manifest, judging each case by the exact message of the InvalidDataError it raises, or by no
 * error at all. Outcome runs one check and turns its error into a message, so each table row pairs
 * one change with the text it expects. Channel rows start from ChannelParts, which passes every
 * rule, and alter one member. File-list rows include link graphs whose resolution must stay inside
 * the release and within a depth of 40 links. The last test streams a 10000-entry document through
 * Format::Read with a per-entry callback and expects reading to stop at the first bad entry.
 */
#include "updates/security/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updates/common/errors.h"
#include "updates/documents/server_layout.h"
#include "updates/json/format.h"

namespace zm {
namespace {

// Hashes of 64 lower-case hex digits, the form the rules accept; kOtherSha stands for the old
// file's hash that a patch starts from.
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');
// Release versions have four dotted parts; kFrom is the version a delta starts from.
constexpr const char* kVersion = "2025.3.1.1";
constexpr const char* kFrom = "2025.2.1.1";

// A reference with a valid hash and a positive default size, so the path alone decides whether it
// passes.
FileRef RefTo(std::string path, int64_t size = 100) { return FileRef(std::move(path), kSha, size); }

// The result of one rule check: none when it passes, else the message it raised.
std::optional<std::string> Outcome(const std::function<void()>& check) {
  // Only InvalidDataError is caught; any other exception escapes and shows up as a test error
  // rather than as a wrong message.
  try {
    check();
    return std::nullopt;
  } catch (const InvalidDataError& error) {
    return std::string(error.what());
  }
}

// A channel that passes every rule; each case changes one part of it.
struct ChannelParts {
  int32_t schema = 1;
  int64_t serial = 5;
  std::string version = kVersion;
  int32_t remind = 60;
  // One linux-x64 manifest at the path Format builds for kVersion, so the base channel's manifest
  // check passes.
  std::optional<FileRefMap> manifests =
      FileRefMap{{"linux-x64", RefTo(Format::ManifestPath(kVersion, "linux-x64"))}};
  std::optional<DeltaRefMap> deltas;
  std::optional<LauncherRelease> launcher;
  std::optional<FileRef> notes;

  // The name and the arguments between version and remind are fixed, so no case can vary them.
  ChannelFile Build() const {
    return ChannelFile(schema, "stable", serial, version, Timestamp{}, false, remind, manifests, deltas, launcher,
                       notes);
  }
};

struct ChannelCase {
  const char* intent;
  std::function<void(ChannelParts&)> change;
  // Holds the expected error text, or none when the changed channel must pass.
  std::optional<std::string> message;
};

TEST(ValidateTest, ChannelRulesInTheirOrder) {
  const std::vector<ChannelCase> cases = {
      {"the base channel passes", [](ChannelParts&) {}, std::nullopt},
      {"another schema is named first, even with every other member wrong",
       [](ChannelParts& c) {
         // Every member is wrong, yet only the schema message is expected, which shows that
         // Channel stops at its first failing rule.
         c.schema = 2;
         c.serial = 0;
         c.version = "x";
         c.remind = 0;
         c.manifests = FileRefMap{};
       },
       "channel schema 2, this launcher reads 1"},
      {"serial 0 is not positive", [](ChannelParts& c) { c.serial = 0; }, "channel serial must be positive"},
      {"a version of three parts", [](ChannelParts& c) { c.version = "2025.3.1"; },
       "channel version \"2025.3.1\" is not a release version"},
      {"remindMinutes 0", [](ChannelParts& c) { c.remind = 0; }, "remindMinutes must be 1 to 1440"},
      {"remindMinutes 1441", [](ChannelParts& c) { c.remind = 1441; }, "remindMinutes must be 1 to 1440"},
      {"remindMinutes 1 passes", [](ChannelParts& c) { c.remind = 1; }, std::nullopt},
      {"remindMinutes 1440 passes", [](ChannelParts& c) { c.remind = 1440; }, std::nullopt},
      {"an empty manifest map", [](ChannelParts& c) { c.manifests = FileRefMap{}; }, "the channel names no manifest"},
      {"no manifests member at all", [](ChannelParts& c) { c.manifests.reset(); },
       "the channel has no manifests member"},
      {"a manifest of another version",
       [](ChannelParts& c) {
         // The message quotes both the given path and the one Format would build for kVersion.
         c.manifests = FileRefMap{{"linux-x64", RefTo("releases/2025.1.1.1/linux-x64.json.zst")}};
       },
       "\"releases/2025.1.1.1/linux-x64.json.zst\" should be \"releases/2025.3.1.1/linux-x64.json.zst\""},
      {"a manifest ref with an upper-case hash",
       [](ChannelParts& c) {
         // Upper-case hex is refused, so hashes must be written in lower case.
         c.manifests = FileRefMap{
             {"linux-x64", FileRef(Format::ManifestPath(kVersion, "linux-x64"), std::string(64, 'A'), 10)}};
       },
       "releases/2025.3.1.1/linux-x64.json.zst: bad hash or size"},
      {"a manifest ref of size 0",
       [](ChannelParts& c) {
         c.manifests = FileRefMap{{"linux-x64", RefTo(Format::ManifestPath(kVersion, "linux-x64"), 0)}};
       },
       "releases/2025.3.1.1/linux-x64.json.zst: bad hash or size"},
      {"a manifest for an unknown platform key passes",
       [](ChannelParts& c) { c.manifests = FileRefMap{{"os2-x86", RefTo(Format::ManifestPath(kVersion, "os2-x86"))}}; },
       std::nullopt},
      {"a delta from a version that is not one",
       [](ChannelParts& c) {
         // The inner key is the from-version; "old" is refused before its path is looked at.
         c.deltas = DeltaRefMap{{"linux-x64", FileRefMap{{"old", RefTo("x")}}}};
       },
       "delta from \"old\" is not a release version"},
      {"a delta at another path",
       [](ChannelParts& c) {
         c.deltas = DeltaRefMap{{"linux-x64", FileRefMap{{kFrom, RefTo("releases/x.zst")}}}};
       },
       "\"releases/x.zst\" should be \"releases/2025.3.1.1/linux-x64.from-2025.2.1.1.json.zst\""},
      {"a delta at its path passes",
       [](ChannelParts& c) {
         // DeltaPath gives releases/<version>/<platform>.from-<from>.json.zst, as the previous
         // row's expected text shows.
         c.deltas = DeltaRefMap{
             {"linux-x64", FileRefMap{{kFrom, RefTo(Format::DeltaPath(kVersion, "linux-x64", kFrom))}}}};
       },
       std::nullopt},
      {"notes of 65536 bytes pass", [](ChannelParts& c) { c.notes = RefTo(Format::NotesPath(kVersion), 65536); },
       std::nullopt},
      {"notes of 65537 bytes", [](ChannelParts& c) { c.notes = RefTo(Format::NotesPath(kVersion), 65537); },
       "notes of 65537 bytes; at most 65536"},
      {"notes of another release",
       [](ChannelParts& c) { c.notes = RefTo(Format::NotesPath("2025.1.1.1")); },
       "\"releases/2025.1.1.1/notes.md\" should be \"releases/2025.3.1.1/notes.md\""},
      {"a launcher version of two parts",
       [](ChannelParts& c) { c.launcher = LauncherRelease("1.0", FileRefMap{}); },
       "launcher version \"1.0\" is not x.y.z"},
      {"a launcher entry with no platforms",
       [](ChannelParts& c) { c.launcher = LauncherRelease("1.2.3", FileRefMap{}); },
       "the launcher entry names no platform"},
      {"a launcher entry without its platforms member",
       [](ChannelParts& c) { c.launcher = LauncherRelease("1.2.3", std::nullopt); },
       "the launcher entry has no platforms member"},
      {"platform names are case-sensitive",
       [](ChannelParts& c) {
         // A platform key that differs only by case is unknown, and the message names it as given.
         c.launcher = LauncherRelease("1.2.3", FileRefMap{{"Linux-x64", RefTo(Format::LauncherPath("1.2.3", "Linux-x64"))}});
       },
       "launcher for unknown platform Linux-x64"},
      {"a launcher archive at its path passes",
       [](ChannelParts& c) {
         // Two platforms, each archive at the path Format builds for version 1.2.3, pass together.
         c.launcher = LauncherRelease("1.2.3", FileRefMap{{"win-x64", RefTo(Format::LauncherPath("1.2.3", "win-x64"))},
                                                          {"linux-x64", RefTo(Format::LauncherPath("1.2.3", "linux-x64"))}});
       },
       std::nullopt},
  };
  for (const ChannelCase& c : cases) {
    // A fresh ChannelParts for each case keeps one case's change from leaking into the next.
    ChannelParts parts;
    c.change(parts);
    EXPECT_EQ(Outcome([&] { Validate::Channel(parts.Build()); }), c.message) << c.intent;
  }
}

// A regular entry with size, hash and z; the rows show that z must be positive even when size is
// 0.
FileEntry File(int64_t size = 10, int64_t z = 5, std::string sha = kSha) { return FileEntry(size, std::move(sha), z); }
// A link entry has no hash and zero sizes; only its target is set.
FileEntry Link(std::string target) { return FileEntry(0, "", 0, std::nullopt, std::nullopt, std::move(target)); }
// A file with one patch, keyed by the old file's hash and carrying the given patch size; a size of
// 0 or a key that is not a hash is refused.
FileEntry Patched(int64_t patch_size, std::string old = kOtherSha) {
  return FileEntry(10, kSha, 5, std::nullopt, std::nullopt, std::nullopt, PatchMap{{std::move(old), patch_size}});
}

// Links l1 -> l2 -> ... -> l<n>, the last of which points at a file: opening l1 follows n links.
FileMap Chain(int n) {
  FileMap files;
  // For n = 3 this gives l1 -> l2, l2 -> l3, l3 -> file, so opening l1 follows three links.
  for (int i = 1; i < n; ++i) files.Set("l" + std::to_string(i), Link("l" + std::to_string(i + 1)));
  files.Set("l" + std::to_string(n), Link("file"));
  files.Set("file", File());
  return files;
}

struct FilesCase {
  const char* intent;
  FileMap files;
  std::optional<std::string> message;
};

TEST(ValidateTest, FileListRules) {
  // Paths are relative to the release folder, and a target resolves from the link's own folder:
  // x/y -> ../z lands at z inside, while x -> ../outside climbs above it. Chain(40) resolves while
  // Chain(41) is refused, which puts the depth limit at exactly 40 followed links.
  const std::vector<FilesCase> cases = {
      {"regular files, a patch and a link pass",
       {{"bin/client", File()}, {"data/a.pak", Patched(3)}, {"lib", Link("bin")}}, std::nullopt},
      {"an empty file with a compressed object passes", {{"empty", File(0, 1)}}, std::nullopt},
      {"z 0 is a bad size", {{"empty", File(0, 0)}}, "empty: bad size"},
      {"a negative size", {{"a", File(-1, 5)}}, "a: bad size"},
      {"a hash of 63 digits", {{"a", File(10, 5, std::string(63, 'a'))}}, "a: bad sha256"},
      {"a patch of size 0", {{"a", Patched(0)}}, "a: bad patch"},
      {"a patch keyed by something that is not a hash", {{"a", Patched(3, "old")}}, "a: bad patch"},
      {"a bad path is refused by the path rules", {{"a/../b", File()}}, "refused path \"a/../b\": a '..' segment"},
      {"two paths that differ by case", {{"Data", File()}, {"data", File()}},
       "refused paths \"Data\" and \"data\": they differ only by case"},
      {"the path rules see links too", {{"a", File()}, {"a/b", Link("..")}}, "refused path \"a/b\": \"a\" is a file"},
      {"a link with no hash or sizes passes when it stays inside", {{"x/y", Link("../z")}}, std::nullopt},
      {"a link that climbs out", {{"x", Link("../outside")}}, "x: a link target outside the release"},
      {"an absolute link", {{"x", Link("/etc")}}, "x: an absolute or non-portable link target"},
      {"a link may point at another link", {{"a/up", Link("..")}, {"c", Link("a/up")}}, std::nullopt},
      {"a link that goes through a link and climbs out of it",
       {{"a/up", Link("..")}, {"b", Link("a/up/../..")}}, "b: the link passes through the link a/up"},
      {"a link that goes down through another link and stays inside passes",
       {{"lib", Link("bin")}, {"bin/x", File()}, {"plugin", Link("lib/x")}}, std::nullopt},
      {"a versioned layout: a link to the current folder and a link through it",
       {{"current", Link("v2")}, {"run", Link("current/run")}, {"v2/run", File()}}, std::nullopt},
      {"the walk follows the target's own climbing and stays inside",
       {{"d/l", Link("e")}, {"f/g", Link("../d/l/h")}}, std::nullopt},
      {"a climb out of the folder after going down a link that points up",
       {{"d/l", Link("..")}, {"f/g", Link("../d/l/../..")}}, "f/g: the link passes through the link d/l"},
      {"the same link passed twice lands above the folder",
       {{"sub/top", Link("..")}, {"x", Link("sub/top/sub/top/..")}}, "x: the link passes through the link sub/top"},
      {"two links that point at each other loop", {{"a", Link("b")}, {"b", Link("a")}},
       "a: the link passes through the link b"},
      {"a link that reaches itself as a folder loops", {{"x", Link("x/y")}}, "x: the link passes through the link x"},
      {"a chain of 40 links resolves", Chain(40), std::nullopt},
      {"a chain of 41 links goes deeper than the system follows", Chain(41), "l1: the link passes through the link l2"},
      {"a link that goes through a plain folder passes",
       {{"bin/x", File()}, {"lib/y", Link("../bin/x")}}, std::nullopt},
      {"links are judged in list order: the link problem comes first",
       {{"m", Link("../out")}, {"a/up", Link("..")}, {"b", Link("a/up/..")}}, "m: a link target outside the release"},
  };
  // Outcome keeps only the first error, so each row names one message even where a list breaks
  // several rules.
  for (const FilesCase& c : cases) EXPECT_EQ(Outcome([&] { Validate::Files(c.files); }), c.message) << c.intent;
}

struct ManifestCase {
  const char* intent;
  Manifest manifest;
  std::optional<std::string> message;
};

// The defaults build a linux-x64 manifest for kVersion with one good file and an empty pack list,
// which passes; each row changes one argument.
Manifest MakeManifest(int32_t schema = 1, std::string platform = "linux-x64", std::string version = kVersion,
                      std::optional<FileMap> files = FileMap{{"a", File()}},
                      std::optional<std::vector<PackRef>> packs = std::vector<PackRef>{}) {
  return Manifest(schema, std::move(version), std::move(platform), "c", "b", std::move(files), std::move(packs));
}

TEST(ValidateTest, ManifestRules) {
  // The third and fourth PackRef arguments are varied only through the rows shown: 0 in either one
  // is refused.
  const std::vector<ManifestCase> cases = {
      {"a manifest without packs passes", MakeManifest(), std::nullopt},
      {"a pack with a hash, a size and files passes",
       MakeManifest(1, "linux-x64", kVersion, FileMap{{"a", File()}}, std::vector<PackRef>{PackRef("base", kSha, 9, 1, 10)}),
       std::nullopt},
      {"schema 2, naming no supported schema", MakeManifest(2, "win-x64"), "manifest schema 2"},
      {"another platform", MakeManifest(1, "win-x64"), "manifest is for win-x64, not linux-x64"},
      {"another version", MakeManifest(1, "linux-x64", "2025.1.1.1"),
       "manifest is for 2025.1.1.1, the channel says 2025.3.1.1"},
      {"the file list rules apply", MakeManifest(1, "linux-x64", kVersion, FileMap{{"a", File(1, 0)}}), "a: bad size"},
      {"no files member", MakeManifest(1, "linux-x64", kVersion, std::nullopt), "the manifest has no files member"},
      {"no packs member", MakeManifest(1, "linux-x64", kVersion, FileMap{}, std::nullopt),
       "the manifest has no packs member"},
      {"a pack of no files",
       MakeManifest(1, "linux-x64", kVersion, FileMap{}, std::vector<PackRef>{PackRef("base", kSha, 9, 0, 10)}),
       "bad pack base"},
      {"packs are judged in order",
       MakeManifest(1, "linux-x64", kVersion, FileMap{},
                    std::vector<PackRef>{PackRef("base", kSha, 9, 1, 10), PackRef("two", kSha, 0, 1, 10),
                                         PackRef("three", "x", 9, 1, 10)}),
       "bad pack two"},
  };
  // The expected platform and version come from the caller, so a manifest is judged against the
  // channel that named it rather than against its own fields.
  for (const ManifestCase& c : cases) {
    EXPECT_EQ(Outcome([&] { Validate::Manifest(c.manifest, "linux-x64", kVersion); }), c.message) << c.intent;
  }
}

struct DeltaCase {
  const char* intent;
  DeltaManifest delta;
  std::optional<std::string> message;
};

// The target version is always kVersion; the defaults give a linux-x64 delta from kFrom with one
// good changed file and one removed path.
DeltaManifest MakeDelta(int32_t schema = 1, std::string from = kFrom, std::string platform = "linux-x64",
                        std::optional<FileMap> changed = FileMap{{"a", File()}},
                        std::optional<std::vector<std::string>> removed = std::vector<std::string>{"old"}) {
  return DeltaManifest(schema, kVersion, std::move(from), std::move(platform), std::move(changed), std::move(removed));
}

TEST(ValidateTest, DeltaRules) {
  // The mismatch message prints the delta's from-version, target and platform beside the expected
  // ones; the schema row prints identical pairs because the schema is not among them.
  const std::vector<DeltaCase> cases = {
      {"a matching delta passes", MakeDelta(), std::nullopt},
      {"schema 2 alone gives the mismatch message with identical pairs", MakeDelta(2),
       "delta 2025.2.1.1 -> 2025.3.1.1 (linux-x64) does not match 2025.2.1.1 -> 2025.3.1.1 (linux-x64)"},
      {"another from-version", MakeDelta(1, "2025.1.1.1"),
       "delta 2025.1.1.1 -> 2025.3.1.1 (linux-x64) does not match 2025.2.1.1 -> 2025.3.1.1 (linux-x64)"},
      {"another platform", MakeDelta(1, kFrom, "win-x64"),
       "delta 2025.2.1.1 -> 2025.3.1.1 (win-x64) does not match 2025.2.1.1 -> 2025.3.1.1 (linux-x64)"},
      {"the changed list follows the file list rules", MakeDelta(1, kFrom, "linux-x64", FileMap{{"a", Patched(0)}}),
       "a: bad patch"},
      {"a removed path follows the path rules",
       MakeDelta(1, kFrom, "linux-x64", FileMap{}, std::vector<std::string>{"ok", "a//b"}),
       "refused path \"a//b\": an empty segment"},
      {"no changed member", MakeDelta(1, kFrom, "linux-x64", std::nullopt), "the delta has no changed member"},
      {"no removed member", MakeDelta(1, kFrom, "linux-x64", FileMap{}, std::nullopt), "the delta has no removed member"},
  };
  for (const DeltaCase& c : cases) {
    // Delta is judged against the platform, target and from-version the caller expects.
    EXPECT_EQ(Outcome([&] { Validate::Delta(c.delta, "linux-x64", kVersion, kFrom); }), c.message) << c.intent;
  }
}

// The entries that the reader has handed to the check, for the test below.
int entries_checked = 0;
// Counts each call before validating, so the count includes the entry that throws.
void CountAndCheck(std::string_view path, const FileEntry& entry) {
  ++entries_checked;
  Validate::Entry(path, entry);
}

// A list of many entries that its rules refuse is refused at the first bad entry while it is
// read: the records of the rest are never built.
TEST(ValidateTest, AFileListIsRefusedAtItsFirstBadEntryWhileItIsRead) {
  // A valid entry in the JSON form the reader parses: size 1, the hash, and z 1.
  const std::string good = "{\"size\":1,\"sha256\":\"" + kSha + "\",\"z\":1}";
  struct Case {
    const char* intent;
    const char* member;  // the document's file list
    std::string bad;     // the entry at index 2
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"a manifest whose list is good is read whole", "files", good, std::nullopt},
      {"an empty entry", "files", "{}", "f2: bad sha256"},
      {"a link that climbs out", "files", "{\"link\":\"../../etc\"}", "f2: a link target outside the release"},
      {"a delta's changed list", "changed", "{\"size\":1,\"sha256\":\"" + kSha + "\",\"z\":0}", "f2: bad size"},
  };
  // Large enough that any reading past a bad entry shows plainly in the count.
  constexpr int kEntries = 10000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Builds {"schema":1,"<member>":{"f0":...,"f1":...}} with the bad entry at f2, so an error
    // names f2.
    std::string text = "{\"schema\":1,\"" + std::string(c.member) + "\":{";
    for (int i = 0; i < kEntries; ++i)
      text += (i > 0 ? "," : "") + ("\"f" + std::to_string(i) + "\":") + (i == 2 ? c.bad : good);
    text += "}}";
    const Bytes bytes(text.begin(), text.end());
    entries_checked = 0;
    // A changed member belongs to a delta manifest; a files member belongs to a full manifest.
    const bool delta = std::string_view(c.member) == "changed";
    EXPECT_EQ(Outcome([&] {
                if (delta)
                  Format::Read<DeltaManifest>(bytes, CountAndCheck);
                else
                  Format::Read<Manifest>(bytes, CountAndCheck);
              }),
              c.message);
    // Three calls means f0, f1 and the failing f2; a good list is checked entry by entry, all
    // 10000 of them.
    EXPECT_EQ(entries_checked, c.message ? 3 : kEntries);
  }
}

}  // namespace
}  // namespace zm
