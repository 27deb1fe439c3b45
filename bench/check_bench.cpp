// The check of a 200,000-file release against an installed one: channel, manifest or delta over
// loopback HTTP, shape rules, and planning (one lstat per file, no file content read).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_files.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "support/test_signing.h"
#include "updates/disk/atomic_file.h"
#include "updates/documents/server_layout.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/installer.h"
#include "updates/json/format.h"
#include "updates/network/http_source.h"
#include "updates/security/hashing.h"

namespace zm {
namespace {

namespace fs = std::filesystem;

// Plans the update from one installed release of 200,000 files to a served release in which every
// hundredth file has a new hash and a patch from its old one. The served release is fetched either
// through the full manifest or through a delta that lists only the changed files. Shared() builds
// the client folder, the installed state and both compressed documents once, on first use. Each
// benchmark then serves its own signed channel and runs the check on a fresh Installer. Every run
// must plan exactly the 2,000 changed files.
constexpr int kFiles = 200000;
constexpr const char* kOld = "2025.1.1.1";
constexpr const char* kNew = "2025.2.1.1";

std::string PathOf(int i) {
  char path[96];
  // The folder cycles over 1,000 packs: i = 1234 gives "data/content/pack234/asset_001234.bin".
  std::snprintf(path, sizeof path, "data/content/pack%03d/asset_%06d.bin", i % 1000, i);
  return path;
}

// Sizes run from 1 to 4000 and wrap (i = 3999 gives 4000, i = 4000 gives 1), so no file is empty.
int64_t SizeOf(int i) { return 1 + i % 4000; }

// The installed release and the served one, which changes one file in a hundred (with a patch).
struct Setup {
  test::TempFolder temp;
  test::TestHttpServer server;
  // This relies on temp being declared, and so constructed, before client.
  fs::path client = temp / "client";

  Setup() {
    FileMap installed, current, changed;
    installed.reserve(kFiles);
    current.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      FileEntry old(SizeOf(i), zm::bench::Hex(i), 100 + i % 900);
      installed.Set(PathOf(i), old);
      if (i % 100 == 0) {
        // The size stays the same, so only the recorded hash tells this file apart; the patch is
        // keyed by the old hash.
        FileEntry now(SizeOf(i), zm::bench::Hex(i + 1000000), 100 + i % 900, std::nullopt, std::nullopt, std::nullopt,
                      PatchMap{{old.Sha256().Hex(), 50}});
        current.Set(PathOf(i), now);
        changed.Set(PathOf(i), now);
      } else {
        current.Set(PathOf(i), old);
      }
      // Sparse files of the right length: planning looks at lengths only.
      fs::path file = client / PathOf(i);
      // The first 1,000 indices already cover every pack folder (i % 1000), so later files need no
      // directory call.
      if (i < 1000) fs::create_directories(file.parent_path());
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, SizeOf(i)) != 0) throw std::runtime_error("cannot make " + file.string());
      ::close(fd);
    }
    fs::create_directories(Installer::StatePath(client));
    // The installed state lists the old hashes, which the sparse files on disk do not match, since
    // no content is read.
    WriteFileAtomic(ClientLayout::InstalledPath(client),
                    Format::Write(InstalledState(1, kOld, 1, "linux-x64", Timestamp::UtcNow(), installed)));

    const Bytes manifest = test::ReleasePublisher::Compress(Format::Write(
        Manifest(1, kNew, "linux-x64", "c", "b", std::move(current), std::vector<PackRef>{})));
    // The delta holds only the changed entries and removes nothing.
    const Bytes delta = test::ReleasePublisher::Compress(Format::Write(
        DeltaManifest(1, kNew, kOld, "linux-x64", std::move(changed), std::vector<std::string>{})));
    manifest_ref = Serve(Format::ManifestPath(kNew, "linux-x64"), manifest);
    delta_ref = Serve(Format::DeltaPath(kNew, "linux-x64", kOld), delta);
  }

  FileRef Serve(const std::string& path, const Bytes& bytes) {
    server.Serve(path, bytes);
    // The reference hashes and sizes the compressed bytes exactly as served.
    return FileRef(path, Sha256::Hex(bytes), static_cast<int64_t>(bytes.size()));
  }

  void ServeChannel(bool with_delta) {
    std::optional<DeltaRefMap> deltas;
    // The delta is offered under the installed version's key, so a client on kOld may take it
    // instead of the manifest.
    if (with_delta) deltas = DeltaRefMap{{"linux-x64", FileRefMap{{kOld, delta_ref}}}};
    ChannelFile channel(1, "stable", 2, kNew, Timestamp::UtcNow(), false, 60,
                        FileRefMap{{"linux-x64", manifest_ref}}, deltas);
    const Bytes bytes = Format::Write(channel);
    server.Serve(Format::ChannelPath("stable"), bytes);
    // The signature covers exactly the channel bytes served just above.
    server.Serve(Format::SignaturePath("stable"),
                 Format::Write(SignatureFile("zm-release-1", "ed25519", test::SignWithTestKey(bytes))));
  }

  FileRef manifest_ref, delta_ref;
};

Setup& Shared() {
  // Built at first call, before either timing loop, and kept for both benchmarks.
  static Setup setup;
  return setup;
}

void RunCheck(benchmark::State& state, bool with_delta) {
  Setup& setup = Shared();
  setup.ServeChannel(with_delta);
  for (auto _ : state) {
    Installer installer(std::make_shared<HttpSource>(setup.server.BaseUrl()), "linux-x64", test::TestReleaseKeys());
    UpdatePlan plan = installer.CheckAsync(setup.client, {});
    // 200,000 / 100 = 2,000, the files with i % 100 == 0; any other count stops the run.
    if (plan.Fetch.size() != kFiles / 100) throw std::logic_error("unexpected plan");
    benchmark::DoNotOptimize(plan);
  }
}

void BM_CheckFullManifest(benchmark::State& state) { RunCheck(state, false); }
void BM_CheckDelta(benchmark::State& state) { RunCheck(state, true); }

BENCHMARK(BM_CheckFullManifest)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CheckDelta)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace zm
