// Downloads from nginx on 127.0.0.1 through HttpSource, beside the curl command line on the
// same files: one 1 GiB object, and 64 files of 8 MiB by 8 workers at once. The peak_rss_mib
// counter is the process's peak resident memory, which a download must keep small whatever
// the file size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "support/nginx_server.h"
#include "support/temp_folder.h"
#include "updates/network/http_source.h"

namespace {

// The big object is 1 GiB, and the 64 small files of 8 MiB add 512 MiB, so the served folder holds
// 1.5 GiB.
constexpr int64_t BigSize = int64_t{1} << 30;
constexpr int ManyFiles = 64;
constexpr int64_t ManySize = int64_t{8} << 20;

// Writes size bytes of pseudo-random words from a linear congruential step on seed, 1 MiB (2^18
// four-byte words) at a time. seed carries over from block to block, and each file's own starting
// seed gives it different content. The last block is cut to what remains; 8 MiB is exactly eight
// whole blocks.
void WriteFile(const std::filesystem::path& path, int64_t size, uint32_t seed) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint32_t> block(1 << 18);
  for (int64_t written = 0; written < size;) {
    for (auto& word : block) word = seed = seed * 1664525u + 1013904223u;
    auto n = std::min<int64_t>(size - written, static_cast<int64_t>(block.size() * 4));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    written += n;
  }
}

// The served folder and nginx, made once for the whole run.
struct Served {
  zm::test::TempFolder root;
  zm::test::TempFolder out;
  std::unique_ptr<zm::test::NginxServer> nginx;

  Served() {
    WriteFile(root / "objects/big", BigSize, 1);
    for (int i = 0; i < ManyFiles; ++i) WriteFile(root / ("many/f" + std::to_string(i)), ManySize, 100 + i);
    nginx = std::make_unique<zm::test::NginxServer>(root.Path());
  }
};

// Builds the files and starts nginx on the first call from any benchmark, once per process. When
// nginx is missing, the benchmark is skipped before any file is written.
Served* Instance(benchmark::State& state) {
  if (!zm::test::NginxServer::Available()) {
    state.SkipWithError("nginx is missing");
    return nullptr;
  }
  static Served served;
  return &served;
}

void Run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
}

// The part file is removed before every download, so each iteration starts with nothing at that
// path. The counter read after the loop is the peak of the whole process so far, not of this
// benchmark alone.
void BM_DownloadAsyncBig(benchmark::State& state) {
  Served* s = Instance(state);
  if (s == nullptr) return;
  zm::HttpSource source(s->nginx->BaseUrl());
  const auto part = s->out / "big.part";
  for (auto _ : state) {
    std::filesystem::remove(part);
    source.DownloadAsync("objects/big", part, BigSize, nullptr, {});
  }
  std::filesystem::remove(part);
  state.SetBytesProcessed(state.iterations() * BigSize);
  state.counters["peak_rss_mib"] = zm::bench::PeakRssMiB();
}

void BM_CurlCommandBig(benchmark::State& state) {
  Served* s = Instance(state);
  if (s == nullptr) return;
  const auto out = s->out / "big.curl";
  std::ostringstream command;
  command << "curl -s -o '" << out.string() << "' '" << s->nginx->BaseUrl() << "objects/big'";
  // The command is built once, with both paths single-quoted for the shell. A failing curl is only
  // printed to stderr, and the iteration still counts its bytes.
  for (auto _ : state) Run(command.str());
  std::filesystem::remove(out);
  state.SetBytesProcessed(state.iterations() * BigSize);
}

void BM_DownloadAsyncParallel(benchmark::State& state) {
  Served* s = Instance(state);
  if (s == nullptr) return;
  zm::HttpSource source(s->nginx->BaseUrl());
  const auto folder = s->out / "parallel";
  std::vector<std::string> names;
  for (int i = 0; i < ManyFiles; ++i) names.push_back(std::to_string(i));
  for (auto _ : state) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Eight workers take indexes from this shared counter, so each of the 64 files is fetched by
    // exactly one of them.
    std::atomic<int> next{0};
    // The jthreads join when workers goes out of scope at the end of the iteration, so each timed
    // iteration covers all 64 downloads.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (int i; (i = next++) < ManyFiles;) {
          std::string path = "many/f";
          path += names[i];
          source.DownloadAsync(path, folder / (names[i] + ".part"), ManySize, nullptr, {});
        }
      });
    }
  }
  std::filesystem::remove_all(folder);
  state.SetBytesProcessed(state.iterations() * ManyFiles * ManySize);
  state.counters["peak_rss_mib"] = zm::bench::PeakRssMiB();
}

void BM_XargsCurlParallel(benchmark::State& state) {
  Served* s = Instance(state);
  if (s == nullptr) return;
  const auto folder = s->out / "xargs";
  std::string urls;
  for (int i = 0; i < ManyFiles; ++i) urls += s->nginx->BaseUrl() + "many/f" + std::to_string(i) + "\n";
  const auto list = s->out / "urls.txt";
  // The temporary stream is closed at the end of this statement, so the list is complete before
  // xargs reads it.
  std::ofstream(list) << urls;
  for (auto _ : state) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ostringstream command;
    // -P8 runs up to eight curl processes at once and -n8 hands each eight URLs, so the 64 URLs
    // make eight processes. --remote-name-all saves each file under its URL's last segment, inside
    // the folder that cd enters.
    command << "cd '" << folder.string() << "' && xargs -P8 -n8 curl -s --remote-name-all < '" << list.string() << "'";
    Run(command.str());
  }
  std::filesystem::remove_all(folder);
  state.SetBytesProcessed(state.iterations() * ManyFiles * ManySize);
}

// Real time is measured because the work runs on other threads or in child processes, which the
// benchmark thread's CPU time would miss. Each benchmark runs a fixed five iterations.
BENCHMARK(BM_DownloadAsyncBig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlCommandBig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_DownloadAsyncParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_XargsCurlParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
