// The first-run setup: a freshly unpacked launcher copies itself into the per-user install
// folder (or finds the installed one), makes the menu entry and hands over to the installed
// launcher; --install does the same from the console without starting anything.
//
// Every function blocks its calling thread on the file system (and, for the version question,
// on a child process for up to 20 s). Call them from the main thread: OnStart may replace the
// process image.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/disk/streams.h"
#include "updates/self_update/first_run.h"

namespace zm::app::Setup {

// The double-click start of a launcher build without arguments: none when the normal start goes
// on (the plan is to run here), else the exit code the process ends with: 0 when the installed
// launcher had to be started as a separate process, 1 after a failure, which is told on
// standard error. After a successful replacement of the process this does not return.
std::optional<int> OnStart(const std::filesystem::path& launcher);

// --install: plans with force, writes "{folder}: {reason}", puts the launcher in place (or
// keeps this one) with its shortcuts and writes "installed launcher: {path}"; returns 0.
// root is the --root value, shortcuts the --shortcuts folder. Errors go to the caller.
int FromConsole(const std::filesystem::path& launcher, const std::optional<std::string>& root,
                const std::optional<std::filesystem::path>& shortcuts);

// The version of the launcher executable at exe, asked with a 20 s limit; none when it says none.
std::optional<std::string> AskVersion(const std::filesystem::path& exe);

// Installs (plan Install) or takes the installed launcher (StartInstalled), makes the shortcuts
// for it and returns its full path.
std::filesystem::path Carry(const std::filesystem::path& here, const FirstRunPlan& plan, std::string_view platform,
                            const std::optional<std::filesystem::path>& shortcuts);

// The folder the Linux menu entry and icon go under: shortcuts when given, else ~/.local/share.
// Raises InvalidOperationError when the user's home folder is unknown.
std::filesystem::path ShortcutRoot(const std::optional<std::filesystem::path>& shortcuts);

// Linux (every platform but win-x64): the 256-pixel icon and the desktop entry that starts exe
// under the shortcut root, each rewritten only when its content changes; writes
// "menu entry: {entry path}". Raises InvalidOperationError "the launcher has no icon inside"
// when the icon is not built in. win-x64: "Zelvo Marun.lnk" in the user's Desktop and Programs
// folders (or Desktop and Programs under shortcuts), each reported as "shortcut: {link path}";
// a failing shell-link call raises ExternalCallError. A build for another system cannot make
// shell links: InvalidOperationError.
void MakeShortcuts(const std::filesystem::path& exe, std::string_view platform,
                   const std::optional<std::filesystem::path>& shortcuts);

// Reads the whole stream; leaves path (and its modification time) alone when it already holds
// exactly these bytes, else replaces it durably through "<path>.new".
void WriteIfChanged(const std::filesystem::path& path, InputStream& content);

// Writes the text and a line end to standard error.
void Tell(std::string_view text);

}  // namespace zm::app::Setup
