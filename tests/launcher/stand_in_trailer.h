// What a copy of the Windows stand-in program does, carried at the end of its own file: the
// console tests append a trailer to one built program, so that each role and exit code gives a
// release file of its own, and the program reads the trailer back. Windows loads only the image
// and ignores what follows it.
//
// Header-only and free of the engine, since the stand-in program includes it too.
#pragma once

#include <charconv>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>

namespace zm::test {

inline constexpr std::string_view kClientTrailerMark = "\nzm-client-exit ";
inline constexpr std::string_view kNewLauncherTrailer = "\nzm-new-launcher\n";

// The client role: the mark, the exit code in decimal, a line feed.
inline std::string ClientTrailer(int code) {
  return std::string(kClientTrailerMark) + std::to_string(code) + "\n";
}

// The client's exit code when tail (the last bytes of the file) ends in a client trailer.
inline std::optional<int> ClientTrailerCode(std::string_view tail) {
  const std::size_t mark = tail.rfind(kClientTrailerMark);
  if (mark == std::string_view::npos || !tail.ends_with('\n')) return std::nullopt;
  const std::string_view digits =
      tail.substr(mark + kClientTrailerMark.size(), tail.size() - 1 - mark - kClientTrailerMark.size());
  int code = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (digits.empty() || digits.front() == '-' || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return code;
}

}  // namespace zm::test
