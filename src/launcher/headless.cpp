/*
 * Runs the launcher's console mode. Execute derives the client folder and watch time, ties a stop
 * source to an InterruptWatch for the run and hands over to Run. Run handles the launcher pack,
 * version and install modes first; otherwise it goes through rollback, repair, the launcher's own
 * update, the client update and the start, in that order. Every failure ends as an exception that
 * Execute turns into one output line and an exit code. All output goes through Say under one
 * process-wide lock, and download progress reaches it through a ProgressPrinter that rate-limits
 * lines and writes them on its own thread.
 */
#include "launcher/headless.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <system_error>

#include "launcher/interrupt.h"
#include "launcher/program.h"
#include "launcher/setup.h"
#include "updates/client/client_launcher.h"
#include "updates/client/running_clients.h"
#include "updates/common/errors.h"
#include "updates/common/threads.h"
#include "updates/disk/streams.h"
#include "updates/installer/folder_lock.h"
#include "updates/platform/files.h"
#include "updates/self_update/self_update.h"

namespace fs = std::filesystem;

namespace zm::app::Headless {
namespace {

constexpr std::string_view kStopLine = "stopped; a cut download continues at the next start";

// A number in fixed-point notation with the given decimals ("F1"); the C locale's decimal point.
std::string Fixed(double value, int decimals) {
  char text[64];
  // Example: Fixed(12.345, 1) gives "12.3"; snprintf cuts the text to the buffer and always
  // terminates it.
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A function-local static, so every Say on any thread shares the one mutex, which is made on first
// use.
std::mutex& OutputLock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::string> Value(const Options& options, std::string_view name) {
  if (auto found = options.find(name); found != options.end()) return found->second;
  return std::nullopt;
}

// A step that takes no stop token has finished; a Ctrl+C during it stops the run here rather
// than letting the next step (possibly the client's start) go ahead.
void StopIfAsked(std::stop_token stop) {
  if (stop.stop_requested()) throw CancelledError();
}

// Sleeps for the duration; CancelledError when stop is requested first.
void Pause(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing else sees this mutex or condition variable, and the predicate is always false, so the
  // wait ends only at the timeout or when stop is requested, which the stop_token overload wakes
  // for.
  wake.wait_for(lock, stop, duration, [] { return false; });
  if (stop.stop_requested()) throw CancelledError();
}

// Joins at most the first most items, so with most at 5 a list of twelve shows only its first
// five, separated by ", ".
std::string Join(const std::vector<std::string>& items, std::size_t most) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < most; ++i) {
    if (i > 0) text += ", ";
    text += items[i];
  }
  return text;
}

// The arguments with the options at the named positions removed, parsed as Parse does (a valued
// option's value is never taken for an option).
template <typename Drop>
std::vector<std::string> Without(std::span<const std::string> args, Drop drop) {
  // Example: dropping repair from {"--root", "/r", "--repair", "--check"} keeps {"--root", "/r",
  // "--check"}. A valued option that ends the list has no value, and is kept or dropped alone.
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string name = args[i].starts_with("--") ? args[i].substr(2) : std::string();
    const bool has_value = TakesValue(name) && i + 1 < args.size();
    if (drop(name)) {
      if (has_value) ++i;
      continue;
    }
    kept.push_back(args[i]);
    if (has_value) kept.push_back(args[++i]);
  }
  return kept;
}

// Leaves folder existing and empty; either failure becomes an IoError that names the path.
void RecreateFolder(const fs::path& folder) {
  std::error_code error;
  fs::remove_all(folder, error);
  if (error) throw IoError(folder.string() + ": " + error.message());
  fs::create_directories(folder, error);
  if (error) throw IoError(folder.string() + ": " + error.message());
}

// Each call builds its own progress printer, whose thread ends when the last copy of the callback
// is destroyed.
std::vector<std::string> Repair(Installer& installer, const fs::path& client_folder, std::stop_token stop) {
  return installer.RepairAsync(client_folder, Progress(), stop);
}

