// Publishes a small sample release signed with the test key into a temporary folder, serves it
// with nginx on 127.0.0.1 and runs the given launcher in the console against it:
//   zm-sample-release LAUNCHER [OPTION...]
// The launcher gets --root (a temporary install folder), --url (the nginx address) and
// --headless (none when --window is among the options: the window opens against the sample
// release instead), then the options given here; its exit code is this program's. Everything is
// removed at the end. The launcher must trust the test key (see tools/sample-release).
//
// For measurements it can instead publish a large release and only serve it:
//   zm-sample-release --serve FOLDER --files N --file-size BYTES[-MAX] [--incompressible PERCENT]
//                     [--update | --patch-update]
// publishes N files of BYTES each (or of sizes spread between BYTES and MAX) into FOLDER, one
// object per file and no packs; PERCENT of them (spread evenly) hold random bytes, the rest
// text-like content. It prints "served at URL" once nginx accepts connections, and serves until
// its standard input ends. FOLDER is kept. With --update it also publishes a next release in
// which one file changed (with a delta and a patch from the first); a line "update" on its
// standard input moves the channel to that release and "first" back to the first one, each
// with a higher serial ("channel at VERSION" answers). --patch-update does the same with a next
// release whose last file has 1 % (--patch-percent P: P %) of its bytes changed, in 16 runs
// spread over it, and 1 MiB appended, and comes with a patch from the first made by the zstd command (`zstd --long=31
// --patch-from=OLD NEW`), as a publisher would make it.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/nginx_server.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/text_content.h"
#include "updates/disk/streams.h"
#include "updates/platform/process.h"

namespace {


// Bytes that zstd cannot shrink, the same for the same index.
std::string RandomContent(int index, std::size_t size) {
  std::mt19937_64 random(static_cast<uint64_t>(index) * 7919 + 17);
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size; at += 8) {
    const uint64_t r = random();
    std::memcpy(bytes.data() + at, &r, std::min<std::size_t>(8, size - at));
  }
  return bytes;
}

struct ServeOptions {
  std::filesystem::path folder;
  int files = 0;
  long long min_size = 0;
  long long max_size = 0;
  int incompressible_percent = 0;
  bool update = false;
  bool patch_update = false;
  int patch_percent = 1;
};

// `percent` % of the content replaced in 16 evenly spread runs, and 1 MiB appended: a game's
// update of a large data file.
std::string PatchedContent(std::string content, int percent) {
  constexpr int kRuns = 16;
  const std::size_t run = std::max<std::size_t>(1, content.size() / 100 * static_cast<std::size_t>(percent) / kRuns);
  const std::string fresh = RandomContent(-1, run * kRuns + (std::size_t{1} << 20));
  for (int i = 0; i < kRuns; ++i) {
    const std::size_t at = content.size() / kRuns * static_cast<std::size_t>(i) + content.size() / kRuns / 2;
    content.replace(at, std::min(run, content.size() - at), fresh, static_cast<std::size_t>(i) * run, run);
  }
  return content + fresh.substr(run * kRuns);
}

// The patch that the zstd command makes from old to now, through files in `work`.
zm::Bytes CommandPatch(const std::filesystem::path& work, zm::ByteView old, zm::ByteView now) {
  const std::filesystem::path old_file = work / "patch-old", new_file = work / "patch-new", patch = work / "patch";
  for (const auto& [path, bytes] : {std::pair{old_file, old}, std::pair{new_file, now}}) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
      std::exit(1);
    }
  }
  const std::string command = "zstd -q -f --long=31 --patch-from='" + old_file.string() + "' '" + new_file.string() +
                              "' -o '" + patch.string() + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  zm::Bytes bytes = zm::ReadFileBytes(patch);
  std::filesystem::remove(old_file);
  std::filesystem::remove(new_file);
  std::filesystem::remove(patch);
  return bytes;
}

