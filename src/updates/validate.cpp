/*
 * Checks parsed update documents (channel, manifest, delta) and throws InvalidDataError through
 * Refuse at the first broken rule. Channel uses Ref to compare each reference's path with the one
 * Format builds from the version and platform, and to check its hash and size. Manifest and Delta
 * first match schema, platform and version to what the caller expected. They then hand their file
 * maps to Files, which checks the path set through PathRules and each link for escapes. These
 * include the two-link escape that PassesThrough finds.
 */
#include "updates/validate.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "updates/errors.h"
#include "updates/hashing.h"
#include "updates/path_rules.h"
#include "updates/server_layout.h"
#include "updates/versions.h"

namespace zm::Validate {
namespace {

[[noreturn]] void Refuse(std::string message) { throw InvalidDataError(std::move(message)); }

std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The link entry that target, stored at release path `path`, walks through as a folder, or null.
// Each link may stay inside the release on its own, yet a target that enters another link and
// climbs out of it with ".." lands wherever that link points: "a/up" -> ".." with "b" ->
// "a/up/../.." leaves the folder on disk although both pass the lexical test. The walk assumes
// LinkProblem has passed (it never climbs above the top) and that no listed path lies inside
// another, so the link's own folder holds no link.
const std::string* PassesThrough(std::string_view path, std::string_view target,
                                 const std::unordered_set<std::string>& links) {
  // The position starts at the link's own folder. For "a/up" it is "a"; for a top-level link it is
  // "", since rfind finds no slash.
  std::string position(path.substr(0, path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/')));
  for (std::size_t start = 0;;) {
    if (!position.empty()) {
      auto found = links.find(position);
      // This runs before each segment is applied. With "a/up" a link and "b" -> "a/up/../..", the
      // position goes "", then "a", then "a/up", and is found here before any ".." is taken. The
      // empty position is the release top and is never looked up.
      if (found != links.end()) return &*found;
    }
    const std::size_t slash = target.find('/', start);
    const std::string_view segment =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // ".." drops the last segment. At the top the position stays empty.
    if (segment == "..") {
      const std::size_t up = position.rfind('/');
      position.resize(up == std::string::npos ? 0 : up);
    } else if (!segment.empty() && segment != ".") {
      if (!position.empty()) position += '/';
      position += segment;
    }
    // The position after the last segment is never looked up, so a target naming another link
    // outright does not count as passing through it.
    if (slash == std::string_view::npos) return nullptr;
    start = slash + 1;
  }
}

}  // namespace

void Ref(const FileRef& ref, std::string_view expected) {
  if (ref.Path() != expected) Refuse(Quote(ref.Path()) + " should be " + Quote(expected));
  // The size must be at least one byte; a reference to an empty file is refused.
  if (!Hashing::IsSha256(ref.Sha256()) || ref.Size() <= 0) Refuse(ref.Path() + ": bad hash or size");
}

void Channel(const ChannelFile& channel) {
  if (channel.Schema() != kSchema) {
    Refuse("channel schema " + std::to_string(channel.Schema()) + ", this launcher reads " +
           std::to_string(kSchema));
  }
  if (channel.Serial() <= 0) Refuse("channel serial must be positive");
  const std::string& version = channel.Version();
  if (!ReleaseVersion::Parse(version)) Refuse("channel version " + Quote(version) + " is not a release version");
  if (channel.RemindMinutes() < kRemindMinutesMin || channel.RemindMinutes() > kRemindMinutesMax) {
    Refuse("remindMinutes must be " + std::to_string(kRemindMinutesMin) + " to " +
           std::to_string(kRemindMinutesMax));
  }
  if (!channel.Manifests()) Refuse("the channel has no manifests member");
  if (channel.Manifests()->empty()) Refuse("the channel names no manifest");
  for (const auto& [platform, ref] : *channel.Manifests()) Ref(ref, Format::ManifestPath(version, platform));

  // Deltas, notes and launcher are optional, and each is checked only when present.
  if (channel.Deltas()) {
    for (const auto& [platform, froms] : *channel.Deltas()) {
      for (const auto& [from, ref] : froms) {
        if (!ReleaseVersion::Parse(from)) Refuse("delta from " + Quote(from) + " is not a release version");
        Ref(ref, Format::DeltaPath(version, platform, from));
      }
    }
  }

  if (const auto& notes = channel.Notes()) {
    Ref(*notes, Format::NotesPath(version));
    if (notes->Size() > kMaxNotesBytes) {
      Refuse("notes of " + std::to_string(notes->Size()) + " bytes; at most " + std::to_string(kMaxNotesBytes));
    }
  }

  if (const auto& launcher = channel.Launcher()) {
    if (!LauncherVersion::Parse(launcher->Version())) {
      Refuse("launcher version " + Quote(launcher->Version()) + " is not x.y.z");
    }
    if (!launcher->Platforms()) Refuse("the launcher entry has no platforms member");
    if (launcher->Platforms()->empty()) Refuse("the launcher entry names no platform");
    for (const auto& [platform, ref] : *launcher->Platforms()) {
      bool known = false;
      // A linear scan of Format::KnownPlatforms; the || keeps known true once a name has matched.
      for (std::string_view name : Format::KnownPlatforms) known = known || name == platform;
      if (!known) Refuse("launcher for unknown platform " + platform);
      Ref(ref, Format::LauncherPath(launcher->Version(), platform));
    }
  }
}

void Manifest(const zm::Manifest& manifest, std::string_view platform, std::string_view version) {
  if (manifest.Schema() != kSchema) Refuse("manifest schema " + std::to_string(manifest.Schema()));
  if (manifest.Platform() != platform) {
    Refuse("manifest is for " + manifest.Platform() + ", not " + std::string(platform));
  }
  if (manifest.Version() != version) {
    Refuse("manifest is for " + manifest.Version() + ", the channel says " + std::string(version));
  }
  if (!manifest.Files()) Refuse("the manifest has no files member");
  Files(*manifest.Files());
  if (!manifest.Packs()) Refuse("the manifest has no packs member");
  for (const PackRef& pack : *manifest.Packs()) {
    // Each pack needs a SHA-256, a positive byte size and a positive file count.
    if (!Hashing::IsSha256(pack.Sha256()) || pack.Size() <= 0 || pack.Files() <= 0) Refuse("bad pack " + pack.Name());
  }
}

void Delta(const DeltaManifest& delta, std::string_view platform, std::string_view version,
           std::string_view from) {
  // All four fields are compared at once, and the message shows both the delta's own route and the
  // one asked for.
  if (delta.Schema() != kSchema || delta.Platform() != platform || delta.Version() != version ||
      delta.From() != from) {
    Refuse("delta " + delta.From() + " -> " + delta.Version() + " (" + delta.Platform() + ") does not match " +
           std::string(from) + " -> " + std::string(version) + " (" + std::string(platform) + ")");
  }
  if (!delta.Changed()) Refuse("the delta has no changed member");
  Files(*delta.Changed());
  if (!delta.Removed()) Refuse("the delta has no removed member");
  for (const std::string& path : *delta.Removed()) PathRules::Check(path);
}

void Files(const FileMap& files) {
  std::vector<std::string_view> paths;
  paths.reserve(files.size());
  std::unordered_set<std::string> links;
  // The first pass collects every path for the set check and every link path for PassesThrough,
  // which needs the full link set before any link is walked.
  for (const auto& [path, entry] : files) {
    paths.push_back(path);
    if (entry.IsLink()) links.insert(path);
  }
  // This runs before the per-entry checks, so problems with the path set are reported first.
  PathRules::CheckSet(std::span<const std::string_view>(paths));

  for (const auto& [path, entry] : files) {
    if (entry.IsLink()) {
      // LinkProblem runs first because PassesThrough assumes the target never climbs above the
      // release top.
      if (auto problem = PathRules::LinkProblem(path, *entry.Link())) Refuse(path + ": " + *problem);
      if (const std::string* other = PassesThrough(path, *entry.Link(), links)) {
        Refuse(path + ": the link passes through the link " + *other);
      }
      // A link has no hash or size, so the file checks below do not apply to it.
      continue;
    }
    if (!Hashing::IsSha256(entry.Sha256())) Refuse(path + ": bad sha256");
    // A file may be empty (Size 0), but Z must be positive.
    if (entry.Size() < 0 || entry.Z() <= 0) Refuse(path + ": bad size");
    if (entry.Patches()) {
      for (const auto& [old, size] : *entry.Patches()) {
        // Each patch is keyed by the old file's SHA-256 and needs a size of at least one byte.
        if (!Hashing::IsSha256(old) || size < 1) Refuse(path + ": bad patch");
      }
    }
  }
}

int64_t AddSize(int64_t sum, int64_t size, std::string_view what) {
  int64_t result = 0;
  // __builtin_add_overflow returns true when the exact sum does not fit in int64_t. For example,
  // INT64_MAX plus 1 is refused instead of wrapping to a negative total.
  if (__builtin_add_overflow(sum, size, &result))
    Refuse(std::string(what) + ": the sizes add up to more than " + std::to_string(INT64_MAX) + " bytes");
  return result;
}

}  // namespace zm::Validate