int Run(std::span<const std::string> args, const Options& options, const fs::path& client_folder,
        int32_t watch_seconds, std::stop_token stop) {
  const std::string platform(Program::Platform);
  // The pack, version and install modes return before any update address is chosen or any client
  // step runs.
  if (std::optional<std::string> pack = Value(options, "install-launcher-pack")) return InstallLauncherPack(*pack, args);
  if (options.contains("version")) {
    Say(Program::Version());
    return ExitCode::Done;
  }
  if (options.contains("install")) {
    std::optional<fs::path> self = Program::SelfUpdatable();
    if (!self)
      throw InvalidOperationError("this is not a launcher build (" + SelfUpdate::ExecutableName(platform) +
                                  " next to its files)");
    std::optional<fs::path> shortcuts;
    if (std::optional<std::string> value = Value(options, "shortcuts")) shortcuts = Sys::PathOf(*value);
    return Setup::FromConsole(*self, Value(options, "root"), shortcuts);
  }

  const core::UpdateAddress address = Program::ChooseUpdateAddress(options, Say);
  Installer installer(address.Source(), platform, Program::TrustedKeys(), Say, 8);

  // Rollback and repair do not end the run: it goes on to the self-update, the update and the
  // start.
  if (options.contains("rollback")) {
    const std::string version = installer.Rollback(client_folder);
    Say("rolled back to " + version);
    StopIfAsked(stop);
  }
  if (options.contains("repair")) {
    const std::vector<std::string> repaired = Repair(installer, client_folder, stop);
    if (repaired.empty())
      Say("every file matches the release");
    else
      Say("repaired " + std::to_string(repaired.size()) + " files: " + Join(repaired, 5));
  }
  // A true result means a newer launcher was started in this one's place, with --rollback and
  // --repair removed from its arguments because this run already did them; this process then ends.
  if (!options.contains("no-self-update") && SelfUpdateAsync(address.Source(), options.contains("check"), args, stop))
    return ExitCode::Done;

  const UpdateOutcome outcome = UpdateAsync(installer, address, client_folder, options, stop);
  // --check and --no-start end the run after the update step, whatever the outcome allows.
  if (!outcome.StartAllowed || options.contains("no-start") || options.contains("check")) return ExitCode::Done;
  return StartAsync(client_folder, platform, outcome.JustUpdated, std::chrono::seconds(watch_seconds), stop);
}

}  // namespace

int Execute(std::span<const std::string> args, const Options& options) {
  // The client lives in the client folder under the install root.
  const fs::path client_folder = Program::InstallRoot(options) / "client";
  const int32_t watch_seconds = WatchSeconds(options);
  std::stop_source run;
  // Built on the run's stop source and kept for the whole call; the token from that same source
  // reaches every step.
  const InterruptWatch interrupt(run);
  const std::stop_token stop = run.get_token();

  try {
    return Run(args, options, client_folder, watch_seconds, stop);
  } catch (const UpdateRefusedException& error) {
    Say("update refused: " + MessageOf(error));
    return ExitCode::Refused;
  } catch (const CancelledError& error) {
    // A CancelledError counts as the user's stop only when this run's token was requested; one
    // from elsewhere is reported as a failure.
    if (stop.stop_requested()) {
      Say(std::string(kStopLine));
      return ExitCode::Failed;
    }
    Say("failed: " + MessageOf(error));
    return ExitCode::Failed;
  } catch (const std::exception& error) {
    // The handled kinds (I/O, invalid data, HTTP request, invalid operation, access denied,
    // external call, process start) and the rest alike: one line and a failed run.
    Say("failed: " + MessageOf(error));
    return ExitCode::Failed;
  }
}

