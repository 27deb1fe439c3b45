// Input files shared by the benchmarks and bench/compare.sh: made once under $ZM_BENCH_DIR
// (default /tmp/zm-bench) and kept, so that the command-line tools read the very same bytes.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "updates/disk/streams.h"

namespace zm::bench {

inline std::filesystem::path BenchDir() {
  const char* dir = std::getenv("ZM_BENCH_DIR");
  std::filesystem::path path = dir && *dir ? dir : "/tmp/zm-bench";
  std::filesystem::create_directories(path);
  return path;
}

// Writes `size` bytes of generated content unless the file already has that size. `text` makes
// compressible, text-like content; otherwise the bytes are random.
inline std::filesystem::path EnsureFile(const std::string& name, int64_t size, bool text) {
  std::filesystem::path path = BenchDir() / name;
  std::error_code error;
  if (std::filesystem::file_size(path, error) == static_cast<uintmax_t>(size)) return path;
  std::filesystem::path partial = path.string() + ".new";
  {
    FileOutputStream out(partial);
    std::mt19937_64 random(42);
    static const char* words[] = {"zelvo ", "marun ", "release ", "object ", "pack ", "\n",
                                  "0123 ", "staging ", "files/", "data ", "texture ", "mesh "};
    std::vector<uint8_t> block(1 << 20);
    for (int64_t left = size; left > 0;) {
      if (text) {
        std::size_t at = 0;
        while (at < block.size()) {
          uint64_t r = random();
          const char* word = words[r % 12];
          for (const char* c = word; *c && at < block.size(); ++c) block[at++] = static_cast<uint8_t>(*c);
          if ((r >> 8) % 5 == 0 && at < block.size()) block[at++] = static_cast<uint8_t>(r >> 16);
        }
      } else {
        for (std::size_t i = 0; i < block.size(); i += 8) {
          uint64_t r = random();
          for (int b = 0; b < 8; ++b) block[i + b] = static_cast<uint8_t>(r >> (8 * b));
        }
      }
      std::size_t n = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      out.Write(ByteView(block.data(), n));
      left -= static_cast<int64_t>(n);
    }
    out.Close();
  }
  std::filesystem::rename(partial, path);
  return path;
}

// Reads a file once so that the page cache holds it.
// 64 lower-case hexadecimal digits made from a seed: a stand-in SHA-256 for generated documents.
inline std::string Hex(uint64_t seed) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 64; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = kDigits[seed >> 60];
  }
  return out;
}

// Peak resident memory of this process so far, in MiB.
inline double PeakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

inline void WarmUp(const std::filesystem::path& path) {
  FileInputStream in(path);
  std::vector<uint8_t> buffer(1 << 20);
  while (in.Read(buffer) != 0) {
  }
}

}  // namespace zm::bench
