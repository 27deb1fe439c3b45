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
#include <utility>

#include <zstd.h>

#include "bench_files.h"
#include "updates/codecs/zstd.h"
#include "updates/common/errors.h"
#include "updates/json/format.h"
#include "updates/json/list_cuts.h"
#include "updates/security/validate.h"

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

long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// User and system time of this process so far.
double CpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- the check's reading of a manifest, in a fresh process -------------------------------------

enum CheckCase {
  kSkippedArray,
  kSkippedArrayBroken,
  kManyFiles,
  kEmptyEntries,
  kLinkEntries,
  kMillionEmptyEntries,
  kThreeMillionEmptyEntries,
  kNineMillionLinkEntries,
};

// The cases whose manifest is refused: for a fault of its text (the broken array) or at an entry
// that the shape rules refuse.
bool Refused(CheckCase which) {
  return which != kSkippedArray && which != kManyFiles;
}

Bytes Compress(ByteView text) {
  Bytes out(ZSTD_compressBound(text.size()));
  const std::size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  if (ZSTD_isError(size)) throw std::runtime_error("zstd");
  out.resize(size);
  return out;
}

// The manifest of a case as the server would send it (zstd-compressed), and beside it its
// decompressed size and number of entries. Made once under $ZM_BENCH_DIR, in a child process so
// that this process never holds the documents.
std::filesystem::path CheckCaseObject(CheckCase which) {
  static const char* const kNames[] = {"check-skipped-array",  "check-skipped-array-broken", "check-200k-files",
                                       "check-empty-entries",  "check-link-entries",         "check-1m-empty-entries",
                                       "check-3m-empty-entries", "check-9m-link-entries"};
  const std::filesystem::path path = zm::bench::BenchDir() / (std::string(kNames[which]) + ".json.zst");
  if (std::filesystem::exists(path)) return path;
  pid_t child = ::fork();
  if (child == 0) {
    Bytes text;
    int64_t entries = kFiles;
    if (which == kManyFiles) {
      text = Format::Write(MakeManifest());
    } else if (which != kSkippedArray && which != kSkippedArrayBroken) {
      // Entries without any member, or links that climb out of the release: the shape rules
      // refuse the first one. 231 MiB of them, or a count of them; nine million links only fit
      // under the manifest's ceiling written without indentation.
      const bool links = which == kLinkEntries || which == kNineMillionLinkEntries;
      const std::size_t total = which == kEmptyEntries || which == kLinkEntries ? std::size_t{231} << 20 : 0;
      const int64_t count = which == kMillionEmptyEntries        ? 1000000
                            : which == kThreeMillionEmptyEntries ? 3000000
                            : which == kNineMillionLinkEntries   ? 9000000
                                                                 : 0;
      const char* const format = which == kNineMillionLinkEntries ? "\n\"l%07lld\":{\"link\":\"../x\"},"
                                 : links                         ? "\n    \"data/l%08lld\": {\"link\": \"../../out\"},"
                                                                 : "\n    \"data/e%08lld\": {},";
      std::string json = R"({"schema": 1, "version": "2024.5.1.1", "platform": "linux-x64", "files": {)";
      json.reserve(total > 0 ? total + 64 : static_cast<std::size_t>(count) * 44 + 256);
      char entry[64];
      for (entries = 0; total > 0 ? json.size() + 64 < total : entries + 1 < count; ++entries) {
        std::snprintf(entry, sizeof entry, format, static_cast<long long>(entries));
        json += entry;
      }
      json += links ? "\n    \"data/last\": {\"link\": \"../../out\"}\n  }, \"packs\": []}"
                    : "\n    \"data/last\": {}\n  }, \"packs\": []}";
      ++entries;
      text = ToBytes(json);
    } else {
      // One file, and a member the reader does not know holding a 240 MiB array of zeros; the
      // broken one closes the array with a brace at its very end.
      std::string json = R"({"schema": 1, "version": "2024.5.1.1", "platform": "linux-x64", "files": {"a/b.bin": )"
                         R"({"size": 1, "sha256": ")" + zm::bench::Hex(1) + R"(", "z": 1}}, "packs": [], "x": [)";
      const std::size_t total = std::size_t{240} << 20;
      json.reserve(total + 8);
      while (json.size() + 4 < total) json += "0,";
      json += which == kSkippedArrayBroken ? "0}}" : "0]}";
      text = ToBytes(json);
      entries = 1;
    }
    const Bytes compressed = Compress(text);
    {
      FileOutputStream out(path.string() + ".new");
      out.Write(compressed);
      out.Close();
    }
    std::ofstream(path.string() + ".sizes") << text.size() << " " << entries << "\n";
    std::filesystem::rename(path.string() + ".new", path);
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  return path;
}

// Decompresses, reads and checks the shape of one manifest in a fresh child, as the check does
// after the download, and reports the child's peak resident size (the whole process, with the
// compressed object in memory until it is decompressed), its growth during the reading, and the
// time.
void BM_CheckReadPeakMemory(benchmark::State& state) {
  const auto which = static_cast<CheckCase>(state.range(0));
  double result[6] = {0, 0, 0, 0, 0, 0};  // peak KiB, growth KiB, seconds, size, entries, CPU seconds
  const std::filesystem::path path = CheckCaseObject(which);
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    pid_t child = ::fork();
    if (child == 0) {
      int64_t size = 0;
      int64_t entries = 0;
      std::ifstream(path.string() + ".sizes") >> size >> entries;
      Bytes compressed = ReadFileBytes(path);
      { std::ofstream("/proc/self/clear_refs") << "5"; }
      const long before = StatusKib("VmRSS:");
      const double cpu_start = CpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      bool refused = false;
      try {
        // As the check does it: the compressed bytes are gone before the text is read.
        const auto text = [&] { return Zstd::Decompress(std::exchange(compressed, Bytes()), int64_t{256} << 20); };
        const Manifest manifest = Format::Read<Manifest>(text(), Validate::Entry);
        Validate::Manifest(manifest, "linux-x64", "2024.5.1.1");
      } catch (const InvalidDataError&) {
        refused = true;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double cpu_seconds = CpuSeconds() - cpu_start;
      const long peak = StatusKib("VmHWM:");
      double out[6] = {static_cast<double>(peak), static_cast<double>(peak - before), seconds,
                       static_cast<double>(size), static_cast<double>(entries), cpu_seconds};
      if (refused != Refused(which)) out[0] = -1;
      (void)!::write(pipe_fds[1], out, sizeof out);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    if (::read(pipe_fds[0], result, sizeof result) != sizeof result) state.SkipWithError("child failed");
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    if (result[0] < 0) state.SkipWithError("the manifest was read or refused against expectation");
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  // A document that the shape rules refuse costs its text and 64 MiB at most; one that is read,
  // its records besides.
  const double target = which == kManyFiles ? (result[3] + 150.0 * result[4]) / kMiB + 64.0
                        : which == kSkippedArray || which == kSkippedArrayBroken ? 600.0
                                                                                 : result[3] / kMiB + 64.0;
  state.counters["peak_MiB"] = result[0] / 1024.0;
  state.counters["growth_MiB"] = result[1] / 1024.0;
  state.counters["target_peak_MiB"] = target;
  state.counters["document_MiB"] = result[3] / kMiB;
  state.counters["seconds"] = result[2];
  // A second for each 100 MiB of text.
  state.counters["target_seconds"] = result[3] / kMiB / 100.0;
  state.counters["cpu_seconds"] = result[5];
  state.counters["floor_MiB"] = (result[0] - result[1]) / 1024.0;
  state.counters["MB_per_s"] = result[3] / 1e6 / result[2];
  state.counters["entries"] = result[4];
}
// Registered first: the parent has made no document yet, so a child inherits next to nothing.
BENCHMARK(BM_CheckReadPeakMemory)
    ->Arg(kSkippedArray)
    ->Arg(kSkippedArrayBroken)
    ->Arg(kManyFiles)
    ->Arg(kEmptyEntries)
    ->Arg(kLinkEntries)
    ->Arg(kMillionEmptyEntries)
    ->Arg(kThreeMillionEmptyEntries)
    ->Arg(kNineMillionLinkEntries)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// With the room after it that the engine's own buffers of documents have (ReadFileBytes,
// Zstd::Decompress), so that it is read in place.
const Bytes& Document() {
  static const Bytes document = [] {
    Bytes text = Format::Write(MakeManifest());
    text.reserve(text.size() + kReadAheadRoom);
    return text;
  }();
  return document;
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
// of the previous result are reused. /1 as Format::Read does it, the file list in windows; /0
// the whole document handed to the parser at once.
void BM_ReadManifest(benchmark::State& state) {
  const Bytes& document = Document();
  const std::size_t window = state.range(0) != 0 ? format_detail::kListWindow : 0;
  std::optional<Manifest> manifest;
  for (auto _ : state) {
    // Freeing the previous result is the caller's cost, not the read's.
    state.PauseTiming();
    manifest.reset();
    state.ResumeTiming();
    manifest = format_detail::ReadWithWindow<Manifest>(document, nullptr, window);
    benchmark::DoNotOptimize(manifest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * document.size()));
  state.counters["document_MB"] = static_cast<double>(document.size()) / 1e6;
}
BENCHMARK(BM_ReadManifest)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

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
