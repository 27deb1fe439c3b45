/*
 * Implements the launcher's process-wide facts and its entry point. Main blocks Ctrl+C, takes the
 * two variables a restart or the setup leaves in the environment, parses the command line, may
 * hand a bare start to the first-run setup, starts a background clean-up after a self-update, then
 * runs the window or the console mode. UpdatedTo and the started-by-setup flag are written once by
 * Main before any thread starts. The path helpers chain ExecutablePath into SelfUpdatable,
 * LauncherFolder and InstallRoot, and are recomputed on every call. Any std::exception that
 * reaches Main ends as one "failed:" line on standard error and ExitCode::Failed.
 */
#include "launcher/program.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "launcher/headless.h"
#include "launcher/interrupt.h"
#include "launcher/setup.h"
#include "launcher_core/settings/launcher_settings.h"
#include "updates/common/errors.h"
#include "updates/common/threads.h"
#include "updates/documents/versions.h"
#include "updates/platform/files.h"
#include "updates/self_update/self_update.h"

#if !defined(ZM_VERSION_MAJOR) || !defined(ZM_VERSION_MINOR)
#error "the build sets ZM_VERSION_MAJOR, ZM_VERSION_MINOR and ZM_VERSION_PATCH"
#endif

namespace fs = std::filesystem;

namespace zm::app {
namespace {

// A function-local static, built on first use; only SetUpdatedTo writes it.
std::optional<std::string>& UpdatedToValue() {
  static std::optional<std::string> value;
  return value;
}

// Reads an environment variable and removes it, so that no process this one starts sees it.
std::optional<std::string> TakeVariable(const char* name) {
  std::optional<std::string> value = Sys::Variable(name);
  if (value && value->empty()) value.reset();
  // Removed whether or not it held a value, so a set but empty variable does not reach child
  // processes either.
  Sys::RemoveVariable(name);
  return value;
}

// A folder as a full path against the working folder, "." and ".." resolved textually and
// without a trailing separator.
fs::path FullPath(const fs::path& folder, std::string_view what) {
  if (folder.empty()) throw ArgumentError(std::string(what) + ": an empty folder name");
  std::error_code error;
  fs::path full = fs::absolute(folder, error);
  if (error) throw IoError(folder.string() + ": " + error.message());
  // Example: "/w/x/../games/" becomes "/w/games/"; its file name is then empty, so the next line
  // cuts it to "/w/games". "/" has no relative path and stays as it is.
  full = full.lexically_normal();
  if (!full.has_filename() && full.has_relative_path()) full = full.parent_path();
  return full;
}

}  // namespace

const std::string& Program::Version() {
  static const std::string version = LauncherVersion::Of(
      LauncherVersion{ZM_VERSION_MAJOR, ZM_VERSION_MINOR, (ZM_VERSION_PATCH + 0), -1});
  return version;
}

const std::optional<std::string>& Program::UpdatedTo() { return UpdatedToValue(); }

namespace {
bool started_by_setup_value = false;
}  // namespace

bool Program::StartedBySetup() { return started_by_setup_value; }

void Program::SetUpdatedTo(std::optional<std::string> value) {
  if (value && value->empty()) value.reset();
  UpdatedToValue() = std::move(value);
}

std::optional<fs::path> Program::ExecutablePath() {
#ifdef _WIN32
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return std::nullopt;
    // A length equal to the buffer size means the name was cut short, so the buffer doubles (260,
    // 520, ...) until the name fits; at 32768 characters the lookup gives up.
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    if (name.size() >= 32768) return std::nullopt;
    name.resize(name.size() * 2);
  }
  fs::path exe(name);
#else
  std::error_code error;
  // On an error the path stays empty, and the check below turns that into none.
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
#endif
  if (exe.empty() || !exe.is_absolute()) return std::nullopt;
  return exe;
}

std::optional<fs::path> Program::SelfUpdatableOf(const std::optional<fs::path>& exe) {
  if (!exe || exe->filename() != SelfUpdate::ExecutableName(Platform)) return std::nullopt;
  return exe;
}

std::optional<fs::path> Program::SelfUpdatable() { return SelfUpdatableOf(ExecutablePath()); }

fs::path Program::LauncherFolder() {
  if (std::optional<fs::path> exe = ExecutablePath()) return exe->parent_path();
  std::error_code error;
  fs::path here = fs::current_path(error);
  // With neither the executable's folder nor a working folder, the root of the file system is
  // used.
  return error ? fs::path("/") : here;
}

