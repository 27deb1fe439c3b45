// Play (start, launch watch, good-run mark, rollback offer), Repair with its Stop prompt, and
// Rollback.
//
// Every wait awaits a named task, for the reason given in launcher_start.cpp.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "launcher_core/model/error_kinds.h"
#include "launcher_core/model/launcher_view_model.h"
#include "launcher_core/settings/text.h"
#include "updates/client/client_launcher.h"
#include "updates/common/errors.h"

namespace zm::core {

namespace {

std::string WholeSeconds(std::chrono::steady_clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

}  // namespace

Task<void> LauncherViewModel::PlayAsync() {
  if (busy_ || !installed_) co_return;
  const std::string version = installed_->Version();
  if (HasPending()) Choose("dismissed");
  SetBusy(true);
  bool owns_busy = true;
  // The mark, the rollback target and the rollback stay with the folder this client runs from,
  // even when the install folder is changed during the watch.
  const std::filesystem::path client = backend_.Client();

  LaunchWatch watch;
  std::exception_ptr error;
  try {
    Show(core::Phase::Launching, core::Tone::Normal, "Starting Zelvo Marun",
         "client/" + ClientLauncher::ExecutableName(backend_.Platform()) + " (" + version + ")");
    std::unique_ptr<IClientRun> run = backend_.StartClient();
    Show(core::Phase::Running, core::Tone::Ok, "Zelvo Marun " + version + " is running",
         "Process " + std::to_string(run->Pid()) + "; watching its first " + WholeSeconds(options_.WatchTime) +
             " s");
    // The other buttons work while the client runs; from here on Busy belongs to whichever road
    // takes it next, and this one never clears it again.
    owns_busy = false;
    SetBusy(false);
    Task<LaunchWatch> watching = Live(run->WatchAsync(options_.WatchTime, cancel_.Token()));
    watch = co_await std::move(watching);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (Closed()) co_return;
    if (owns_busy) SetBusy(false);
    Show(core::Phase::Failed, core::Tone::Bad, "Zelvo Marun did not start",
         Short(error) + ". Repair files checks every file.");
    co_return;
  }

  if (!watch.Crashed()) {
    backend_.MarkGoodRun(client, version);
    if (phase_ == core::Phase::Running) {
      if (watch.ExitedEarly) {
        Show(core::Phase::Ready, core::Tone::Ok, "Zelvo Marun closed", "Release " + version);
      } else {
        Show(core::Phase::Ready, core::Tone::Ok, "Zelvo Marun " + version + " is running",
             "Process " + std::to_string(watch.Pid));
      }
    }
    co_return;
  }

  const auto seconds =
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(watch.Ran).count());
  const std::optional<std::string> target = backend_.RollbackTarget(client);
  if (!target || backend_.LastGoodRun(client) == version) {
    std::string code = watch.ExitCode ? std::to_string(*watch.ExitCode) : std::string("unknown");
    Show(core::Phase::Crashed, core::Tone::Bad, "Zelvo Marun closed unexpectedly",
         "After " + std::to_string(seconds) + " s, with code " + code + ". Repair files checks every file.");
    co_return;
  }

