// Apply of a 100,000-file update of small files (1 KiB each, 100 folders), against a loop of the
// benchmark's own that SHA-256es each staged file once (OpenSSL EVP) and renames it into place.
//
// Each iteration makes the installed release and the staged one afresh in a folder of its own
// (not timed) and flushes them to the disk first, as a download that finished a while ago leaves
// them. Work below $ZM_BENCH_DIR (default /tmp/zm-bench)/apply, removed at the end; nothing is
// deleted while a benchmark runs, because on a disk mounted with `discard` deleting 100,000
// files takes minutes.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_files.h"
#include "updates/disk/streams.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/installer.h"
#include "updates/installer/journal_runner.h"
#include "updates/json/format.h"
#include "updates/security/hashing.h"

namespace zm::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 100000;
constexpr int kFolders = 100;
constexpr int kFileSize = 1024;

std::string PathOf(int i) { return "data" + std::to_string(i % kFolders) + "/file" + std::to_string(i) + ".bin"; }

std::string ContentOf(int i, int release) {
  std::string content(kFileSize, '\0');
  uint64_t x = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(release) * 0xD1B54A32D192ED03ull;
  for (char& c : content) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return content;
}

void WriteAll(const fs::path& root, int release) {
  for (int f = 0; f < kFolders; ++f) fs::create_directories(root / ("data" + std::to_string(f)));
  for (int i = 0; i < kFiles; ++i) {
    FileOutputStream out(root / PathOf(i));
    out.Write(AsBytes(ContentOf(i, release)));
    out.Close();
  }
}

FileMap FilesOf(int release) {
  FileMap files;
  files.reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    std::string content = ContentOf(i, release);
    files.Set(PathOf(i), FileEntry(kFileSize, Sha256::Hex(AsBytes(content)), kFileSize));
  }
  return files;
}

struct Scene {
  fs::path folder;
  fs::path staged;
  UpdatePlan plan;
};

// The installed release 1.0 (unless first_install) and release 2.0 staged for it, on disk.
Scene MakeScene(bool first_install) {
  static int made = 0;
  Scene scene;
  fs::path root = BenchDir() / "apply" / std::to_string(::getpid()) / std::to_string(++made);
  scene.folder = root / "client";
  scene.staged = ClientLayout::StagingRoot(scene.folder) / "2.0" / "files";
  fs::create_directories(Installer::StatePath(scene.folder));
  scene.plan.Channel = ChannelFile(1, "stable", 2, "2.0", Timestamp::UtcNow(), false, 0, std::nullopt);
  scene.plan.Files = FilesOf(2);
  std::vector<uint32_t> every(scene.plan.Files.size());
  std::iota(every.begin(), every.end(), 0u);
  scene.plan.Fetch = FetchList(scene.plan.Files, std::move(every));
  if (!first_install) {
    WriteAll(scene.folder, 1);
    InstalledState installed(1, "1.0", 1, "linux-x64", Timestamp::UtcNow(), FilesOf(1));
    JournalRunner::WriteAtomic(ClientLayout::InstalledPath(scene.folder), Format::Write(installed));
    scene.plan.Installed = installed;
  }
  WriteAll(scene.staged, 2);
  ::sync();
  return scene;
}

void BM_Apply(benchmark::State& state) {
  const bool first_install = state.range(0) != 0;
  Installer installer(nullptr, "linux-x64");
  for (auto _ : state) {
    state.PauseTiming();
    Scene scene = MakeScene(first_install);
    state.ResumeTiming();
    InstallReport report = installer.Apply(scene.folder, scene.plan);
    benchmark::DoNotOptimize(report);
  }
  fs::remove_all(BenchDir() / "apply");
}

// The floor: read and hash every staged file once, compare, rename it over its place.
void BM_HashAndRename(benchmark::State& state) {
  const bool first_install = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    Scene scene = MakeScene(first_install);
    state.ResumeTiming();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::vector<unsigned char> buffer(65536);
    std::string made_folder;
    for (const auto& [path, entry] : scene.plan.Fetch) {
      const fs::path source = scene.staged / path;
      int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot open " + source.string());
      EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
        EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(n));
      ::close(fd);
      std::array<unsigned char, 32> digest;
      EVP_DigestFinal_ex(context, digest.data(), nullptr);
      if (Sha256::ToHex(digest) != entry.Sha256()) throw std::runtime_error("hash mismatch " + path);
      const fs::path target = scene.folder / path;
      if (target.parent_path().native() != made_folder) {
        fs::create_directories(target.parent_path());
        made_folder = target.parent_path().native();
      }
      if (::rename(source.c_str(), target.c_str()) != 0) throw std::runtime_error("cannot rename " + path);
    }
    EVP_MD_CTX_free(context);
  }
  fs::remove_all(BenchDir() / "apply");
}

BENCHMARK(BM_Apply)->ArgName("first_install")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_HashAndRename)->ArgName("first_install")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace zm::bench
