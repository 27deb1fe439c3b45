/*
 * Implements the shared fuzz helpers: a registry of targets by name, a check that aborts with file
 * and line, input cutting, a piece-wise input stream, a zstd size gate and a per-process scratch
 * folder. The target map is a function-local static, so it exists from its first call whatever
 * order static objects are built in. SmallZstd first scans only frame headers, which is cheap, and
 * decodes the whole input only when check_output asks. The scratch root is made on the first
 * ScratchFolder call and removed when static objects are destroyed.
 */
#include "fuzz_support.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <stdlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "fuzz_target.h"
#include "updates/codecs/zstd.h"
#include "updates/common/errors.h"

namespace fs = std::filesystem;

namespace zm::fuzz {

std::map<std::string, Target>& Targets() {
  static std::map<std::string, Target> targets;
  return targets;
}

void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, what);
  std::fflush(stderr);
  // It aborts rather than throwing, so no catch in the code under test can swallow a failed check.
  std::abort();
}

ByteView Cursor::Take(std::size_t n) {
  n = std::min(n, size_);
  ByteView taken(data_, n);
  data_ += n;
  size_ -= n;
  return taken;
}

std::vector<std::string> SplitAtZero(std::string_view text) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t zero = text.find('\0');
    pieces.emplace_back(text.substr(0, zero));
    // Text without a zero gives one piece, and "a\0" gives "a" and "", since the empty tail is
    // kept.
    if (zero == std::string_view::npos) return pieces;
    text.remove_prefix(zero + 1);
  }
}

std::size_t PieceInput::Read(std::span<uint8_t> buffer) {
  const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - at_});
  if (n == 0) return 0;
  std::memcpy(buffer.data(), bytes_.data() + at_, n);
  at_ += n;
  return n;
}

bool SmallZstd(ByteView compressed, bool check_output) {
  ByteView rest = compressed;
  while (!rest.empty()) {
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, rest.data(), rest.size()) != 0) break;  // the decoder refuses it
    // Skippable frames state no window, so only regular frames are measured.
    if (header.frameType == ZSTD_frame && header.windowSize > kMaxWindow) return false;
    const std::size_t length = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(length) || length == 0) break;
    rest = rest.subspan(length);
  }
  if (!check_output) return true;
  try {
    Zstd::Decompress(compressed, kMaxOutput);
  } catch (const InvalidDataError& error) {
    // Only the size-limit error marks the input as too big. Other decode errors and IoError still
    // count as small, so the target gets to see them.
    if (std::string_view(error.what()).starts_with("decompresses to more than")) return false;
  } catch (const IoError&) {
  }
  return true;
}

namespace {

struct Scratch {
  fs::path root;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zm-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) Fail("mkdtemp", __FILE__, __LINE__);
    root = pattern;
  }
  ~Scratch() {
    std::error_code error;
    fs::remove_all(root, error);
  }
};

}  // namespace

fs::path ScratchFolder(std::string_view name) {
  static Scratch scratch;
  const fs::path folder = scratch.root / name;
  std::error_code error;
  fs::remove_all(folder, error);
  fs::create_directories(folder, error);
  if (error) Fail("cannot make the scratch folder", __FILE__, __LINE__);
  return folder;
}

std::vector<fs::path> TreeBelow(const fs::path& root) {
  std::vector<fs::path> paths;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) paths.push_back(it->path());
  return paths;
}

bool Within(const fs::path& path, const fs::path& folder) {
  // f reaches folder's end only when every folder component matched in order. "/x/y/z" lies within
  // "/x/y", but "/x/yz" does not, because components compare whole.
  auto [p, f] = std::mismatch(path.begin(), path.end(), folder.begin(), folder.end());
  return f == folder.end();
}

}  // namespace zm::fuzz
