// The launcher's model of its window: everything the window shows as named properties with a
// change notification by name, the window's buttons as commands, and the roads (start-up check
// and update, Play, Repair, Rollback) that drive the engine through ILauncherBackend.
//
// Threads. The model is single-threaded: every member is called on the thread of the executor
// it was built with (the UI thread in the window), and every wait of its roads resumes there
// through a Post. Worker threads touch only the progress meter (through the progress callbacks
// handed to the backend) and run the apply. Events are raised synchronously on the model's
// thread.
//
// Lifetime and shutdown. The model keeps references to the backend, the executor and the worker
// pool; all three outlive it. When the window closes it calls Close, which cancels every road;
// afterwards the roads end quietly and change nothing the window can see (no property change, no
// log line). The worker pool is then destroyed (an apply or a rollback that takes no
// cancellation finishes first), then the model, then the backend. Destroying the executor with a
// road's resumption still queued ends that road without running it further.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "launcher_core/model/command.h"
#include "launcher_core/model/launcher_backend.h"
#include "launcher_core/model/model_property.h"
#include "launcher_core/model/progress_meter.h"
#include "launcher_core/model/rate_meter.h"
#include "launcher_core/tasks/cancellation.h"
#include "launcher_core/tasks/event.h"
#include "launcher_core/tasks/executor.h"
#include "launcher_core/tasks/task.h"
#include "launcher_core/tasks/worker_pool.h"
#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"
#include "updates/plan/install_progress.h"
#include "updates/plan/update_plan.h"

namespace zm::core {

// The colour of the status line and of a prompt.
enum class Tone : int32_t {
  Normal = 0,  // work in progress, neutral information
  Ok = 1,      // a good outcome
  Warn = 2,    // needs attention, nothing failed
  Bad = 3,     // a failure or refusal
};

// What the model is doing; the member name starts every status log line.
enum class Phase : int32_t {
  Idle = 0,
  Checking = 1,
  SelfUpdating = 2,
  Restarting = 3,
  ClientsRunning = 4,
  WaitingForClients = 5,
  Downloading = 6,
  Installing = 7,
  Ready = 8,
  Offline = 9,
  Refused = 10,
  Failed = 11,
  Launching = 12,
  Running = 13,
  Crashed = 14,
  RollingBack = 15,
  Repairing = 16,
};

// "Idle", "Checking", ...: the member's name.
std::string_view PhaseName(Phase phase);

// One button of a prompt. Equal when the texts and the flag are equal and both hold the same
// command object.
class PromptAction {
 public:
  PromptAction(std::string id, std::string label, bool primary, std::shared_ptr<const core::Command> command)
      : id_(std::move(id)), label_(std::move(label)), primary_(primary), command_(std::move(command)) {}

  // The answer that choosing this action gives ("retry", "wait", "skip", "stop", "rollback").
  const std::string& Id() const { return id_; }
  const std::string& Label() const { return label_; }
  // The emphasised button.
  bool Primary() const { return primary_; }
  // Executing it answers the prompt with Id.
  const core::Command& Command() const { return *command_; }

  bool operator==(const PromptAction&) const = default;

 private:
  std::string id_;
  std::string label_;
  bool primary_;
  std::shared_ptr<const core::Command> command_;
};

// The question on screen. Equal when text and tone are equal and both hold the same list of
// actions (the list compares by identity, as each prompt makes its own).
class Prompt {
 public:
  Prompt(std::string text, core::Tone tone, std::vector<PromptAction> actions)
      : text_(std::move(text)),
        tone_(tone),
        actions_(std::make_shared<const std::vector<PromptAction>>(std::move(actions))) {}

  const std::string& Text() const { return text_; }
  core::Tone Tone() const { return tone_; }
  const std::vector<PromptAction>& Actions() const { return *actions_; }
  bool IsBad() const { return tone_ == core::Tone::Bad; }

  bool operator==(const Prompt&) const = default;

 private:
  std::string text_;
  core::Tone tone_;
  std::shared_ptr<const std::vector<PromptAction>> actions_;
};

// Settings of the model, filled in by the window-mode start.
struct LauncherOptions {
  // Folder of launcher.json; none means settings are never saved.
  std::optional<std::filesystem::path> LauncherFolder;
  // The install folder that is saved as the absence of a setting.
  std::optional<std::filesystem::path> DefaultInstallFolder;
  // How long a started client is watched for an early end.
  std::chrono::steady_clock::duration WatchTime = std::chrono::seconds(60);
  // The interval of the running-clients poll.
  std::chrono::steady_clock::duration PollInterval = std::chrono::seconds(2);
};

class LauncherViewModel {
 public:
  // Seconds on a monotonic clock, read by Tick for the transfer rate.
  using Clock = std::function<double()>;

  // One button of a prompt to ask: (id, label, primary).
  struct Choice {
    std::string Id;
    std::string Label;
    bool Primary = false;
  };

