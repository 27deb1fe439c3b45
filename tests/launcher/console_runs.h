// What the console tests share: a client script, the console's own lines out of a run's output,
// and a fixture that publishes releases and runs the built launcher (linked to trust the test
// key) against them at an address the test serves them from.
//
// The fixture belongs to one test thread; every run blocks until the launcher ends (60 s at
// most).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "updates/platform/process.h"
#include "updates/streams.h"

namespace zm::app::test_console {

// A client that says it ran and ends with the given code.
inline test::FileSpec Client(int code) {
  return test::FileSpec::Exec("#!/bin/sh\necho \"client ran in $(pwd)\"\nexit " + std::to_string(code) + "\n");
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The console's own lines: without the progress lines, the engine's notes on the manifest it
// read and on the repair's check, and what the client printed.
inline std::vector<std::string> Said(const std::string& output) {
  std::vector<std::string> said;
  for (std::string& line : Lines(output))
    if (!line.starts_with("  ") && !line.starts_with("client ran") && !line.starts_with("manifest ") &&
        !line.starts_with("delta from ") && !line.starts_with("repair: "))
      said.push_back(std::move(line));
  return said;
}

inline std::string ReadText(const std::filesystem::path& path) {
  const Bytes bytes = ReadFileBytes(path);
  return std::string(AsText(bytes));
}

// Publishes into temp_/server; a derived fixture serves that folder and sets url_.
class ConsoleRuns : public testing::Test {
 protected:
  ConsoleRuns() : publisher_(temp_ / "server") {}

  std::filesystem::path Root() const { return temp_ / "root"; }
  std::filesystem::path ClientFolder() const { return Root() / "client"; }

  void Release(const std::string& version, int64_t serial, test::FileSpecs files,
               std::vector<std::string> from = {}) {
    publisher_.Publish({.version = version, .files = std::move(files), .deltas_from = std::move(from)});
    publisher_.WriteChannel({.version = version, .serial = serial});
  }

  ProcessStart Start(std::vector<std::string> args,
                     const std::filesystem::path& exe = ZM_TEST_LAUNCHER_EXECUTABLE) const {
    ProcessStart start;
    start.Executable = exe;
    start.Arguments = {"--root", Root().string(), "--url", url_};
    start.Arguments.insert(start.Arguments.end(), args.begin(), args.end());
    start.WorkingFolder = temp_.Path();
    start.Environment = {{"HOME", (temp_ / "home").string()}};
    return start;
  }

  Processes::CapturedRun Run(std::vector<std::string> args,
                             const std::filesystem::path& exe = ZM_TEST_LAUNCHER_EXECUTABLE) const {
    Processes::CapturedRun run = Processes::RunCaptured(Start(std::move(args), exe), std::chrono::seconds(60));
    EXPECT_TRUE(run.Exit) << "the launcher did not end";
    EXPECT_EQ(run.Errors, "");
    return run;
  }

  test::TempFolder temp_;
  test::ReleasePublisher publisher_;
  std::string url_;
};

}  // namespace zm::app::test_console
