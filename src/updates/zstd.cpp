#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_DCtx_refPrefix_advanced and ZSTD_dct_rawContent
#include "updates/zstd.h"

#include <zstd.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "updates/errors.h"
#include "updates/resources.h"

namespace zm::Zstd {
namespace {

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

DCtxPtr NewDecoder() {
  DCtxPtr context(ZSTD_createDCtx());
  if (!context) throw std::bad_alloc();
  Check(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, kWindowLogMax));
  return context;
}

class DecompressingStream final : public InputStream {
 public:
  explicit DecompressingStream(std::unique_ptr<InputStream> input)
      : input_(std::move(input)), decoder_(NewDecoder()), buffer_(ZSTD_DStreamInSize()) {}

  std::size_t Read(std::span<uint8_t> out) override {
    if (out.empty()) return 0;
    for (;;) {
      if (pending_.pos == pending_.size && !mayHoldOutput_) {
        if (!FillInput()) {
          // libzstd reports a frame cut short only through a non-zero hint at the end of input.
          if (lastHint_ != 0) throw IoError("Premature end of stream");
          return 0;
        }
      }
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      std::size_t consumedBefore = pending_.pos;
      std::size_t hint = ZSTD_decompressStream(decoder_.get(), &output, &pending_);
      Check(hint);
      if (output.pos > 0 || pending_.pos > consumedBefore) lastHint_ = hint;
      // A full output buffer may leave decoded bytes inside the decoder; ask again before
      // reading more input.
      mayHoldOutput_ = output.pos == output.size;
      if (output.pos > 0) return output.pos;
    }
  }

 private:
  bool FillInput() {
    if (ended_) return false;
    std::size_t n = input_->Read(buffer_);
    if (n == 0) {
      ended_ = true;
      return false;
    }
    pending_ = ZSTD_inBuffer{buffer_.data(), n, 0};
    return true;
  }

  std::unique_ptr<InputStream> input_;
  DCtxPtr decoder_;
  std::vector<uint8_t> buffer_;
  ZSTD_inBuffer pending_{nullptr, 0, 0};
  std::size_t lastHint_ = 0;
  bool mayHoldOutput_ = false;
  bool ended_ = false;
};

// Reads a block of memory that the caller keeps alive.
class MemoryStream final : public InputStream {
 public:
  explicit MemoryStream(ByteView bytes) : bytes_(bytes) {}
  std::size_t Read(std::span<uint8_t> buffer) override {
    std::size_t n = std::min(buffer.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  ByteView bytes_;
};

constexpr std::size_t kMemoryPiece = 65536;

}  // namespace

void Check(std::size_t code) {
  if (ZSTD_isError(code)) throw InvalidDataError(std::string("zstd: ") + ZSTD_getErrorName(code));
}

std::unique_ptr<InputStream> Decompress(std::unique_ptr<InputStream> input) {
  return std::make_unique<DecompressingStream>(std::move(input));
}

Bytes Decompress(ByteView compressed, int64_t max) {
  DecompressingStream stream(std::make_unique<MemoryStream>(compressed));
  Bytes out;
  // The frame header usually states the size: one buffer of that size instead of a doubling
  // chain, which for a large document touches twice the memory and copies it on each growth. A
  // frame written as a stream states none; the most its blocks can hold is then reserved, which
  // costs address space only until the bytes are written.
  unsigned long long stated = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  if (stated == ZSTD_CONTENTSIZE_UNKNOWN) stated = ZSTD_decompressBound(compressed.data(), compressed.size());
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR && max >= 0)
    Resources::Reserve(
        out,
        static_cast<std::size_t>(std::min<unsigned long long>(stated, static_cast<unsigned long long>(max))) +
            kReadAheadRoom,
        "decompressing a document");
  uint8_t piece[kMemoryPiece];
  for (;;) {
    std::size_t n = stream.Read(piece);
    if (n == 0) return out;
    if (static_cast<int64_t>(out.size() + n) > max)
      throw InvalidDataError("decompresses to more than " + std::to_string(max) + " bytes");
    out.insert(out.end(), piece, piece + n);
  }
}

Bytes ApplyPatch(ByteView old, ByteView patch, int64_t size) {
  if (size < 0 || size > std::numeric_limits<int32_t>::max())
    throw InvalidDataError("a patch result of " + std::to_string(size) + " bytes is too big");
  DCtxPtr decoder = NewDecoder();
  Bytes out(static_cast<std::size_t>(size));
  Check(ZSTD_DCtx_refPrefix_advanced(decoder.get(), old.data(), old.size(), ZSTD_dct_rawContent));
  std::size_t produced =
      ZSTD_decompressDCtx(decoder.get(), out.data(), out.size(), patch.data(), patch.size());
  Check(produced);
  if (produced != out.size())
    throw InvalidDataError("the patch produced " + std::to_string(produced) + " bytes instead of " +
                           std::to_string(size));
  return out;
}

}  // namespace zm::Zstd