UpdateOutcome UpdateAsync(Installer& installer, const core::UpdateAddress& address, const fs::path& client_folder,
                          const Options& options, std::stop_token stop) {
  const bool check = options.contains("check");
  // The git checkout refusal comes before the lock. The lock is held until the function returns,
  // across the recovery, check, download, waits and apply.
  Installer::RefuseGitCheckout(client_folder);
  FolderLock lock = FolderLock::Take(client_folder);

  installer.Recover(client_folder);
  const UpdatePlan plan = installer.CheckAsync(client_folder, stop);
  // With --check, Remember is not called, so a check leaves the saved address alone.
  if (!check)
    if (std::optional<std::string> line = address.Remember(plan.Channel)) Say(*line);

  const std::string current = plan.Installed ? plan.Installed->Version() : "nothing";
  if (plan.UpToDate) {
    Say(current + " is the stable release");
    return {!check, false};
  }
  if (plan.Skipped) {
    Say("stable is " + plan.Channel.Version() + ", which this folder rolled back from; staying on " + current);
    return {!check, false};
  }
  Say("update: " + current + " -> " + plan.Channel.Version() + ", " + std::to_string(plan.Fetch.size()) +
      " files, " + Bytes(plan.Bytes) + " to download" + (plan.Channel.Required() ? " (required)" : ""));
  if (check) return {false, false};

  const std::vector<RunningClients::Client> clients = RunningClients::In(client_folder);
  if (!clients.empty()) {
    // Starting another client without updating needs an installed release; with none, the update
    // waits for the running clients instead.
    if (options.contains("play-anyway") && plan.Installed) {
      Say(std::to_string(clients.size()) + " client(s) running from this folder; starting another on " + current +
          " without updating");
      return {true, false};
    }
    std::vector<std::string> pids;
    for (const RunningClients::Client& client : clients) pids.push_back(std::to_string(client.Pid));
    Say(std::to_string(clients.size()) + " client(s) running from this folder (pid " + Join(pids, pids.size()) +
        "); the download starts when they are closed (Ctrl+C stops)");
    WaitForClientsAsync(client_folder, stop);
  }

  // The reported seconds cover the download, any wait for clients started meanwhile, and the
  // apply.
  const auto started = std::chrono::steady_clock::now();
  installer.DownloadAsync(client_folder, plan, Progress(), stop);
  // A client may have started while the download ran, so the apply waits for it to close.
  if (!RunningClients::In(client_folder).empty()) {
    Say("a client was started meanwhile; installing when it is closed");
    WaitForClientsAsync(client_folder, stop);
  }
  const InstallReport report = installer.Apply(client_folder, plan);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string line = "installed " + report.Version() + " in " + Fixed(seconds, 1) + " s: " +
                     std::to_string(report.Added()) + " added, " + std::to_string(report.Replaced()) + " replaced, " +
                     std::to_string(report.Removed()) + " removed, " + std::to_string(report.Patched()) + " patched";
  if (report.SeedsKept() > 0) line += ", " + std::to_string(report.SeedsKept()) + " of your own files kept";
  Say(line);
  // The apply takes no stop token; a Ctrl+C during it ends the run now, before a client starts.
  StopIfAsked(stop);
  return {true, true};
}

int StartAsync(const fs::path& client_folder, std::string_view platform, bool just_updated,
               std::chrono::seconds watch, std::stop_token stop) {
  // The installed state is read before the start, both to refuse an empty folder and for the
  // version in the messages. A negative watch is refused before any client starts.
  const std::optional<InstalledState> installed = Installer::ReadInstalled(client_folder);
  if (!installed) throw InvalidOperationError(client_folder.string() + ": nothing is installed");
  if (watch.count() < 0)
    throw ArgumentError("--watch " + std::to_string(watch.count()) + ": a watch cannot be negative");

  ChildProcess process = ClientLauncher::Start(client_folder, platform);
  Say("started " + ClientLauncher::ExecutableName(platform) + " " + installed->Version() + " (pid " +
      std::to_string(process.Pid()) + "); watching it for " + std::to_string(watch.count()) + " s");
  const LaunchWatch outcome = ClientLauncher::WatchAsync(process, watch, stop);
  // Any outcome other than a crash is Done.
  if (!outcome.Crashed()) return ExitCode::Done;

  Say("the client closed after " + Fixed(std::chrono::duration<double>(outcome.Ran).count(), 0) + " s with code " +
      (outcome.ExitCode ? std::to_string(*outcome.ExitCode) : std::string("unknown")));
  // The rollback hint appears only after an update in this run, and only when a previous version
  // is recorded.
  if (just_updated && installed->Previous())
    Say("it was just updated to " + installed->Version() + "; ZelvoMarun --rollback goes back to " +
        *installed->Previous());
  return ExitCode::Crashed;
}

