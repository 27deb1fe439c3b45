// The release documents that an update server publishes, as immutable values.
//
// Each record is built once through its all-members constructor (the JSON reader is the only
// code that builds them from documents) and compares by value, member by member. Members that a
// document may leave out are std::optional; a text or collection the document gives as null or
// leaves out reads as empty, except where the difference matters to the shape rules (the
// collections, which are optional so that a missing list can be told from an empty one).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "updates/common/ordered_map.h"
#include "updates/common/timestamp.h"
#include "updates/documents/raw_json.h"
#include "updates/documents/sha256_text.h"

namespace zm {

// A pinned reference to one server file: its path under the update address, SHA-256 and length.
class FileRef {
 public:
  FileRef() = default;
  FileRef(std::string path, std::string sha256, int64_t size)
      : path_(std::move(path)), sha256_(std::move(sha256)), size_(size) {}

  const std::string& Path() const { return path_; }
  const std::string& Sha256() const { return sha256_; }
  int64_t Size() const { return size_; }

  bool operator==(const FileRef&) const = default;

 private:
  std::string path_;
  std::string sha256_;
  int64_t size_ = 0;
};

using FileRefMap = OrderedMap<FileRef>;
using DeltaRefMap = OrderedMap<FileRefMap>;  // platform -> from-version -> delta manifest
using PatchMap = OrderedMap<int64_t>;        // old SHA-256 -> patch length

// The launcher build that the channel offers, with an archive per platform.
class LauncherRelease {
 public:
  LauncherRelease() = default;
  LauncherRelease(std::string version, std::optional<FileRefMap> platforms)
      : version_(std::move(version)), platforms_(std::move(platforms)) {}

  const std::string& Version() const { return version_; }
  const std::optional<FileRefMap>& Platforms() const { return platforms_; }

  bool operator==(const LauncherRelease&) const = default;

 private:
  std::string version_;
  std::optional<FileRefMap> platforms_;
};

// The channel file: the entry point of every check.
class ChannelFile {
 public:
  ChannelFile() = default;
  ChannelFile(int32_t schema, std::string channel, int64_t serial, std::string version,
              Timestamp published, bool required, int32_t remind_minutes,
              std::optional<FileRefMap> manifests, std::optional<DeltaRefMap> deltas = std::nullopt,
              std::optional<LauncherRelease> launcher = std::nullopt,
              std::optional<FileRef> notes = std::nullopt, std::optional<RawJson> login = std::nullopt,
              std::optional<RawJson> update_url = std::nullopt)
      : schema_(schema),
        channel_(std::move(channel)),
        serial_(serial),
        version_(std::move(version)),
        published_(published),
        required_(required),
        remind_minutes_(remind_minutes),
        manifests_(std::move(manifests)),
        deltas_(std::move(deltas)),
        launcher_(std::move(launcher)),
        notes_(std::move(notes)),
        login_(std::move(login)),
        update_url_(std::move(update_url)) {}

  int32_t Schema() const { return schema_; }
  const std::string& Channel() const { return channel_; }
  int64_t Serial() const { return serial_; }
  const std::string& Version() const { return version_; }
  const Timestamp& Published() const { return published_; }
  bool Required() const { return required_; }
  int32_t RemindMinutes() const { return remind_minutes_; }
  const std::optional<FileRefMap>& Manifests() const { return manifests_; }
  const std::optional<DeltaRefMap>& Deltas() const { return deltas_; }
  const std::optional<LauncherRelease>& Launcher() const { return launcher_; }
  const std::optional<FileRef>& Notes() const { return notes_; }
  const std::optional<RawJson>& Login() const { return login_; }
  const std::optional<RawJson>& UpdateUrl() const { return update_url_; }

  bool operator==(const ChannelFile&) const = default;

 private:
  int32_t schema_ = 0;
  std::string channel_;
  int64_t serial_ = 0;
  std::string version_;
  Timestamp published_;
  bool required_ = false;
  int32_t remind_minutes_ = 0;
  std::optional<FileRefMap> manifests_;
  std::optional<DeltaRefMap> deltas_;
  std::optional<LauncherRelease> launcher_;
  std::optional<FileRef> notes_;
  std::optional<RawJson> login_;
  std::optional<RawJson> update_url_;
};

// The signature file beside the channel file.
class SignatureFile {
 public:
  SignatureFile() = default;
  SignatureFile(std::optional<std::string> key, std::optional<std::string> alg,
                std::optional<std::string> sig)
      : key_(std::move(key)), alg_(std::move(alg)), sig_(std::move(sig)) {}

  // Absent when the document leaves the member out or gives null; the verifier refuses that.
  const std::optional<std::string>& Key() const { return key_; }
  const std::optional<std::string>& Alg() const { return alg_; }
  const std::optional<std::string>& Sig() const { return sig_; }

  bool operator==(const SignatureFile&) const = default;

 private:
  std::optional<std::string> key_;
  std::optional<std::string> alg_;
  std::optional<std::string> sig_;
};

// One file or link of a release, in a manifest, a delta and the installed state.
class FileEntry {
 public:
  FileEntry() = default;
  FileEntry(int64_t size, Sha256Text sha256, int64_t z, std::optional<bool> seed = std::nullopt,
            std::optional<bool> exec = std::nullopt, std::optional<std::string> link = std::nullopt,
            std::optional<PatchMap> patches = std::nullopt)
      : size_(size), sha256_(std::move(sha256)), z_(z), seed_(seed), exec_(exec) {
    if (link || patches) rare_ = std::make_shared<const Rare>(Rare{std::move(link), std::move(patches)});
  }

