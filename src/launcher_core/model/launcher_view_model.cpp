// The model's state, its change notifications, the prompt protocol, the error predicates, the
// settings panel and the progress block. The roads live in launcher_start.cpp and
// launcher_play.cpp.
#include "launcher_core/model/launcher_view_model.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "launcher_core/model/error_kinds.h"
#include "launcher_core/settings/launcher_settings.h"
#include "launcher_core/settings/text.h"
#include "updates/common/errors.h"
#include "updates/common/text_units.h"

namespace zm::core {

namespace {

// The cut length of Short, counted in UTF-16 code units rather than bytes or code points.
constexpr std::size_t kShortLimit = 240;

// Returns the readable form of a mangled type name, or the name itself when demangling fails
// (status not 0). The buffer comes from __cxa_demangle's own allocation, so it is released with
// free; free on a null result does nothing.
std::string Demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && readable != nullptr ? readable : name;
  std::free(readable);
  return text;
}

// The kind and message of the innermost cause of `error`, following nested exceptions.
std::string InnermostText(const std::exception_ptr& error) {
  // Rethrowing is the only way to inspect the stored exception. A std::exception that also carries
  // a nested cause recurses into that cause, so the deepest error's type and message are reported.
  // Anything not derived from std::exception gives only its demangled type name.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e); nested && nested->nested_ptr()) {
      return InnermostText(nested->nested_ptr());
    }
    return Demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? Demangle(type->name()) : std::string("unknown error");
  }
}

// Made absolute against the current directory, then stripped of every trailing '/', so "games/zm/"
// and "games/zm" give the same text.
std::filesystem::path Normalised(const std::filesystem::path& path) {
  std::string text = std::filesystem::absolute(path).string();
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Strips the six ASCII whitespace characters from both ends; text made only of whitespace gives an
// empty string.
std::string Trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// Lists every enumerator; "Unknown" is returned only for a value cast from an integer outside the
// enum.
std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Idle: return "Idle";
    case Phase::Checking: return "Checking";
    case Phase::SelfUpdating: return "SelfUpdating";
    case Phase::Restarting: return "Restarting";
    case Phase::ClientsRunning: return "ClientsRunning";
    case Phase::WaitingForClients: return "WaitingForClients";
    case Phase::Downloading: return "Downloading";
    case Phase::Installing: return "Installing";
    case Phase::Ready: return "Ready";
    case Phase::Offline: return "Offline";
    case Phase::Refused: return "Refused";
    case Phase::Failed: return "Failed";
    case Phase::Launching: return "Launching";
    case Phase::Running: return "Running";
    case Phase::Crashed: return "Crashed";
    case Phase::RollingBack: return "RollingBack";
    case Phase::Repairing: return "Repairing";
  }
  return "Unknown";
}

LauncherViewModel::LauncherViewModel(ILauncherBackend& backend, IExecutor& executor, WorkerPool& workers,
                                     LauncherOptions options, Clock clock)
    : backend_(backend), executor_(executor), workers_(workers), options_(std::move(options)), clock_(std::move(clock)) {
  // Without a supplied clock, Tick measures seconds since construction, so the first reading is
  // near 0.
  if (!clock_) {
    auto started = std::chrono::steady_clock::now();
    clock_ = [started] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
  }
  // The commands capture this, so they must not run after the model is destroyed. Observe logs a
  // failed road, and the task it returns is dropped.
  play_command_ = std::make_shared<const Command>([this] { (void)Observe(PlayAsync()); });
  repair_command_ = std::make_shared<const Command>([this] { (void)Observe(RepairAsync()); });
  settings_command_ = std::make_shared<const Command>([this] { OpenSettings(); });
  save_settings_command_ = std::make_shared<const Command>([this] { SaveSettings(); });
  cancel_settings_command_ = std::make_shared<const Command>([this] {
    if (show_settings_) SetShowSettings(false);
  });
  try {
    // Read before the window binds, so the first UpdateVersionText already shows the installed
    // version or "not installed".
    installed_ = backend_.ReadInstalled(backend_.Client());
  } catch (...) {
    // The start-up road shows it, with a prompt to try again, instead of the process ending
    // before the window opens.
    installed_error_ = std::current_exception();
  }
  UpdateVersionText();
}

LauncherViewModel::~LauncherViewModel() = default;

std::string LauncherViewModel::LauncherVersionText() const { return "Launcher " + backend_.Version(); }

