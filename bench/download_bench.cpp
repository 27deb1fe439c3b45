// First install of a 1 GiB release of 2,000 files from nginx on 127.0.0.1 through
// Installer::DownloadAsync (whole objects, 8 at once), beside `xargs -P8` running
// `curl | zstd -d > file` over the same objects. peak_rss_mib is the benchmark process's peak
// resident memory (nginx, curl and zstd not included).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_files.h"
#include "support/nginx_server.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/text_content.h"
#include "updates/documents/server_layout.h"
#include "updates/installer/installer.h"
#include "updates/network/http_source.h"
#include "updates/security/hashing.h"

namespace {

namespace fs = std::filesystem;

// Times a first install of 2,000 objects through the installer against a shell pipeline over the
// same objects. Both read from one local nginx serving a release folder that is generated once and
// reused across runs through its index file. Served builds the release, pulls every object into
// the page cache, then starts the server. Both benchmarks get that instance from Instance() and
// empty their output folder before each timed iteration.
constexpr int kFiles = 2000;
constexpr int64_t kReleaseSize = int64_t{1} << 30;


// The objects of the release in the server layout, and the file list, made once and kept
// under the benchmark folder (one file in memory at a time).
struct Release {
  fs::path root = zm::bench::BenchDir() / "release-1g";
  // A std::map, so both benchmarks walk the files in path string order.
  std::map<std::string, zm::FileEntry> files;
  int64_t compressed = 0;

  Release() {
    const fs::path index = root / "index.txt";
    if (std::ifstream in(index); in) {
      std::string path, sha;
      int64_t size, z;
      // Each index line is "path sha size z". A short or damaged index yields fewer entries, and
      // so the whole release is rebuilt.
      while (in >> path >> sha >> size >> z) {
        files[path] = zm::FileEntry(size, sha, z);
        compressed += z;
      }
      if (static_cast<int>(files.size()) == kFiles) return;
      files.clear();
      compressed = 0;
    }
    // This clears objects left by a build that stopped midway.
    fs::remove_all(root);
    fs::create_directories(root);
    // The index is written under a temporary name and renamed only after every object exists, so
    // an interrupted build leaves no index behind.
    std::ofstream out_index(root / "index.txt.new");
    // 2^30 / 2000 truncates to 536,870 bytes per file.
    const std::size_t size = static_cast<std::size_t>(kReleaseSize / kFiles);
    for (int i = 0; i < kFiles; ++i) {
      std::string content = zm::test::TextLikeContent(i, size);
      zm::Bytes object = zm::test::ReleasePublisher::Compress(zm::AsBytes(content));
      std::string sha = zm::Sha256::Hex(zm::AsBytes(content));
      // Objects are named by the hash of the uncompressed content; the entry's last field is the
      // compressed length.
      fs::path target = root / zm::Format::ObjectPath(sha);
      fs::create_directories(target.parent_path());
      std::ofstream(target, std::ios::binary)
          .write(reinterpret_cast<const char*>(object.data()), static_cast<std::streamsize>(object.size()));
      // i / 100 gives 20 folders of 100 files: i = 1234 goes to "data/12/file-1234.bin".
      std::string path = "data/" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".bin";
      files[path] = zm::FileEntry(static_cast<int64_t>(content.size()), sha, static_cast<int64_t>(object.size()));
      compressed += static_cast<int64_t>(object.size());
      out_index << path << ' ' << sha << ' ' << content.size() << ' ' << object.size() << '\n';
    }
    out_index.close();
    fs::rename(root / "index.txt.new", index);
  }
};

struct Served {
  Release release;
  zm::test::TempFolder out;
  std::unique_ptr<zm::test::NginxServer> nginx;

  Served() {
    for (const auto& [path, entry] : release.files) zm::bench::WarmUp(release.root / zm::Format::ObjectPath(entry.Sha256().Hex()));
    // The server starts only after the warm-up, so the first timed request already finds its
    // object in memory.
    nginx = std::make_unique<zm::test::NginxServer>(release.root);
  }
};

Served* Instance(benchmark::State& state) {
  if (!zm::test::NginxServer::Available()) {
    state.SkipWithError("nginx is missing");
    return nullptr;
  }
  // Built on first use and shared by both benchmarks; availability is checked on every call.
  static Served served;
  return &served;
}

void BM_FirstInstallObjects(benchmark::State& state) {
  Served* s = Instance(state);
  if (s == nullptr) return;
  auto source = std::make_shared<zm::HttpSource>(s->nginx->BaseUrl());
  // The last argument is 8, matching xargs -P8.
  zm::Installer installer(source, "linux-x64", std::nullopt, {}, 8);
  zm::UpdatePlan plan;
  plan.Channel = zm::ChannelFile(1, "stable", 1, "1.0", zm::Timestamp::UtcNow(), false, 60, std::nullopt);
  for (const auto& [path, entry] : s->release.files) plan.Fetch.Set(path, entry);
  plan.Bytes = s->release.compressed;
  const fs::path client = s->out / "client";
  for (auto _ : state) {
    state.PauseTiming();
    // Removing the client outside the timing makes every iteration a first install.
    fs::remove_all(client);
    state.ResumeTiming();
    installer.DownloadAsync(client, plan, {}, {});
  }
  fs::remove_all(client);
  // This counts the uncompressed release size, not the bytes sent.
  state.SetBytesProcessed(state.iterations() * kReleaseSize);
  // This is the peak over the process so far, so it includes the release list and any earlier
  // benchmark.
  state.counters["peak_rss_mib"] = zm::bench::PeakRssMiB();
}

void BM_XargsCurlZstd(benchmark::State& state) {
  Served* s = Instance(state);
  if (s == nullptr) return;
  const fs::path folder = s->out / "xargs";
  const fs::path list = s->out / "objects.txt";
  {
    std::ofstream out(list);
    for (const auto& [path, entry] : s->release.files)
      out << s->nginx->BaseUrl() << zm::Format::ObjectPath(entry.Sha256().Hex()) << ' ' << (folder / path).string() << '\n';
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    // The folders are made beforehand because the shell redirection does not create them.
    for (const auto& [path, entry] : s->release.files) fs::create_directories((folder / path).parent_path());
    state.ResumeTiming();
    std::ostringstream command;
    command << "xargs -P8 -n2 sh -c 'curl -s \"$0\" | zstd -q -d > \"$1\"' < '" << list.string() << "'";
    // A nonzero exit from any pipeline marks the benchmark as failed.
    if (std::system(command.str().c_str()) != 0) state.SkipWithError("xargs failed");
  }
  fs::remove_all(folder);
  state.SetBytesProcessed(state.iterations() * kReleaseSize);
}

BENCHMARK(BM_FirstInstallObjects)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_XargsCurlZstd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
