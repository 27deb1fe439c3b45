// Small programs for tests that start processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

namespace zm::test {

// How long a test lets a program it starts run before it counts the program as hung: just
// under the 300 s that ctest gives a case, so that a hung run still shows its output, while a
// loaded machine, which runs a program many times slower than an idle one, fails no case that
// is only slow. It guards against a hang and measures nothing.
inline constexpr std::chrono::seconds kHungAfter{280};

#ifndef _WIN32
// Writes "#!/bin/sh" and the body to path (creating its folder) with mode 0755. The file is
// closed before this returns, so it can be started at once.
std::filesystem::path WriteShellScript(const std::filesystem::path& path, std::string_view body);
#endif

// True when no live process has this id any more (gone, or a zombie left to its new parent).
bool ProcessGone(int pid);

}  // namespace zm::test