void LauncherViewModel::SetInstallFolder(std::string folder) {
  Set(install_folder_, std::move(folder), ModelProperty::InstallFolder);
}

// ---- Change notification ----

void LauncherViewModel::Changed(ModelProperty property) { PropertyChanged.Raise(*this, property); }

// Used for the two progress doubles instead of Set, because with plain == a NaN would never
// compare equal to itself and would raise a change on every Tick.
void LauncherViewModel::SetDouble(double& storage, double value, ModelProperty property) {
  // NaN equals NaN here, so a NaN that stays NaN raises nothing.
  if (storage == value || (std::isnan(storage) && std::isnan(value))) return;
  storage = value;
  Changed(property);
}

void LauncherViewModel::SetPhase(core::Phase phase) { Set(phase_, phase, ModelProperty::Phase); }

void LauncherViewModel::SetTone(core::Tone tone) {
  // The three derived flags are raised only when the tone actually changed, since Set returns
  // false for an equal value.
  if (!Set(tone_, tone, ModelProperty::Tone)) return;
  Changed(ModelProperty::IsOk);
  Changed(ModelProperty::IsWarn);
  Changed(ModelProperty::IsBad);
}

void LauncherViewModel::SetBusy(bool busy) {
  // CanPlay, CanRepair and CanOpenSettings all read busy_, so their bindings are refreshed with
  // it.
  if (Set(busy_, busy, ModelProperty::Busy)) ButtonsChanged();
}

void LauncherViewModel::ReleaseBusy() {
  // After Close the window is going away and sees nothing more of the model.
  if (!Closed()) SetBusy(false);
}

void LauncherViewModel::SetShowSettings(bool show) {
  if (Set(show_settings_, show, ModelProperty::ShowSettings)) ButtonsChanged();
}

void LauncherViewModel::SetPrompt(std::optional<core::Prompt> prompt) {
  // HasPrompt follows from prompt_, so it is raised only when the prompt really changed. Prompts
  // compare their action lists by identity, so a new prompt with the same text still counts as a
  // change.
  if (Set(prompt_, std::move(prompt), ModelProperty::Prompt)) Changed(ModelProperty::HasPrompt);
}

void LauncherViewModel::ButtonsChanged() {
  Changed(ModelProperty::CanPlay);
  Changed(ModelProperty::CanRepair);
  Changed(ModelProperty::CanOpenSettings);
}

void LauncherViewModel::UpdateVersionText() {
  // Version comes from the installed state. With none, the fixed text is used, which also covers
  // an installed.json that could not be read.
  Set(version_text_, installed_ ? installed_->Version() : std::string("not installed"), ModelProperty::VersionText);
}

void LauncherViewModel::SetInstalled(std::optional<InstalledState> state) {
  // No equality check here: Installed is raised on every call, and the buttons are refreshed
  // because CanPlay needs an installed state.
  installed_ = std::move(state);
  Changed(ModelProperty::Installed);
  UpdateVersionText();
  ButtonsChanged();
}

// ---- Status and prompts ----

void LauncherViewModel::Show(core::Phase phase, core::Tone tone, std::string status, std::string detail) {
  // The log line is built before status and detail are moved into their fields, because the moves
  // leave the arguments empty. With status "Ready" and detail "1.2", the line reads "[Ready] Ready
  // · 1.2".
  SetPhase(phase);
  SetTone(tone);
  std::string line = "[" + std::string(PhaseName(phase)) + "] " + status + " \u00b7 " + detail;
  Set(status_, std::move(status), ModelProperty::Status);
  Set(detail_, std::move(detail), ModelProperty::Detail);
  Say(line);
}

void LauncherViewModel::Say(const std::string& line) { Log.Raise(line); }

