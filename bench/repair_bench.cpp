// The repair's file check of an installed release of 2 GiB in 2,000 files (page cache warm)
// through FileCheck::CheckFilesAsync (4 files at once with the parallelism 8 of every caller), and
// a whole Installer::RepairAsync that finds nothing to fetch, beside `sha256sum` over the same
// files one after another and `xargs -P4 openssl dgst -sha256` over them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "bench_files.h"
#include "updates/disk/streams.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/file_check.h"
#include "updates/installer/installer.h"
#include "updates/installer/journal_runner.h"
#include "updates/json/format.h"
#include "updates/security/hashing.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
constexpr int64_t kReleaseSize = int64_t{2} << 30;

// The client folder of the installed release, made once and kept under the benchmark folder:
// its files, installed.json, and the list of the files' full paths for the command-line tools.
struct InstalledRelease {
  fs::path folder = zm::bench::BenchDir() / "installed-2g";
  fs::path list = folder / ".zm" / "files.txt";
  zm::InstalledState state;

  InstalledRelease() {
    if (!Load()) Make();
    for (const auto& [path, entry] : *state.Files()) zm::bench::WarmUp(folder / path);
  }

  bool Load() {
    std::optional<zm::InstalledState> installed;
    try {
      installed = zm::Installer::ReadInstalled(folder);
    } catch (const std::exception&) {
      return false;
    }
    if (!installed || !installed->Files() || installed->Files()->size() != kFiles || !fs::exists(list)) return false;
    for (const auto& [path, entry] : *installed->Files()) {
      std::error_code error;
      if (fs::file_size(folder / path, error) != static_cast<uintmax_t>(entry.Size())) return false;
    }
    state = std::move(*installed);
    return true;
  }

  void Make() {
    fs::remove_all(folder);
    fs::create_directories(zm::Installer::StatePath(folder));
    zm::FileMap files;
    std::ofstream paths(list.string() + ".new");
    const std::size_t size = static_cast<std::size_t>(kReleaseSize / kFiles);
    std::vector<uint8_t> content(size);
    for (int i = 0; i < kFiles; ++i) {
      std::mt19937_64 random(static_cast<uint64_t>(i) + 1);
      for (std::size_t at = 0; at + 8 <= size; at += 8) {
        const uint64_t r = random();
        for (int b = 0; b < 8; ++b) content[at + b] = static_cast<uint8_t>(r >> (8 * b));
      }
      const std::string path = "data/" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".bin";
      fs::create_directories((folder / path).parent_path());
      zm::FileOutputStream out(folder / path);
      out.Write(content);
      out.Close();
      const int64_t length = static_cast<int64_t>(size);
      files.Set(path, zm::FileEntry(length, zm::Sha256::Hex(content), length));
      paths << (folder / path).string() << '\n';
    }
    paths.close();
    fs::rename(list.string() + ".new", list);
    state = zm::InstalledState(1, "2025.1.1.1", 1, "linux-x64", zm::Timestamp::UtcNow(), std::move(files));
    zm::JournalRunner::WriteAtomic(zm::ClientLayout::InstalledPath(folder), zm::Format::Write(state));
  }
};

InstalledRelease& Release() {
  static InstalledRelease release;
  return release;
}

void Finish(benchmark::State& state) { state.SetBytesProcessed(state.iterations() * kReleaseSize); }

void BM_CheckFiles(benchmark::State& state) {
  InstalledRelease& release = Release();
  zm::Installer installer(nullptr, "linux-x64", std::nullopt, {}, 8);
  for (auto _ : state) {
    auto bad = zm::FileCheck::CheckFilesAsync(zm::EngineOf(installer), release.folder, release.state, {}, {});
    if (!bad.empty()) state.SkipWithError("the installed release does not match its state");
  }
  Finish(state);
}

// With a progress callback, as the window and the console run it, and the lock and link pass.
void BM_RepairNothingToFetch(benchmark::State& state) {
  InstalledRelease& release = Release();
  zm::Installer installer(nullptr, "linux-x64", std::nullopt, {}, 8);
  std::atomic<int64_t> reports{0};
  const zm::InstallProgressCallback progress = [&](const zm::InstallProgress&) { reports.fetch_add(1); };
  for (auto _ : state) {
    if (!installer.RepairAsync(release.folder, progress, {}).empty()) state.SkipWithError("something was repaired");
  }
  Finish(state);
}

void RunCommand(benchmark::State& state, const std::string& command) {
  Release();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
  }
  Finish(state);
}

void BM_Sha256sumOneAfterAnother(benchmark::State& state) {
  RunCommand(state, "xargs -d '\\n' sha256sum < '" + Release().list.string() + "' > /dev/null");
}

// -n500 hands each of the four openssl processes a quarter of the files; without it xargs puts
// all 2,000 paths on one command line and -P4 would run a single process.
void BM_XargsP4Openssl(benchmark::State& state) {
  RunCommand(state, "xargs -d '\\n' -P4 -n500 openssl dgst -sha256 < '" + Release().list.string() + "' > /dev/null");
}

BENCHMARK(BM_CheckFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RepairNothingToFetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sumOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_XargsP4Openssl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
