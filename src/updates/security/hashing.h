// SHA-256 of files and streams, the syntax test for SHA-256 texts, and a writer that hashes
// what it forwards so that a staged file is verified in the pass that writes it.
//
// A SHA-256 text is exactly 64 lower-case hexadecimal digits; every hash computed here is
// written that way, and hashes are compared as exact texts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#ifndef _WIN32
#include <openssl/types.h>
#endif

#include "updates/common/bytes.h"
#include "updates/disk/streams.h"

namespace zm {

// An incremental SHA-256 over OpenSSL's EVP interface (Windows: the system's BCrypt). One object belongs to one thread at a
// time; separate objects may run on many threads at once. Never blocks.
class Sha256 {
 public:
  static constexpr std::size_t kDigestSize = 32;
  using Digest = std::array<uint8_t, kDigestSize>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(ByteView bytes);
  // Finishes the hash of everything given since construction or the last Finish, and starts
  // again from nothing.
  Digest Finish();
  // Finish as a lower-case SHA-256 text.
  std::string FinishHex();

  // The SHA-256 text of one block of bytes.
  static std::string Hex(ByteView bytes);
  // Lower-case hexadecimal of a digest.
  static std::string ToHex(const Digest& digest);

 private:
  void Start();
#ifdef _WIN32
  void* context_ = nullptr;  // BCRYPT_HASH_HANDLE, kept out of this header with <windows.h>
#else
  EVP_MD_CTX* context_;
#endif
};

namespace Hashing {

// The SHA-256 text of a whole file, read to its end. Blocks on the file system; file system
// errors pass through as IoError / AccessDeniedError naming the file. Thread-safe.
std::string Sha256File(const std::filesystem::path& path);

// True exactly when the text is present, has 64 characters and each is 0-9 or a-f.
bool IsSha256(std::optional<std::string_view> text);

}  // namespace Hashing

// A write-only stream that hashes and counts every byte while forwarding it to an inner stream.
// It does not own the inner stream: destroying the writer leaves it open. One writer belongs to
// one thread at a time; Write and Flush block as long as the inner stream does, and the inner
// stream's errors pass through unchanged.
class HashingWriter final : public OutputStream {
 public:
  explicit HashingWriter(OutputStream& inner) : inner_(inner) {}

  // Hashes the bytes, writes them to the inner stream, then counts them: a failed inner write
  // leaves the count where it was.
  void Write(ByteView bytes) override;
  void Flush() override;

  // The number of bytes written so far.
  int64_t Length() const { return length_; }
  // The SHA-256 text of everything written; the hash then starts again from nothing (the count
  // does not).
  std::string Sha256Hex() { return hash_.FinishHex(); }

 private:
  OutputStream& inner_;
  Sha256 hash_;
  int64_t length_ = 0;
};

}  // namespace zm
