// Servers that misbehave on purpose: each case must end in the source's refusal (or its own
// cancellation after the last attempt) within a short time, with the process's memory and the
// part file bounded, and nothing written beside the part file. Refusals of pack and launcher
// archive entries are covered with the download and self-update tests; the zstd output ceiling
// of manifests with the zstd tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "support/test_signing.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"
#include "updates/installer/installer.h"
#include "updates/network/http_source.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpFault;
using Clock = std::chrono::steady_clock;

// Resident memory in KiB from /proc/self/status ("VmHWM" peak or "VmRSS" now).
int64_t StatusKiB(const std::string& name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  return -1;
}

// Resets the peak to the current resident size, so that the next VmHWM is this case's peak.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string Filler(std::size_t size) {
  std::string text(size, 'a');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

TEST(HostileServerTest, EveryMisbehaviourEndsInARefusalWithBoundedMemoryAndDisk) {
  constexpr int64_t kSize = 100000;
  struct Case {
    const char* intent;
    HttpFault fault;
    int64_t have;  // bytes already in the part file
    bool read;     // ReadAsync of at most kSize bytes instead of a download of kSize bytes
    std::function<void(const std::exception&)> expect;
    int64_t max_part;  // the most the part file may hold afterwards
  };
  auto refusal = [](std::string text) {
    return [text](const std::exception& error) {
      EXPECT_TRUE(dynamic_cast<const InvalidDataError*>(&error)) << error.what();
      EXPECT_EQ(std::string(error.what()), text);
    };
  };
  const std::vector<Case> cases = {
      {"an endless body without a length fills no more than the signed size",
       {.no_length = true, .endless = true}, 0, false, refusal("files/x does not match the signed release"), 0},
      {"an endless body of a read stops at the ceiling",
       {.no_length = true, .endless = true}, 0, true, refusal("files/x is bigger than 100000 bytes"), 0},
      {"a declared length above the signed size is refused before the body",
       {.declared_length = kSize * 1000}, 0, false, refusal("files/x does not match the signed release"), 0},
      {"an endless resumed body: the whole file is asked for, and refused as well",
       {.no_length = true, .endless = true}, 100, false, refusal("files/x does not match the signed release"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    test::TestHttpServer server;
    test::TempFolder temp;
    server.Serve("files/x", Filler(kSize));
    server.SetFault("files/x", c.fault);
    const fs::path part = temp / "x.part";
    if (c.have > 0) temp.Write("x.part", Filler(c.have));
    // Short waits and limits.
    HttpSource source(server.BaseUrl(), nullptr, 1ms, 5s, 300ms);

    ResetPeak();
    const int64_t before = StatusKiB("VmRSS");
    const Clock::time_point started = Clock::now();
    bool raised = false;
    try {
      if (c.read)
        source.ReadAsync("files/x", kSize, {});
      else
        source.DownloadAsync("files/x", part, kSize, nullptr, {});
    } catch (const std::exception& error) {
      raised = true;
      c.expect(error);
    }
    const auto took = Clock::now() - started;
    const int64_t growth = StatusKiB("VmHWM") - before;
    std::printf("%-80s %5lld ms, peak memory +%lld KiB\n", c.intent,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                static_cast<long long>(growth));
    EXPECT_TRUE(raised);
    EXPECT_LT(took, 20s);
    EXPECT_LT(growth, 32 * 1024) << "KiB";
    const int64_t on_disk = fs::exists(part) ? static_cast<int64_t>(fs::file_size(part)) : 0;
    EXPECT_LE(on_disk, c.max_part);
    for (const auto& entry : fs::directory_iterator(temp.Path()))
      EXPECT_EQ(entry.path(), part) << "written beside the part file";
  }
}

TEST(HostileServerTest, AChannelOfTwoMebibytesIsRefusedAtItsCeiling) {
  struct Case {
    const char* intent;
    HttpFault fault;
  };
  const std::vector<Case> cases = {
      {"declared: refused before the body", {}},
      {"undeclared: refused at the chunk that passes the ceiling", {.no_length = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    test::TestHttpServer server;
    server.Serve("channels/stable.json", Filler(2 << 20));
    server.SetFault("channels/stable.json", c.fault);
    Installer installer(std::make_shared<HttpSource>(server.BaseUrl(), nullptr, 1ms), "linux-x64",
                        test::TestReleaseKeys());
    ResetPeak();
    const int64_t before = StatusKiB("VmRSS");
    try {
      installer.ReadChannelAsync({});
      ADD_FAILURE() << "the channel was read";
    } catch (const InvalidDataError& error) {
      EXPECT_STREQ(error.what(), "channels/stable.json is bigger than 1048576 bytes");
    }
    const int64_t growth = StatusKiB("VmHWM") - before;
    std::printf("%-60s peak memory +%lld KiB\n", c.intent, static_cast<long long>(growth));
    EXPECT_LT(growth, 32 * 1024) << "KiB";
    EXPECT_EQ(server.RequestsFor("channels/stable.json").size(), 1u) << "a size refusal is not retried";
  }
}

}  // namespace
}  // namespace zm
