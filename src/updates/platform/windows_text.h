// UTF-8 and UTF-16 texts on Windows, where the system speaks UTF-16 and the engine UTF-8.
// Pure functions; any thread. Windows builds only.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

namespace zm::Sys {

// Ill-formed input is replaced by U+FFFD, as the system's converter does.
std::wstring WideOf(std::string_view utf8);
std::string Utf8Of(std::wstring_view wide);

// The system's message for a Win32 error code, without the final line end and period.
std::string MessageOf(unsigned long error);

}  // namespace zm::Sys

#endif  // _WIN32
