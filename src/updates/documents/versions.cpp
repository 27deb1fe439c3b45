/*
 * Parses release and launcher versions with one shared splitter, then applies the range checks of
 * each syntax. Launcher versions are also written back as text.
 */
#include "updates/documents/versions.h"

#include <array>
#include <charconv>
#include <cstddef>

namespace zm {
namespace {

// Splits text at every '.' into exactly N decimal parts of 1 to 9 digits; nine digits always fit
// in 32 bits, so no part can overflow.
template <std::size_t N>
std::optional<std::array<int32_t, N>> ParseParts(std::string_view text) {
  std::array<int32_t, N> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t dot = text.find('.', start);
    const bool last = i + 1 == N;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::string_view part = text.substr(start, last ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 9) return std::nullopt;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    // The result is not checked because every character is a digit and nine digits always fit.
    std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::optional<ReleaseVersion> ReleaseVersion::Parse(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto parts = ParseParts<4>(*text);
  if (!parts) return std::nullopt;
  const auto [year, month, day, build] = *parts;
  if (month < 1 || month > 12 || day < 1 || day > 31 || build < 1) return std::nullopt;
  return ReleaseVersion{year, month, day, build};
}

std::optional<LauncherVersion> LauncherVersion::Parse(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto parts = ParseParts<3>(*text);
  if (!parts) return std::nullopt;
  // Three parts leave the revision unset at -1.
  return LauncherVersion{(*parts)[0], (*parts)[1], (*parts)[2], -1};
}

std::string LauncherVersion::Of(const std::optional<LauncherVersion>& version) {
  if (!version) return "0.0.0";
  // An unset build is written as 0, so {2, 1, -1, -1} gives "2.1.0".
  return std::to_string(version->Major) + "." + std::to_string(version->Minor) + "." +
         std::to_string(version->Build < 0 ? 0 : version->Build);
}

}  // namespace zm
