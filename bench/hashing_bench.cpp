// SHA-256 of a cached 1 GiB file; compare with `openssl dgst -sha256` on the same file
// (bench/compare.sh).
#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "updates/security/hashing.h"

namespace zm {
namespace {

constexpr int64_t kSize = int64_t{1} << 30;

std::filesystem::path HashFile() {
  static const std::filesystem::path path = [] {
    auto p = bench::EnsureFile("hash-1g.bin", kSize, false);
    bench::WarmUp(p);
    return p;
  }();
  return path;
}

void BM_Sha256File(benchmark::State& state) {
  auto path = HashFile();
  for (auto _ : state) benchmark::DoNotOptimize(Hashing::Sha256File(path));
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same pass with other read sizes, to show what the buffer size costs.
void BM_Sha256FileBuffer(benchmark::State& state) {
  auto path = HashFile();
  std::vector<uint8_t> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    FileInputStream in(path);
    Sha256 hash;
    while (std::size_t n = in.Read(buffer)) hash.Update(ByteView(buffer.data(), n));
    benchmark::DoNotOptimize(hash.FinishHex());
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Sha256FileBuffer)->Arg(4096)->Arg(8192)->Arg(65536)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace zm
