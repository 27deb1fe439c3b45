/*
 * On Windows, opens the desktop window once per process while standard output and standard error
 * point at NUL, then restores both handles; elsewhere the body is empty.
 */
#include "support/quiet_desktop.h"

#ifdef _WIN32
#include <windows.h>

#include <mutex>
#endif

namespace zm::test {

void OpenDesktopQuietly() {
#ifdef _WIN32
  static std::once_flag once;
  std::call_once(once, [] {
    HANDLE nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
    // When NUL cannot be opened the streams are left alone, and the once flag still counts as
    // done.
    if (nul == INVALID_HANDLE_VALUE) return;
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE errors = ::GetStdHandle(STD_ERROR_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, nul);
    ::SetStdHandle(STD_ERROR_HANDLE, nul);
    (void)::GetDesktopWindow();
    ::SetStdHandle(STD_OUTPUT_HANDLE, output);
    ::SetStdHandle(STD_ERROR_HANDLE, errors);
    ::CloseHandle(nul);
  });
#endif
}

}  // namespace zm::test
