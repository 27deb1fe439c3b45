// The launcher's command line: the long options it knows, their parse, the usage text and the
// exit codes of every mode. Pure functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zm::app {

// Option name without its dashes -> value; a flag has the empty value. Keys compare ordinally.
using Options = std::map<std::string, std::string, std::less<>>;

// The process exit codes of every mode.
namespace ExitCode {
inline constexpr int Done = 0;     // what was asked is done; also the usage text after --help / -h
inline constexpr int Failed = 1;   // a failed step, Ctrl+C, an invalid command line, a failed setup
inline constexpr int Refused = 2;  // the update was refused
inline constexpr int Crashed = 3;  // the started client ended early with a code other than 0
}  // namespace ExitCode

namespace Headless {

// The options that take the next argument as their value (names without their dashes); every
// other known option is a flag.
inline constexpr std::array<std::string_view, 5> ValuedOptions = {"root", "url", "watch", "install-launcher-pack",
                                                                  "shortcuts"};
// Whether name (without its dashes) is one of ValuedOptions.
bool TakesValue(std::string_view name);

// The watch window when --watch is absent or its value does not parse.
inline constexpr int32_t DefaultWatchSeconds = 60;

// The option map of args (without the program name), or none when an argument is invalid: a
// name outside the known flags and valued options (so "--help", "-h", bare words, "--" and
// "--name=value"), or a valued option without a next argument. The argument after a valued
// option is its value whatever it looks like; a repeated option takes the later value.
std::optional<Options> Parse(std::span<const std::string> args);

// The usage text: 22 lines joined by line feeds, without a final one; it names the built-in
// default update address.
std::string Usage();

// The exit code after the usage text for an invalid command line: Done when the first argument
// is exactly "--help" or "-h", else Failed.
int InvalidCommandLineExitCode(std::span<const std::string> args);

// text as a 32-bit integer: optional white space, an optional sign, decimal digits, optional
// white space; none for anything else or a value out of range.
std::optional<int32_t> ParseInt32(std::string_view text);

// The --watch value in seconds; DefaultWatchSeconds when absent or when it does not parse. A
// negative value is returned as it is, for the caller to refuse.
int32_t WatchSeconds(const Options& options);

}  // namespace Headless
}  // namespace zm::app
