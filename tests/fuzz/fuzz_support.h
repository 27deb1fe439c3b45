// Small helpers the fuzz bodies share: cutting one input into pieces, an input stream over
// bytes, the limits that keep one run small, and a scratch folder for the bodies that write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updates/common/bytes.h"
#include "updates/disk/streams.h"

namespace zm::fuzz {

// Reads the input front to back; every getter returns what is left when the input runs out.
class Cursor {
 public:
  Cursor(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
  // Up to n bytes.
  ByteView Take(std::size_t n);
  ByteView Rest() { return Take(size_); }
  std::string_view RestText() { return AsText(Rest()); }
  std::size_t Left() const { return size_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
};

// The input split at every zero byte, empty pieces kept.
std::vector<std::string> SplitAtZero(std::string_view text);

// A stream over bytes that hands out at most `piece` bytes per read (1 or more), so that the
// code above it meets every boundary.
class PieceInput final : public InputStream {
 public:
  PieceInput(Bytes bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece == 0 ? 1 : piece) {}
  std::size_t Read(std::span<uint8_t> buffer) override;

 private:
  Bytes bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// What one run may decompress at most. The decoders take windows of up to 2 GiB and output of
// any length by design; the fuzzer spends its time on inputs that stay small.
inline constexpr uint64_t kMaxWindow = uint64_t{1} << 26;
inline constexpr int64_t kMaxOutput = int64_t{1} << 25;

// False when a frame of zstd input asks for a window above kMaxWindow or, with check_output,
// when the input decoded whole gives more than kMaxOutput bytes. The targets that write what
// they decode leave the output test out: one more decoder per run would cost a third of their
// speed, and their writers stop at the sizes the entries declare.
bool SmallZstd(ByteView compressed, bool check_output);

// A fresh, empty folder below this process's scratch folder (made once under $TMPDIR and
// removed at exit); `name` is reused from run to run.
std::filesystem::path ScratchFolder(std::string_view name);

// Every path below root, walked without following symbolic links.
std::vector<std::filesystem::path> TreeBelow(const std::filesystem::path& root);

// True when path is folder itself or lies below it (both lexically normal).
bool Within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace zm::fuzz
