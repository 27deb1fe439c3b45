// Download and staging: packs, patches and whole objects into client/.zm/staging/<version>.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <numeric>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "updates/codecs/patch_writer.h"
#include "updates/codecs/tar_reader.h"
#include "updates/codecs/zstd.h"
#include "updates/common/errors.h"
#include "updates/common/parallel_for.h"
#include "updates/common/threads.h"
#include "updates/disk/files.h"
#include "updates/disk/mapped_file.h"
#include "updates/documents/path_rules.h"
#include "updates/documents/server_layout.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/installer.h"
#include "updates/installer/path_limit.h"
#include "updates/installer/staging.h"
#include "updates/platform/files.h"
#include "updates/platform/system_errors.h"
#include "updates/security/hashing.h"
#include "updates/security/verified_files.h"

namespace zm {

namespace fs = std::filesystem;

namespace {

// The largest file a patch can produce or start from (the patch decoder's limit); larger files
// always come as whole objects.
constexpr int64_t kPatchLimit = 2147483647;
// Memory that the in-memory patches of this process (on drives where mapped writes do not land)
// may hold at once (installed copy, patch and output of each). A single patch that needs more
// runs alone. The mapped route holds none of these in the process's memory.
constexpr int64_t kPatchBudget = int64_t{512} << 20;
// Copy size of the checked write.
constexpr std::size_t kCopyChunk = 80 * 1024;
// Objects at least this large are decoded while their transfer arrives; smaller ones, once it
// is complete (a thread per file would cost more than it saves). Windows refuses a reader beside
// the part file's writer, so there every object is decoded after its transfer.
#ifdef _WIN32
constexpr int64_t kStreamedObject = INT64_MAX;
#else
constexpr int64_t kStreamedObject = int64_t{8} << 20;
#endif
// A large staged file goes to the disk in pieces of this size while it is being written, so
// that its writing overlaps the transfer and the hashing instead of waiting for the end.
constexpr int64_t kWritebackPiece = int64_t{8} << 20;
// Smaller staged files are left to the sync before the journal: started one by one, the writes
// of many thousand tiny files cost more than their overlap saves.
constexpr int64_t kWritebackMinimum = 128 * 1024;

std::string Mismatch(std::string_view what) { return std::string(what) + " does not match the signed release"; }

// A staged file must be on the disk before a journal names it. Where the whole file system is
// written out before the journal, that sync is the durability point and each staged file (but
// a small one) only starts its writing here, on the thread that wrote it, so that the sync waits only for what
// is still in flight; elsewhere (Windows) each staged file is flushed as it is closed.
// verified_sha256: the content the file was proved to hold, remembered with the file's
// identity so that the apply's check need not read it again.
template <class StagedFile>
void CloseStaged(StagedFile& file, const Sha256Text* verified_sha256) {
  if constexpr (Sys::kSyncsFileSystem) {
    if (file.Position() >= kWritebackMinimum) file.StartWriteback();
  } else {
    file.Sync();
  }
  const std::optional<Sys::Identity> identity = verified_sha256 != nullptr ? file.Identity() : std::nullopt;
  file.Close();
  if (identity) VerifiedFiles::Remember(*identity, *verified_sha256);
}

void ThrowIfStopped(const std::stop_token& token) {
  if (token.stop_requested()) throw CancelledError();
}

// Remembers whether reading its inner stream failed, so that a caller can tell a fault of the
// decoder (bad data in a complete transfer file) from a fault of the disk.
class WatchedInput final : public InputStream {
 public:
  WatchedInput(std::unique_ptr<InputStream> inner, bool& failed) : inner_(std::move(inner)), failed_(failed) {}
  std::size_t Read(std::span<uint8_t> buffer) override {
    try {
      return inner_->Read(buffer);
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

 private:
  std::unique_ptr<InputStream> inner_;
  bool& failed_;
};

// Ends a read with CancelledError once the token fires, so that long reads (a pack's entries
// that are passed over included) stop within one chunk.
class StoppableInput final : public InputStream {
 public:
  StoppableInput(InputStream& inner, std::stop_token token) : inner_(inner), token_(std::move(token)) {}
  std::size_t Read(std::span<uint8_t> buffer) override {
    ThrowIfStopped(token_);
    return inner_.Read(buffer);
  }

 private:
  InputStream& inner_;
  std::stop_token token_;
};

// Process-wide exclusive use of transfer files: two fetches of equal objects (or patches) name
// the same file in the download folder and must not write or delete it under each other.
class TransferLocks {
 public:
  class Held {
   public:
    Held(TransferLocks& locks, std::string key) : locks_(locks), key_(std::move(key)) {}
    ~Held() { locks_.Release(key_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    TransferLocks& locks_;
    std::string key_;
  };

  static TransferLocks& Instance() {
    static TransferLocks locks;
    return locks;
  }

  // Blocks until no other fetch holds key; CancelledError when the token fires first.
  std::unique_ptr<Held> Acquire(std::string key, const std::stop_token& token) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, token, [&] { return !held_.contains(key); })) throw CancelledError();
    held_.insert(key);
    return std::make_unique<Held>(*this, std::move(key));
  }

 private:
  void Release(const std::string& key) {
    {
      std::lock_guard lock(mutex_);
      held_.erase(key);
    }
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::set<std::string> held_;
};

// A counting semaphore of bytes that bounds the memory of the patches running at once.
class PatchBudget {
 public:
  class Share {
   public:
    Share(PatchBudget& budget, int64_t bytes) : budget_(budget), bytes_(bytes) {}
    ~Share() { budget_.Give(bytes_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    PatchBudget& budget_;
    int64_t bytes_;
  };

  static PatchBudget& Instance() {
    static PatchBudget budget(kPatchBudget);
    return budget;
  }

  explicit PatchBudget(int64_t capacity) : capacity_(capacity), left_(capacity) {}

  // Blocks until `bytes` (at most the whole budget) are free; CancelledError when the token
  // fires first.
  std::unique_ptr<Share> Take(int64_t bytes, const std::stop_token& token) {
    bytes = std::clamp<int64_t>(bytes, 0, capacity_);
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, token, [&] { return left_ >= bytes; })) throw CancelledError();
    left_ -= bytes;
    return std::make_unique<Share>(*this, bytes);
  }

 private:
  void Give(int64_t bytes) {
    {
      std::lock_guard lock(mutex_);
      left_ += bytes;
    }
    changed_.notify_all();
  }

  const int64_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int64_t left_;
};

// Reads a part file while a transfer is still writing it: a read that finds no new bytes waits
// until the transfer reports more (Grew) or ends (End). The transfer may rewrite the file from
// its start; what is read then is a mix, which the hash of the decoded file rejects.
class PartFollower final : public InputStream {
 public:
  explicit PartFollower(fs::path part) : part_(std::move(part)) {}
  ~PartFollower() override {
    if (fd_ >= 0) Sys::Close(fd_);
  }
  PartFollower(const PartFollower&) = delete;
  PartFollower& operator=(const PartFollower&) = delete;

  // On the transferring thread: more bytes are in the file.
  void Grew() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }
  // On the transferring thread: no more bytes come; complete tells whether the transfer ended
  // well (the rest of the file is then read to its end) or failed (reads fail at once).
  void End(bool complete) {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      complete_ = complete;
    }
    changed_.notify_all();
  }

