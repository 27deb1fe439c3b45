// The console mode: one fixed sequence of steps over the engine (roll back, repair, update the
// launcher, update the client, start and watch it), every message one line on standard output.
//
// Every step blocks its calling thread (the main thread in the launcher). The steps that take a
// stop token end with CancelledError when it fires; Execute turns that into the stop line.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher/command_line.h"
#include "launcher_core/settings/text.h"
#include "launcher_core/settings/update_address.h"
#include "updates/installer/installer.h"
#include "updates/network/release_source.h"
#include "updates/plan/install_progress.h"

namespace zm::app::Headless {

// What the update step decided: whether the start step may follow, and whether this run put a
// new release in place (for the rollback hint after a crash).
struct UpdateOutcome {
  bool StartAllowed = false;
  bool JustUpdated = false;
  bool operator==(const UpdateOutcome&) const = default;
};

// The whole run for a parsed, valid command line that asks for the console: the exit code.
// args is the full argument list (without the program name), passed on by restarts. Owns the
// run's stop source and the thread that turns a Ctrl+C into a stop for the run's lifetime.
// Raises only for what happens before the steps (an empty --root); every step's error ends in
// a line and its exit code.
int Execute(std::span<const std::string> args, const Options& options);

// Holds the folder lock from the first look at the folder to the end of the apply, waits for
// running clients included. The apply takes no stop token: a stop requested while it runs lets
// it finish, and then ends the step with CancelledError after its "installed" line, so that no
// client starts after a Ctrl+C.
UpdateOutcome UpdateAsync(Installer& installer, const core::UpdateAddress& address,
                          const std::filesystem::path& client_folder, const Options& options, std::stop_token stop);

// Starts the installed client and watches it: 0, or 3 when it ended early with a code other than
// 0. The client is never stopped. Raises InvalidOperationError when nothing is installed and
// ArgumentError for a negative watch.
int StartAsync(const std::filesystem::path& client_folder, std::string_view platform, bool just_updated,
               std::chrono::seconds watch, std::stop_token stop);

// True when a newer launcher was put in place and a separate process took over; when the
// process itself is replaced this does not return. Does nothing for an executable that is not a
// launcher build.
bool SelfUpdateAsync(const std::shared_ptr<IReleaseSource>& source, bool check, std::span<const std::string> args,
                     std::stop_token stop);

// The end of the self-update step: moves the unpacked build in unpacked_folder over the
// launcher's files (the executable `launcher` last), then hands the process over to the new
// build with args (StartInstead, ZM_LAUNCHER_UPDATED = version); returns only when a separate
// process took over. When stop is requested by the time the files are in place, the new build
// stays in place for the next start and CancelledError ends the run instead of the hand-over.
void PutInPlaceAndRestart(const std::filesystem::path& launcher, const std::filesystem::path& unpacked_folder,
                          const std::string& version, std::span<const std::string> args, std::stop_token stop);

// Puts the launcher build in the archive at `file` (relative to the working folder) in place of
// this one and restarts it; 0 when a separate process took over.
int InstallLauncherPack(const std::string& file, std::span<const std::string> args);

// Returns when no client runs from the folder; polls every 2 s.
void WaitForClientsAsync(const std::filesystem::path& client_folder, std::stop_token stop);

// The arguments a self-update restarts with: args without --rollback and --repair (they ran
// already in this process), or --headless when nothing is left.
std::vector<std::string> SelfUpdateRestartArguments(std::span<const std::string> args);
// The arguments after --install-launcher-pack: args without each such option and its value, or
// --version when nothing is left.
std::vector<std::string> PackRestartArguments(std::span<const std::string> args);

// Writes the line and a line end to standard output, whole, flushed at once. Any thread.
void Say(const std::string& line);

// "{count} B", then KB and MB with one decimal, GB with two (decimal units): the window's own
// byte text, so that both modes write a size alike.
using core::Text::Bytes;

// Turns progress reports into lines: at most one every 2 s, plus one for every report whose
// Done has reached Total. Report may be called from any number of threads at once and never
// waits for the output: the gate and the line are made under a short lock of their own, and the
// line is handed to the printer's own thread, which writes the lines one by one in the order
// they were made. So a terminal or pipe that blocks holds up that thread alone, not the
// downloads that report. The destructor writes what is still queued, then joins the thread
// (it blocks as long as the output does); destroy the printer on any thread but its own.
class ProgressPrinter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Writer = std::function<void(const std::string&)>;

  explicit ProgressPrinter(Writer write, Clock clock = &std::chrono::steady_clock::now);
  ~ProgressPrinter();
  ProgressPrinter(const ProgressPrinter&) = delete;
  ProgressPrinter& operator=(const ProgressPrinter&) = delete;

  void Report(const InstallProgress& progress);
  // "  {checked}{done} of {total} ({percent}%)"
  static std::string Line(const InstallProgress& progress);

 private:
  void Print();

  Writer write_;
  Clock clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point last_;
  std::deque<std::string> queued_;
  bool closing_ = false;
  std::thread printer_;
};

// A new printer over Say, as a progress callback.
InstallProgressCallback Progress();

}  // namespace zm::app::Headless
