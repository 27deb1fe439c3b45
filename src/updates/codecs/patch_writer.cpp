#include "updates/codecs/patch_writer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "updates/codecs/zstd.h"
#include "updates/common/errors.h"
#include "updates/common/threads.h"

namespace zm::PatchWriter {
namespace {

// Hashes take their bytes in pieces of this size: a stop is seen within one piece, and the new
// file's hash stays close behind the decoder, while a piece is still in the caches it filled.
constexpr std::size_t kHashPiece = std::size_t{4} << 20;
// The preparer's step: small enough to stop soon when asked.
constexpr int64_t kPreparePiece = int64_t{8} << 20;

// The decoder's side tells how far the output is final; the hasher's side follows it.
class Progress {
 public:
  void Finished(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      final_ = bytes;
    }
    changed_.notify_one();
  }
  // abandoned: the hasher stops without hashing the rest.
  void End(bool abandoned) {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      abandoned_ = abandoned;
    }
    changed_.notify_one();
  }
  // Blocks until more than `have` bytes are final or the decode ended; the bytes final then, or
  // none when nothing more is to be hashed.
  std::optional<std::size_t> Wait(std::size_t have) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return final_ > have || ended_; });
    if (abandoned_ || final_ <= have) return std::nullopt;
    return final_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t final_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
};

}  // namespace

Hasher::Hasher(ByteView bytes, std::string_view purpose)
    : bytes_(bytes),
      thread_(Threads::Start<std::jthread>("hashing " + std::string(purpose), [this](std::stop_token stop) {
        try {
          Sha256 hash;
          for (std::size_t at = 0; at < bytes_.size(); at += kHashPiece) {
            if (stop.stop_requested()) return;
            hash.Update(bytes_.subspan(at, std::min(kHashPiece, bytes_.size() - at)));
          }
          digest_ = hash.Finish();
        } catch (...) {
          failure_ = std::current_exception();
        }
      })) {}

Hasher::~Hasher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

const Sha256::Digest& Hasher::Wait() {
  if (!waited_) {
    thread_.join();
    waited_ = true;
  }
  if (failure_) std::rethrow_exception(failure_);
  return digest_;
}

Preparer::Preparer(const MappedFile& out)
    : thread_(Threads::Start<std::jthread>("preparing a patched file", [&out](std::stop_token stop) {
        for (int64_t at = 0; at < out.Length() && !stop.stop_requested(); at += kPreparePiece)
          out.Advise(Sys::Mapping::Use::kPresent, at, kPreparePiece);
      })) {}

void Preparer::Stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

Sha256::Digest Decode(ByteView old, ByteView patch, MappedFile& out, const std::stop_token& token,
                      int64_t writeback_piece) {
  Progress progress;
  Sha256::Digest digest{};
  std::exception_ptr hash_failure;
  std::thread hasher = Threads::Start("hashing a patched file", [&] {
    try {
      const ByteView bytes = out.Bytes();
      Sha256 hash;
      std::size_t hashed = 0;
      int64_t written_back = 0;
      while (const std::optional<std::size_t> final_bytes = progress.Wait(hashed)) {
        while (hashed < *final_bytes) {
          const std::size_t n = std::min(kHashPiece, *final_bytes - hashed);
          hash.Update(bytes.subspan(hashed, n));
          hashed += n;
          if constexpr (Sys::kSyncsFileSystem) {
            if (static_cast<int64_t>(hashed) - written_back >= writeback_piece) {
              out.StartWriteback(written_back, static_cast<int64_t>(hashed) - written_back);
              written_back = static_cast<int64_t>(hashed);
            }
          }
        }
      }
      digest = hash.Finish();
    } catch (...) {
      hash_failure = std::current_exception();
    }
  });
  try {
    Zstd::ApplyPatch(old, patch, out.Writable(), [&](std::size_t final_bytes) {
      if (token.stop_requested()) throw CancelledError();
      progress.Finished(final_bytes);
    });
  } catch (...) {
    progress.End(true);
    hasher.join();
    throw;
  }
  progress.End(false);
  hasher.join();
  if (hash_failure) std::rethrow_exception(hash_failure);
  return digest;
}

}  // namespace zm::PatchWriter
