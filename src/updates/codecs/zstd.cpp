#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_DCtx_refPrefix_advanced and ZSTD_dct_rawContent
#include "updates/codecs/zstd.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "updates/common/errors.h"
#include "updates/common/resources.h"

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

// The patch goes to the decoder in pieces of this size, so that the output is reported often:
// a block decodes as soon as its bytes are in, and a patch's blocks are mostly short references
// to the old content that expand to much more output.
constexpr std::size_t kPatchPiece = 16 * 1024;

void CheckPatchSize(int64_t size) {
  if (size < 0 || size > std::numeric_limits<int32_t>::max())
    throw InvalidDataError("a patch result of " + std::to_string(size) + " bytes is too big");
}

[[noreturn]] void ProducedOther(std::size_t produced, std::size_t size) {
  throw InvalidDataError("the patch produced " + std::to_string(produced) + " bytes instead of " +
                         std::to_string(size));
}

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
  CheckPatchSize(size);
  DCtxPtr decoder = NewDecoder();
  Bytes out(static_cast<std::size_t>(size));
  Check(ZSTD_DCtx_refPrefix_advanced(decoder.get(), old.data(), old.size(), ZSTD_dct_rawContent));
  std::size_t produced =
      ZSTD_decompressDCtx(decoder.get(), out.data(), out.size(), patch.data(), patch.size());
  Check(produced);
  if (produced != out.size()) ProducedOther(produced, out.size());
  return out;
}

void ApplyPatch(ByteView old, ByteView patch, std::span<uint8_t> out, const PatchProgress& produced) {
  CheckPatchSize(static_cast<int64_t>(out.size()));
  DCtxPtr decoder = NewDecoder();
  // The output stays put between calls: the decoder decodes straight into it and allocates none
  // of the up to 2 GiB window that a long-distance frame may ask for.
  Check(ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_stableOutBuffer, 1));
  Check(ZSTD_DCtx_refPrefix_advanced(decoder.get(), old.data(), old.size(), ZSTD_dct_rawContent));
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  std::size_t fed = 0;
  std::size_t hint = 0;
  std::size_t failure = 0;  // a libzstd error code, 0 for none
  // Once the frame ends, what follows is decoded as further frames, as the one-shot decode does.
  while (fed < patch.size()) {
    ZSTD_inBuffer input{patch.data() + fed, std::min(kPatchPiece, patch.size() - fed), 0};
    const std::size_t before = output.pos;
    hint = ZSTD_decompressStream(decoder.get(), &output, &input);
    if (ZSTD_isError(hint)) {
      failure = hint;
      break;
    }
    fed += input.pos;
    if (output.pos != before && produced) produced(output.pos);
    // A full output and a frame that wants to go on: the frame is larger than `out`.
    if (input.pos == 0 && output.pos == before) {
      failure = static_cast<std::size_t>(-ZSTD_error_dstSize_tooSmall);
      break;
    }
  }
  // A frame that the patch's end cut short. (An empty patch is no frame: it produces nothing, as
  // the one-shot decode of nothing does.)
  if (failure == 0 && hint != 0) failure = static_cast<std::size_t>(-ZSTD_error_srcSize_wrong);
  if (failure != 0) {
    // The streaming decoder sees some faults at another step than the one-shot call and names
    // them otherwise (a cut checksum, bytes after the frame, a damaged header). The one-shot call
    // into the same memory (it needs no buffer of its own either) gives the text the in-memory
    // route gives. Should it decode what the stream refused, the refusal stands.
    DCtxPtr again = NewDecoder();
    Check(ZSTD_DCtx_refPrefix_advanced(again.get(), old.data(), old.size(), ZSTD_dct_rawContent));
    // An empty output as the in-memory route has it (libzstd tells a null buffer from an empty one).
    uint8_t* const into = out.empty() ? nullptr : out.data();
    const std::size_t made = ZSTD_decompressDCtx(again.get(), into, out.size(), patch.data(), patch.size());
    Check(made);
    if (made != out.size()) ProducedOther(made, out.size());
    Check(failure);
  }
  if (output.pos != out.size()) ProducedOther(output.pos, out.size());
}

}  // namespace zm::Zstd