  std::size_t Read(std::span<uint8_t> buffer) override {
    for (;;) {
      uint64_t generation;
      bool ended;
      {
        std::lock_guard lock(mutex_);
        if (ended_ && !complete_) throw CancelledError();
        generation = generation_;
        ended = ended_;
      }
      if (fd_ < 0) {
        fd_ = Sys::Open(part_, Sys::kRead);
        if (fd_ < 0 && (errno != ENOENT || ended)) ThrowErrno(part_.string());
      }
      if (fd_ >= 0) {
        const std::ptrdiff_t n = Sys::Read(fd_, buffer.data(), buffer.size());
        if (n < 0) ThrowErrno(part_.string());
        if (n > 0 || ended) return static_cast<std::size_t>(n);
      }
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return generation_ != generation || ended_; });
    }
  }

 private:
  const fs::path part_;
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t generation_ = 0;
  bool ended_ = false;
  bool complete_ = false;
};

// Hands a PartFollower owned elsewhere to a decoder that wants to own its input.
class FollowedInput final : public InputStream {
 public:
  explicit FollowedInput(PartFollower& follower) : follower_(follower) {}
  std::size_t Read(std::span<uint8_t> buffer) override { return follower_.Read(buffer); }

 private:
  PartFollower& follower_;
};

struct FetchResult {
  bool patched = false;
  bool in_place = false;  // patched into a mapping of the staged file
};

