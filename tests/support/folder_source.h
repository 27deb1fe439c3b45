// A release source that serves a publisher's folder straight from the disk, without a network,
// so that a forked child (or a test that needs no transfer faults) can fetch. Blocking; safe on
// any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "updates/network/release_source.h"

namespace zm::test {

class FolderSource final : public IReleaseSource {
 public:
  explicit FolderSource(std::filesystem::path root) : root_(std::move(root)) {}
  std::string Describe() const override { return root_.string(); }
  Bytes ReadAsync(std::string_view path, int64_t max_bytes, std::stop_token) override;
  void DownloadAsync(std::string_view path, const std::filesystem::path& part_file, int64_t,
                     const ByteProgress& progress, std::stop_token) override;

 private:
  std::filesystem::path root_;
};

}  // namespace zm::test
