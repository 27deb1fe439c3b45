// The launcher executable.
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "updates/platform/windows_text.h"
#endif

#include "launcher/program.h"

int main(int argc, char** argv) {
#ifdef _WIN32
  // The C runtime hands argv over in the ANSI code page; the launcher speaks UTF-8, so the
  // arguments come from the system's own UTF-16 command line, and the console shows UTF-8.
  // Lines end in a line feed alone, as on Linux: a reader of the output (the setup asking an
  // installed launcher for its version, a script) sees the same bytes on both systems.
  (void)argc;
  (void)argv;
  ::SetConsoleOutputCP(CP_UTF8);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  int count = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) args.push_back(zm::Sys::Utf8Of(wide[i]));
    ::LocalFree(wide);
  }
#else
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
#endif
  return zm::app::Program::Main(args);
}
