// What a check hands to the download and the apply, and what the apply reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"
#include "updates/plan/fetch_list.h"

namespace zm {

// The result of one check, passed back unchanged into the download and the apply of the same
// folder. Built only by Installer::CheckAsync and Check::Done.
//
// Invariants: UpToDate and Skipped are never both set; when either is, Fetch and Packs are empty
// and Bytes and SeedsKept are 0; Fetch holds no link; Packs is non-empty only on a first install.
struct UpdatePlan {
  ChannelFile Channel;
  std::optional<InstalledState> Installed;
  FileMap Files;                          // the target release's complete file list
  std::vector<PackRef> Packs;             // packs of a first install, else empty
  FetchList Fetch;                        // files to stage, in ordinal order of their paths
  int64_t Bytes = 0;                       // expected transfer
  int32_t SeedsKept = 0;
  bool UpToDate = false;
  bool Skipped = false;
};

// The result of an apply. The three counters are the installer's running totals.
class InstallReport {
 public:
  InstallReport(std::string version, std::optional<std::string> from, bool up_to_date, int32_t added,
                int32_t replaced, int32_t removed, int32_t seeds_kept, int32_t patched, int32_t from_packs,
                int64_t downloaded)
      : version_(std::move(version)),
        from_(std::move(from)),
        up_to_date_(up_to_date),
        added_(added),
        replaced_(replaced),
        removed_(removed),
        seeds_kept_(seeds_kept),
        patched_(patched),
        from_packs_(from_packs),
        downloaded_(downloaded) {}

  const std::string& Version() const { return version_; }
  const std::optional<std::string>& From() const { return from_; }
  bool UpToDate() const { return up_to_date_; }
  int32_t Added() const { return added_; }
  int32_t Replaced() const { return replaced_; }
  int32_t Removed() const { return removed_; }
  int32_t SeedsKept() const { return seeds_kept_; }
  int32_t Patched() const { return patched_; }
  int32_t FromPacks() const { return from_packs_; }
  int64_t Downloaded() const { return downloaded_; }

  bool operator==(const InstallReport&) const = default;

 private:
  std::string version_;
  std::optional<std::string> from_;
  bool up_to_date_;
  int32_t added_;
  int32_t replaced_;
  int32_t removed_;
  int32_t seeds_kept_;
  int32_t patched_;
  int32_t from_packs_;
  int64_t downloaded_;
};

}  // namespace zm
