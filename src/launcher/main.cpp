// The launcher executable. For now it knows its command line: an invalid one prints the usage
// text, and --version prints the launcher's version; the console steps and the window follow.
#include <cstdio>
#include <string>
#include <vector>

#include "launcher/command_line.h"
#include "updates/versions.h"

#ifndef ZM_VERSION
#error "the build sets ZM_VERSION"
#endif

int main(int argc, char** argv) {
  using namespace zm::app;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  const std::optional<Options> options = Headless::Parse(args);
  if (!options) {
    std::fputs((Headless::Usage() + "\n").c_str(), stdout);
    std::fflush(stdout);
    return Headless::InvalidCommandLineExitCode(args);
  }
  if (options->contains("version")) {
    std::printf("%s\n", zm::LauncherVersion::Of(zm::LauncherVersion::Parse(ZM_VERSION)).c_str());
    return ExitCode::Done;
  }
  std::puts(options->empty() || options->contains("window")
                ? "the window is not part of this build yet; run with --help for the console options"
                : "the console steps are not part of this build yet");
  return ExitCode::Failed;
}
