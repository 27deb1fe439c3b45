// The built launcher opens its window under Xvfb against a release served by nginx on
// 127.0.0.1, installs it, shows Ready, leaves a screenshot in the build folder and ends with 0
// when its window is closed (SIGTERM closes it as the close button does).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "launcher/console_runs.h"
#include "support/executable.h"
#include "support/nginx_server.h"

namespace zm::app {
namespace {

using test::FileSpec;
using namespace test_console;

// Starts an X server of its own, then the launcher on it, waits for the Ready line in its
// launcher.log, takes a screenshot of the screen once it holds the window, closes the window
// with SIGTERM and ends with the launcher's code. Every wait is for an event; a hung launcher is
// ended by the test.
constexpr const char* kScript = R"sh(
launcher="$1"; root="$2"; url="$3"; shot="$4"; screen="$5"; log="$(dirname "$1")/launcher.log"
# Xvfb takes a free display itself and names it on descriptor 3 once it listens. (xvfb-run -a
# looks for a free number first and starts the server after it, so that two runs at once could
# pick the same number, and one of them found no server there.)
mkfifo display
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>display </dev/null >xvfb.log 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null' EXIT
read -r number <display || true
[ -n "$number" ] || { echo "Xvfb did not start: $(cat xvfb.log)"; exit 91; }
export DISPLAY=":$number"
"$launcher" --window --root "$root" --url "$url" &
pid=$!
alive() { kill -0 $pid 2>/dev/null || { echo "the launcher ended before its window was shown"; exit 90; }; }
until grep -q '\[Ready\]' "$log" 2>/dev/null; do alive; sleep 0.1; done
# The frame after the last change, for the picture; a loaded machine may paint it later, so the
# screen is taken again until it holds the window (an empty screen has a handful of colours).
sleep 1
until import -window root "$shot" && [ "$(identify -format %k "$shot")" -gt 100 ]; do alive; sleep 0.1; done
kill -TERM $pid
wait $pid
)sh";

bool Installed(const char* tool) {
  for (const char* folder : {"/usr/bin/", "/bin/"})
    if (std::filesystem::exists(std::string(folder) + tool)) return true;
  return false;
}

struct Look {
  const char* intent;
  const char* scale;  // QT_SCALE_FACTOR
  const char* screen;
  const char* shot;   // file name in the build folder
};

void PrintTo(const Look& look, std::ostream* out) { *out << look.intent; }

class WindowXvfbTest : public ConsoleRuns, public testing::WithParamInterface<Look> {};

TEST_P(WindowXvfbTest, OpensReachesReadyAndEndsWithZeroWhenClosed) {
  ZM_SKIP_WITHOUT_NGINX();
  if (!Installed("Xvfb") || !Installed("import")) GTEST_SKIP() << "Xvfb or ImageMagick's import is missing";
  const Look& look = GetParam();

  Release("2025.6.1.1", 1, {{"zelvomarun", Client(0)}, {"data/world.bin", FileSpec::File(std::string(20000, 'w'))}});
  test::NginxServer nginx(publisher_.Root());
  // A copy of its own, so that launcher.log and launcher.json land in this test's folder.
  const std::filesystem::path launcher = temp_ / "bin" / "zelvomarun-launcher-testkey";
  std::filesystem::create_directories(launcher.parent_path());
  std::filesystem::copy_file(ZM_TEST_LAUNCHER_EXECUTABLE, launcher);
  const std::filesystem::path script = test::WriteShellScript(temp_ / "run.sh", kScript);
  const std::filesystem::path shot = std::filesystem::path(ZM_BUILD_DIR) / look.shot;
  std::filesystem::remove(shot);
  // With a password, which nginx ignores and no line may show.
  const std::string address = "http://player:s3cret@" + nginx.BaseUrl().substr(std::string("http://").size());

  ProcessStart start;
  start.Executable = script;
  start.Arguments = {launcher.string(), Root().string(), address, shot.string(), look.screen};
  start.WorkingFolder = temp_.Path();
  std::filesystem::create_directories(temp_ / "runtime");
  std::filesystem::permissions(temp_ / "runtime", std::filesystem::perms::owner_all);
  start.Environment = {{"HOME", (temp_ / "home").string()},
                       {"XDG_RUNTIME_DIR", (temp_ / "runtime").string()},
                       {"XDG_CACHE_HOME", (temp_ / "cache").string()},
                       {"QT_SCALE_FACTOR", look.scale},
                       // Qt's plugins and the GL driver are unloaded at exit with allocations of
                       // their own still held, which LeakSanitizer cannot tell from ours; the
                       // window's own code runs under it in the offscreen window tests.
                       {"ASAN_OPTIONS", "detect_leaks=0"}};
  // Only a guard against a hung run, which then still shows its output: just under the 900 s
  // that ctest gives this program (tests/CMakeLists.txt), since a loaded machine draws the
  // window in software many times slower than an idle one.
  const Processes::CapturedRun run = Processes::RunCaptured(start, std::chrono::seconds(870), {});
  ASSERT_TRUE(run.Exit) << "the run did not end\n" << run.Output << run.Errors;
  EXPECT_EQ(run.Exit->Code, 0) << run.Output << run.Errors;

  const std::string log = ReadText(temp_ / "bin" / "launcher.log");
  EXPECT_NE(log.find("launcher 1.0.0 (linux-x64) started"), std::string::npos) << log;
  EXPECT_NE(log.find("[Ready] Installed 2025.6.1.1"), std::string::npos) << log;
  EXPECT_NE(log.find("[Checking] Checking for updates \u00b7 http://player:***@127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ((log + run.Output + run.Errors).find("s3cret"), std::string::npos) << log << run.Output << run.Errors;
  EXPECT_TRUE(std::filesystem::exists(ClientFolder() / "data" / "world.bin"));

  // Not blank: a window of bevels, text and a picture has many colours; an empty screen one.
  ASSERT_TRUE(std::filesystem::exists(shot));
  ProcessStart count;
  count.Executable = "/usr/bin/identify";
  count.Arguments = {"-format", "%k", shot.string()};
  const Processes::CapturedRun colours = Processes::RunCaptured(count, std::chrono::seconds(30), {});
  ASSERT_TRUE(colours.Exit && colours.Exit->Code == 0) << colours.Errors;
  EXPECT_GT(std::stoi(colours.Output), 100) << "the screenshot looks blank: " << shot;
}

INSTANTIATE_TEST_SUITE_P(Scales, WindowXvfbTest,
                         testing::Values(Look{"at 100 %", "1", "1000x600x24", "window-ready.png"},
                                         Look{"at 200 %, still readable", "2", "1860x1100x24",
                                              "window-ready-200.png"}),
                         [](const testing::TestParamInfo<Look>& info) {
                           return std::string(info.param.scale) == "1" ? "Scale100" : "Scale200";
                         });

}  // namespace
}  // namespace zm::app
