// Replays the checked-in fuzz inputs (tests/fuzz/regressions/<target>/ and seeds/<target>/)
// through the same bodies that the libFuzzer programs run, here in the normal sanitizer build:
// an input that once crashed a target keeps failing this test if the fault comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "updates/disk/streams.h"

namespace fs = std::filesystem;

namespace {

struct TargetCase {
  std::string name;
  std::string intent;
};

const std::vector<TargetCase> kTargets = {
    {"format_read", "every document type reads or refuses, and what reads survives a write"},
    {"validate", "the shape rules over parsed release documents raise only invalid data"},
    {"path_rules", "the path rules agree with each other and keep resolved paths inside the root"},
    {"update_server", "an accepted update address is normal and accepted again"},
    {"command_line", "the command line parses without raising"},
    {"launcher_settings", "launcher.json reads, or gives new settings, without raising"},
    {"zstd", "the stream and the in-memory decoder agree; patches give their size"},
    {"pack", "a pack stages nothing outside the staging folder"},
    {"launcher_archive", "a launcher archive unpacks only plain files into its folder"},
};

std::vector<fs::path> InputsOf(const std::string& target) {
  std::vector<fs::path> inputs;
  for (const char* kind : {"regressions", "seeds"}) {
    const fs::path folder = fs::path(ZM_FUZZ_DIR) / kind / target;
    if (!fs::is_directory(folder)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

TEST(FuzzReplayTest, EveryTargetIsReplayed) {
  std::set<std::string> listed;
  for (const TargetCase& target : kTargets) listed.insert(target.name);
  std::set<std::string> linked;
  for (const auto& [name, body] : zm::fuzz::Targets()) linked.insert(name);
  EXPECT_EQ(listed, linked);
}

TEST(FuzzReplayTest, CheckedInInputsPass) {
  for (const TargetCase& target : kTargets) {
    SCOPED_TRACE(target.name + ": " + target.intent);
    auto found = zm::fuzz::Targets().find(target.name);
    ASSERT_NE(found, zm::fuzz::Targets().end());
    for (const fs::path& input : InputsOf(target.name)) {
      SCOPED_TRACE(input.string());
      // A copy of its own, as libFuzzer hands each input over; empty means no buffer at all.
      const zm::Bytes bytes = zm::ReadFileBytes(input);
      found->second(bytes.data(), bytes.size());
    }
  }
}

}  // namespace