std::string ObjectFile(const FileEntry& entry) { return entry.Sha256().Hex() + ".zst"; }
std::string PatchFile(const Sha256Text& old_sha, const FileEntry& entry) {
  return old_sha.Hex() + "-" + entry.Sha256().Hex() + ".patch";
}

// Transfers an object and, on a second thread, decodes, hashes and writes it to staged while its
// bytes arrive, so that each byte is written and read once. True when the staged file verified;
// false when the transfer completed but the streamed write failed for any reason. A failed
// transfer or a stop propagates.
bool FetchStreamed(Engine& engine, const fs::path& object_path, const fs::path& staged, const std::string& path,
                   const FileEntry& entry, Staging::Meter& meter, const std::stop_token& token) {
  fs::path part = object_path;
  part += ".part";
  PartFollower follower(part);
  bool verified = false;
  std::thread decoder = Threads::Start("decoding the download of " + path, [&] {
    try {
      std::unique_ptr<InputStream> decoded = Zstd::Decompress(std::make_unique<FollowedInput>(follower));
      Staging::WriteCheckedAsync(*decoded, staged, path, entry, token);
      verified = true;
    } catch (...) {
      // Told apart only by verified: the complete object is decoded again to find the reason.
    }
  });
  try {
    Staging::Meter::FileBytes bytes(meter, path, entry.Z());
    const ByteProgress counted = bytes.Callback();
    Staging::DownloadPinnedAsync(
        engine, Format::ObjectPath(entry.Sha256().Hex()), object_path, entry.Z(), std::nullopt,
        [&](int64_t n) {
          counted(n);
          follower.Grew();
        },
        token);
  } catch (...) {
    follower.End(false);
    decoder.join();
    throw;
  }
  follower.End(true);
  decoder.join();
  return verified;
}

// What the patch route of one file works with.
struct PatchJob {
  Engine& engine;
  const fs::path& download;
  const std::string& path;
  const FileEntry& entry;
  const FileEntry& old;
  int64_t patch_size;
  const fs::path& local;
  const fs::path& staged;
  Staging::Meter& meter;
  const std::stop_token& token;
  bool keep_transfer;

  fs::path PatchPath() const { return download / PatchFile(old.Sha256(), entry); }
  // The patch's transfer (nothing when a complete one is there from before).
  void Transfer() const {
    Staging::Meter::FileBytes bytes(meter, path, patch_size);
    Staging::DownloadPinnedAsync(engine, Format::PatchPath(old.Sha256().Hex(), entry.Sha256().Hex()), PatchPath(),
                                 patch_size, std::nullopt, bytes.Callback(), token);
  }
  [[noreturn]] void Mismatched() const {
    throw InvalidDataError(path + ": the patched file does not match the signed release");
  }
};

// The patch route with everything in memory: the installed copy, the patch and the output are
// read and made whole, and the output written with one write. For drives where stores into a
// mapping do not reach the file (DriveTraits::mappedWrites). None when the installed copy is
// not the installed release's.
std::optional<FetchResult> PatchInMemory(const PatchJob& job) {
  auto share = PatchBudget::Instance().Take(job.old.Size() + job.patch_size + job.entry.Size(), job.token);
  Bytes base = ReadFileBytes(job.local);
  if (Sha256::Hex(base) != job.old.Sha256()) return std::nullopt;
  job.Transfer();
  const fs::path patch_path = job.PatchPath();
  Bytes patch = ReadFileBytes(patch_path);
  ThrowIfStopped(job.token);
  Bytes output;
  try {
    output = Zstd::ApplyPatch(base, patch, job.entry.Size());
    if (Sha256::Hex(output) != job.entry.Sha256()) job.Mismatched();
  } catch (const InvalidDataError&) {
    // A complete patch that does not give the signed file: fetch it afresh next time.
    Files::RemoveFile(patch_path);
    throw;
  }
  base = Bytes();
  patch = Bytes();
  FileOutputStream out(job.staged);
  out.Write(output);
  CloseStaged(out, &job.entry.Sha256());
  if (!job.keep_transfer) Files::RemoveFile(patch_path);
  return FetchResult{true};
}