bool SelfUpdateAsync(const std::shared_ptr<IReleaseSource>& source, bool check, std::span<const std::string> args,
                     std::stop_token stop) {
  // Returns false, letting the client update go on, in five cases: this is not a self-updatable
  // build, the channel is refused, this process already came from a self-update, no newer launcher
  // is picked, or this is --check.
  const std::optional<fs::path> self = Program::SelfUpdatable();
  if (!self) return false;
  const std::string platform(Program::Platform);

  // Logs nothing, so a fallback from a saved address that happens here goes unreported.
  Installer reader(source, platform, Program::TrustedKeys(), {}, 8);
  ChannelFile channel;
  try {
    channel = reader.ReadChannelAsync(stop);
  } catch (const UpdateRefusedException&) {
    return false;
  }

  const std::string& running = Program::Version();
  // When UpdatedTo has a value, this run never updates the launcher again. A message appears only
  // if the running version differs from the one it was updated to.
  if (const std::optional<std::string>& updated = Program::UpdatedTo()) {
    if (*updated != running)
      Say("this launcher is " + running + " after updating to " + *updated + "; not updating again");
    return false;
  }
  const std::optional<LauncherUpdate> update = SelfUpdate::Pick(channel, platform, running);
  if (!update) return false;
  Say("launcher: " + running + " -> " + update->Version + ", " + Bytes(update->File.Size()));
  if (check) return false;

  SelfUpdate updater(*source, platform, self->parent_path());
  const fs::path unpacked = updater.DownloadAsync(*update, {}, stop);
  PutInPlaceAndRestart(*self, unpacked, update->Version, args, stop);
  return true;
}

void PutInPlaceAndRestart(const fs::path& launcher, const fs::path& unpacked, const std::string& version,
                          std::span<const std::string> args, std::stop_token stop) {
  // The launcher's files are replaced before the stop check, so a stop at that point leaves the
  // new launcher in place but not started.
  SelfUpdate::Apply(launcher.parent_path(), unpacked, Program::Platform, false);
  // The replacement takes no stop token and always finishes; a Ctrl+C meanwhile ends the run
  // here, since the restarted launcher would go on to start the client.
  StopIfAsked(stop);
  Say("launcher " + version + " is in place; restarting it");
  SelfUpdate::StartInstead(launcher, SelfUpdateRestartArguments(args), "ZM_LAUNCHER_UPDATED", version, false);
}

// Unpacks the local file into an emptied work folder, puts it over the launcher's files, and
// restarts with the same arguments minus --install-launcher-pack.
int InstallLauncherPack(const std::string& file, std::span<const std::string> args) {
  const std::optional<fs::path> self = Program::SelfUpdatable();
  if (!self) throw InvalidOperationError("this is not an installed launcher (ZelvoMarun next to its files)");
  const std::string platform(Program::Platform);
  const fs::path folder = self->parent_path();
  const fs::path unpack = SelfUpdate::WorkFolder(folder) / "local" / "files";
  // Recreated so files from an earlier unpack cannot mix into this one.
  RecreateFolder(unpack);

  SelfUpdate::UnpackAsync(std::make_unique<FileInputStream>(Sys::PathOf(file)), unpack, platform, {});
  const std::vector<std::string> names = SelfUpdate::Apply(folder, unpack, platform, false);
  Say("installed " + std::to_string(names.size()) + " launcher files from " + file + "; restarting");
  SelfUpdate::StartInstead(*self, PackRestartArguments(args), "ZM_LAUNCHER_UPDATED", "local", false);
  return ExitCode::Done;
}

