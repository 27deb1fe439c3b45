// The texts of sizes, times left, counts and release notes that the window and the status lines
// show. Numbers never depend on the process locale: decimal point ".", thousands separator ",",
// and decimal units (1 KB = 1000 bytes). Decimals round half away from zero.
//
// Stateless: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zm::core::Text {

// "999 B", "1.5 KB", "1.0 MB", "2.50 GB". Values below 1000 (negative ones too) are whole bytes.
// The unit is chosen on the value before rounding, so 999,999 bytes read "1000.0 KB". The
// window's texts and the console's lines both use this one function.
std::string Bytes(int64_t bytes);

// "almost done" under a second; "{n} s left" and "about {n} min left" rounded up; from an hour on
// "about {h} h left" with one decimal.
std::string Left(double seconds);

// "1 file", else "{n} files".
std::string Files(int32_t count);

// "{done} of {total} files" with thousands separated by ","; "file" when total is 1.
std::string FilesOf(int32_t done, int32_t total);

// "1 client is", else "{n} clients are"; callers go on with " running ...".
std::string Clients(int32_t count);

// Flattens release notes (UTF-8, markdown-like) into plain text for the news panel: headings lose
// their '#' marks, "- " and "* " items become "• " bullets, "**" and "`" markers go, leading blank
// lines and runs of blank lines collapse, and text beyond 4000 UTF-16 code units is cut and ends
// with "…". A cut never splits a character.
std::string Notes(std::string_view markdown);

// The longest notes text kept, in UTF-16 code units, before the "…".
inline constexpr size_t kNotesLimit = 4000;

}  // namespace zm::core::Text
