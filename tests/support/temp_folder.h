// A temporary folder owned by one test: created empty, removed with everything in it.
#pragma once

#include <filesystem>
#include <string_view>

#include "updates/common/bytes.h"

namespace zm::test {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // Writes a file below the folder, creating its parent folders.
  std::filesystem::path Write(std::string_view relative, std::string_view content) const;
  std::filesystem::path Write(std::string_view relative, ByteView content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace zm::test
