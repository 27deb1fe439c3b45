// The window of a build without Qt (the Windows build): the console does everything else.
#include <cstdio>

#include "launcher/command_line.h"
#include "launcher/program.h"

namespace zm::app {

int Program::RunWindow(std::span<const std::string>, const Options&) {
  std::fputs("this Windows build has no window; give any console option (see --help), such as --headless\n",
             stderr);
  std::fflush(stderr);
  return ExitCode::Failed;
}

}  // namespace zm::app
