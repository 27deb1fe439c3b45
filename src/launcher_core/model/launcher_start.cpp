// The start-up road: open the folder, check, update the launcher itself, ask while clients run,
// download, apply; and the news panel.
//
// Every wait awaits a named task: GCC 12 mishandles temporaries that live across a co_await
// (some are destroyed twice), so no wait has one in its expression.
#include <string>
#include <utility>

#include "launcher_core/model/error_kinds.h"
#include "launcher_core/model/launcher_view_model.h"
#include "launcher_core/settings/text.h"
#include "launcher_core/tasks/delay.h"
#include "updates/common/errors.h"

namespace zm::core {

// The start-up road of the launcher model. StartAsync takes Busy and awaits StartRoad under the
// model's cancel token. StartRoad holds the folder lock in its own frame while it checks, loads
// the news text, may update the launcher itself, settles running clients by asking and polling at
// once, downloads, waits for any client started meanwhile, runs Apply on a worker and shows the
// install report. A failure leaves the road's frame first, which drops the lock, and is then shown
// by ShowStartFailure. Busy is passed to StartRoad by reference, because the road may hand it to
// PlayAsync.
Task<void> LauncherViewModel::StartAsync() {
  if (busy_) co_return;
  if (HasPending()) Choose("dismissed");
  SetBusy(true);
  // StartRoad sets this to false when it hands Busy to PlayAsync; from then on this coroutine must
  // not release Busy.
  bool owns_busy = true;
  std::exception_ptr error;
  try {
    // The road's own coroutine holds the folder lock, so the lock is released before a failure
    // is shown below.
    Task<void> road = StartRoad(cancel_.Token(), owns_busy);
    co_await std::move(road);
  } catch (...) {
    error = std::current_exception();
  }
  // The road's frame has ended by now, so its folder lock is already released while the failure is
  // shown.
  if (error) ShowStartFailure(error);
  if (owns_busy) ReleaseBusy();
}

Task<void> LauncherViewModel::StartRoad(std::stop_token token, bool& owns_busy) {
  Show(core::Phase::Checking, core::Tone::Normal, "Checking for updates", backend_.Source().Describe());
  // A failed read of the installed state is thrown once, before any lock is taken; the exchange
  // clears it so the next start goes on normally.
  if (installed_error_) std::rethrow_exception(std::exchange(installed_error_, nullptr));

  // Held until StartRoad's frame ends, whether it returns or throws. The skip and self-update
  // branches reset it earlier.
  std::unique_ptr<IFolderLock> lock = backend_.OpenFolder();
  Task<UpdatePlan> checking = Live(backend_.CheckAsync(token));
  UpdatePlan checked = co_await std::move(checking);
  // Shared because DownloadAsync and the worker lambda of Apply both hold the plan beyond this
  // line.
  auto plan = std::make_shared<const UpdatePlan>(std::move(checked));
  SetInstalled(plan->Installed);

  const std::string version = plan->Channel.Version();
  const std::string installed = plan->Installed ? plan->Installed->Version() : std::string();
  // The welcome text is for a first install. When the installed release is skipped, the notes are
  // for the installed version, not the channel's.
  const bool welcome = !plan->Installed && !plan->UpToDate;
  (void)LoadNotesAsync(plan->Skipped && plan->Installed ? installed : version, welcome, plan->Channel);

  // No LauncherPath means this run must not update itself. A true result means the restart was
  // started, so the road ends. False means a tolerated failure, and the release update goes on.
  if (backend_.LauncherPath()) {
    if (std::optional<LauncherUpdate> update = backend_.PickLauncherUpdate(plan->Channel)) {
      Task<bool> updating = SelfUpdateAsync(std::move(*update), token, lock);
      if (co_await std::move(updating)) co_return;
    }
  }

  // UpToDate is tested before Skipped, so an up-to-date plan never shows the skipped text.
  if (plan->UpToDate) {
    Show(core::Phase::Ready, core::Tone::Ok, "Up to date", "Release " + version);
    co_return;
  }
  if (plan->Skipped) {
    Show(core::Phase::Ready, core::Tone::Warn, "Staying on " + installed,
         version + " was rolled back on this PC; a newer release installs as usual");
    co_return;
  }

  // "skip" plays without updating, and "wait" or "clients-closed" go on to the download. Any other
  // answer, such as "dismissed", ends the road quietly while still holding Busy, which StartAsync
  // then releases.
  if (int32_t clients = backend_.RunningClients(); clients >= 1) {
    Task<std::string> asking = AskWhileClientsRunAsync(*plan, clients);
    std::string answer = co_await std::move(asking);
    if (answer == "skip") {
      // No update is pending any more, so the client may run while nothing holds the folder.
      lock.reset();
      Show(core::Phase::Ready, core::Tone::Warn, version + " waits",
           "It is downloaded the next time the launcher starts with no client open");
      // Busy now belongs to PlayAsync, so StartAsync must not release it afterwards.
      owns_busy = false;
      SetBusy(false);
      Task<void> playing = PlayAsync();
      co_await std::move(playing);
      co_return;
    }
    // A window that closed during the prompt ends the road with an exception, which
    // ShowStartFailure ignores once Closed.
    ThrowIfClosed();
    if (answer == "wait") {
      Task<void> waiting = WaitForClientsAsync("the download starts when they are closed", token);
      co_await std::move(waiting);
    } else if (answer != "clients-closed") {
      co_return;
    }
  }

  const bool fresh = !plan->Installed;
  const auto fetch_count = static_cast<int32_t>(plan->Fetch.size());
  std::string status = fresh ? "Installing Zelvo Marun " + version : "Downloading " + version;
  // A fresh install that uses packs shows the pack count: 3 packs of 2 GB give "3 packs, "
  // followed by Text::Bytes of the plan's bytes. Otherwise the count is of the files to fetch.
  std::string count = fresh && !plan->Packs.empty() ? std::to_string(plan->Packs.size()) + " packs"
                                                     : Text::Files(fetch_count);
  Show(core::Phase::Downloading, core::Tone::Normal, std::move(status), count + ", " + Text::Bytes(plan->Bytes));
  StartProgress();
  Task<void> downloading = Live(backend_.DownloadAsync(plan, meter_.Callback(), token));
  co_await std::move(downloading);
  Tick();

  // A client may have been started during the download, and the apply must not replace files under
  // it.
  if (backend_.RunningClients() >= 1) {
    Task<void> waiting = WaitForClientsAsync("a client was started meanwhile; installing when it is closed", token);
    co_await std::move(waiting);
  }

  Show(core::Phase::Installing, core::Tone::Normal, "Installing", Text::Files(fetch_count));
  // A raw pointer is enough because the backend outlives every task. Apply blocks and takes no
  // cancellation, so it runs on a worker, and the captured shared plan keeps it alive there.
  ILauncherBackend* backend = &backend_;
  Task<InstallReport> applying =
      Live(RunOnWorker(executor_, workers_, [backend, plan] { return backend->Apply(*plan); }, token));
  InstallReport report = co_await std::move(applying);
  StopProgress();
  // Reads the state back from disk so that the model shows what Apply actually wrote.
  SetInstalled(backend_.ReadInstalled(backend_.Client()));

  std::string title = (fresh ? "Installed " : "Updated to ") + report.Version();
  std::string detail = std::to_string(report.Added()) + " added, " + std::to_string(report.Replaced()) +
                       " replaced, " + std::to_string(report.Removed()) + " removed";
  // Optional parts appear only when nonzero, for example "4 added, 1 replaced, 0 removed, 2
  // patched; 1 of your own files kept".
  if (report.Patched() >= 1) detail += ", " + std::to_string(report.Patched()) + " patched";
  if (report.SeedsKept() >= 1) detail += "; " + std::to_string(report.SeedsKept()) + " of your own files kept";
  Show(core::Phase::Ready, core::Tone::Ok, std::move(title), std::move(detail));
}

// Refusals are shown first, then offline errors. Everything else is shown as a failure, with its
// own title only when the error is exactly InvalidDataError.
void LauncherViewModel::ShowStartFailure(const std::exception_ptr& error) {
  // The window is closing: whatever ended the road, it shows nothing more.
  if (Closed()) return;
  if (IsKind<UpdateRefusedException>(error)) {
    StopProgress();
    ShowInstalledNotes();
    Refused(MessageOf(error));
    return;
  }
  // With a release installed, the launcher can still play it, so the phase is Offline rather than
  // Failed.
  if (Offline(error)) {
    StopProgress();
    ShowInstalledNotes();
    if (installed_) {
      Show(core::Phase::Offline, core::Tone::Warn, "Could not reach the update server",
           "Playing " + installed_->Version() + "; the launcher checks again at the next start (" + Short(error) +
               ")");
    } else {
      Fail("Could not reach the update server", Short(error));
    }
    return;
  }
  StopProgress();
  Fail(IsExactly<InvalidDataError>(error) ? "A download did not match the signed release" : "The update failed",
       Short(error));
}

// Races the prompt against a poll of the client count. "skip" is offered only when something is
// installed.
Task<std::string> LauncherViewModel::AskWhileClientsRunAsync(const UpdatePlan& plan, int32_t clients) {
  const std::string clients_text = Text::Clients(clients);
  Show(core::Phase::ClientsRunning, core::Tone::Warn, "Update ready", clients_text + " running from this folder");
  std::vector<Choice> actions{{"wait", "Update when closed", true}};
  if (plan.Installed) actions.push_back({"skip", "Play without updating", false});
  Asked asked = AskFor(core::Tone::Warn,
                       plan.Channel.Version() + " is ready (" + Text::Bytes(plan.Bytes) + " to download). " +
                           clients_text + " running from this folder. The download starts when they are closed.",
                       std::move(actions));

  CancellationSource poll_source{cancel_.Token()};
  Task<void> poll = PollUntilClosedAsync(poll_source.Token());
  Task<std::size_t> either = WhenAny(asked.Answer, poll);
  std::size_t first = co_await std::move(either);
  // Index 1 is the poll. When it ended without error, the clients closed by themselves, so the
  // prompt is answered on the user's behalf.
  if (first == 1 && !poll.Failed()) {
    ChooseFor(asked.Id, "clients-closed");
    co_return std::string("clients-closed");
  }
  // Otherwise the poll is cancelled and awaited so that it does not outlive this frame. Only its
  // CancelledError is swallowed; a poll that failed with another error throws that error here.
  poll_source.Cancel();
  try {
    co_await poll;
  } catch (const CancelledError&) {
  }
  Task<std::string> answer = Live(std::move(asked.Answer));
  co_return co_await std::move(answer);
}

// Returns at once when no client runs. Otherwise it re-counts after every PollInterval until none
// is left or the token stops.
Task<void> LauncherViewModel::PollUntilClosedAsync(std::stop_token token) {
  // The backend counts the processes of its client folder, the one this road works on.
  while (backend_.RunningClients() > 0) {
    Task<void> pause = Delay(executor_, options_.PollInterval, token);
    co_await std::move(pause);
  }
}

Task<void> LauncherViewModel::WaitForClientsAsync(std::string reason, std::stop_token token) {
  Show(core::Phase::WaitingForClients, core::Tone::Warn, "Waiting for the clients to close",
       Text::Clients(backend_.RunningClients()) + " running; " + reason);
  Task<void> polling = Live(PollUntilClosedAsync(token));
  co_await std::move(polling);
}

// Returns true only after StartInstead has come back and ExitRequested has been raised. Returns
// false when the failure is one the road tolerates.
Task<bool> LauncherViewModel::SelfUpdateAsync(LauncherUpdate update, std::stop_token token,
                                              std::unique_ptr<IFolderLock>& lock) {
  const std::string version = update.Version;
  Show(core::Phase::SelfUpdating, core::Tone::Normal, "Updating the launcher to " + version,
       Text::Bytes(update.File.Size()));
  StartProgress();
  std::exception_ptr error;
  try {
    Task<void> updating = Live(backend_.SelfUpdateAsync(update, meter_.Callback(), token));
    co_await std::move(updating);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // A failed launcher download must not keep the release from updating; a closing window
    // still ends the road quietly, although a cancellation counts as offline.
    bool tolerated = Offline(error) || IsExactly<InvalidDataError>(error) || IsKind<IoError>(error) ||
                     IsExactly<AccessDeniedError>(error);
    // A tolerated failure still rethrows while the window is closing, so the road ends instead of
    // going on to download.
    if (Closed() || !tolerated) std::rethrow_exception(error);
    StopProgress();
    Say("launcher update failed: " + Short(error));
    co_return false;
  }
  StopProgress();
  Show(core::Phase::Restarting, core::Tone::Normal, "Restarting the launcher", "Launcher " + version);
  // The new launcher takes the folder lock itself.
  lock.reset();
  backend_.StartInstead(update);
  ExitRequested.Raise();
  co_return true;
}

// Runs the whole start-up road again only when the answer is "retry"; any other answer does
// nothing.
Task<void> LauncherViewModel::RetryWhenAskedAsync(Task<std::string> answer) {
  std::string id = co_await std::move(answer);
  if (id == "retry") {
    Task<void> again = StartAsync();
    co_await std::move(again);
  }
}

Task<void> LauncherViewModel::LoadNotesAsync(std::string version, bool welcome, std::optional<ChannelFile> channel) {
  // Every call takes a new generation, so only the latest call may replace the placeholder text
  // with fetched notes.
  const int32_t generation = ++notes_generation_;
  Set(news_title_, welcome ? std::string("Welcome to Zelvo Marun") : "What's new in " + version,
      ModelProperty::NewsTitle);
  Set(news_text_, version.empty() ? std::string() : "Release " + version + ".", ModelProperty::NewsText);
  // Notes are fetched only when the channel describes the same version that is shown. Otherwise
  // the placeholder "Release {version}." stays.
  if (!channel || channel->Version() != version) co_return;

  std::optional<std::string> notes;
  std::exception_ptr error;
  try {
    Task<std::optional<std::string>> reading = Live(backend_.ReadNotesAsync(*channel, cancel_.Token()));
    notes = co_await std::move(reading);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Unreachable or bad notes leave the plain "Release {version}." line.
    if (Offline(error) || IsKind<IoError>(error) || IsExactly<InvalidDataError>(error)) co_return;
    std::rethrow_exception(error);
  }
  // A slower earlier call is dropped here. If generation 1's notes arrive after call 2 has
  // started, notes_generation_ is 2 and they are discarded.
  if (notes && !notes->empty() && generation == notes_generation_) {
    Set(news_text_, Text::Notes(*notes), ModelProperty::NewsText);
  }
}

// With nothing installed, the welcome title is shown with an empty news text.
void LauncherViewModel::ShowInstalledNotes() {
  if (installed_) {
    (void)LoadNotesAsync(installed_->Version(), false, std::nullopt);
  } else {
    (void)LoadNotesAsync(std::string(), true, std::nullopt);
  }
}

}  // namespace zm::core