  int64_t Size() const { return size_; }
  const Sha256Text& Sha256() const { return sha256_; }
  int64_t Z() const { return z_; }
  const std::optional<bool>& Seed() const { return seed_; }
  const std::optional<bool>& Exec() const { return exec_; }
  const std::optional<std::string>& Link() const { return rare_ ? rare_->link : kNoLink; }
  const std::optional<PatchMap>& Patches() const { return rare_ ? rare_->patches : kNoPatches; }

  // false and absent mean the same for seed and exec.
  bool IsSeed() const { return seed_.value_or(false); }
  bool IsExec() const { return exec_.value_or(false); }
  bool IsLink() const { return Link().has_value(); }

  bool operator==(const FileEntry& other) const {
    return size_ == other.size_ && sha256_ == other.sha256_ && z_ == other.z_ && seed_ == other.seed_ &&
           exec_ == other.exec_ && Link() == other.Link() && Patches() == other.Patches();
  }

 private:
  // Links and patches are rare, while a release has many thousand entries that are copied
  // between documents and plans: they live in one block shared by the copies (the entry is
  // immutable), so that a plain file's entry stays small.
  struct Rare {
    std::optional<std::string> link;
    std::optional<PatchMap> patches;
  };
  inline static const std::optional<std::string> kNoLink{};
  inline static const std::optional<PatchMap> kNoPatches{};

  int64_t size_ = 0;
  Sha256Text sha256_;
  int64_t z_ = 0;
  std::optional<bool> seed_;
  std::optional<bool> exec_;
  std::shared_ptr<const Rare> rare_;
};

using FileMap = OrderedMap<FileEntry>;  // release path -> entry

// One zstd-compressed tar pack of a manifest, used for a first install.
class PackRef {
 public:
  PackRef() = default;
  PackRef(std::string name, std::string sha256, int64_t size, int32_t files, int64_t unpacked)
      : name_(std::move(name)), sha256_(std::move(sha256)), size_(size), files_(files), unpacked_(unpacked) {}

  const std::string& Name() const { return name_; }
  const std::string& Sha256() const { return sha256_; }
  int64_t Size() const { return size_; }
  int32_t Files() const { return files_; }
  int64_t Unpacked() const { return unpacked_; }

  bool operator==(const PackRef&) const = default;

 private:
  std::string name_;
  std::string sha256_;
  int64_t size_ = 0;
  int32_t files_ = 0;
  int64_t unpacked_ = 0;
};

// The full manifest of one release and platform.
class Manifest {
 public:
  Manifest() = default;
  Manifest(int32_t schema, std::string version, std::string platform, std::string commit,
           std::string binary_commit, std::optional<FileMap> files, std::optional<std::vector<PackRef>> packs)
      : schema_(schema),
        version_(std::move(version)),
        platform_(std::move(platform)),
        commit_(std::move(commit)),
        binary_commit_(std::move(binary_commit)),
        files_(std::move(files)),
        packs_(std::move(packs)) {}

  int32_t Schema() const { return schema_; }
  const std::string& Version() const { return version_; }
  const std::string& Platform() const { return platform_; }
  const std::string& Commit() const { return commit_; }
  const std::string& BinaryCommit() const { return binary_commit_; }
  const std::optional<FileMap>& Files() const { return files_; }
  const std::optional<std::vector<PackRef>>& Packs() const { return packs_; }
  // The file list moved out of a manifest that is read once and then dropped: a large list
  // costs more to copy than to read.
  std::optional<FileMap> TakeFiles() && { return std::move(files_); }

  bool operator==(const Manifest&) const = default;

 private:
  int32_t schema_ = 0;
  std::string version_;
  std::string platform_;
  std::string commit_;
  std::string binary_commit_;
  std::optional<FileMap> files_;
  std::optional<std::vector<PackRef>> packs_;
};

// The change from one earlier release to the current one for one platform.
class DeltaManifest {
 public:
  DeltaManifest() = default;
  DeltaManifest(int32_t schema, std::string version, std::string from, std::string platform,
                std::optional<FileMap> changed, std::optional<std::vector<std::string>> removed)
      : schema_(schema),
        version_(std::move(version)),
        from_(std::move(from)),
        platform_(std::move(platform)),
        changed_(std::move(changed)),
        removed_(std::move(removed)) {}

  int32_t Schema() const { return schema_; }
  const std::string& Version() const { return version_; }
  const std::string& From() const { return from_; }
  const std::string& Platform() const { return platform_; }
  const std::optional<FileMap>& Changed() const { return changed_; }
  const std::optional<std::vector<std::string>>& Removed() const { return removed_; }

  bool operator==(const DeltaManifest&) const = default;

 private:
  int32_t schema_ = 0;
  std::string version_;
  std::string from_;
  std::string platform_;
  std::optional<FileMap> changed_;
  std::optional<std::vector<std::string>> removed_;
};

}  // namespace zm