  // Reads the installed state of the backend's client folder. An installed.json that cannot be
  // read leaves Installed none and is shown by the first StartAsync as its failure. `clock`
  // defaults to a stopwatch started now. Model thread.
  LauncherViewModel(ILauncherBackend& backend, IExecutor& executor, WorkerPool& workers,
                    LauncherOptions options = {}, Clock clock = {});
  ~LauncherViewModel();
  LauncherViewModel(const LauncherViewModel&) = delete;
  LauncherViewModel& operator=(const LauncherViewModel&) = delete;

  // ---- Events ----

  // The model and the property whose value changed.
  Event<const LauncherViewModel&, ModelProperty> PropertyChanged;
  // One log line: status lines, prompts and answers, internal errors, notes of the roads.
  Event<const std::string&> Log;
  // A self-update has handed the restart over; the application should shut down with code 0.
  Event<> ExitRequested;

  // ---- Bindable properties ----

  const std::optional<InstalledState>& Installed() const { return installed_; }
  const std::string& VersionText() const { return version_text_; }
  std::string LauncherVersionText() const;
  core::Phase Phase() const { return phase_; }
  core::Tone Tone() const { return tone_; }
  bool IsOk() const { return tone_ == core::Tone::Ok; }
  bool IsWarn() const { return tone_ == core::Tone::Warn; }
  bool IsBad() const { return tone_ == core::Tone::Bad; }
  const std::string& Status() const { return status_; }
  const std::string& Detail() const { return detail_; }
  bool Busy() const { return busy_; }
  bool CanPlay() const { return !busy_ && installed_.has_value() && !show_settings_; }
  bool CanRepair() const { return CanPlay(); }
  bool CanOpenSettings() const { return !busy_ && !show_settings_; }
  bool ShowProgress() const { return show_progress_; }
  double Overall() const { return overall_; }
  const std::string& Percent() const { return percent_; }
  const std::string& FileName() const { return file_name_; }
  double FileProgress() const { return file_progress_; }
  const std::string& BytesText() const { return bytes_text_; }
  const std::string& EtaText() const { return eta_text_; }
  const std::optional<core::Prompt>& Prompt() const { return prompt_; }
  bool HasPrompt() const { return prompt_.has_value(); }
  const std::string& NewsTitle() const { return news_title_; }
  const std::string& NewsText() const { return news_text_; }
  bool ShowSettings() const { return show_settings_; }
  const std::string& InstallFolder() const { return install_folder_; }
  void SetInstallFolder(std::string folder);
  const std::optional<std::string>& SettingsError() const { return settings_error_; }

  const Command& PlayCommand() const { return *play_command_; }
  const Command& RepairCommand() const { return *repair_command_; }
  const Command& SettingsCommand() const { return *settings_command_; }
  const Command& SaveSettingsCommand() const { return *save_settings_command_; }
  const Command& CancelSettingsCommand() const { return *cancel_settings_command_; }

  // ---- What the window calls ----

  // The start-up check and update: open the folder, check, self-update, ask while clients run,
  // download, apply, show the outcome. Does nothing while Busy.
  Task<void> StartAsync();
  // Refreshes the progress block from the meter; the window's 200 ms timer.
  void Tick();
  // A file name stays this long at least: small files that end within a tick would otherwise
  // change the name five times a second. (The meter keeps a file until it ends.)
  static constexpr double FileSeconds = 0.5;
  // The window is closing: cancels every road and answers a pending prompt "window-closed".
  void Close();

  // ---- Roads started by buttons and prompts ----

  // Starts the client, watches it, marks a good run, offers a rollback after an early crash of
  // a fresh release. Does nothing while Busy or with nothing installed.
  Task<void> PlayAsync();
  // Checks every installed file and fetches the damaged ones, with a Stop prompt.
  Task<void> RepairAsync();

  // ---- Building blocks of the roads ----

  // Sets the status and logs "[{phase}] {status} · {detail}".
  void Show(core::Phase phase, core::Tone tone, std::string status, std::string detail);
  // Logs one line.
  void Say(const std::string& line);
  // Puts a prompt on screen (answering a pending one "dismissed") and logs
  // "? {text} [{labels}]". The answer resumes its waiters through a Post, never inside Choose.
  Task<std::string> Ask(core::Tone tone, std::string text, std::vector<Choice> actions);
  // Answers the pending prompt with `id`: clears the prompt and logs "> {id}". Nothing without a
  // pending answer, and nothing after Close.
  void Choose(std::string id);
  // Logs "internal error: {error}" when `operation` fails with anything but a cancellation.
  Task<void> Observe(Task<void> operation);
  // The refusal presenter: status "Update refused" and a prompt whose "retry" checks again.
  void Refused(const std::string& reason);
  // The failure presenter: status `title`/`detail` and a prompt whose "retry" checks again.
  void Fail(const std::string& title, const std::string& detail);