// The patch route with both sides of the patch as mapped files: the installed copy is the
// decoder's raw-content prefix where it lies, and the output is decoded into the staged file's
// own mapping, reserved at its final size before the first byte is stored (a full disk fails
// there, with its error), so that neither side, nor the patch, is copied into the process's
// memory. What overlaps: the installed copy's hash with the preparing of the staged file's pages
// (and with the decode, where the patch is complete from before: the hash must come before the
// patch is asked for); the decode with the new file's hash and its writeback (PatchWriter).
// None when the installed copy is not the installed release's.
std::optional<FetchResult> PatchMapped(const PatchJob& job) {
  const MappedFile base = MappedFile::Read(job.local);
  // The copy changed length since it was looked at: it is not the installed one.
  if (base.Length() != job.old.Size()) return std::nullopt;
  PatchWriter::Hasher base_hash(base.Bytes(), "the installed copy of " + job.path);
  std::optional<bool> base_right;
  const auto base_is_right = [&] {
    if (!base_right) base_right = job.old.Sha256() == base_hash.Wait();
    return *base_right;
  };
  std::optional<MappedFile> out;
  try {
    out.emplace(MappedFile::Create(job.staged, job.entry.Size()));
    PatchWriter::Preparer prepare(*out);
    const fs::path patch_path = job.PatchPath();
    // Without a complete patch from before, the copy's hash decides whether the patch is asked for.
    if (Files::VisibleRegularFileLength(patch_path) != job.patch_size && !base_is_right()) {
      prepare.Stop();
      out.reset();
      Files::RemoveFile(job.staged);
      return std::nullopt;
    }
    job.Transfer();
    ThrowIfStopped(job.token);
    const MappedFile patch = MappedFile::Read(patch_path);
    patch.Advise(Sys::Mapping::Use::kSoon, 0, patch.Length());
    std::optional<Sha256::Digest> produced;
    try {
      produced = PatchWriter::Decode(base.Bytes(), patch.Bytes(), *out, job.token, kWritebackPiece);
    } catch (const InvalidDataError&) {
      // A patch decoded against a copy that is not the installed one proves nothing about it.
      if (!base_is_right()) {
        prepare.Stop();
        out.reset();
        Files::RemoveFile(job.staged);
        return std::nullopt;
      }
      // A complete patch that does not give the signed file: fetch it afresh next time.
      Files::RemoveFile(patch_path);
      throw;
    }
    prepare.Stop();
    if (!base_is_right()) {
      out.reset();
      Files::RemoveFile(job.staged);
      return std::nullopt;
    }
    if (job.entry.Sha256() != *produced) {
      Files::RemoveFile(patch_path);
      job.Mismatched();
    }
    CloseStaged(*out, &job.entry.Sha256());
    if (!job.keep_transfer) Files::RemoveFile(patch_path);
    return FetchResult{true, true};
  } catch (...) {
    // What the patch left in staging proves nothing, and a reserved file that did not fit would
    // keep the disk full: it goes.
    out.reset();
    std::error_code ignored;
    fs::remove(job.staged, ignored);
    throw;
  }
}

