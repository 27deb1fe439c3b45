// Where the engine keeps its state in a client folder: client/.zm and what lies in it.
//
// Pure path arithmetic on the caller's folder, except ReadSkipped; safe on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zm::ClientLayout {

std::filesystem::path StatePath(const std::filesystem::path& folder);
std::filesystem::path InstalledPath(const std::filesystem::path& folder);
std::filesystem::path JournalPath(const std::filesystem::path& folder);
std::filesystem::path SkipPath(const std::filesystem::path& folder);
std::filesystem::path StagingRoot(const std::filesystem::path& folder);
std::filesystem::path BackupRoot(const std::filesystem::path& folder);

// The versions the player chose to skip (skip.json), none when the file is missing. Blocks on
// the read.
std::vector<std::string> ReadSkipped(const std::filesystem::path& folder);

}  // namespace zm::ClientLayout
