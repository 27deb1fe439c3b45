// Test releases as they lie in a client folder, for tests of the apply, the journal and the
// rollback that need no server: writes a release's files and links into a folder, builds the
// file list and installed state the engine keeps of it, stages the files of a plan as a
// finished download leaves them, and makes the plan a check would make.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/folder_snapshot.h"
#include "support/release_publisher.h"
#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"
#include "updates/plan/update_plan.h"

namespace zm::test {

// The file list of a release: size and SHA-256 of each file's content (z = size), its flags,
// and the links.
FileMap FileMapOf(const FileSpecs& files);

// Writes every file (mode 0755 when exec, else 0644) and link below root, creating folders with
// mode 0755.
void WriteTree(const std::filesystem::path& root, const FileSpecs& files);

InstalledState StateOf(const std::string& version, int64_t serial, const FileSpecs& files,
                       std::optional<std::string> previous = std::nullopt);

// Writes the release into the client folder and its installed.json, as a finished install
// leaves them (no backup).
void InstallTree(const std::filesystem::path& folder, const std::string& version, int64_t serial,
                 const FileSpecs& files, std::optional<std::string> previous = std::nullopt);

// The plan of an update from `installed` (none: a first install) to `files`: every file whose
// size or SHA-256 differs from the installed entry of its path, or that has none, is fetched;
// links are never fetched. Seeds are treated as ordinary files.
UpdatePlan PlanFor(const std::string& version, int64_t serial, const std::optional<InstalledState>& installed,
                   const FileSpecs& files);

// Writes the plan's Fetch files below client/.zm/staging/<version>/files with mode 0644.
void Stage(const std::filesystem::path& folder, const UpdatePlan& plan, const FileSpecs& files);

// The snapshot that a folder holding exactly these files and links gives with empty folders
// left out: each file with mode 0755 (exec) or 0644, each folder above them with 0755.
TreeSnapshot TreeOf(const FileSpecs& files);

// Each file and link of a tree as the drive spells its path, with its content or "-> " and its
// target; folders and modes left out, for drives that keep no modes.
using Contents = std::map<std::string, std::string>;
Contents ContentsOf(const TreeSnapshot& tree);
Contents ContentsOf(const FileSpecs& files);

}  // namespace zm::test
