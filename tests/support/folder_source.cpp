/*
 * Serves release files by reading each one whole from below a root folder. ReadAsync returns the
 * bytes and throws when they exceed max_bytes. DownloadAsync writes them to the part file and
 * reports the full size once.
 */
#include "support/folder_source.h"

#include "updates/common/errors.h"
#include "updates/disk/streams.h"

namespace zm::test {

Bytes FolderSource::ReadAsync(std::string_view path, int64_t max_bytes, std::stop_token) {
  Bytes bytes = ReadFileBytes(root_ / path);
  if (static_cast<int64_t>(bytes.size()) > max_bytes) throw InvalidDataError(std::string(path) + " is too big");
  return bytes;
}

void FolderSource::DownloadAsync(std::string_view path, const std::filesystem::path& part_file, int64_t,
                                 const ByteProgress& progress, std::stop_token) {
  const Bytes bytes = ReadFileBytes(root_ / path);
  FileOutputStream out(part_file);
  out.Write(bytes);
  out.Close();
  if (progress) progress(static_cast<int64_t>(bytes.size()));
}

}  // namespace zm::test
