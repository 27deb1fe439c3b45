/*
 * Builds test releases on disk in the update server's layout. Publish stores each file as a zstd
 * object named by the SHA-256 of its content, adds patches from earlier contents of the same path
 * and platform, spreads files over packs, and writes a compressed manifest plus delta manifests
 * against named earlier versions. Each published (version, platform) is kept in published_ with
 * its file contents, and order_ keeps publication order, so a Publish or WriteChannel call depends
 * on the Publish calls before it. WriteChannel gathers the published manifest, delta and notes
 * references into the stable channel and its signature file.
 */
#include "support/release_publisher.h"

#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/test_signing.h"
#include "updates/codecs/tar_reader.h"
#include "updates/documents/server_layout.h"
#include "updates/documents/state_documents.h"
#include "updates/json/format.h"
#include "updates/security/hashing.h"

namespace zm::test {
namespace {

// Picks the RawJson kind from the first character alone, without parsing the rest: an empty text
// counts as null, and anything not matched below, such as a digit or '-', is a number.
RawJson ParseRaw(const std::string& text) {
  // The test writes these texts itself; the first character tells the kind.
  RawJson::Kind kind = RawJson::Kind::Number;
  switch (text.empty() ? 'n' : text.front()) {
    case '{': kind = RawJson::Kind::Object; break;
    case '[': kind = RawJson::Kind::Array; break;
    case '"': kind = RawJson::Kind::String; break;
    case 't': kind = RawJson::Kind::True; break;
    case 'f': kind = RawJson::Kind::False; break;
    case 'n': kind = RawJson::Kind::Null; break;
    default: break;
  }
  return RawJson(kind, text);
}

// Turns a zstd size-or-error result into std::runtime_error carrying zstd's error name.
void CheckZstd(std::size_t code) {
  if (ZSTD_isError(code)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(code));
}


}  // namespace

ReleasePublisher::ReleasePublisher(std::filesystem::path root) : root_(std::move(root)) {
  // The root exists from construction on, even before anything is published.
  std::filesystem::create_directories(root_);
}

Bytes ReleasePublisher::Compress(ByteView bytes, int level) {
  // Allocates zstd's worst-case bound, then shrinks to the size actually written.
  Bytes out(ZSTD_compressBound(bytes.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  CheckZstd(n);
  out.resize(n);
  return out;
}

namespace {

// Gives the header of each entry whose spec asks for a type flag that libarchive does not write
// ('7', 'S', the old-style NUL) that flag, and its checksum again. The entries were written as
// regular files, in order, each behind any extended headers of its own.
void SetStoredTypes(Bytes& tar, const std::vector<TarEntrySpec>& entries) {
  constexpr std::size_t kBlock = 512;
  std::size_t at = 0;
  for (const TarEntrySpec& spec : entries) {
    for (;;) {
      if (at + kBlock > tar.size()) throw std::runtime_error("tar: an entry's header is missing");
      uint8_t* header = tar.data() + at;
      const char type = static_cast<char>(header[156]);
      // The size field is 11 octal digits at offset 124; an entry of 1000 bytes is followed by two
      // data blocks, so at advances 512 + 1024 = 1536 bytes to the next header.
      const std::size_t size = std::stoull(std::string(reinterpret_cast<const char*>(header + 124), 11), nullptr, 8);
      at += kBlock + (size + kBlock - 1) / kBlock * kBlock;
      // pax extended ('x') and global ('g') headers come before the entry they describe, so they
      // are stepped over without consuming a spec.
      if (type == 'x' || type == 'g') continue;
      // Regular files, links and folders already carry the right flag from libarchive; only other
      // flags are patched in.
      if (spec.type != '0' && spec.type != '2' && spec.type != '5') {
        header[156] = static_cast<uint8_t>(spec.type);
        // The checksum is the byte sum of the whole header with the checksum field counted as
        // eight spaces, so the field is blanked before summing.
        std::fill(header + 148, header + 156, ' ');
        unsigned sum = 0;
        for (std::size_t i = 0; i < kBlock; ++i) sum += header[i];
        char field[8];
        std::snprintf(field, sizeof field, "%06o", sum);
        std::copy(field, field + 7, header + 148);  // six digits and their NUL; the space stays
      }
      break;
    }
  }
}

}  // namespace

Bytes ReleasePublisher::MakeTar(const std::vector<TarEntrySpec>& entries) {
  const Utf8Names names;
  archive* writer = archive_write_new();
  archive_write_set_format_pax_restricted(writer);
  // The memory writer cannot grow its buffer, so it is sized up front: 1 MiB plus each entry's
  // content and 2048 bytes for its headers and block padding.
  std::size_t capacity = 1 << 20;
  for (const auto& spec : entries) capacity += spec.content.size() + 2048;
  Bytes buffer(capacity);
  std::size_t used = 0;
  if (archive_write_open_memory(writer, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(writer));
  for (const auto& spec : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, spec.name.c_str());
    // Links and folders are written with size 0 and no data; every other type, including those
    // SetStoredTypes rewrites, is written as a regular file with its content.
    bool file = spec.type != '2' && spec.type != '5';
    archive_entry_set_filetype(entry, spec.type == '2' ? AE_IFLNK : spec.type == '5' ? AE_IFDIR : AE_IFREG);
    if (spec.type == '2') archive_entry_set_symlink_utf8(entry, spec.target.c_str());
    archive_entry_set_size(entry, file ? static_cast<la_int64_t>(spec.content.size()) : 0);
    archive_entry_set_perm(entry, file ? 0644 : 0755);
    if (archive_write_header(writer, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer));
    if (file) archive_write_data(writer, spec.content.data(), spec.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  buffer.resize(used);
  // Runs after the archive is closed and trimmed to used, because it walks the finished headers in
  // entry order.
  SetStoredTypes(buffer, entries);
  return buffer;
}

Bytes ReleasePublisher::MakePatch(ByteView old, ByteView now) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  int window_log = 10;
  while ((std::size_t{1} << window_log) < old.size() + now.size() && window_log < 31) ++window_log;
  CheckZstd(ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log));
  // The prefix makes old the reference for the next compression only, so old must stay alive until
  // ZSTD_compress2 returns.
  CheckZstd(ZSTD_CCtx_refPrefix(context, old.data(), old.size()));
  Bytes out(ZSTD_compressBound(now.size()));
  std::size_t n = ZSTD_compress2(context, out.data(), out.size(), now.data(), now.size());
  ZSTD_freeCCtx(context);
  CheckZstd(n);
  out.resize(n);
  return out;
}

void ReleasePublisher::Put(std::string_view server_path, ByteView bytes) const {
  std::filesystem::path target = PathOf(server_path);
  std::filesystem::create_directories(target.parent_path());
  // Creates missing folders and replaces any existing file at that server path.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

FileRef ReleasePublisher::PutRef(std::string_view server_path, ByteView bytes) const {
  Put(server_path, bytes);
  // The reference's SHA-256 and size are of the bytes as stored, so a compressed file is
  // referenced by its compressed form.
  return FileRef(std::string(server_path), Sha256::Hex(bytes), static_cast<int64_t>(bytes.size()));
}

FileRef ReleasePublisher::PublishLauncher(std::string_view version, const FileSpecs& files,
                                          std::string_view platform) const {
  std::vector<TarEntrySpec> entries;
  // Only names and contents go into the archive; the exec, seed and link fields of the specs are
  // not carried over.
  for (const auto& [name, spec] : files) entries.push_back(TarEntrySpec::File(name, spec.content));
  return PutRef(Format::LauncherPath(version, platform), MakePack(entries));
}

const ReleasePublisher::Published& ReleasePublisher::Find(std::string_view version,
                                                          std::string_view platform) const {
  // Releases are keyed by (version, platform); asking for an unpublished pair is a mistake in the
  // test, hence std::logic_error.
  auto found = published_.find({std::string(version), std::string(platform)});
  if (found == published_.end())
    throw std::logic_error("release " + std::string(version) + " " + std::string(platform) + " is not published");
  return found->second;
}

const Manifest& ReleasePublisher::ManifestOf(std::string_view version, std::string_view platform) const {
  return Find(version, platform).manifest;
}

const FileEntry& ReleasePublisher::EntryOf(std::string_view version, std::string_view path,
                                           std::string_view platform) const {
  // Find throws when the release is unknown; this throws when its manifest has no such path.
  const FileEntry* entry = ManifestOf(version, platform).Files()->Find(path);
  if (entry == nullptr) throw std::logic_error("no " + std::string(path) + " in " + std::string(version));
  return *entry;
}

std::vector<PackRef> ReleasePublisher::PublishPacks(const ReleaseSpec& spec) {
  std::vector<PackRef> packs;
  if (spec.packs <= 0) return packs;
  // The tar reader yields no data for an empty entry, so empty files never go into packs.
  std::vector<std::vector<TarEntrySpec>> groups(static_cast<std::size_t>(spec.packs));
  std::size_t next = 0;
  for (const auto& [path, file] : spec.files) {
    if (file.link || file.content.empty()) continue;
    // Files are dealt round-robin over the groups in spec order, skipping links and empty files:
    // with packs = 2 and files a, b, c, group 1 gets a and c, group 2 gets b.
    groups[next++ % groups.size()].push_back(TarEntrySpec::File(path, file.content));
  }
  int number = 0;
  // number counts every group, empty or not, so names follow group position: the first group is
  // "base" and the third is "pack3" even when the second was empty and skipped.
  for (const auto& group : groups) {
    ++number;
    if (group.empty()) continue;
    int64_t unpacked = 0;
    for (const auto& entry : group) unpacked += static_cast<int64_t>(entry.content.size());
    Bytes pack = MakePack(group);
    std::string sha = Sha256::Hex(pack);
    // Each pack is stored under the SHA-256 of its compressed bytes; its reference records that
    // size, the entry count and the total unpacked content size.
    Put(Format::PackPath(sha), pack);
    packs.emplace_back(number == 1 ? "base" : "pack" + std::to_string(number), sha,
                       static_cast<int64_t>(pack.size()), static_cast<int32_t>(group.size()), unpacked);
  }
  return packs;
}

const Manifest& ReleasePublisher::Publish(const ReleaseSpec& spec) {
  Published release;
  FileMap files;
  for (const auto& [path, file] : spec.files) {
    if (file.link) {
      // A link has no object: its entry has size 0, an empty hash and the link target, and it gets
      // no contents record, so it never becomes a patch source.
      files.Set(path, FileEntry(0, "", 0, std::nullopt, std::nullopt, file.link));
      continue;
    }
    // The object is the zstd-compressed content but is named by the hash of the uncompressed
    // content.
    Bytes object = Compress(AsBytes(file.content));
    std::string sha = Sha256::Hex(AsBytes(file.content));
    Put(Format::ObjectPath(sha), object);
    std::optional<PatchMap> patches;
    if (spec.patches) {
      // Walks every earlier publication of this platform in publication order; each whose content
      // for this path differs yields a patch stored under the old and new hashes and listed by the
      // old hash with the patch size. Two earlier releases with the same old content write the
      // same patch path and map key again.
      for (const auto& key : order_) {
        if (key.second != spec.platform) continue;
        const auto& earlier = published_.at(key).contents;
        auto old = earlier.find(path);
        if (old == earlier.end() || old->second == file.content) continue;
        std::string old_sha = Sha256::Hex(AsBytes(old->second));
        Bytes patch = spec.make_patch ? spec.make_patch(AsBytes(old->second), AsBytes(file.content))
                                      : MakePatch(AsBytes(old->second), AsBytes(file.content));
        Put(Format::PatchPath(old_sha, sha), patch);
        if (!patches) patches.emplace();
        patches->Set(old_sha, static_cast<int64_t>(patch.size()));
      }
    }
    // seed and exec appear in the entry only when true; false leaves them absent rather than
    // false.
    files.Set(path, FileEntry(static_cast<int64_t>(file.content.size()), sha, static_cast<int64_t>(object.size()),
                              file.seed ? std::optional<bool>(true) : std::nullopt,
                              file.exec ? std::optional<bool>(true) : std::nullopt, std::nullopt, std::move(patches)));
    // Recorded so that later Publish calls can patch from this content.
    release.contents[path] = file.content;
  }

  // Packs are made after every object is written; the manifest is then serialized, compressed and
  // stored, and its reference kept for WriteChannel.
  release.manifest = Manifest(1, spec.version, spec.platform, "test-commit", "test-binary-commit", files,
                              PublishPacks(spec));
  release.manifest_ref = PutRef(Format::ManifestPath(spec.version, spec.platform),
                                Compress(Format::Write(release.manifest)));

  // Each delta lists entries that are new or differ from the earlier manifest, and paths that the
  // earlier manifest had but this one lacks; Find throws when that earlier version was not
  // published for this platform.
  for (const auto& from : spec.deltas_from) {
    const Manifest& old = Find(from, spec.platform).manifest;
    FileMap changed;
    for (const auto& [path, entry] : files) {
      const FileEntry* was = old.Files()->Find(path);
      if (was == nullptr || !(*was == entry)) changed.Set(path, entry);
    }
    std::vector<std::string> removed;
    for (const auto& [path, entry] : *old.Files())
      if (!files.Contains(path)) removed.push_back(path);
    DeltaManifest delta(1, spec.version, from, spec.platform, std::move(changed), std::move(removed));
    release.deltas.Set(from, PutRef(Format::DeltaPath(spec.version, spec.platform, from),
                                    Compress(Format::Write(delta))));
  }
  if (spec.notes) release.notes = PutRef(Format::NotesPath(spec.version), AsBytes(*spec.notes));

  auto key = std::make_pair(spec.version, spec.platform);
  // Republishing the same version and platform replaces its record but keeps its first place in
  // order_.
  if (!published_.contains(key)) order_.push_back(key);
  published_[key] = std::move(release);
  return published_[key].manifest;
}

ChannelFile ReleasePublisher::WriteChannel(const ChannelSpec& spec) {
  FileRefMap manifests;
  DeltaRefMap deltas;
  std::optional<FileRef> notes;
  for (const auto& platform : spec.platforms) {
    const Published& release = Find(spec.version, platform);
    manifests.Set(platform, release.manifest_ref);
    // Deltas are named for a platform only when the spec asks for them and that release had any.
    if (spec.deltas && !release.deltas.empty()) deltas.Set(platform, release.deltas);
    // With several platforms, the notes come from the last listed platform whose release had
    // notes.
    if (release.notes) notes = release.notes;
  }
  std::optional<RawJson> login, update_url;
  // Login and update-address texts are embedded as given, with their kind taken from ParseRaw.
  if (spec.login) login = ParseRaw(*spec.login);
  if (spec.update_url) update_url = ParseRaw(*spec.update_url);
  ChannelFile channel(1, "stable", spec.serial, spec.version, Timestamp::UtcNow(), false, 60, std::move(manifests),
                      deltas.empty() ? std::nullopt : std::optional<DeltaRefMap>(std::move(deltas)), spec.launcher,
                      notes, login, update_url);
  Bytes bytes = Format::Write(channel);
  Put(Format::ChannelPath("stable"), bytes);
  // An unsigned channel gets 64 zero bytes in base64, the length of an Ed25519 signature.
  std::string sig = spec.sign ? SignWithTestKey(bytes) : ToBase64(Bytes(64, 0));
  Put(Format::SignaturePath("stable"), Format::Write(SignatureFile(spec.key_id, "ed25519", sig)));
  return channel;
}

}  // namespace zm::test
