#include "updates/hashing.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>
#include <vector>

namespace zm {
namespace {

// Fetched once: an implicit fetch on every digest start costs a provider lookup per file.
const EVP_MD* Sha256Algorithm() {
  static const struct Holder {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ~Holder() { EVP_MD_free(md); }
  } holder;
  if (holder.md == nullptr) throw std::runtime_error("sha-256 is not available from openssl");
  return holder.md;
}

// With SHA-NI the hash runs at well over 1 GB/s, so 4 KiB reads would spend a third of the time in
// system calls; 64 KiB reads keep the pass at the speed of the hash.
constexpr std::size_t kFileBufferSize = 65536;

}  // namespace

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
