// Streaming decompression of a 1 GiB object compressed by `zstd -3`; compare with
// `zstd -d -c object.zst > /dev/null` on the same file (bench/compare.sh).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_files.h"
#include "updates/codecs/zstd.h"

namespace zm {
namespace {

constexpr int64_t kSize = int64_t{1} << 30;

std::filesystem::path ObjectFile() {
  static const std::filesystem::path path = [] {
    auto plain = bench::EnsureFile("object-1g.bin", kSize, true);
    auto packed = bench::BenchDir() / "object-1g.bin.zst";
    if (!std::filesystem::exists(packed)) {
      std::string command = "zstd -q -3 -f '" + plain.string() + "' -o '" + packed.string() + "'";
      if (std::system(command.c_str()) != 0) throw std::runtime_error(command + " failed");
    }
    bench::WarmUp(packed);
    return packed;
  }();
  return path;
}

// range(0): the size of the caller's reads.
void BM_ZstdDecompressStream(benchmark::State& state) {
  auto path = ObjectFile();
  std::vector<uint8_t> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto stream = Zstd::Decompress(std::make_unique<FileInputStream>(path));
    int64_t total = 0;
    while (std::size_t n = stream->Read(buffer)) total += static_cast<int64_t>(n);
    if (total != kSize) state.SkipWithError("wrong decompressed size");
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_ZstdDecompressStream)->Arg(65536)->Arg(131072)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace zm