int Serve(const ServeOptions& options) {
  using namespace zm;
  test::ReleasePublisher publisher(options.folder);
  const std::string version = "2025.6.1.1";
  test::FileSpecs specs = {{"zelvomarun", test::FileSpec::Exec("#!/bin/sh\nexit 0\n")}};
  std::mt19937_64 sizes(1);
  const long long spread = options.max_size - options.min_size + 1;
  for (int i = 0; i < options.files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "data/%02d/file-%05d.bin", i % 50, i);
    const auto size = static_cast<std::size_t>(options.min_size + static_cast<long long>(sizes() % spread));
    const long long percent = options.incompressible_percent;
    const bool random = (i + 1) * percent / 100 != i * percent / 100;
    specs.emplace_back(name, test::FileSpec::File(random ? RandomContent(i, size) : test::TextLikeContent(i, size)));
  }
  const std::string next = "2025.6.2.1";
  if (options.update) {
    test::FileSpecs changed = specs;
    if (options.patch_update) changed.back().second.content = PatchedContent(changed.back().second.content, options.patch_percent);
    else changed.back().second.content += "changed";
    publisher.Publish({.version = version, .files = std::move(specs), .patches = false});
    test::ReleaseSpec spec{.version = next, .files = std::move(changed), .deltas_from = {version}};
    if (options.patch_update)
      spec.make_patch = [&](ByteView old, ByteView now) { return CommandPatch(options.folder, old, now); };
    publisher.Publish(spec);
  } else {
    publisher.Publish({.version = version, .files = std::move(specs), .patches = false});
  }
  publisher.WriteChannel({.version = version});
  test::NginxServer nginx(publisher.Root());
  std::printf("served at %s\n", nginx.BaseUrl().c_str());
  std::fflush(stdout);
  std::string input;
  int64_t serial = 1;
  char buffer[256];
  for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) {
    input.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
      const std::string line = input.substr(0, end);
      if (!options.update || (line != "update" && line != "first")) continue;
      const std::string& at = line == "update" ? next : version;
      publisher.WriteChannel({.version = at, .serial = ++serial});
      std::printf("channel at %s\n", at.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zm;
  if (argc >= 7 && std::string(argv[1]) == "--serve" && std::string(argv[3]) == "--files" &&
      std::string(argv[5]) == "--file-size") {
    ServeOptions options;
    options.folder = argv[2];
    options.files = std::atoi(argv[4]);
    const std::string sizes = argv[6];
    options.min_size = std::atoll(sizes.c_str());
    const auto dash = sizes.find('-');
    options.max_size = dash == std::string::npos ? options.min_size : std::atoll(sizes.c_str() + dash + 1);
    bool valid = true;
    for (int i = 7; i < argc && valid; ++i) {
      const std::string option = argv[i];
      if (option == "--incompressible" && i + 1 < argc) options.incompressible_percent = std::atoi(argv[++i]);
      else if (option == "--update") options.update = true;
      else if (option == "--patch-update") options.update = options.patch_update = true;
      else if (option == "--patch-percent" && i + 1 < argc) options.patch_percent = std::atoi(argv[++i]);
      else valid = false;
    }
    valid = valid && options.patch_percent >= 1 && options.patch_percent <= 100 && options.files > 0 && options.min_size > 0 && options.max_size >= options.min_size &&
            options.incompressible_percent >= 0 && options.incompressible_percent <= 100;
    if (valid) return Serve(options);
  }
  if (argc < 2 || std::string(argv[1]).starts_with("--")) {
    std::fprintf(stderr, "usage: %s LAUNCHER [OPTION...]\n"
                 "       %s --serve FOLDER --files N --file-size BYTES[-MAX] [--incompressible PERCENT]\n"
                 "                     [--update | --patch-update [--patch-percent P]]\n",
                 argv[0], argv[0]);
    return 1;
  }
  test::TempFolder work;
  test::ReleasePublisher publisher(work / "server");
  const std::string version = "2025.6.1.1";
  publisher.Publish({.version = version,
                     .files = {{"zelvomarun", test::FileSpec::Exec("#!/bin/sh\necho \"sample client " + version +
                                                                    " running in $(pwd)\"\nexit 0\n")},
                               {"data/readme.txt", test::FileSpec::File("Zelvo Marun sample release\n")},
                               {"data/world.bin", test::FileSpec::File(std::string(300000, 'w'))}},
                     .packs = 1});
  publisher.WriteChannel({.version = version});
  test::NginxServer nginx(publisher.Root());
  std::printf("sample release %s served at %s\n", version.c_str(), nginx.BaseUrl().c_str());
  std::fflush(stdout);

  ProcessStart start;
  start.Executable = argv[1];
  start.Arguments = {"--root", (work / "install").string(), "--url", nginx.BaseUrl()};
  bool window = false;
  for (int i = 2; i < argc; ++i) window = window || std::string(argv[i]) == "--window";
  if (!window) start.Arguments.push_back("--headless");
  for (int i = 2; i < argc; ++i) start.Arguments.push_back(argv[i]);
  ChildProcess launcher = ChildProcess::Start(start);
  return launcher.Wait().Code;
}
