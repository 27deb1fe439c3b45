// Staging: every file of a plan's fetch brought into client/.zm/staging/<version>/files, from
// packs, patches against installed files or whole objects, each verified by size and SHA-256
// before it counts as staged.
//
// Every function blocks its calling thread; the ...Async ones end with CancelledError when their
// stop token fires. They may run on several threads at once for different files of one folder,
// whose lock the caller holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "updates/disk/streams.h"
#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"
#include "updates/installer/engine.h"
#include "updates/network/release_source.h"
#include "updates/plan/fetch_list.h"
#include "updates/plan/install_progress.h"

namespace zm::Staging {

// Progress of one download or repair fetch. Report and FileBytes::Report run on the fetching
// threads, several at once; the callback must accept concurrent calls.
class Meter {
 public:
  Meter(InstallProgressCallback progress, int64_t total) : progress_(std::move(progress)), total_(total) {}

  // One transfer's share of the meter; Report takes the bytes added since the last report.
  // Refers to its meter, which must outlive it.
  class FileBytes {
   public:
    FileBytes(Meter& meter, std::string label, int64_t total)
        : meter_(meter), label_(std::move(label)), total_(total) {}
    void Report(int64_t bytes);
    ByteProgress Callback() {
      return [this](int64_t bytes) { Report(bytes); };
    }

   private:
    Meter& meter_;
    std::string label_;
    int64_t total_;
    std::atomic<int64_t> done_{0};
  };

  // Reports the end of the operation: Done = Total, no file.
  void Finish();
  int64_t Total() const { return total_; }
  int64_t DoneBytes() const { return done_.load(); }

 private:
  InstallProgressCallback progress_;
  int64_t total_;
  std::atomic<int64_t> done_{0};
};

// One file by a patch against the installed copy (when installed is given and a patch
// applies) or as a whole object.
void FetchFileAsync(Engine& engine, const std::filesystem::path& folder, const std::filesystem::path& files,
                    const std::filesystem::path& download, const std::string& path, const FileEntry& entry,
                    const InstalledState* installed, Meter& meter, std::stop_token token);
// The wanted files of one pack, read out of the pack as it is decoded.
void FetchPackAsync(Engine& engine, const PackRef& pack, const std::filesystem::path& files,
                    const std::filesystem::path& download, const FetchList& fetch, Meter& meter, std::stop_token token);
// Transfers a server file into dest through dest.part, checked by size and, when given, hash.
void DownloadPinnedAsync(Engine& engine, std::string_view server_path, const std::filesystem::path& dest, int64_t size,
                         const std::optional<std::string>& sha256, const ByteProgress& progress, std::stop_token token);
// Copies stream into dest while hashing it; raises "{label} does not match the signed release"
// unless the bytes are exactly the entry's size and SHA-256.
void WriteCheckedAsync(InputStream& stream, const std::filesystem::path& dest, std::string_view label,
                       const FileEntry& entry, std::stop_token token);
bool Verified(const std::filesystem::path& path, const FileEntry& entry);
// A file or folder exists at path, or path is a symbolic link (even a dangling one).
bool Present(const std::filesystem::path& path);

}  // namespace zm::Staging
