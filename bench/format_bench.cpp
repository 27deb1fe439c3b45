// Reading and writing a large manifest: speed, and the memory a read needs beyond the document.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_files.h"
#include "updates/format.h"

namespace zm {
namespace {

constexpr int kFiles = 200000;

// A release of 200,000 files in 1,000 folders, with the mix of a real one: a few executables,
// links and seed files, and a patch for one file in ten.
Manifest MakeManifest() {
  FileMap files;
  files.reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    char path[96];
    std::snprintf(path, sizeof path, "data/content/pack%03d/asset_%06d.bin", i % 1000, i);
    std::optional<PatchMap> patches;
    if (i % 10 == 0) patches = PatchMap{{zm::bench::Hex(i * 7 + 1), 1000 + i}};
    std::optional<std::string> link;
    if (i % 1000 == 1) link = "asset_000000.bin";
    files.Set(path, FileEntry(1000 + i * 37LL, zm::bench::Hex(i), 500 + i * 11LL, i % 500 == 2 ? std::optional(true) : std::nullopt,
                              i % 2000 == 3 ? std::optional(true) : std::nullopt, link, patches));
  }
  std::vector<PackRef> packs;
  for (int i = 0; i < 8; ++i) packs.emplace_back("pack" + std::to_string(i), zm::bench::Hex(900 + i), 100000000, kFiles / 8, 300000000);
  return Manifest(1, "2024.5.1.1", "linux-x64", zm::bench::Hex(1).substr(0, 40), zm::bench::Hex(2).substr(0, 40), std::move(files), packs);
}

const Bytes& Document() {
  static const Bytes document = Format::Write(MakeManifest());
  return document;
}

long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// One read in a fresh child process, before any other read of this process (registered first,
// so the child has no kept parser and no freed memory of earlier results): the growth of its
// peak resident size over the resident size it had with the document loaded, against the
// document's size, and the time of that first read. The result counts, since it lives as long
// as the read's working memory at the end.
void BM_ReadManifestPeakMemory(benchmark::State& state) {
  const Bytes& document = Document();
  double ratio = 0;
  double first_read = 0;
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    pid_t child = ::fork();
    if (child == 0) {
      // Reset the peak to what is resident now (Linux: "5" to clear_refs).
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      long before = StatusKib("VmRSS:");
      const auto start = std::chrono::steady_clock::now();
      Manifest manifest = Format::Read<Manifest>(document);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      benchmark::DoNotOptimize(manifest);
      long peak = StatusKib("VmHWM:");
      double result[2] = {static_cast<double>(peak - before) * 1024.0, seconds};
      (void)!::write(pipe_fds[1], result, sizeof result);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    double result[2] = {0, 0};
    if (::read(pipe_fds[0], result, sizeof result) != sizeof result) state.SkipWithError("child failed");
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    ratio = result[0] / static_cast<double>(document.size());
    first_read = result[1];
  }
  state.counters["peak_growth_per_document_byte"] = ratio;
  state.counters["first_read_MB_per_s"] = static_cast<double>(document.size()) / 1e6 / first_read;
  state.counters["document_MB"] = static_cast<double>(document.size()) / 1e6;
}
BENCHMARK(BM_ReadManifestPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Reads one after another, as a process that checks more than once: the parser and the memory
// of the previous result are reused.
void BM_ReadManifest(benchmark::State& state) {
  const Bytes& document = Document();
  std::optional<Manifest> manifest;
  for (auto _ : state) {
    // Freeing the previous result is the caller's cost, not the read's.
    state.PauseTiming();
    manifest.reset();
    state.ResumeTiming();
    manifest = Format::Read<Manifest>(document);
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
  state.counters["document_MB"] = static_cast<double>(document.size()) / 1e6;
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);

void BM_WriteManifest(benchmark::State& state) {
  Manifest manifest = Format::Read<Manifest>(Document());
  for (auto _ : state) {
    Bytes bytes = Format::Write(manifest);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Document().size()));
}
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zm
