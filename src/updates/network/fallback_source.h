// A saved update address in front of the default one: requests go to Current, which starts as
// the saved address's source and is settled once per run by the first channel read.
#pragma once

#include <memory>

#include "updates/network/release_source.h"

namespace zm {

// Current and Settled are written only by the channel read, which runs before any download of
// the run; the three interface members may then be called from several threads at once. Both
// sources are shared with the creator and live as long as this source.
class FallbackSource final : public IReleaseSource {
 public:
  FallbackSource(std::shared_ptr<IReleaseSource> primary, std::shared_ptr<IReleaseSource> fallback);

  const std::shared_ptr<IReleaseSource>& Primary() const { return primary_; }
  const std::shared_ptr<IReleaseSource>& Fallback() const { return fallback_; }
  const std::shared_ptr<IReleaseSource>& Current() const { return current_; }
  void SetCurrent(std::shared_ptr<IReleaseSource> current);
  bool Settled() const { return settled_; }
  void SetSettled(bool settled) { settled_ = settled; }

  // Each forwards to Current (and through it, when it is a FallbackSource, to its current one).
  std::string Describe() const override;
  Bytes ReadAsync(std::string_view path, int64_t max_bytes, std::stop_token token) override;
  void DownloadAsync(std::string_view path, const std::filesystem::path& part_file, int64_t size,
                     const ByteProgress& progress, std::stop_token token) override;

 private:
  std::shared_ptr<IReleaseSource> primary_;
  std::shared_ptr<IReleaseSource> fallback_;
  std::shared_ptr<IReleaseSource> current_;
  bool settled_ = false;
};

}  // namespace zm
