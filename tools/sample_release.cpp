// Publishes a small sample release signed with the test key into a temporary folder, serves it
// with nginx on 127.0.0.1 and runs the given launcher in the console against it:
//   zm-sample-release LAUNCHER [OPTION...]
// The launcher gets --root (a temporary install folder), --url (the nginx address) and
// --headless (none when --window is among the options: the window opens against the sample
// release instead), then the options given here; its exit code is this program's. Everything is
// removed at the end. The launcher must trust the test key (see tools/sample-release).
//
// For measurements it can instead publish a large release and only serve it:
//   zm-sample-release --serve FOLDER --files N --file-size BYTES
// publishes N text-like files of BYTES each (one object per file, no packs) into FOLDER, prints
// "served at URL" once nginx accepts connections, and serves until its standard input ends.
// FOLDER is kept.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/nginx_server.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/text_content.h"
#include "updates/platform/process.h"

namespace {


int Serve(const std::filesystem::path& folder, int files, long long file_size) {
  using namespace zm;
  test::ReleasePublisher publisher(folder);
  const std::string version = "2025.6.1.1";
  test::FileSpecs specs = {{"zelvomarun", test::FileSpec::Exec("#!/bin/sh\nexit 0\n")}};
  for (int i = 0; i < files; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "data/%02d/file-%05d.bin", i % 50, i);
    specs.emplace_back(name, test::FileSpec::File(zm::test::TextLikeContent(i, static_cast<std::size_t>(file_size))));
  }
  publisher.Publish({.version = version, .files = std::move(specs), .patches = false});
  publisher.WriteChannel({.version = version});
  test::NginxServer nginx(publisher.Root());
  std::printf("served at %s\n", nginx.BaseUrl().c_str());
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zm;
  if (argc == 7 && std::string(argv[1]) == "--serve" && std::string(argv[3]) == "--files" &&
      std::string(argv[5]) == "--file-size") {
    const int files = std::atoi(argv[4]);
    const long long file_size = std::atoll(argv[6]);
    if (files > 0 && file_size > 0) return Serve(argv[2], files, file_size);
  }
  if (argc < 2 || std::string(argv[1]).starts_with("--")) {
    std::fprintf(stderr, "usage: %s LAUNCHER [OPTION...]\n       %s --serve FOLDER --files N --file-size BYTES\n",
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
