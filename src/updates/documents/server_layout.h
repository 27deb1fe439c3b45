// Where each file of a release lives on an update server, relative to the server's base address.
// Pure text builders; safe on any thread. The arguments are used as given: callers pass values
// that the shape rules have already accepted (versions, platform names, lower-case SHA-256 hex).
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zm::Format {

// The platform names that a release may carry, in their fixed order.
inline constexpr std::array<std::string_view, 2> KnownPlatforms{"win-x64", "linux-x64"};

// channels/{name}.json
std::string ChannelPath(std::string_view name);
// channels/{name}.json.sig
std::string SignaturePath(std::string_view name);
// releases/{version}/{platform}.json.zst
std::string ManifestPath(std::string_view version, std::string_view platform);
// releases/{version}/{platform}.from-{from}.json.zst
std::string DeltaPath(std::string_view version, std::string_view platform, std::string_view from);
// releases/{version}/notes.md
std::string NotesPath(std::string_view version);
// launcher/{version}/{platform}.tar.zst
std::string LauncherPath(std::string_view version, std::string_view platform);
// objects/{first two characters of sha256}/{sha256}; sha256 is that of the uncompressed file.
std::string ObjectPath(std::string_view sha256);
// packs/{sha256}; sha256 is that of the pack as stored.
std::string PackPath(std::string_view sha256);
// patches/{old sha256}-{new sha256}
std::string PatchPath(std::string_view old_sha256, std::string_view new_sha256);

}  // namespace zm::Format