LauncherViewModel::Asked LauncherViewModel::AskFor(core::Tone tone, std::string text, std::vector<Choice> actions) {
  // Only one answer can be pending, so an older one is completed with "dismissed" before it is
  // replaced.
  if (pending_) {
    // Replaced without a log line: the new prompt's line follows.
    pending_->TrySet("dismissed");
    pending_.reset();
  }
  Completion<std::string> answer;
  pending_ = answer;
  // Tickets start at 1 and only grow. Each button captures its prompt's ticket, so a button of a
  // replaced prompt that is clicked late finds a different pending_ticket_ and does nothing.
  Ticket ticket = ++last_ticket_;
  pending_ticket_ = ticket;

  std::vector<PromptAction> list;
  std::string labels;
  for (Choice& choice : actions) {
    // With actions "Try again" and "Stop", the labels read "Try again / Stop".
    if (!labels.empty()) labels += " / ";
    labels += choice.Label;
    auto command = std::make_shared<const Command>([this, ticket, id = choice.Id] { ChooseFor(ticket, id); });
    list.emplace_back(std::move(choice.Id), std::move(choice.Label), choice.Primary, std::move(command));
  }
  std::string line = "? " + text + " [" + labels + "]";
  SetPrompt(core::Prompt(std::move(text), tone, std::move(list)));
  Say(line);
  return {answer.GetTask(), ticket};
}

Task<std::string> LauncherViewModel::Ask(core::Tone tone, std::string text, std::vector<Choice> actions) {
  return AskFor(tone, std::move(text), std::move(actions)).Answer;
}

void LauncherViewModel::Choose(std::string id) {
  // After Close the answer has already been given "window-closed", so later clicks are ignored.
  if (!pending_ || Closed()) return;
  // The completion is moved out and pending_ cleared before it is set, so a second Choose that
  // arrives before the waiter resumes finds nothing pending.
  Completion<std::string> answer = std::move(*pending_);
  pending_.reset();
  if (prompt_) SetPrompt(std::nullopt);
  Say("> " + id);
  answer.TrySet(std::move(id));
}

void LauncherViewModel::ChooseFor(Ticket ticket, std::string id) {
  // Only forwards when this ticket's prompt is still the pending one.
  if (pending_ && pending_ticket_ == ticket) Choose(std::move(id));
}

void LauncherViewModel::Close() {
  // Cancelling first makes Closed true, so Choose, ReleaseBusy and Live all stop touching the
  // window from here on.
  cancel_.Cancel();
  // The prompt stays on screen: the window is closing and shows nothing new.
  if (pending_) pending_->TrySet("window-closed");
}

void LauncherViewModel::ThrowIfClosed() const {
  if (Closed()) throw CancelledError();
}

Task<void> LauncherViewModel::Observe(Task<void> operation) {
  // The same task is returned, so a caller can still await it after the failure handler has been
  // attached.
  FireAndForget(operation, [this](std::exception_ptr error) { Say("internal error: " + InnermostText(error)); });
  return operation;
}

void LauncherViewModel::Refused(const std::string& reason) {
  // Two outcomes: with an installed version "X" the detail reads "X still starts", otherwise
  // "Nothing is installed".
  std::string detail = installed_ ? installed_->Version() + " still starts" : std::string("Nothing is installed");
  Show(core::Phase::Refused, core::Tone::Bad, "Update refused", std::move(detail));
  std::string text = "The update was refused: " + reason + ". Nothing was downloaded and nothing on this PC changed.";
  if (installed_) text += " Play starts " + installed_->Version() + ".";
  (void)RetryWhenAskedAsync(Ask(core::Tone::Bad, std::move(text), {{"retry", "Try again", true}}));
}

void LauncherViewModel::Fail(const std::string& title, const std::string& detail) {
  Show(core::Phase::Failed, core::Tone::Bad, title, detail);
  (void)RetryWhenAskedAsync(Ask(core::Tone::Bad, title + ": " + detail, {{"retry", "Try again", true}}));
}

// ---- Error predicates ----

bool LauncherViewModel::Offline(const std::exception_ptr& error) {
  if (!error) return false;
  // The HTTP source reports every transport failure (connection, name, TLS, a cut body) as an
  // HttpRequestError, so no other error stands for a broken connection.
  // A cancellation of any kind: a time limit that ran out (TimeoutError) is one.
  return IsExactly<HttpRequestError>(error) || IsKind<CancelledError>(error) || IsExactly<HttpStatusException>(error);
}

std::string LauncherViewModel::Short(const std::exception_ptr& error) {
  std::string message = MessageOf(error);
  // A message within 240 units is returned whole, without the ellipsis.
  if (Utf16Length(message) <= kShortLimit) return message;
  // Cut after whole characters only, so that a pair of surrogates is never split.
  std::size_t offset = 0;
  std::size_t units = 0;
  // Walks code point by code point, counting 2 units for a code point above U+FFFF and 1
  // otherwise. A code point that cannot be read also counts as 1. For 300 ASCII characters the
  // loop stops at offset 240. If a 2-unit code point would start at unit 239, the cut falls at
  // 239.
  while (offset < message.size()) {
    std::size_t next = offset;
    std::optional<char32_t> code = NextCodePoint(message, next);
    std::size_t width = code && *code > 0xFFFF ? 2 : 1;
    if (units + width > kShortLimit) break;
    units += width;
    offset = next;
  }
  return message.substr(0, offset) + "\u2026";
}