// The file route shared by FetchFileAsync and the download's groups. keep_transfer leaves the
// object or patch file in the download folder for a later fetch of equal content.
FetchResult FetchOne(Engine& engine, const fs::path& folder, const fs::path& files, const fs::path& download,
                     const std::string& path, const FileEntry& entry, const InstalledState* installed,
                     Staging::Meter& meter, const std::stop_token& token, bool keep_transfer) {
  const fs::path staged = PathRules::Resolve(files, path);
  Files::CreateFolders(staged.parent_path(), Files::Links::Followed);
  const FileEntry* old = installed && installed->Files() ? installed->Files()->Find(path) : nullptr;
  const fs::path local = PathRules::Resolve(folder, path);
  // Every transfer file of this content is named after its SHA-256: one key covers the object
  // and each patch to it.
  auto held = TransferLocks::Instance().Acquire((download / entry.Sha256().Hex()).string(), token);

  const int64_t* patch_size = old && entry.Patches() ? entry.Patches()->Find(old->Sha256().Hex()) : nullptr;
  if (patch_size != nullptr && entry.Size() <= kPatchLimit && old->Size() <= kPatchLimit &&
      Files::VisibleRegularFileLength(local) == old->Size()) {
    const PatchJob job{engine, download, path, entry, *old, *patch_size, local, staged, meter, token, keep_transfer};
    const std::optional<FetchResult> patched =
        engine.Drive(folder).mappedWrites ? PatchMapped(job) : PatchInMemory(job);
    if (patched) return *patched;
    // The user's copy is not the installed one: the patch does not apply to it.
  }

  const fs::path object_path = download / ObjectFile(entry);
  if (entry.Z() >= kStreamedObject && Files::VisibleRegularFileLength(object_path) != entry.Z()) {
    if (FetchStreamed(engine, object_path, staged, path, entry, meter, token)) {
      if (!keep_transfer) Files::RemoveFile(object_path);
      return {};
    }
    // The transfer is complete and the streamed write did not verify: the complete object is
    // decoded once more below, and that outcome is the one that counts.
  } else {
    Staging::Meter::FileBytes bytes(meter, path, entry.Z());
    Staging::DownloadPinnedAsync(engine, Format::ObjectPath(entry.Sha256().Hex()), object_path, entry.Z(), std::nullopt,
                                 bytes.Callback(), token);
  }
  bool file_failed = false;
  bool decoder_failed = false;
  try {
    std::unique_ptr<InputStream> decoded = Zstd::Decompress(
        std::make_unique<WatchedInput>(std::make_unique<FileInputStream>(object_path), file_failed));
    WatchedInput watched(std::move(decoded), decoder_failed);
    Staging::WriteCheckedAsync(watched, staged, path, entry, token);
  } catch (const CancelledError&) {
    throw;
  } catch (const InvalidDataError&) {
    Files::RemoveFile(object_path);
    throw;
  } catch (const IoError&) {
    // A cut frame is the decoder's IoError; a failing disk keeps the transfer for the next try.
    if (decoder_failed && !file_failed) Files::RemoveFile(object_path);
    throw;
  }
  if (!keep_transfer) Files::RemoveFile(object_path);
  return {};
}

using Item = const FetchList::value_type*;

// Items in groups of equal content, the groups in the order of their first items and each
// group's items in their own order. Kept as one list and the groups' starts in it: a first install
// has a group for nearly every file.
class Groups {
 public:
  std::size_t Count() const { return starts_.size(); }
  std::span<const Item> At(std::size_t index) const {
    const std::size_t end = index + 1 < starts_.size() ? starts_[index + 1] : items_.size();
    return std::span<const Item>(items_).subspan(starts_[index], end - starts_[index]);
  }

 private:
  friend Groups GroupsOfEqualContent(const std::vector<Item>& work);
  std::vector<Item> items_;
  std::vector<uint32_t> starts_;
};

Groups GroupsOfEqualContent(const std::vector<Item>& work) {
  const auto hash_of = [&](uint32_t i) -> const Sha256Text& { return work[i]->second.Sha256(); };
  // Equal contents meet in runs; a stable sort leaves each run in work order, its first item first.
  std::vector<uint32_t> order(work.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return hash_of(a) < hash_of(b); });
  std::vector<uint32_t> runs;
  for (std::size_t at = 0; at < order.size(); ++at)
    if (at == 0 || hash_of(order[at]) != hash_of(order[at - 1])) runs.push_back(static_cast<uint32_t>(at));
  std::sort(runs.begin(), runs.end(), [&](uint32_t a, uint32_t b) { return order[a] < order[b]; });

  Groups groups;
  groups.items_.reserve(work.size());
  groups.starts_.reserve(runs.size());
  for (uint32_t run : runs) {
    groups.starts_.push_back(static_cast<uint32_t>(groups.items_.size()));
    const Sha256Text& hash = hash_of(order[run]);
    for (std::size_t at = run; at < order.size() && hash_of(order[at]) == hash; ++at)
      groups.items_.push_back(work[order[at]]);
  }
  return groups;
}

}  // namespace

void Staging::Meter::FileBytes::Report(int64_t bytes) {
  const int64_t file_done = done_.fetch_add(bytes) + bytes;
  const int64_t all_done = meter_.done_.fetch_add(bytes) + bytes;
  if (!meter_.progress_) return;
  meter_.progress_(InstallProgress{InstallPhase::Downloading, std::min(meter_.total_, all_done), meter_.total_,
                                   label_, std::min(total_, file_done), total_, 0, 0});
}

void Staging::Meter::Finish() {
  if (!progress_) return;
  progress_(InstallProgress{InstallPhase::Downloading, total_, total_, std::nullopt, 0, 0, 0, 0});
}

