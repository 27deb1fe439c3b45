#include "updates/security/validate.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "updates/common/errors.h"
#include "updates/documents/path_rules.h"
#include "updates/documents/server_layout.h"
#include "updates/documents/versions.h"
#include "updates/security/hashing.h"

namespace zm::Validate {
namespace {

[[noreturn]] void Refuse(std::string message) { throw InvalidDataError(std::move(message)); }

std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The most links that one resolution follows, the link itself included: as many as Linux follows
// before it gives up with ELOOP, so every layout that passes resolves on disk.
constexpr int kMostLinksFollowed = 40;

// Resolves target, stored at release path `path`, as the system does when the client opens the
// link: segment by segment from the link's folder, following each of the release's own links
// that the walk reaches, its final segment included. Each link may stay inside the release on
// its own, yet a target that enters another link and climbs out of it with ".." lands wherever
// that link points: "a/up" -> ".." with "b" -> "a/up/../.." leaves the folder on disk although
// both pass the lexical test. Returns the first other link passed through when the resolution
// leaves the folder, loops or follows more than kMostLinksFollowed links; none when it stays
// inside, through links or not. Assumes that no listed path lies inside another, so the link's
// own folder holds no link.
std::optional<std::string_view> UnsafeResolution(std::string_view path, std::string_view target,
                                                 const std::unordered_map<std::string_view, std::string_view>& links) {
  std::deque<std::string_view> pending;
  const auto push_front = [&pending](std::string_view text) {
    std::vector<std::string_view> segments;
    for (std::size_t start = 0;;) {
      const std::size_t slash = text.find('/', start);
      segments.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    pending.insert(pending.begin(), segments.begin(), segments.end());
  };
  const auto up = [](std::string& position) {
    const std::size_t slash = position.rfind('/');
    position.resize(slash == std::string::npos ? 0 : slash);
  };

  std::string position(path);
  up(position);
  push_front(target);
  std::optional<std::string_view> first;
  int followed = 1;
  while (!pending.empty()) {
    const std::string_view segment = pending.front();
    pending.pop_front();
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (position.empty()) return first.value_or(path);
      up(position);
      continue;
    }
    if (!position.empty()) position += '/';
    position += segment;
    const auto link = links.find(position);
    if (link == links.end()) continue;
    if (!first) first = link->first;
    if (++followed > kMostLinksFollowed) return first;
    up(position);
    push_front(link->second);
  }
  return std::nullopt;
}

// The rules of one entry that need no other entry.
void EntryRules(std::string_view path, const FileEntry& entry) {
  if (entry.IsLink()) {
    if (auto problem = PathRules::LinkProblem(path, *entry.Link())) Refuse(std::string(path) + ": " + *problem);
    return;
  }
  if (!entry.Sha256().IsSha256()) Refuse(std::string(path) + ": bad sha256");
  if (entry.Size() < 0 || entry.Z() <= 0) Refuse(std::string(path) + ": bad size");
  if (entry.Patches()) {
    for (const auto& [old, size] : *entry.Patches()) {
      if (!Hashing::IsSha256(old) || size < 1) Refuse(std::string(path) + ": bad patch");
    }
  }
}

}  // namespace

void Entry(std::string_view path, const FileEntry& entry) {
  PathRules::Check(path);
  EntryRules(path, entry);
}

void Ref(const FileRef& ref, std::string_view expected) {
  if (ref.Path() != expected) Refuse(Quote(ref.Path()) + " should be " + Quote(expected));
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
    if (!Hashing::IsSha256(pack.Sha256()) || pack.Size() <= 0 || pack.Files() <= 0) Refuse("bad pack " + pack.Name());
  }
}

void Delta(const DeltaManifest& delta, std::string_view platform, std::string_view version,
           std::string_view from) {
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
  std::unordered_map<std::string_view, std::string_view> links;
  for (const auto& [path, entry] : files)
    if (entry.IsLink()) links.emplace(path, *entry.Link());
  // The paths are read where the map holds them: a list of millions needs no copy of its keys.
  const auto path_at = [](const void* list, std::size_t i) -> std::string_view {
    return (static_cast<const FileMap*>(list)->begin() + static_cast<std::ptrdiff_t>(i))->first;
  };
  PathRules::CheckSet(PathRules::PathList{files.size(), &files, path_at});

  for (const auto& [path, entry] : files) {
    EntryRules(path, entry);
    if (!entry.IsLink()) continue;
    if (const auto other = UnsafeResolution(path, *entry.Link(), links))
      Refuse(path + ": the link passes through the link " + std::string(*other));
  }
}

int64_t AddSize(int64_t sum, int64_t size, std::string_view what) {
  int64_t result = 0;
  if (__builtin_add_overflow(sum, size, &result))
    Refuse(std::string(what) + ": the sizes add up to more than " + std::to_string(INT64_MAX) + " bytes");
  return result;
}

}  // namespace zm::Validate
