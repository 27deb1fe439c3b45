// The launcher model over the scripted backend, on a manual executor that the test pumps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_launcher_backend.h"
#include "launcher_core/model/launcher_view_model.h"
#include "launcher_core/tasks/worker_pool.h"

namespace zm::core::fakes {

// Builds an installed state for `version` with `files` numbered .pak entries plus a bin/current
// entry and a config/user.cfg entry, so the default of 3 gives five entries in all.
inline InstalledState MakeInstalled(const std::string& version, int files = 3) {
  FileMap map;
  for (int i = 0; i < files; ++i) map.Set("data/file" + std::to_string(i) + ".pak", FileEntry(10, "aa", 5));
  map.Set("bin/current", FileEntry(0, "", 0, std::nullopt, std::nullopt, "zelvomarun"));
  map.Set("config/user.cfg", FileEntry(1, "bb", 1, true));
  return InstalledState(1, version, 7, "linux-x64", Timestamp(), map);
}

// Describes an update plan by counts: fetch and packs say how many numbered entries MakePlan
// generates, and installed, when set, becomes an installed state at that version.
struct PlanShape {
  std::string version;
  std::optional<std::string> installed = std::nullopt;
  int fetch = 0;
  int packs = 0;
  int64_t bytes = 0;
  bool up_to_date = false;
  bool skipped = false;
};

// Every plan comes from the live channel at the shape's version, and bytes, UpToDate and Skipped
// are copied as given; fetch = 2 with packs = 1 yields data/new0.pak, data/new1.pak and pack0.
inline UpdatePlan MakePlan(const PlanShape& shape) {
  UpdatePlan plan;
  plan.Channel = ChannelFile(1, "live", 9, shape.version, Timestamp(), false, 0, FileRefMap());
  if (shape.installed) plan.Installed = MakeInstalled(*shape.installed);
  for (int i = 0; i < shape.fetch; ++i) plan.Fetch.Set("data/new" + std::to_string(i) + ".pak", FileEntry(10, "cc", 5));
  for (int i = 0; i < shape.packs; ++i) plan.Packs.emplace_back("pack" + std::to_string(i), "dd", 100, 10, 1000);
  plan.Bytes = shape.bytes;
  plan.UpToDate = shape.up_to_date;
  plan.Skipped = shape.skipped;
  return plan;
}

// Builds an install report for `version` from the given added, replaced, removed, kept and patched
// counts, with every other field left at nullopt, false or zero.
inline InstallReport MakeReport(const std::string& version, int added, int replaced, int removed, int kept = 0,
                                int patched = 0) {
  return InstallReport(version, std::nullopt, false, added, replaced, removed, kept, patched, 0, 0);
}

// Members are built in declaration order, so the executor exists before the scope and the backend
// that take it; each test calls Make before touching the model.
class ModelTest : public ::testing::Test {
 protected:
  ManualExecutor executor;
  ExecutorScope scope{executor};
  FakeLauncherBackend backend{executor};
  WorkerPool workers{1};
  // The clock the model reads through its time callback; tests move time on by assigning to this
  // field.
  double now = 0;
  std::unique_ptr<LauncherViewModel> model;
  // Every line the model logs, in order, until TakeLog empties it.
  std::vector<std::string> log;
  // One entry per property-changed event, holding the property's name.
  std::vector<std::string> changes;

  std::filesystem::path Client() const { return backend.Client(); }

  void Make(LauncherOptions options = {}) {
    // The clock lambda captures this, so each call reads the fixture's `now` as it stands at that
    // moment.
    model = std::make_unique<LauncherViewModel>(backend, executor, workers, std::move(options), [this] { return now; });
    model->Log.Subscribe([this](const std::string& line) { log.push_back(line); });
    model->PropertyChanged.Subscribe(
        [this](const LauncherViewModel&, ModelProperty property) { changes.emplace_back(NameOf(property)); });
  }

  // Starts the check, which finds an update of `bytes` over 1.2.0, and holds its download.
  auto StartDownload(int64_t bytes) {
    // The folder expectation, check plan, installed state and notes answer are all staged before
    // StartAsync, because the model consults them as soon as Pump runs its queued work.
    backend.ExpectOpenFolder();
    backend.check.Return(MakePlan({.version = "1.3.0", .installed = "1.2.0", .fetch = 1, .bytes = bytes}));
    backend.installed[Client()] = MakeInstalled("1.2.0");
    backend.notes.Return(std::nullopt);
    // Holding the download leaves the model inside it after Pump; the test keeps the returned
    // object to decide the download later.
    auto download = backend.download.Hold();
    (void)model->StartAsync();
    Pump();
    return download;
  }

  // Log lines since the last call.
  std::vector<std::string> TakeLog() { return std::exchange(log, {}); }

  // Nothing the model queues on the manual executor runs until a test calls this.
  void Pump() { executor.RunAll(); }

  // Pumps, also waiting for the worker that runs the apply, until `done`.
  void PumpUntil(const std::function<bool()>& done) { ASSERT_TRUE(executor.RunUntil(done)); }

  // Executes the prompt's action with `id`.
  void Answer(const std::string& id) {
    // A fatal assertion in a void helper returns only from this helper, so the calling test
    // carries on after a missing prompt.
    ASSERT_TRUE(model->Prompt().has_value()) << "no prompt to answer " << id;
    for (const PromptAction& action : model->Prompt()->Actions()) {
      if (action.Id() == id) {
        action.Command().Execute();
        return;
      }
    }
    // Reached only when no action of the prompt has the asked-for id.
    FAIL() << "the prompt has no action " << id;
  }

  // Closing the model and pumping lets its queued shutdown work run before backend.Verify does its
  // checks.
  void TearDown() override {
    if (model) {
      model->Close();
      executor.RunAll();
    }
    backend.Verify();
  }
};

// The log line expected when a check of the live channel starts.
inline const std::string kChecking = "[Checking] Checking for updates \u00b7 https://updates.example.test/live/";

}  // namespace zm::core::fakes
