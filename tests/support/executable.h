// Small programs for tests that start processes.
#pragma once

#include <filesystem>
#include <string_view>

namespace zm::test {

#ifndef _WIN32
// Writes "#!/bin/sh" and the body to path (creating its folder) with mode 0755. The file is
// closed before this returns, so it can be started at once.
std::filesystem::path WriteShellScript(const std::filesystem::path& path, std::string_view body);
#endif

// True when no live process has this id any more (gone, or a zombie left to its new parent).
bool ProcessGone(int pid);

}  // namespace zm::test
