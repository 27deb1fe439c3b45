// The launcher executable's process-wide facts and its entry point.
//
// The facts are read from any thread; UpdatedTo is written once by Main before any other thread
// starts and only read afterwards. The members that look at the file system (SelfUpdatable,
// LauncherFolder, InstallRoot, ChooseUpdateAddress) are computed anew on every call, so a
// changed launcher.json is seen by the next one.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/command_line.h"
#include "launcher_core/model/launcher_view_model.h"
#include "launcher_core/settings/update_address.h"
#include "updates/security/signing.h"

namespace zm::app {

class Program {
 public:
  // Every platform-dependent choice of the launcher is made by this name.
#ifdef _WIN32
  static constexpr std::string_view Platform = "win-x64";
#else
  static constexpr std::string_view Platform = "linux-x64";
#endif

  // The launcher's own version, x.y.z, from the project version of the build.
  static const std::string& Version();

  // The value of ZM_LAUNCHER_UPDATED at start (none when absent or empty): the version a
  // self-update just put in place, or "local" after --install-launcher-pack.
  static const std::optional<std::string>& UpdatedTo();
  // Called once by Main, before any other thread runs.
  static void SetUpdatedTo(std::optional<std::string> value);
  // Whether ZM_LAUNCHER_INSTALLED was set at start: the first-run setup started this process
  // (and ends as soon as it has). Written once by Main, before any other thread runs.
  static bool StartedBySetup();

  // The running executable as the system reports it (/proc/self/exe), or none.
  static std::optional<std::filesystem::path> ExecutablePath();
  // The executable's path when this is a launcher build (its file name is exactly the
  // platform's launcher executable name), else none.
  static std::optional<std::filesystem::path> SelfUpdatable();
  static std::optional<std::filesystem::path> SelfUpdatableOf(const std::optional<std::filesystem::path>& exe);
  // The folder of SelfUpdatable, else the folder that holds the executable (the working folder
  // when the system does not say where that is).
  static std::filesystem::path LauncherFolder();

  // The full path (against the working folder) of the first of: the --root value, the
  // installFolder of launcher.json in LauncherFolder, LauncherFolder. Raises ArgumentError for an
  // empty folder name. Blocks to read launcher.json.
  static std::filesystem::path InstallRoot(const Options& options);
  static std::filesystem::path InstallRootIn(const Options& options, const std::filesystem::path& launcher_folder);

  // The update address of this run: the --url value, else what launcher.json in LauncherFolder
  // saved, else the default; refusals and fallbacks are reported through log.
  static core::UpdateAddress ChooseUpdateAddress(const Options& options, const core::LogLine& log);

  // The release keys this executable trusts: none means the engine's built-in table. Fixed when
  // the executable is linked (the test executables trust the test key); never a runtime choice.
  static std::optional<ReleaseKeys> TrustedKeys();

  // The entry point: the arguments without the program name -> the process exit code. Blocks
  // until the chosen mode ends. Must be called on the main thread before any other thread
  // starts: it blocks SIGINT for the whole process, so that the console's own thread takes it.
  static int Main(std::span<const std::string> args);

  // What the window mode's backend and model are built from.
  struct WindowSettings {
    std::filesystem::path InstallRoot;
    // The launcher executable the window updates; none switches the self-update off.
    std::optional<std::filesystem::path> LauncherPath;
    // Handed to the new launcher after a self-update: the command line after the program name,
    // empty when it holds no options.
    std::vector<std::string> RestartArgs;
    // The watch time from --watch (60 s when absent or not a number); launcher.json's folder
    // and the folder saved as no setting are both the launcher folder.
    core::LauncherOptions Model;
  };
  // The window mode's settings for a start with `args` (parsed into `options`), this
  // executable's SelfUpdatable path `self`, its launcher folder, and whether the process was
  // just updated (UpdatedTo): the self-update is off after an update and with --no-self-update.
  // Raises ArgumentError for an empty --root; blocks to read launcher.json.
  static WindowSettings WindowSettingsOf(std::span<const std::string> args, const Options& options,
                                         const std::optional<std::filesystem::path>& self,
                                         const std::filesystem::path& launcher_folder, bool updated);

  // Window mode: the log file launcher.log in LauncherFolder, the start line, the update
  // address, the backend and the model, then the Qt main loop until the window closes. args is
  // the command line without the program name (handed to the new launcher after a
  // self-update). Returns the loop's exit code (0 when the window closed or the model asked to
  // exit); an invalid --url, an empty --root, a failing start of the model or a missing display
  // end in "failed: {message}" on standard error and in the log, and 1. Main thread; blocks.
  static int RunWindow(std::span<const std::string> args, const Options& options);

  // One clean-up pass over what a self-update left in LauncherFolder: the number of entries
  // still to remove (an I/O or access-denied error counts as 1). Blocks on the file system.
  static int CleanupOnce();
  // Passes back to back, 500 ms apart after each pass that leaves something, at most 20, ending
  // early when a pass leaves nothing or stop is requested; errors end it silently. Blocks; run
  // it on a thread of its own.
  static void CleanupAsync(std::stop_token stop);
};

}  // namespace zm::app
