// Publishes test releases into a folder in the update server's layout: objects, patches, packs,
// full and delta manifests, release notes, and a channel file signed with the test key. Serve
// the folder with the in-process test server or nginx.
//
// One publisher belongs to one test thread. It remembers what it published so that later
// releases get patches and deltas against earlier ones.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updates/common/bytes.h"
#include "updates/documents/release_documents.h"

namespace zm::test {

// One path of a test release: a file with its content and flags, or a link.
struct FileSpec {
  std::string content;
  bool exec = false;
  bool seed = false;
  std::optional<std::string> link = std::nullopt;

  static FileSpec File(std::string content) { return FileSpec{std::move(content), false, false, std::nullopt}; }
  static FileSpec Exec(std::string content) { return FileSpec{std::move(content), true, false, std::nullopt}; }
  static FileSpec Seed(std::string content) { return FileSpec{std::move(content), false, true, std::nullopt}; }
  static FileSpec Link(std::string target) { return FileSpec{{}, false, false, std::move(target)}; }
};
using FileSpecs = std::vector<std::pair<std::string, FileSpec>>;

// One entry of a hand-made tar archive, for packs and launcher archives that must be refused.
struct TarEntrySpec {
  std::string name;
  std::string content;
  // '0' a regular file, '2' a symbolic link, '5' a folder; any other flag ('7', 'S', NUL)
  // marks a regular file's header with it as it stands
  char type = '0';
  std::string target = {};   // a link's target

  static TarEntrySpec File(std::string name, std::string content) {
    return TarEntrySpec{std::move(name), std::move(content), '0', {}};
  }
  static TarEntrySpec Link(std::string name, std::string target) {
    return TarEntrySpec{std::move(name), {}, '2', std::move(target)};
  }
};

struct ReleaseSpec {
  std::string version;
  FileSpecs files = {};
  std::string platform = "linux-x64";
  // Number of packs the release's non-empty files are spread over; 0 publishes no packs.
  int packs = 0;
  // Earlier published versions (same platform) that get a delta manifest to this release.
  std::vector<std::string> deltas_from = {};
  // Publish patches from every earlier published content of the same path.
  bool patches = true;
  // What makes those patches (old content, new content); none: MakePatch.
  std::function<Bytes(ByteView old, ByteView now)> make_patch = nullptr;
  std::optional<std::string> notes = std::nullopt;
};

struct ChannelSpec {
  std::string version;
  int64_t serial = 1;
  // Platforms whose published manifests the channel names.
  std::vector<std::string> platforms = {"linux-x64"};
  // Name the deltas that were published for the release.
  bool deltas = true;
  // Raw JSON texts of the channel's login values and announced update address.
  std::optional<std::string> login = std::nullopt;
  std::optional<std::string> update_url = std::nullopt;
  std::optional<LauncherRelease> launcher = std::nullopt;
  // The key id written into the signature file, and whether the signature is made with the
  // test key at all (false writes a signature of zeros).
  std::string key_id = "zm-release-1";
  bool sign = true;
};

class ReleasePublisher {
 public:
  explicit ReleasePublisher(std::filesystem::path root);

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path PathOf(std::string_view server_path) const { return root_ / server_path; }

  // Publishes every server file of a release and returns its manifest.
  const Manifest& Publish(const ReleaseSpec& spec);

  // Writes channels/stable.json and its signature for a published release; returns the channel.
  ChannelFile WriteChannel(const ChannelSpec& spec);

  // What was published for a version and platform.
  const Manifest& ManifestOf(std::string_view version, std::string_view platform = "linux-x64") const;
  const FileEntry& EntryOf(std::string_view version, std::string_view path,
                           std::string_view platform = "linux-x64") const;

  // Packs the files (contents only, in their order) as a launcher archive, one zstd stream over
  // a tar, at launcher/{version}/{platform}.tar.zst; returns its reference.
  FileRef PublishLauncher(std::string_view version, const FileSpecs& files,
                          std::string_view platform = "linux-x64") const;

  // Writes a server file (for tampering and for files the publisher does not make).
  void Put(std::string_view server_path, ByteView bytes) const;
  void Put(std::string_view server_path, std::string_view text) const { Put(server_path, AsBytes(text)); }

  static Bytes Compress(ByteView bytes, int level = 3);
  // A patch in zstd's patch-from form that turns old into now.
  static Bytes MakePatch(ByteView old, ByteView now);
  // A pack (tar, then zstd) of exactly these entries in this order.
  // A tar of the entries, names stored exactly as given; MakePack compresses it as a pack.
  static Bytes MakeTar(const std::vector<TarEntrySpec>& entries);
  static Bytes MakePack(const std::vector<TarEntrySpec>& entries) { return Compress(MakeTar(entries)); }

 private:
  struct Published {
    Manifest manifest;
    FileRef manifest_ref;
    FileRefMap deltas;
    std::optional<FileRef> notes;
    std::map<std::string, std::string> contents;  // path -> content of files (not links)
  };

  FileRef PutRef(std::string_view server_path, ByteView bytes) const;
  std::vector<PackRef> PublishPacks(const ReleaseSpec& spec);
  const Published& Find(std::string_view version, std::string_view platform) const;

  std::filesystem::path root_;
  std::map<std::pair<std::string, std::string>, Published> published_;  // (version, platform)
  std::vector<std::pair<std::string, std::string>> order_;             // publication order
};

}  // namespace zm::test