bool Staging::Verified(const fs::path& path, const FileEntry& entry) {
  if (Files::VisibleRegularFileLength(path) != entry.Size()) return false;
  if (VerifiedFiles::Known(path, entry.Sha256())) return true;
  // The verdict is kept only when the file did not change while it was read.
  Sys::Identity before;
  const bool identified = Sys::IdentityOf(path, before) == 0;
  if (Hashing::Sha256File(path) != entry.Sha256()) return false;
  Sys::Identity after;
  if (identified && Sys::IdentityOf(path, after) == 0 && after == before) VerifiedFiles::Remember(after, entry.Sha256());
  return true;
}

bool Staging::Present(const fs::path& path) {
  return Files::VisibleKind(path, Files::Links::Kept) != Files::Kind::Missing;
}

void Staging::WriteCheckedAsync(InputStream& stream, const fs::path& dest, std::string_view label,
                                const FileEntry& entry, std::stop_token token) {
  Files::CreateFolders(dest.parent_path(), Files::Links::Followed);
  FileOutputStream file(dest);
  HashingWriter writer(file);
  std::vector<uint8_t> buffer(kCopyChunk);
  int64_t written_back = 0;
  for (;;) {
    ThrowIfStopped(token);
    const std::size_t n = stream.Read(buffer);
    if (n == 0) break;
    // Stop at the first byte beyond the signed size: a small object must not fill the disk.
    if (writer.Length() + static_cast<int64_t>(n) > entry.Size()) throw InvalidDataError(Mismatch(label));
    writer.Write(ByteView(buffer.data(), n));
    if constexpr (Sys::kSyncsFileSystem) {
      if (writer.Length() - written_back >= kWritebackPiece) {
        file.StartWriteback(written_back, writer.Length() - written_back);
        written_back = writer.Length();
      }
    }
  }
  const bool right = writer.Length() == entry.Size() && writer.Sha256Hex() == entry.Sha256();
  CloseStaged(file, right ? &entry.Sha256() : nullptr);
  if (!right) throw InvalidDataError(Mismatch(label));
}

void Staging::DownloadPinnedAsync(Engine& engine, std::string_view server_path, const fs::path& dest, int64_t size,
                                  const std::optional<std::string>& sha256, const ByteProgress& progress,
                                  std::stop_token token) {
  if (Files::VisibleRegularFileLength(dest) == size && (!sha256 || Hashing::Sha256File(dest) == *sha256)) {
    if (progress) progress(size);
    return;
  }
  fs::path part = dest;
  part += ".part";
  const int64_t have = Files::VisibleRegularFileLength(part).value_or(0);
  if (have > 0 && have <= size && progress) progress(have);
  // Counted are the bytes received that the part file still holds: never more than it holds
  // now, so bytes lost with a part that was discarded or rewritten from the start do not count,
  // while those of a part continued or fetched anew do.
  int64_t received = 0;
  const ByteProgress counted = [&](int64_t bytes) {
    received += bytes;
    if (progress) progress(bytes);
  };
  try {
    engine.Source().DownloadAsync(server_path, part, size, counted, token);
  } catch (...) {
    engine.CountDownloaded(std::min(received, Files::VisibleRegularFileLength(part).value_or(0)));
    throw;
  }
  const int64_t length = Files::VisibleRegularFileLength(part).value_or(0);
  engine.CountDownloaded(std::min(received, length));
  if (length != size || (sha256 && Hashing::Sha256File(part) != *sha256)) {
    Files::RemoveFile(part);
    throw InvalidDataError(Mismatch(server_path));
  }
  Files::Rename(part, dest);
}

void Staging::FetchFileAsync(Engine& engine, const fs::path& folder, const fs::path& files, const fs::path& download,
                             const std::string& path, const FileEntry& entry, const InstalledState* installed,
                             Staging::Meter& meter, std::stop_token token) {
  const FetchResult fetched = FetchOne(engine, folder, files, download, path, entry, installed, meter, token, false);
  if (fetched.patched) engine.CountPatched();
  if (fetched.in_place) engine.CountPatchedInPlace();
}

