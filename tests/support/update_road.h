// The engine's road of one update as the launcher runs it, for the tests that drive an Installer
// end to end against a server.
#pragma once

#include <filesystem>

#include "updates/installer/installer.h"
#include "updates/plan/update_plan.h"

namespace zm::test {

// Opens the client folder as every caller does (refuses a git checkout, creates the folder,
// takes its lock, recovers), checks, and unless the plan is up to date or skipped downloads and
// applies it. Returns the plan; errors reach the caller. Blocks; the calling thread only.
UpdatePlan UpdateFolder(Installer& installer, const std::filesystem::path& client);

}  // namespace zm::test
