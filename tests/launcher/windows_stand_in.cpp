// The stand-in programs of the Windows console tests, where the Linux tests use shell scripts.
// The trailer of the running file (see stand_in_trailer.h) picks the role:
//   client        prints "client ran in <its working folder>" and ends with the trailer's code;
//   new launcher  prints "new launcher [<ZM_LAUNCHER_UPDATED>] <its arguments>" and ends with 0,
//                 as a launcher build that a self-update or a launcher pack put in place.
//
// Only the Win32 API, the trailer header and the engine's text converter, so that the program
// stays small: every release of the tests carries a copy.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>

#include "launcher/stand_in_trailer.h"
#include "updates/platform/windows_text.h"

namespace {

void Write(HANDLE out, std::string_view text) {
  DWORD written = 0;
  while (!text.empty() && ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written > 0)
    text.remove_prefix(written);
}

std::wstring OwnPath() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return {};
    if (length < name.size()) return name.substr(0, length);
    if (name.size() >= 32768) return {};
    name.resize(name.size() * 2);
  }
}

std::wstring WorkingFolder() {
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(size, L'\0');
  const DWORD length = ::GetCurrentDirectoryW(size, folder.data());
  folder.resize(length < size ? length : 0);
  return folder;
}

std::wstring Variable(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  value.resize(length < size ? length : 0);
  return value;
}

// The arguments after the program name, each preceded by a space.
std::string Arguments() {
  std::string text;
  int count = 0;
  if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) text += " " + zm::Sys::Utf8Of(wide[i]);
    ::LocalFree(wide);
  }
  return text;
}

// The last bytes of the file, where the trailer is; empty when the file cannot be read.
std::string Tail(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string tail;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file, &size)) {
    const LONGLONG want = size.QuadPart < 64 ? size.QuadPart : 64;
    LARGE_INTEGER from{};
    from.QuadPart = size.QuadPart - want;
    tail.resize(static_cast<std::size_t>(want));
    DWORD read = 0;
    if (!::SetFilePointerEx(file, from, nullptr, FILE_BEGIN) ||
        !::ReadFile(file, tail.data(), static_cast<DWORD>(want), &read, nullptr))
      read = 0;
    tail.resize(read);
  }
  ::CloseHandle(file);
  return tail;
}

}  // namespace

int main() {
  const std::string tail = Tail(OwnPath());
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (tail.ends_with(zm::test::kNewLauncherTrailer)) {
    Write(out, "new launcher [" + zm::Sys::Utf8Of(Variable(L"ZM_LAUNCHER_UPDATED")) + "]" + Arguments() + "\n");
    return 0;
  }
  const std::optional<int> code = zm::test::ClientTrailerCode(tail);
  if (!code) {
    // A copy without a trailer is a fault of the test, not a client that ended well.
    Write(::GetStdHandle(STD_ERROR_HANDLE), "the stand-in program has no role at its end\n");
    return 125;
  }
  Write(out, "client ran in " + zm::Sys::Utf8Of(WorkingFolder()) + "\n");
  return *code;
}
