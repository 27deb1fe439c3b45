// The channel's login values for the game client and their copy in client/.zm/login.json: the
// rules for client versions, builds and assets hashes, the parser of the channel's raw `login`
// value, and the reader and writer of the file.
//
// Pure functions except Read and Apply, which block on the file system. Apply runs inside a
// check, under the folder lock its callers hold; everything else is safe on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/documents/raw_json.h"
#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"

namespace zm::Login {

inline constexpr std::size_t kMaxClientVersionLength = 8;
inline constexpr std::size_t kMaxBuildLength = 128;

// <folder>/.zm/login.json
std::filesystem::path FilePath(const std::filesystem::path& folder);

// 1 to 8 ASCII digits (leading zeros allowed); false for none.
bool IsClientVersion(std::optional<std::string_view> text);
// 1 to 128 printable ASCII characters (space to '~'); false for none.
bool IsBuild(std::optional<std::string_view> text);

// Why one client version and its values are refused, or none.
std::optional<std::string> Problem(std::string_view version, const std::optional<LoginValues>& values);

// The channel's `login` value as a map ordered by client version. Every member of the object is
// looked at in document order, so a client version given twice is refused. Raises
// InvalidDataError with the first refusal.
LoginMap Parse(const RawJson& login);

// login.json, or none when it is missing or cannot be read or parsed: a damaged file counts as
// absent.
std::optional<LoginFile> Read(const std::filesystem::path& folder);

// Brings login.json in line with the channel: keeps it while the channel's serial is lower than
// the file's, removes it when the channel carries no values, writes it (durably, through a
// ".new" file) only when its bytes change, and leaves it alone when the values are refused.
// Returns the line to log, or none when nothing happened. File system errors pass through as
// IoError / AccessDeniedError.
std::optional<std::string> Apply(const std::filesystem::path& folder, const ChannelFile& channel);

}  // namespace zm::Login