bool LauncherViewModel::PathsEqual(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Compares the native strings exactly, so two spellings of the same folder that differ in case
  // or through links count as different.
  return Normalised(a).native() == Normalised(b).native();
}

// ---- Settings panel ----

void LauncherViewModel::OpenSettings() {
  // The panel does not open while a road holds Busy.
  if (busy_) return;
  // The edit field starts from the backend's current install root, and any previous error is
  // cleared.
  SetInstallFolder(backend_.InstallRoot().string());
  Set(settings_error_, std::optional<std::string>(), ModelProperty::SettingsError);
  SetShowSettings(true);
}

void LauncherViewModel::SaveSettings() {
  // Surrounding whitespace is dropped before validation; Problem's text, when there is one, is
  // shown and nothing else happens.
  std::string text = Trim(install_folder_);
  if (std::optional<std::string> problem = LauncherSettings::Problem(text)) {
    Set(settings_error_, std::move(problem), ModelProperty::SettingsError);
    return;
  }
  std::filesystem::path folder = std::filesystem::absolute(text);
  bool same = PathsEqual(folder, backend_.InstallRoot());

  // Read what the new folder holds before anything is saved or switched, so that a folder whose
  // installed.json cannot be read leaves the panel open with the reason and changes nothing.
  std::optional<InstalledState> installed;
  if (!same) {
    try {
      // The client folder is read under the new root as "<folder>/client". The folder is read only
      // when it differs from the current root.
      installed = backend_.ReadInstalled(folder / "client");
    } catch (...) {
      Set(settings_error_, std::optional<std::string>(Short(std::current_exception())), ModelProperty::SettingsError);
      return;
    }
  }

  if (options_.LauncherFolder) {
    try {
      // Read, not Load: a launcher.json that is there but cannot be read or understood may hold
      // what the player wrote by hand, and new settings saved over it would lose that.
      LauncherSettings settings = LauncherSettings::Read(*options_.LauncherFolder);
      // A folder equal to the default is saved as no setting at all.
      bool is_default = options_.DefaultInstallFolder && PathsEqual(*options_.DefaultInstallFolder, folder);
      settings.SetInstallFolder(is_default ? std::nullopt : std::optional<std::string>(folder.string()));
      settings.Save(*options_.LauncherFolder);
    } catch (const IoError& e) {
      Set(settings_error_, std::optional<std::string>(std::string("Could not save the settings: ") + e.what()),
          ModelProperty::SettingsError);
      return;
    } catch (const AccessDeniedError& e) {
      // Only AccessDeniedError itself is reported in the panel. A type derived from it is rethrown
      // and leaves SaveSettings as an exception.
      if (typeid(e) != typeid(AccessDeniedError)) throw;
      Set(settings_error_, std::optional<std::string>(std::string("Could not save the settings: ") + e.what()),
          ModelProperty::SettingsError);
      return;
    } catch (const InvalidDataError& e) {
      Set(settings_error_, std::optional<std::string>(std::string("Could not save the settings: ") + e.what()),
          ModelProperty::SettingsError);
      return;
    }
  }

  // Saving the same folder only closes the panel: the backend, the installed state and any running
  // road stay as they are.
  SetShowSettings(false);
  if (same) return;
  // The switch comes after the save succeeded. Then the new state is installed, a pending prompt
  // from the old folder is answered "dismissed", and the start-up road runs again for the new
  // folder.
  backend_.SetInstallRoot(folder);
  SetInstalled(std::move(installed));
  if (HasPending()) Choose("dismissed");
  (void)StartAsync();
}

// ---- Progress block ----

void LauncherViewModel::StartProgress() {
  // Clearing the last meter phase makes the first Tick count as a new phase, and clearing the rate
  // drops any rate left from the previous run.
  meter_.Reset();
  rate_.Clear();
  last_meter_phase_.reset();
  SetDouble(file_progress_, 0, ModelProperty::FileProgress);
  SetDouble(overall_, 0, ModelProperty::Overall);
  Set(eta_text_, std::string(), ModelProperty::EtaText);
  Set(bytes_text_, std::string(), ModelProperty::BytesText);
  Set(percent_, std::string(), ModelProperty::Percent);
  Set(file_name_, std::string(), ModelProperty::FileName);
  Set(show_progress_, true, ModelProperty::ShowProgress);
}

