// Publishes a small sample release signed with the test key into a temporary folder, serves it
// with nginx on 127.0.0.1 and runs the given launcher in the console against it:
//   zm-sample-release LAUNCHER [OPTION...]
// The launcher gets --root (a temporary install folder), --url (the nginx address) and
// --headless, then the options given here; its exit code is this program's. Everything is
// removed at the end. The launcher must trust the test key (see tools/sample-release).
#include <cstdio>
#include <string>
#include <vector>

#include "support/nginx_server.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "updates/platform/process.h"

int main(int argc, char** argv) {
  using namespace zm;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LAUNCHER [OPTION...]\n", argv[0]);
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
  start.Arguments = {"--root", (work / "install").string(), "--url", nginx.BaseUrl(), "--headless"};
  for (int i = 2; i < argc; ++i) start.Arguments.push_back(argv[i]);
  ChildProcess launcher = ChildProcess::Start(start);
  return launcher.Wait().Code;
}
