// What the console tests share: a stand-in client, the console's own lines out of a run's
// output, and a fixture that publishes releases for the launcher's own platform and runs the
// built launcher (linked to trust the test key) against them at an address the test serves them
// from. One test body serves both platforms: what differs (the client, its file name, the
// launcher's file name) comes from the helpers here.
//
// The fixture belongs to one test thread; every run blocks until the launcher ends (60 s at
// most).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "launcher/program.h"
#include "support/executable.h"
#include "support/quiet_desktop.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "updates/client/client_launcher.h"
#include "updates/disk/streams.h"
#include "updates/platform/process.h"
#include "updates/self_update/self_update.h"
#ifdef _WIN32
#include "launcher/stand_in_trailer.h"
#endif

namespace zm::app::test_console {

// The platform whose releases the tests publish: the launcher's own.
inline std::string Platform() { return std::string(Program::Platform); }
// The client's file name in a release of the launcher's platform ("zelvomarun", "Zelvo.exe").
inline std::string ClientName() { return ClientLauncher::ExecutableName(Program::Platform); }
// The file name that makes a copy of the launcher a launcher build.
inline std::string LauncherName() { return SelfUpdate::ExecutableName(Program::Platform); }

inline std::string ReadText(const std::filesystem::path& path) {
  const Bytes bytes = ReadFileBytes(path);
  return std::string(AsText(bytes));
}

#ifdef _WIN32
// The built stand-in program without a trailer (Linux: shell scripts take its part).
inline const std::string& StandInProgram() {
  static const std::string program = ReadText(ZM_TEST_STAND_IN_EXECUTABLE);
  return program;
}
#endif

// A client that prints "client ran in <its working folder>" and ends with the given code; each
// code gives other file content.
inline test::FileSpec Client(int code) {
#ifdef _WIN32
  return test::FileSpec::Exec(StandInProgram() + test::ClientTrailer(code));
#else
  return test::FileSpec::Exec("#!/bin/sh\necho \"client ran in $(pwd)\"\nexit " + std::to_string(code) + "\n");
#endif
}

// A new launcher build, as a self-update or a launcher pack puts it in place: prints
// "new launcher [<ZM_LAUNCHER_UPDATED>] <its arguments>" and ends.
inline test::FileSpec NewLauncher() {
#ifdef _WIN32
  return test::FileSpec::Exec(StandInProgram() + std::string(test::kNewLauncherTrailer));
#else
  return test::FileSpec::Exec("#!/bin/sh\necho \"new launcher [$ZM_LAUNCHER_UPDATED] $*\"\n");
#endif
}

// The lines of a program's output, without the carriage returns a Windows program may add.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Whether the line is the shape: every '#' stands for a run of one or more digits, every other
// character for itself. The console's lines hold sizes, times and process ids that vary; this
// reads alike on both platforms, where GoogleTest's regular expressions do not.
inline bool FitsShape(std::string_view line, std::string_view shape) {
  std::size_t at = 0;
  for (char want : shape) {
    if (want != '#') {
      if (at == line.size() || line[at] != want) return false;
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    if (at == start) return false;
  }
  return at == line.size();
}

MATCHER_P(Fits, shape, std::string("fits \"") + std::string(shape) + "\"") {
  return FitsShape(arg, shape);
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

// Publishes into temp_/server; a derived fixture serves that folder and sets url_.
class ConsoleRuns : public testing::Test {
 protected:
  ConsoleRuns() : publisher_(temp_ / "server") { test::OpenDesktopQuietly(); }

  std::filesystem::path Root() const { return temp_ / "root"; }
  std::filesystem::path ClientFolder() const { return Root() / "client"; }

  void Release(const std::string& version, int64_t serial, test::FileSpecs files,
               std::vector<std::string> from = {}) {
    publisher_.Publish({.version = version, .files = std::move(files), .platform = Platform(),
                        .deltas_from = std::move(from)});
    publisher_.WriteChannel({.version = version, .serial = serial, .platforms = {Platform()}});
  }

  using Variables = std::vector<std::pair<std::string, std::string>>;

  // The launcher over --root and --url, with `variables` set over a home of the test's own.
  ProcessStart Start(std::vector<std::string> args, const std::filesystem::path& exe = ZM_TEST_LAUNCHER_EXECUTABLE,
                     const Variables& variables = {}) const {
    ProcessStart start;
    start.Executable = exe;
    start.Arguments = {"--root", Root().string(), "--url", url_};
    start.Arguments.insert(start.Arguments.end(), args.begin(), args.end());
    start.WorkingFolder = temp_.Path();
    start.Environment = {{"HOME", (temp_ / "home").string()}};
    start.Environment.insert(start.Environment.end(), variables.begin(), variables.end());
    return start;
  }

  Processes::CapturedRun Run(std::vector<std::string> args,
                             const std::filesystem::path& exe = ZM_TEST_LAUNCHER_EXECUTABLE,
                             const Variables& variables = {}) const {
    Processes::CapturedRun run =
        Processes::RunCaptured(Start(std::move(args), exe, variables), test::kHungAfter);
    EXPECT_TRUE(run.Exit) << "the launcher did not end";
    EXPECT_EQ(run.Errors, "");
    return run;
  }

  test::TempFolder temp_;
  test::ReleasePublisher publisher_;
  std::string url_;
};

}  // namespace zm::app::test_console