fs::path Program::InstallRootIn(const Options& options, const fs::path& launcher_folder) {
  // The order decides: --root wins over launcher.json, which wins over the launcher folder; each
  // names its source in the error.
  if (auto root = options.find("root"); root != options.end()) return FullPath(Sys::PathOf(root->second), "--root");
  if (std::optional<std::string> saved = core::LauncherSettings::Load(launcher_folder).InstallFolder())
    return FullPath(Sys::PathOf(*saved), (launcher_folder / core::LauncherSettings::FileName).string() + ": installFolder");
  return FullPath(launcher_folder, "the launcher folder");
}

fs::path Program::InstallRoot(const Options& options) { return InstallRootIn(options, LauncherFolder()); }

Program::WindowSettings Program::WindowSettingsOf(std::span<const std::string> args, const Options& options,
                                                  const std::optional<fs::path>& self, const fs::path& launcher_folder,
                                                  bool updated) {
  WindowSettings settings;
  settings.InstallRoot = InstallRootIn(options, launcher_folder);
  if (!updated && !options.contains("no-self-update")) settings.LauncherPath = self;
  // The command line is kept only when it parsed to at least one option.
  if (!options.empty()) settings.RestartArgs.assign(args.begin(), args.end());
  settings.Model.WatchTime = std::chrono::seconds(Headless::WatchSeconds(options));
  settings.Model.LauncherFolder = launcher_folder;
  settings.Model.DefaultInstallFolder = launcher_folder;
  return settings;
}

core::UpdateAddress Program::ChooseUpdateAddress(const Options& options, const core::LogLine& log) {
  std::optional<std::string> url;
  if (auto found = options.find("url"); found != options.end()) url = found->second;
  return core::UpdateAddress::Choose(url, LauncherFolder(), log);
}

int Program::CleanupOnce() {
  try {
    return SelfUpdate::Cleanup(LauncherFolder(), Version());
  } catch (const IoError&) {
    return 1;
  } catch (const AccessDeniedError&) {
    return 1;
  }
}

void Program::CleanupAsync(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any pause;
  for (int pass = 0; pass < 20 && !stop.stop_requested(); ++pass) {
    int left = 0;
    try {
      left = CleanupOnce();
    } catch (...) {
      // Any other error ends the passes quietly.
      return;
    }
    if (left == 0) return;
    std::unique_lock lock(mutex);
    // The predicate never holds, so each pause lasts the full 500 ms unless stop is requested; 20
    // passes wait at most about 10 s in all.
    pause.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
  }
}

int Program::Main(std::span<const std::string> args) {
  // Before any thread exists, so that every thread inherits the mask and only the console's
  // own waiting thread ever takes a Ctrl+C.
  Interrupt::BlockInProcess();
#ifndef _WIN32
  // A write beyond the size limit of the process (ulimit -f) would end it without a word; with
  // the signal ignored the write fails with EFBIG, and the line names the file.
  ::signal(SIGXFSZ, SIG_IGN);
#endif

  // Read before any thread starts, as SetUpdatedTo and the flag require.
  SetUpdatedTo(TakeVariable("ZM_LAUNCHER_UPDATED"));
  const bool started_by_setup = TakeVariable("ZM_LAUNCHER_INSTALLED").has_value();
  started_by_setup_value = started_by_setup;

  try {
    const std::optional<Options> options = Headless::Parse(args);
    if (!options) {
      std::fputs((Headless::Usage() + "\n").c_str(), stdout);
      std::fflush(stdout);
      return Headless::InvalidCommandLineExitCode(args);
    }

    const std::optional<fs::path> self = SelfUpdatable();
    // Only a start without arguments of a launcher build that the setup did not start goes to the
    // setup, so a start by the setup never re-enters it.
    if (args.empty() && !started_by_setup && self) {
      if (std::optional<int> code = Setup::OnStart(*self)) return *code;
    }

    // Joined (after a stop) when Main returns, so no pass outlives the process's clean-up.
    std::jthread cleanup;
    // One pass runs here first; the thread starts only when it left something and this process was
    // just put in place by an update.
    if (self && CleanupOnce() > 0 && UpdatedTo())
      cleanup = Threads::Start<std::jthread>("cleaning up after the update of the launcher",
                                             [](std::stop_token stop) { CleanupAsync(stop); });

    // No arguments at all means the window.
    if (args.empty() || options->contains("window")) return RunWindow(args, *options);
    return Headless::Execute(args, *options);
  } catch (const std::exception& error) {
    // Flushed first so that the failed line follows whatever standard output already holds.
    std::fflush(stdout);
    const std::string line = "failed: " + MessageOf(error) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return ExitCode::Failed;
  }
}

}  // namespace zm::app
