/*
 * Turns the launcher's arguments into an option map, and supplies the usage text, the exit code
 * for a rejected command line and the --watch value. Parse looks up each "--name" first in the
 * local flag list, then in ValuedOptions through TakesValue; any other argument makes the whole
 * parse fail. WatchSeconds reads the parsed map through ParseInt32, which accepts only what fits
 * in 32 bits. Nothing here keeps state between calls.
 */
#include "launcher/command_line.h"

#include <algorithm>
#include <array>

#include "updates/network/address_rules.h"

namespace zm::app::Headless {
namespace {

// A name in both this list and ValuedOptions would be taken as a flag, because Parse tests this
// list first.
constexpr std::array<std::string_view, 10> kFlags = {
    "check", "no-start", "play-anyway", "rollback", "repair", "headless", "no-self-update", "window", "version",
    "install"};

bool In(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The space and the ASCII controls from tab to carriage return (9 to 13), the C locale's white
// space.
bool IsNumberWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool TakesValue(std::string_view name) { return In(ValuedOptions, name); }

// Example: {"--root", "/x", "--check"} gives {check: "", root: "/x"}, while {"--check", "--root"}
// gives none, because --root has no next argument.
std::optional<Options> Parse(std::span<const std::string> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Every other argument has the empty name, which neither set holds.
    const std::string name = arg.size() >= 2 && arg.starts_with("--") ? arg.substr(2) : std::string();
    if (!name.empty() && In(kFlags, name)) {
      options.insert_or_assign(name, std::string());
    } else if (!name.empty() && TakesValue(name)) {
      if (i + 1 >= args.size()) return std::nullopt;
      options.insert_or_assign(name, args[++i]);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The array size must match the initialisers: more would not compile, and fewer would become empty
// strings that the join turns into blank lines.
std::string Usage() {
  const std::array<std::string, 22> lines = {
      "ZelvoMarun: keeps the Zelvo Marun client in <folder>/client up to date and starts it.",
      "Without arguments it opens its window; with any of these it works in the console.",
      "  --root DIR        the install folder (default: launcher.json's, else this program's folder)",
      "  --url URL         the update server for this run (default: launcher.json's updateUrl, which a",
      "                    signed release sets, else " + UpdateServer::Default() + ")",
      "  --check           say what an update would do; change nothing",
      "  --no-start        update, then stop",
      "  --play-anyway     when a client from the folder runs, start one more without updating",
      "  --rollback        go back to the release before the last update",
      "  --repair          check every file and fetch what is missing or changed",
      "  --watch SECONDS   how long a started client is watched for an early exit (default 60)",
      "  --headless        none of the above: update and start, in the console",
      "  --no-self-update  do not update the launcher itself",
      "  --window          open the window, with --root, --url, --watch and --no-self-update",
      "  --version         print this launcher's version",
      "  --install         put this launcher into the install folder (--root, default %LOCALAPPDATA%\\ZelvoMarun",
      "                    or ~/.local/share/zelvomarun) and make the \"Zelvo Marun\" shortcuts; what the first",
      "                    double-click of a download does, without starting it",
      "  --shortcuts DIR   with --install: put the shortcuts under DIR instead (for tests)",
      "  --install-launcher-pack FILE",
      "                    put a launcher build (a launcher/<version>/<platform>.tar.zst) in place of this",
      "                    one and restart it; for trying a launcher build before it is promoted",
  };
  std::string text;
  for (const std::string& line : lines) {
    // The separator goes before every line except the first.
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

// Only the first argument counts, so "--check --help" gives Failed.
int InvalidCommandLineExitCode(std::span<const std::string> args) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) return ExitCode::Done;
  return ExitCode::Failed;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  while (!text.empty() && IsNumberWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsNumberWhiteSpace(text.back())) text.remove_suffix(1);
  // Example: " -2147483648 " is trimmed and its sign taken, and the digits build 2147483648, which
  // equals 2^31, so the loop goes on. Negation then gives INT32_MIN, which is accepted.
  // "2147483648" without a sign fails the range test. A sign alone such as "+" leaves nothing and
  // gives none, and "1 2" fails on its inner space.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Held in 64 bits so a magnitude of 2^31 fits before the sign is applied; the check inside the
  // loop stops a long digit string before it could overflow.
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > int64_t{1} << 31) return std::nullopt;  // beyond every 32-bit magnitude
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

int32_t WatchSeconds(const Options& options) {
  auto found = options.find("watch");
  if (found == options.end()) return DefaultWatchSeconds;
  // Example: --watch abc gives 60, and --watch -5 gives -5.
  return ParseInt32(found->second).value_or(DefaultWatchSeconds);
}

}  // namespace zm::app::Headless
