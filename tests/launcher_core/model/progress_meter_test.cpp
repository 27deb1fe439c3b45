/*
 * Checks ProgressMeter, which folds a stream of install progress reports into one snapshot that
 * Read returns. The table cases feed reports in order and compare the result: within one phase and
 * total the overall and checked-file counts never go back, a new total or phase lets them, and the
 * file shown stays until it ends or the phase changes. Further tests cover Reset, the callback
 * adapter, and eight writer threads reporting while one reader polls for a count going back or a
 * torn snapshot.
 */
#include "launcher_core/model/progress_meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zm::core {
namespace {

// The braces fill InstallProgress in the order of the parameters: phase, overall counts, file
// name, the file's counts, then the checked-file counts.
InstallProgress Report(InstallPhase phase, int64_t done, int64_t total,
                       std::optional<std::string> file = std::nullopt, int64_t file_done = 0,
                       int64_t file_total = 0, int32_t files = 0, int32_t files_total = 0) {
  return {phase, done, total, std::move(file), file_done, file_total, files, files_total};
}

// Takes the same arguments as Report but lays them out in ProgressSnapshot's order, with the
// leading true filling the field the reader below checks as Has.
ProgressSnapshot Snapshot(InstallPhase phase, int64_t done, int64_t total,
                          std::optional<std::string> file = std::nullopt, int64_t file_done = 0,
                          int64_t file_total = 0, int32_t files = 0, int32_t files_total = 0) {
  return {true, std::move(file), done, total, file_done, file_total, phase, files, files_total};
}

constexpr auto kDownloading = InstallPhase::Downloading;
constexpr auto kChecking = InstallPhase::Checking;

TEST(ProgressMeterTest, SnapshotFollowsTheReports) {
  struct Case {
    std::vector<InstallProgress> reports;
    ProgressSnapshot expected;
    const char* intent;
  };
  // In the late-report case a.bin has already ended at 50/50, so b.bin takes its place even though
  // its overall 5 is below 10, which the snapshot keeps; in the parallel case b.bin's reports are
  // ignored for the file while a.bin is unfinished, yet the overall count still climbs to 40.
  const std::vector<Case> cases = {
      {{Report(kDownloading, 10, 100, "a.bin", 5, 50)},
       Snapshot(kDownloading, 10, 100, "a.bin", 5, 50),
       "one report is shown as it came"},
      {{Report(kDownloading, 500, 1000), Report(kDownloading, 400, 1000)},
       Snapshot(kDownloading, 500, 1000),
       "an out-of-order report of the same phase and total does not take the count back"},
      {{Report(kChecking, 0, 1000, std::nullopt, 0, 0, 7, 10),
        Report(kChecking, 0, 1000, std::nullopt, 0, 0, 5, 10)},
       Snapshot(kChecking, 0, 1000, std::nullopt, 0, 0, 7, 10),
       "the checked file count does not go back either"},
      {{Report(kDownloading, 500, 1000), Report(kDownloading, 400, 2000)},
       Snapshot(kDownloading, 400, 2000),
       "a new total lets the count go back"},
      {{Report(kChecking, 800, 1000, "a.bin", 3, 9, 4, 5), Report(kDownloading, 100, 1000)},
       Snapshot(kDownloading, 100, 1000),
       "a new phase forgets the file and lets the counts go back, even with the same total"},
      {{Report(kChecking, 800, 1000, "a.bin", 3, 9), Report(kDownloading, 100, 500, "b.bin", 1, 2)},
       Snapshot(kDownloading, 100, 500, "b.bin", 1, 2),
       "a new phase with a file shows that file"},
      {{Report(kDownloading, 10, 100, "a.bin", 5, 50), Report(kDownloading, 20, 100),
        Report(kDownloading, 30, 100)},
       Snapshot(kDownloading, 30, 100, "a.bin", 5, 50),
       "reports without a file keep the earlier file and its counts"},
      {{Report(kDownloading, 10, 100, "a.bin", 5, 50), Report(kDownloading, 20, 200)},
       Snapshot(kDownloading, 20, 200, "a.bin", 5, 50),
       "a new total within the phase keeps the file"},
      {{Report(kDownloading, 10, 100, "a.bin", 50, 50), Report(kDownloading, 5, 100, "b.bin", 1, 9)},
       Snapshot(kDownloading, 10, 100, "b.bin", 1, 9),
       "a late report still names its file, while the overall count stays"},
      {{Report(kDownloading, 10, 100, "a.bin", 5, 50), Report(kDownloading, 20, 100, "b.bin", 7, 9),
        Report(kDownloading, 30, 100, "a.bin", 20, 50), Report(kDownloading, 40, 100, "b.bin", 9, 9)},
       Snapshot(kDownloading, 40, 100, "a.bin", 20, 50),
       "parallel files: the one shown stays, with its own counts, until it ends"},
      {{Report(kDownloading, 10, 100, "a.bin", 49, 50), Report(kDownloading, 20, 100, "a.bin", 50, 50),
        Report(kDownloading, 30, 100, "b.bin", 3, 9)},
       Snapshot(kDownloading, 30, 100, "b.bin", 3, 9),
       "once it has ended, the next file named takes its place"},
      {{Report(kChecking, 0, 10, std::nullopt, 0, 0, 1, 10),
        Report(kChecking, 0, 10, std::nullopt, 0, 0, 2, 12)},
       Snapshot(kChecking, 0, 10, std::nullopt, 0, 0, 2, 12),
       "the files total comes from the last report"},
  };
  // A fresh meter per case, so no report from an earlier case carries over.
  for (const Case& c : cases) {
    ProgressMeter meter;
    for (const InstallProgress& report : c.reports) meter.Report(report);
    EXPECT_EQ(meter.Read(), c.expected) << c.intent;
  }
}

TEST(ProgressMeterTest, ResetForgetsEverything) {
  ProgressMeter meter;
  // The value-initialized snapshot is what Read returns before any report.
  EXPECT_EQ(meter.Read(), ProgressSnapshot{}) << "a new meter holds no report";

  meter.Report(Report(kDownloading, 500, 1000, "a.bin", 5, 50, 3, 4));
  meter.Reset();
  EXPECT_EQ(meter.Read(), ProgressSnapshot{});

  // After a reset the next report stands on its own: neither the old count nor the old file
  // carries over.
  meter.Report(Report(kDownloading, 100, 1000));
  // The expected snapshot names no file and holds 100, below the earlier 500, so neither survived
  // the reset.
  EXPECT_EQ(meter.Read(), Snapshot(kDownloading, 100, 1000));
}

TEST(ProgressMeterTest, CallbackReportsIntoTheMeter) {
  ProgressMeter meter;
  // Callback hands out an InstallProgressCallback that forwards each report to this meter.
  InstallProgressCallback callback = meter.Callback();
  callback(Report(kDownloading, 7, 9, "pack"));
  EXPECT_EQ(meter.Read(), Snapshot(kDownloading, 7, 9, "pack"));
}

// Parallel downloads report byte totals that each worker read at a slightly different moment; the
// reader on the UI thread must never see the count go back nor a torn snapshot.
TEST(ProgressMeterTest, ConcurrentReportsNeverShowTheCountGoingBack) {
  constexpr int kWorkers = 8;
  constexpr int64_t kReportsEach = 5000;
  // 8 workers times 5000 reports each give a total of 40000, and each report carries a distinct
  // count up to it.
  constexpr int64_t kTotal = kWorkers * kReportsEach;
  ProgressMeter meter;
  std::atomic<int64_t> done{0};
  std::atomic<bool> finished{false};

  // Before the first report Has is false and the loop just polls again.
  std::thread reader([&] {
    int64_t last = 0;
    while (!finished.load()) {
      const ProgressSnapshot snapshot = meter.Read();
      if (!snapshot.Has) continue;
      ASSERT_GE(snapshot.Done, last);
      ASSERT_EQ(snapshot.Total, kTotal);
      // The file's own counts always come from one report.
      ASSERT_EQ(snapshot.FileTotal, snapshot.FileDone * 2);
      last = snapshot.Done;
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string name = "data/worker-" + std::to_string(w) + "-with-a-long-name.bin";
      for (int64_t i = 0; i < kReportsEach; ++i) {
        // fetch_add returns the value before the increment, so the n-th report overall carries n;
        // threads can still deliver them out of order, which the meter must absorb without moving
        // back.
        const int64_t now = done.fetch_add(1) + 1;
        meter.Report(Report(kDownloading, now, kTotal, name, i, 2 * i));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  // Set only after every worker has joined, so the reader keeps polling through the last report.
  finished = true;
  reader.join();

  // The largest count handed out is kTotal, so the final snapshot holds it whatever order the
  // reports arrived in.
  EXPECT_EQ(meter.Read().Done, kTotal);
}

}  // namespace
}  // namespace zm::core
