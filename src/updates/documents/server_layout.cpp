/*
 * Builds the relative paths of the update server's files by joining fixed pieces with the caller's
 * values, which are inserted without any checking or escaping. Every builder goes through Join
 * except SignaturePath, which appends to the channel path.
 */
#include "updates/documents/server_layout.h"

namespace zm::Format {

namespace {

// Sums the parts' sizes first so the result is allocated once; an empty list gives an empty
// string.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::size_t length = 0;
  for (auto part : parts) length += part.size();
  std::string text;
  text.reserve(length);
  for (auto part : parts) text.append(part);
  return text;
}

}  // namespace

std::string ChannelPath(std::string_view name) { return Join({"channels/", name, ".json"}); }

std::string SignaturePath(std::string_view name) { return ChannelPath(name) + ".sig"; }

std::string ManifestPath(std::string_view version, std::string_view platform) {
  return Join({"releases/", version, "/", platform, ".json.zst"});
}

std::string DeltaPath(std::string_view version, std::string_view platform, std::string_view from) {
  return Join({"releases/", version, "/", platform, ".from-", from, ".json.zst"});
}

std::string NotesPath(std::string_view version) { return Join({"releases/", version, "/notes.md"}); }

std::string LauncherPath(std::string_view version, std::string_view platform) {
  return Join({"launcher/", version, "/", platform, ".tar.zst"});
}

std::string ObjectPath(std::string_view sha256) {
  // Shards objects by their first two characters, so "ab12…" becomes objects/ab/ab12…; a text
  // shorter than two characters is used whole as the folder.
  return Join({"objects/", sha256.substr(0, 2), "/", sha256});
}

std::string PackPath(std::string_view sha256) { return Join({"packs/", sha256}); }

std::string PatchPath(std::string_view old_sha256, std::string_view new_sha256) {
  return Join({"patches/", old_sha256, "-", new_sha256});
}

}  // namespace zm::Format
