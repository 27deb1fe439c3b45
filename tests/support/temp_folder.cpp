/*
 * Creates an empty folder with a unique name under the system temp directory, and removes it with
 * everything in it on destruction, ignoring errors. Write puts files below it. On POSIX, mkdtemp
 * picks the name. On Windows, 8 random bytes become a 16-hex-digit name, and each of up to 100
 * attempts takes fresh bytes.
 */
#include "support/temp_folder.h"

#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include "updates/security/random_bytes.h"
#endif

namespace zm::test {

#ifdef _WIN32
// Windows has no mkdtemp: a random name, made only if no folder has it yet.
TempFolder::TempFolder() {
  // Each byte becomes two characters, high nibble first; for example 0xa7 gives "a7".
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t id[8];
    // If the random source fails, the loop stops and the constructor throws at the end.
    if (!RandomBytes(id)) break;
    std::string name = "zm-test-";
    for (uint8_t b : id) {
      name += kDigits[b >> 4];
      name += kDigits[b & 15];
    }
    std::filesystem::path candidate = std::filesystem::temp_directory_path() / name;
    // create_directory returns false when the folder already exists, so a name clash moves on to
    // the next attempt instead of sharing a folder.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}
#else
TempFolder::TempFolder() {
  std::string templ = (std::filesystem::temp_directory_path() / "zm-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place in the buffer, so templ then holds the path it created.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}
#endif

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempFolder::Write(std::string_view relative, std::string_view content) const {
  return Write(relative, AsBytes(content));
}

std::filesystem::path TempFolder::Write(std::string_view relative, ByteView content) const {
  std::filesystem::path target = path_ / relative;
  std::filesystem::create_directories(target.parent_path());
  // trunc replaces any earlier content, so writing the same path twice leaves only the second
  // content.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
  return target;
}

}  // namespace zm::test