// Polls every 2 seconds until no client runs from the folder; a stop request ends the wait with
// CancelledError.
void WaitForClientsAsync(const fs::path& client_folder, std::stop_token stop) {
  while (!RunningClients::In(client_folder).empty()) Pause(std::chrono::seconds(2), stop);
}

std::vector<std::string> SelfUpdateRestartArguments(std::span<const std::string> args) {
  std::vector<std::string> kept = Without(args, [](const std::string& name) {
    return name == "rollback" || name == "repair";
  });
  // With nothing left, the restarted launcher gets --headless, because without arguments it would
  // open its window.
  if (kept.empty()) kept.push_back("--headless");
  return kept;
}

std::vector<std::string> PackRestartArguments(std::span<const std::string> args) {
  std::vector<std::string> kept = Without(args, [](const std::string& name) { return name == "install-launcher-pack"; });
  // --version makes the restarted launcher print its version and end with Done, through Run's
  // version branch.
  if (kept.empty()) kept.push_back("--version");
  return kept;
}

void Say(const std::string& line) {
  // The lock keeps lines from different threads whole, and the flush makes each line visible at
  // once.
  std::lock_guard lock(OutputLock());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// last_ starts at construction, so the first line that is not final comes at least 2 seconds
// later. last_ reads clock_, so clock_ must be declared before it.
ProgressPrinter::ProgressPrinter(Writer write, Clock clock)
    : write_(std::move(write)),
      clock_(std::move(clock)),
      last_(clock_()),
      printer_(Threads::Start("the progress lines", [this] { Print(); })) {}

ProgressPrinter::~ProgressPrinter() {
  {
    // closing_ is set under the lock so that Print cannot miss it between its check and its wait.
    // Print returns only on an empty queue, so the join waits until every queued line is written.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  printer_.join();
}

void ProgressPrinter::Report(const InstallProgress& progress) {
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // Example: reports at 0.5 s and 1.5 s after the last line are dropped, and one at 2.1 s is
    // queued. A report whose Done reaches Total is always queued, so the final state is printed.
    if (now - last_ < std::chrono::seconds(2) && progress.Done < progress.Total) return;
    last_ = now;
    queued_.push_back(Line(progress));
  }
  wake_.notify_one();
}

void ProgressPrinter::Print() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !queued_.empty(); });
    // Reached only with closing_ set and nothing left, so every line queued before closing is
    // written first.
    if (queued_.empty()) return;
    std::string line = std::move(queued_.front());
    queued_.pop_front();
    // The output may block; the reporters only ever wait for the queue.
    lock.unlock();
    write_(line);
    lock.lock();
  }
}

std::string ProgressPrinter::Line(const InstallProgress& progress) {
  std::string checked;
  if (progress.Phase == InstallPhase::Checking)
    checked = "checked " + std::to_string(progress.Files) + " of " + std::to_string(progress.FilesTotal) + " files, ";
  // Example: 512 MiB done of 1 GiB gives 50%, and a Total of 0 shows 100%.
  const int64_t percent = progress.Total > 0 ? progress.Done * 100 / progress.Total : 100;
  return "  " + checked + Bytes(progress.Done) + " of " + Bytes(progress.Total) + " (" + std::to_string(percent) +
         "%)";
}

InstallProgressCallback Progress() {
  // The callback owns the printer through the shared pointer; when its last copy goes, the
  // destructor writes what is queued and joins the thread. Each call starts a new printer thread.
  auto printer = std::make_shared<ProgressPrinter>(&Say);
  return [printer](const InstallProgress& progress) { printer->Report(progress); };
}

}  // namespace zm::app::Headless
