// The engine's errors for a failed system call, with the system's own text.
#pragma once

#include <string>

namespace zm {

// Throws an IoError built from errno and a context ("{context}: {system text}"), mapping EACCES,
// EPERM and EROFS to AccessDeniedError. Where the number alone would leave a player guessing (a
// read-only drive, a file beyond the size limit, a path beyond the length limit, on Windows a
// file that another program holds), the line says so in words and keeps the system's own text
// beside it; on Windows that is the Windows error's message.
[[noreturn]] void ThrowErrno(const std::string& context, int error);
[[noreturn]] void ThrowErrno(const std::string& context);

}  // namespace zm
