// The first start of a freshly unpacked launcher: whether it runs where it is, copies itself
// into the per-user install folder, or hands over to a launcher already installed there; the
// copy itself; asking an installed launcher for its version; and the text of the Linux desktop
// entry that starts the installed launcher.
//
// Nothing here touches a client folder or the network, and nothing keeps state: every function
// works only on its arguments and the file system, blocks its calling thread, and may be called
// from any thread (two installs into the same folder at once are the callers' to prevent).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zm {

enum class FirstRunAction {
  RunHere = 0,         // keep running from the launcher's own folder
  Install = 1,         // copy this launcher into the install folder, then start the copy
  StartInstalled = 2,  // leave the installed launcher as it is and start it
};

// What the first start should do, and why. The reason is one of the fixed texts of Plan.
struct FirstRunPlan {
  FirstRunAction Action = FirstRunAction::RunHere;
  std::filesystem::path Folder;                 // the target install folder, as a full path
  std::optional<std::string> InstalledVersion;  // what the launcher found there said, when asked
  std::string Reason;

  bool operator==(const FirstRunPlan&) const = default;
};

namespace FirstRun {

// Asks the launcher executable at the given path for its version text; none when it gives none.
using VersionAsk = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// The per-user install folder: <local_app_data>/ZelvoMarun for exactly "win-x64",
// <home>/.local/share/zelvomarun for every other platform name (the data-home variable of the
// environment is deliberately not consulted, so the folder never moves with a session's
// settings). Pure.
std::filesystem::path DefaultFolder(std::string_view platform, const std::filesystem::path& home,
                                    const std::filesystem::path& local_app_data);

// The same for this user: the home folder is $HOME, or the account's home when $HOME is unset
// or empty; local application data is the system's folder on Windows, $LOCALAPPDATA elsewhere. Raises InvalidOperationError when the
// folder the platform needs is unknown, rather than install relative to the working folder.
// Reads the environment: no other thread may change it meanwhile.
std::filesystem::path DefaultFolder(std::string_view platform);

// The files that make up an installed launcher, in the order they are compared and copied:
// the executable alone on every platform. Linux links the system's toolkit; the Windows window
// is drawn with the system's own API, so no toolkit library lies beside it there either. Pure.
std::vector<std::string> LauncherFiles(std::string_view platform);

// True when both paths name the same folder once made full (against the working folder) and
// stripped of trailing separators; compared exactly, case included. Symbolic links are not
// resolved. Touches no file.
bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b);

// Why the folder cannot take the launcher, or none: "{folder} is a git checkout; the launcher
// is never installed into one" when the folder or its client folder holds a .git entry,
// "{folder} is a file" when a file stands where the folder should be. {folder} is written as
// given. Never raises: an entry that cannot be looked at counts as absent.
std::optional<std::string> Problem(const std::filesystem::path& folder);

// The launcher files (LauncherFiles order) that are not files in the folder `here`.
std::vector<std::string> Missing(const std::filesystem::path& here, std::string_view platform);

// True when every launcher file is a file in both folders with equal length and equal SHA-256.
// A file that cannot be read counts as a difference.
bool SameFiles(const std::filesystem::path& a, const std::filesystem::path& b, std::string_view platform);

// Decides the first start of the launcher running from `here` with version text `version`,
// for the install folder `target` (made a full path; it is the plan's Folder). With force false,
// a `here` that holds a client folder or a launcher.json is a launcher folder of its own and
// stays. `ask` is called at most once, with the installed executable's full path, and only
// when that file exists. Raises InvalidOperationError with the Problem text (naming the full
// target) when the target cannot take a launcher; every other outcome is a plan. Blocks for
// the file checks, the hashes and the ask.
FirstRunPlan Plan(const std::filesystem::path& here, const std::filesystem::path& target, std::string_view platform,
                  std::string_view version, const VersionAsk& ask, bool force);

// Copies the launcher files from `here` into `target` through the work folder's setup folder,
// then moves them into place one by one with their file modes, the executable last, and removes
// the setup folder. Returns the full path of the installed executable. Raises
// InvalidDataError "{names} missing next to the launcher: unpack the whole download first"
// before touching anything, InvalidOperationError with the Problem text for a bad target,
// IoError "{destination}: the copy is cut short" for a short copy, and the file system's
// IoError / AccessDeniedError; a failure leaves the setup folder and whatever was moved.
std::filesystem::path Install(const std::filesystem::path& here, const std::filesystem::path& target,
                              std::string_view platform);

// Starts the executable (no shell, in its own folder, with --version and ZM_LAUNCHER_INSTALLED=1
// over this process's environment), reads its output to the end and returns the output trimmed
// of white space when that is a version x.y.z, else none. A launcher that has not ended within
// the timeout is killed together with the processes it started, and gives none; so does one
// that cannot be started or read. Never raises for those; blocks for up to the timeout.
// Reads the environment: no other thread may change it meanwhile.
std::optional<std::string> AskVersion(const std::filesystem::path& exe, std::chrono::nanoseconds timeout);

// A value escaped for a desktop entry's string type: every backslash doubled.
std::string DesktopEntryValue(std::string_view value);

// The freedesktop desktop entry that starts the launcher `exe` (a full path) with the icon file
// `icon`, nine lines each ended by a line feed. Exec holds the path in double quotes (with a
// backslash before each ", $, \ and `), string-escaped, with every % doubled; Path (the
// executable's folder) and Icon are string-escaped only. Raises ArgumentError "{path}: a
// control character in a path" for the first path (executable first) holding one. Pure.
std::string DesktopEntry(const std::filesystem::path& exe, const std::filesystem::path& icon);

}  // namespace FirstRun

}  // namespace zm
