// The check of the installed files that a repair starts from.
#pragma once

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"
#include "updates/installer/engine.h"
#include "updates/plan/install_progress.h"

namespace zm::FileCheck {

// Reads every installed file (links and seeds aside) and returns those that do not match
// their entry. With wrong_modes, also the matching plain files whose mode contradicts their
// exec flag, sorted. Blocks; up to 4 files are read at once, and progress is called from those
// readers. Ends with CancelledError when token fires.
std::map<std::string, FileEntry> CheckFilesAsync(Engine& engine, const std::filesystem::path& folder,
                                                 const InstalledState& installed,
                                                 const InstallProgressCallback& progress, std::stop_token token,
                                                 std::vector<std::string>* wrong_modes = nullptr);

}  // namespace zm::FileCheck