void LauncherViewModel::Tick() {
  // Nothing is read while the block is hidden, or before the meter has reported anything.
  if (!show_progress_) return;
  ProgressSnapshot snapshot = meter_.Read();
  if (!snapshot.Has) return;

  const double now = clock_();
  const bool new_phase = !last_meter_phase_ || *last_meter_phase_ != snapshot.Phase;
  if (new_phase) {
    last_meter_phase_ = snapshot.Phase;
    // Each meter phase restarts the rate, so checking speed and download speed are never averaged
    // together.
    rate_.Clear();
    // During Repair, the status line changes once the meter reaches its download phase, naming the
    // total bytes to fetch.
    if (phase_ == core::Phase::Repairing && snapshot.Phase == InstallPhase::Downloading) {
      Show(core::Phase::Repairing, core::Tone::Normal, "Repairing files",
           "Fetching the missing and changed files, " + Text::Bytes(snapshot.Total));
    }
  }

  // With Done 50 and Total 200, overall is 25.0 and the percent text is "25%". A total of 0 gives
  // 0 rather than a division by zero, and the clamp keeps the value within 0 to 100.
  double overall = snapshot.Total > 0
                       ? std::clamp(static_cast<double>(snapshot.Done) * 100.0 / static_cast<double>(snapshot.Total), 0.0, 100.0)
                       : 0.0;
  SetDouble(overall_, overall, ModelProperty::Overall);
  Set(percent_, std::to_string(std::llround(overall)) + "%", ModelProperty::Percent);
  std::string name = snapshot.File.value_or(std::string());
  double file = snapshot.FileTotal > 0 ? std::clamp(static_cast<double>(snapshot.FileDone) * 100.0 /
                                                        static_cast<double>(snapshot.FileTotal),
                                                    0.0, 100.0)
                                       : 0.0;
  if (name != file_name_) {
    // A new name within FileSeconds of the last change keeps the old name at 100%. file_shown_at_
    // is not moved, so the new name appears on the first tick after 0.5 s. A new phase or an empty
    // previous name switches at once.
    if (!new_phase && !file_name_.empty() && now - file_shown_at_ < FileSeconds) {
      // Within a phase the meter moves on only from a file that has ended: show it ended.
      name = file_name_;
      file = 100;
    } else {
      file_shown_at_ = now;
    }
  }
  Set(file_name_, std::move(name), ModelProperty::FileName);
  SetDouble(file_progress_, file, ModelProperty::FileProgress);

  Rate rate = rate_.Add(snapshot.Done, now);
  std::string bytes;
  // While checking, the text starts with a file count, as in "<files> · <done> of <total> ·
  // <rate>/s". The rate part appears only once the rate meter reports a rate.
  if (snapshot.Phase == InstallPhase::Checking && snapshot.FilesTotal > 0) {
    bytes = Text::FilesOf(snapshot.Files, snapshot.FilesTotal) + " \u00b7 ";
  }
  bytes += Text::Bytes(snapshot.Done) + " of " + Text::Bytes(snapshot.Total);
  if (rate.Rated) bytes += " \u00b7 " + Text::Bytes(static_cast<int64_t>(rate.BytesPerSecond)) + "/s";
  Set(bytes_text_, std::move(bytes), ModelProperty::BytesText);

  std::string eta;
  // Remaining bytes divided by the rate, for example 30 MB left at 3 MB/s gives 10 seconds. There
  // is no estimate when the work is finished or no positive rate is known, and the empty text
  // clears the previous one.
  if (snapshot.Done < snapshot.Total && rate.Rated && rate.BytesPerSecond > 0) {
    eta = Text::Left(static_cast<double>(snapshot.Total - snapshot.Done) / rate.BytesPerSecond);
  }
  Set(eta_text_, std::move(eta), ModelProperty::EtaText);
}

void LauncherViewModel::StopProgress() {
  // One last refresh before hiding, so the block ends on the meter's final values.
  Tick();
  Set(show_progress_, false, ModelProperty::ShowProgress);
}

}  // namespace zm::core
