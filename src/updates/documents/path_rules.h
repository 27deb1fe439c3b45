// The rules that a release path, a set of release paths and a link target must pass before the
// engine touches the disk with them. A release path is UTF-8 text, relative, with '/' as its only
// separator, and must be usable on Linux and on Windows alike. Pure functions: nothing here
// touches the file system, and every function is safe on any thread at once.
//
// Comparisons "without regard to case" map every character to its simple Unicode upper case
// (one character to one, so 'ß' stays 'ß' while 'é' and 'É' are the same), on any letter, not
// only ASCII: a Windows folder holds one of two names that differ so.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zm::PathRules {

// The reason why a release path is refused, or none.
std::optional<std::string> Problem(std::string_view path);

// Raises InvalidDataError "refused path "{path}": {reason}" when Problem finds a reason.
void Check(std::string_view path);

// Checks the paths of one file list in their order: the first path that breaks a rule, or the
// first pair that cannot stand side by side, raises InvalidDataError. Two paths cannot stand side
// by side when they are equal without regard to case, or when one of them, without regard to
// case, names a folder of the other ("a" and "A/b").
void CheckSet(std::span<const std::string> paths);
void CheckSet(std::span<const std::string_view> paths);

// A list of paths that lives elsewhere (the keys of a file map), read by position: at(list, i)
// gives the path at position i < size. CheckSet calls it on its own thread, in any order and
// more than once per position, and keeps no result beyond the call; every path must stay
// valid and unchanged until CheckSet returns. Beside the list, CheckSet needs about 6 to 12
// bytes per path (a table of positions), plus a little per distinct folder.
struct PathList {
  std::size_t size = 0;
  const void* list = nullptr;
  std::string_view (*at)(const void* list, std::size_t i) = nullptr;
};
void CheckSet(const PathList& paths);

// The absolute, lexically normal path on disk of a release path under root (a relative root is
// taken against the current folder; symbolic links are not followed). Raises InvalidDataError
// when Check refuses the path or when the result would not lie inside root.
std::filesystem::path Resolve(const std::filesystem::path& root, std::string_view path);

// The reason why target, the target of a symbolic link stored at release path path, is refused,
// or none: it must be relative, portable and never climb above the top of the release.
std::optional<std::string> LinkProblem(std::string_view path, std::string_view target);

// A key under which texts equal without regard to case meet (the simple upper case of every
// character). A byte that is not well-formed UTF-8 stays itself, above every character, so that
// it only ever equals the same byte.
std::u32string CaseKey(std::string_view text);

// The 24 names that Windows reserves for devices, as written in upper case: CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, COM1 to COM9, LPT1 to LPT9. The table is static and never changes.
std::span<const std::string_view> DeviceNames();

// True when name (the part of a segment before its first '.', trailing spaces already removed)
// is one of DeviceNames, compared with each character mapped to its simple upper case.
bool IsDeviceName(std::string_view name);

}  // namespace zm::PathRules