  Show(core::Phase::Crashed, core::Tone::Bad, "Zelvo Marun closed unexpectedly", "Right after the update to " + version);
  std::vector<Choice> actions{{"rollback", "Roll back to " + *target, true}, {"retry", "Start again", false}};
  std::string text = "Zelvo Marun closed " + std::to_string(seconds) + " second" + (seconds > 1 ? "s" : "") +
                     " after starting, right after updating to " + version +
                     ". The previous release is still on this PC.";
  Task<std::string> asked = Live(Ask(core::Tone::Bad, std::move(text), std::move(actions)));
  std::string answer = co_await std::move(asked);
  if (answer == "rollback") {
    Task<void> rollback = RollbackAsync(client, version, true);
    co_await std::move(rollback);
  } else if (answer == "retry") {
    Task<void> again = PlayAsync();
    co_await std::move(again);
  }
}

Task<void> LauncherViewModel::RollbackAsync(std::filesystem::path client, std::string left, bool play) {
  // The folder and release come from the crashed run, not from the model's state: the settings
  // panel may have switched to another install folder since the client started.
  if (busy_) co_return;
  SetBusy(true);

  std::exception_ptr error;
  bool still_current = false;
  try {
    Show(core::Phase::RollingBack, core::Tone::Normal, "Rolling back",
         "To " + backend_.RollbackTarget(client).value_or(std::string()) + ", from the backup on this PC");
    Task<std::string> rolling = Live(backend_.RollbackAsync(client));
    std::string version = co_await std::move(rolling);
    still_current = PathsEqual(client, backend_.Client());
    if (still_current) {
      SetInstalled(backend_.ReadInstalled(client));
      (void)LoadNotesAsync(version, false, std::nullopt);
    }
    Show(core::Phase::Ready, core::Tone::Ok, "Back on " + version,
         left + " is skipped on this PC until a newer release");
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (Closed()) co_return;
    Show(core::Phase::Failed, core::Tone::Bad, "The rollback failed", Short(error));
    SetBusy(false);
    co_return;
  }
  ReleaseBusy();
  // Play starts the client of the install folder; after a switch that is another release than
  // the one just rolled back.
  if (play && still_current) {
    Task<void> playing = PlayAsync();
    co_await std::move(playing);
  }
}

Task<void> LauncherViewModel::RepairAsync() {
  if (busy_ || !installed_) co_return;
  if (HasPending()) Choose("dismissed");
  if (int32_t clients = backend_.RunningClients(); clients >= 1) {
    Show(core::Phase::Ready, core::Tone::Warn, "Close Zelvo Marun first",
         Text::Clients(clients) + " running from this folder");
    co_return;
  }
  SetBusy(true);
  CancellationSource repair{cancel_.Token()};

  std::exception_ptr error;
  std::optional<Ticket> stop_prompt;
  try {
    int32_t files = 0;
    if (installed_->Files()) {
      for (const auto& [path, entry] : *installed_->Files()) {
        if (!entry.IsLink() && !entry.IsSeed()) ++files;
      }
    }
    Show(core::Phase::Repairing, core::Tone::Normal, "Checking files",
         "Re-hashing " + Text::Files(files) + " of " + installed_->Version());
    StartProgress();
    Asked stop = AskFor(core::Tone::Normal,
                        "Repair checks every file against the release and fetches the missing or changed ones. "
                        "Your own settings are kept.",
                        {{"stop", "Stop", false}});
    stop_prompt = stop.Id;
    (void)StopWhenAskedAsync(std::move(stop.Answer), repair.Source());

    Task<std::vector<std::string>> repairing = Live(backend_.RepairAsync(meter_.Callback(), repair.Token()));
    std::vector<std::string> repaired = co_await std::move(repairing);
    StopProgress();
    const std::size_t count = repaired.size();
    std::string status;
    std::string detail;
    if (count >= 1) {
      status = "Repaired " + std::to_string(count) + " file" + (count == 1 ? "" : "s");
      for (std::size_t i = 0; i < std::min<std::size_t>(count, 3); ++i) {
        if (i > 0) detail += ", ";
        detail += repaired[i];
      }
      if (count > 3) detail += ", \u2026";
    } else {
      status = "Every file matches the release";
      detail = "Release " + (installed_ ? installed_->Version() : std::string());
    }
    Show(core::Phase::Ready, core::Tone::Ok, std::move(status), std::move(detail));
  } catch (...) {
    error = std::current_exception();
  }

  if (error && !Closed()) {
    StopProgress();
    if (IsKind<CancelledError>(error) && repair.IsCancelled()) {
      Show(core::Phase::Ready, core::Tone::Warn, "Repair stopped", "No file was changed");
    } else {
      Show(core::Phase::Failed, core::Tone::Bad, "Repair failed", Short(error));
    }
  }
  // Only this repair's own Stop prompt goes away; a prompt that replaced it stays.
  if (stop_prompt) ChooseFor(*stop_prompt, "dismissed");
  ReleaseBusy();
}

Task<void> LauncherViewModel::StopWhenAskedAsync(Task<std::string> answer, std::stop_source source) {
  // A copy of the repair's stop source: stopping it after the repair has ended is harmless.
  std::string id = co_await std::move(answer);
  if (id == "stop") source.request_stop();
}

}  // namespace zm::core
