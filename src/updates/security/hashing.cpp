#include "updates/security/hashing.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

namespace zm {
namespace {

#ifdef _WIN32
// Opened once and shared by every hash: BCrypt algorithm handles are safe to use from many
// threads, and opening one loads the provider.
BCRYPT_ALG_HANDLE Sha256Algorithm() {
  static const struct Holder {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    Holder() {
      if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        algorithm = nullptr;
    }
    ~Holder() {
      if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
  } holder;
  if (holder.algorithm == nullptr) throw std::runtime_error("sha-256 is not available from bcrypt");
  return holder.algorithm;
}
#else
// Fetched once: an implicit fetch on every digest start costs a provider lookup per file.
const EVP_MD* Sha256Algorithm() {
  static const struct Holder {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ~Holder() { EVP_MD_free(md); }
  } holder;
  if (holder.md == nullptr) throw std::runtime_error("sha-256 is not available from openssl");
  return holder.md;
}
#endif

// With SHA-NI the hash runs at well over 1 GB/s, so 4 KiB reads would spend a third of the time in
// system calls; 64 KiB reads keep the pass at the speed of the hash.
constexpr std::size_t kFileBufferSize = 65536;

}  // namespace

#ifdef _WIN32
// The hash object's memory is left to BCrypt (no buffer passed), and a finished hash is
// destroyed and made again, which works on every Windows 10 and on wine.
Sha256::Sha256() { Start(); }

Sha256::~Sha256() {
  if (context_ != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(context_));
}

void Sha256::Start() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(Sha256Algorithm(), &hash, nullptr, 0, nullptr, 0, 0)))
    throw std::runtime_error("sha-256: bcrypt failed to start a digest");
  context_ = hash;
}

void Sha256::Update(ByteView bytes) {
  auto hash = static_cast<BCRYPT_HASH_HANDLE>(context_);
  // BCryptHashData takes a 32-bit length.
  while (!bytes.empty()) {
    const ULONG part = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data()), part, 0)))
      throw std::runtime_error("sha-256: bcrypt failed to update a digest");
    bytes = bytes.subspan(part);
  }
}

Sha256::Digest Sha256::Finish() {
  Digest digest{};
  auto hash = static_cast<BCRYPT_HASH_HANDLE>(context_);
  const bool done = BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), kDigestSize, 0));
  BCryptDestroyHash(hash);
  context_ = nullptr;
  Start();
  if (!done) throw std::runtime_error("sha-256: bcrypt failed to finish a digest");
  return digest;
}
#else
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) throw std::bad_alloc();
  try {
    Start();
  } catch (...) {
    EVP_MD_CTX_free(context_);
    throw;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::Start() {
  if (EVP_DigestInit_ex2(context_, Sha256Algorithm(), nullptr) != 1)
    throw std::runtime_error("sha-256: openssl failed to start a digest");
}

void Sha256::Update(ByteView bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("sha-256: openssl failed to update a digest");
}

Sha256::Digest Sha256::Finish() {
  Digest digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_, digest.data(), &size) != 1 || size != kDigestSize)
    throw std::runtime_error("sha-256: openssl failed to finish a digest");
  Start();
  return digest;
}

#endif

std::string Sha256::FinishHex() { return ToHex(Finish()); }

std::string Sha256::Hex(ByteView bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.FinishHex();
}

std::string Sha256::ToHex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * kDigestSize, '0');
  for (std::size_t i = 0; i < kDigestSize; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return text;
}

namespace Hashing {

std::string Sha256File(const std::filesystem::path& path) {
  FileInputStream input(path);
  Sha256 hash;
  std::vector<uint8_t> buffer(kFileBufferSize);
  for (;;) {
    std::size_t n = input.Read(buffer);
    if (n == 0) return hash.FinishHex();
    hash.Update(ByteView(buffer.data(), n));
  }
}

bool IsSha256(std::optional<std::string_view> text) {
  if (!text || text->size() != 2 * Sha256::kDigestSize) return false;
  for (char c : *text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace Hashing

void HashingWriter::Write(ByteView bytes) {
  hash_.Update(bytes);
  inner_.Write(bytes);
  length_ += static_cast<int64_t>(bytes.size());
}

void HashingWriter::Flush() { inner_.Flush(); }

}  // namespace zm
