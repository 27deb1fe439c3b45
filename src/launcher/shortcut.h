// Windows shell links (.lnk) through the system's shell-link object.
//
// Blocking; call from a thread that may enter a single-threaded COM apartment (the main thread
// of the console or the setup). Windows builds only.
#pragma once
#ifdef _WIN32

#include <filesystem>
#include <string>

namespace zm::app::Shortcut {

// The description every launcher link carries.
inline constexpr std::string_view Description = "Keeps the Zelvo Marun client up to date and starts it";

// Writes the link at linkPath: target exe, working folder exe's folder, the description above
// and exe's first icon. The first failing call of the shell-link object raises
// ExternalCallError with its result; the later calls are not made.
void Save(const std::filesystem::path& linkPath, const std::filesystem::path& exe);

// What a link says, read back through the same object (the tests' view of a saved link).
struct Link {
  std::filesystem::path Target;
  std::filesystem::path WorkingFolder;
  std::string Description;
  std::filesystem::path IconFile;
  int IconIndex = -1;
};
Link Read(const std::filesystem::path& linkPath);

}  // namespace zm::app::Shortcut

#endif  // _WIN32