  // The server could not be reached: a request that failed below HTTP, any cancellation, a time
  // limit that ran out (TimeoutError), an HTTP status.
  static bool Offline(const std::exception_ptr& error);
  // The error's message, cut after 240 UTF-16 code units with "…".
  static std::string Short(const std::exception_ptr& error);
  // Both made absolute without trailing '/', compared exactly (case matters).
  static bool PathsEqual(const std::filesystem::path& a, const std::filesystem::path& b);

  void StartProgress();
  void StopProgress();
  void SetInstalled(std::optional<InstalledState> state);

 private:
  // A prompt's identity, so that a road answers only the prompt it asked.
  using Ticket = std::uint64_t;
  struct Asked {
    Task<std::string> Answer;
    Ticket Id;
  };

  Asked AskFor(core::Tone tone, std::string text, std::vector<Choice> actions);
  void ChooseFor(Ticket ticket, std::string id);
  bool HasPending() const { return pending_.has_value(); }
  bool Closed() const { return cancel_.IsCancelled(); }
  void ThrowIfClosed() const;
  // Awaits `task` and then ends with CancelledError when the model was closed meanwhile, so that
  // no road changes the window after Close.
  template <class T>
  Task<T> Live(Task<T> task);

  // Start-up road.
  Task<void> StartRoad(std::stop_token token, bool& owns_busy);
  void ShowStartFailure(const std::exception_ptr& error);
  Task<std::string> AskWhileClientsRunAsync(const UpdatePlan& plan, int32_t clients);
  Task<void> WaitForClientsAsync(std::string reason, std::stop_token token);
  Task<void> PollUntilClosedAsync(std::stop_token token);
  Task<bool> SelfUpdateAsync(LauncherUpdate update, std::stop_token token, std::unique_ptr<IFolderLock>& lock);
  Task<void> RetryWhenAskedAsync(Task<std::string> answer);
  Task<void> LoadNotesAsync(std::string version, bool welcome, std::optional<ChannelFile> channel);
  void ShowInstalledNotes();

  // Play, repair, rollback.
  // Rolls `client` back from `left`, the release that the crashed client ran. Play afterwards
  // only while `client` is still the install folder.
  Task<void> RollbackAsync(std::filesystem::path client, std::string left, bool play);
  Task<void> StopWhenAskedAsync(Task<std::string> answer, std::stop_source source);

  // Settings panel.
  void OpenSettings();
  void SaveSettings();

  // Change notification.
  void Changed(ModelProperty property);
  // Stores value and raises the change of property when it differs; used by every part of the
  // model.
  template <class T>
  bool Set(T& storage, T value, ModelProperty property) {
    if (storage == value) return false;
    storage = std::move(value);
    Changed(property);
    return true;
  }
  void SetPhase(core::Phase phase);
  void SetTone(core::Tone tone);
  void SetBusy(bool busy);
  void ReleaseBusy();
  void SetShowSettings(bool show);
  void SetPrompt(std::optional<core::Prompt> prompt);
  void SetDouble(double& storage, double value, ModelProperty property);
  void UpdateVersionText();
  void ButtonsChanged();

  ILauncherBackend& backend_;
  IExecutor& executor_;
  WorkerPool& workers_;
  LauncherOptions options_;
  Clock clock_;
  ProgressMeter meter_;
  RateMeter rate_;
  CancellationSource cancel_;
  std::optional<Completion<std::string>> pending_;
  Ticket pending_ticket_ = 0;
  Ticket last_ticket_ = 0;
  int32_t notes_generation_ = 0;
  std::optional<InstallPhase> last_meter_phase_;
  // When FileName last changed, on the clock: a file stays at least FileSeconds on screen.
  double file_shown_at_ = 0;
  std::exception_ptr installed_error_;

  std::optional<InstalledState> installed_;
  std::string version_text_;
  core::Phase phase_ = core::Phase::Idle;
  core::Tone tone_ = core::Tone::Normal;
  std::string status_ = "Starting";
  std::string detail_;
  bool busy_ = false;
  bool show_progress_ = false;
  double overall_ = 0;
  std::string percent_;
  std::string file_name_;
  double file_progress_ = 0;
  std::string bytes_text_;
  std::string eta_text_;
  std::optional<core::Prompt> prompt_;
  std::string news_title_ = "What's new";
  std::string news_text_;
  bool show_settings_ = false;
  std::string install_folder_;
  std::optional<std::string> settings_error_;

  std::shared_ptr<const Command> play_command_;
  std::shared_ptr<const Command> repair_command_;
  std::shared_ptr<const Command> settings_command_;
  std::shared_ptr<const Command> save_settings_command_;
  std::shared_ptr<const Command> cancel_settings_command_;
};

template <class T>
Task<T> LauncherViewModel::Live(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    ThrowIfClosed();
  } else {
    T value = co_await std::move(task);
    ThrowIfClosed();
    co_return value;
  }
}

}  // namespace zm::core