void Staging::FetchPackAsync(Engine& engine, const PackRef& pack, const fs::path& files, const fs::path& download,
                             const FetchList& fetch, Staging::Meter& meter, std::stop_token token) {
  const fs::path pack_path = download / (pack.Sha256() + ".pack");
  {
    Staging::Meter::FileBytes bytes(meter, pack.Name() + " pack", pack.Size());
    Staging::DownloadPinnedAsync(engine, Format::PackPath(pack.Sha256()), pack_path, pack.Size(), pack.Sha256(),
                                 bytes.Callback(), token);
  }
  int32_t count = 0;
  {
    std::unique_ptr<InputStream> decoded = Zstd::Decompress(std::make_unique<FileInputStream>(pack_path));
    StoppableInput input(*decoded, token);
    TarReader reader(input);
    while (std::optional<TarReader::Entry> entry = reader.Next()) {
      if (entry->Type == '5') continue;
      // Checked whether wanted or not: a pack with a name that climbs out is not to be trusted.
      PathRules::Check(entry->Name);
      const FileEntry* wanted = fetch.Find(entry->Name);
      if (wanted == nullptr) continue;
      if (entry->Type != '0' || !entry->HasData)
        throw InvalidDataError("pack " + pack.Name() + ": " + entry->Name + " is not a regular file");
      Staging::WriteCheckedAsync(reader.Data(), PathRules::Resolve(files, entry->Name), entry->Name, *wanted, token);
      ++count;
    }
  }
  engine.CountFromPacks(count);
  engine.Log("pack " + pack.Name() + ": " + std::to_string(count) + " files");
}

void Installer::DownloadAsync(const fs::path& folder, const UpdatePlan& plan, const InstallProgressCallback& progress,
                              std::stop_token token) {
  Engine& engine = *engine_;
  const std::string& version = plan.Channel.Version();
  const fs::path root = ClientLayout::StagingRoot(folder);
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(root, error))) {
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      std::error_code type_error;
      if (it->symlink_status(type_error).type() == fs::file_type::directory &&
          it->path().filename().string() != version)
        stale.push_back(it->path());
    }
    if (error) ThrowErrno(root.string(), error.value());
    for (const auto& path : stale) Files::RemoveTree(path);
  }
  const fs::path files = root / version / "files";
  const fs::path download = root / version / "download";
  PathLimit::CheckStaging(folder, files, plan.Fetch);
  Files::CreateFolders(files, Files::Links::Followed);
  Files::CreateFolders(download, Files::Links::Followed);

  Staging::Meter meter(progress, plan.Bytes);
  // The files whose staged copy does not verify, in their order. Another run's staged files are
  // read in full, so they are checked on several threads; the outcome (the first failure
  // included) is that of one pass in order.
  const auto unverified = [&](const std::vector<Item>& items) {
    std::vector<char> verified(items.size(), 0);
    std::vector<std::exception_ptr> failures(items.size());
    ParallelFor(items.size(), engine.Parallelism(), token, [&](std::size_t i, std::stop_token) {
      try {
        verified[i] = Staging::Verified(PathRules::Resolve(files, items[i]->first), items[i]->second);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
    std::vector<Item> left;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (failures[i]) std::rethrow_exception(failures[i]);
      if (!verified[i]) left.push_back(items[i]);
    }
    return left;
  };
  std::vector<Item> work;
  work.reserve(plan.Fetch.size());
  for (const auto& item : plan.Fetch) work.push_back(&item);
  work = unverified(work);

  if (!work.empty() && !plan.Packs.empty()) {
    for (const PackRef& pack : plan.Packs)
      Staging::FetchPackAsync(engine, pack, files, download, plan.Fetch, meter, token);
    work = unverified(work);
  }

  // Files of equal content share their transfer files: they go together, one after the other,
  // so the object (or patch) is fetched once and removed after its last use.
  const Groups groups = GroupsOfEqualContent(work);
  const InstalledState* installed = plan.Installed ? &*plan.Installed : nullptr;
  ParallelFor(groups.Count(), engine.Parallelism(), token, [&](std::size_t index, std::stop_token inner) {
    const std::span<const Item> group = groups.At(index);
    const bool shared = group.size() > 1;
    for (Item item : group) {
      const FetchResult fetched =
          FetchOne(engine, folder, files, download, item->first, item->second, installed, meter, inner, shared);
      if (fetched.patched) engine.CountPatched();
      if (fetched.in_place) engine.CountPatchedInPlace();
    }
    if (!shared) return;
    const FileEntry& entry = group.front()->second;
    Files::RemoveFile(download / ObjectFile(entry));
    if (installed && installed->Files()) {
      for (Item item : group)
        if (const FileEntry* old = installed->Files()->Find(item->first))
          Files::RemoveFile(download / PatchFile(old->Sha256(), entry));
    }
  });

  Files::RemoveTree(download);
  meter.Finish();
}

}  // namespace zm
