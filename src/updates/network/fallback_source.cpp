#include "updates/network/fallback_source.h"

#include <utility>

#include "updates/common/errors.h"

namespace zm {

FallbackSource::FallbackSource(std::shared_ptr<IReleaseSource> primary, std::shared_ptr<IReleaseSource> fallback)
    : primary_(std::move(primary)), fallback_(std::move(fallback)), current_(primary_) {
  if (!primary_ || !fallback_) throw ArgumentError("a fallback source needs two sources");
}

void FallbackSource::SetCurrent(std::shared_ptr<IReleaseSource> current) {
  if (!current) throw ArgumentError("a fallback source needs a current source");
  current_ = std::move(current);
}

std::string FallbackSource::Describe() const { return current_->Describe(); }

Bytes FallbackSource::ReadAsync(std::string_view path, int64_t max_bytes, std::stop_token token) {
  return current_->ReadAsync(path, max_bytes, std::move(token));
}

void FallbackSource::DownloadAsync(std::string_view path, const std::filesystem::path& part_file, int64_t size,
                                   const ByteProgress& progress, std::stop_token token) {
  current_->DownloadAsync(path, part_file, size, progress, std::move(token));
}

}  // namespace zm
