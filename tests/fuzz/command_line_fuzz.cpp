// The launcher's command line: the input is cut at zero bytes into arguments. Parsing never
// raises; every option it returns is one it was given; the number readers never raise.
#include "fuzz_support.h"
#include "fuzz_target.h"
#include "launcher/command_line.h"

ZM_FUZZ_TARGET(command_line) {
  const std::vector<std::string> args =
      zm::fuzz::SplitAtZero(std::string_view(reinterpret_cast<const char*>(data), size));
  const int code = zm::app::Headless::InvalidCommandLineExitCode(args);
  ZM_FUZZ_CHECK(code == zm::app::ExitCode::Done || code == zm::app::ExitCode::Failed);
  for (const std::string& arg : args) (void)zm::app::Headless::ParseInt32(arg);
  const std::optional<zm::app::Options> options = zm::app::Headless::Parse(args);
  if (!options) return;
  for (const auto& [name, value] : *options) {
    bool given = false;
    for (const std::string& arg : args) given = given || arg == "--" + name;
    ZM_FUZZ_CHECK(given);
  }
  (void)zm::app::Headless::WatchSeconds(*options);
}
