// The rules that a release path, a set of release paths and a link target must pass before the
// engine touches the disk with them. Pure functions; safe on any thread.
#pragma once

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
// first pair that cannot stand side by side, raises InvalidDataError.
void CheckSet(std::span<const std::string> paths);

// The absolute path on disk of a release path under root; raises InvalidDataError.
std::filesystem::path Resolve(const std::filesystem::path& root, std::string_view path);

// The reason why target, the target of a link stored at release path path, is refused, or none.
std::optional<std::string> LinkProblem(std::string_view path, std::string_view target);

// True when name (without extension) is one of the reserved device names, whatever its case.
bool IsDeviceName(std::string_view name);

}  // namespace zm::PathRules
