/*
 * Fills the caller's buffer from the system generator (BCrypt's preferred one on Windows,
 * OpenSSL's RAND_bytes elsewhere) in chunks of at most INT_MAX bytes, and returns false at the
 * first refused chunk.
 */
#include "updates/security/random_bytes.h"

#include <algorithm>
#include <climits>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/rand.h>
#endif

namespace zm {

bool RandomBytes(std::span<uint8_t> bytes) {
  while (!bytes.empty()) {
    // Both generators take a 32-bit count.
    const std::size_t part = std::min<std::size_t>(bytes.size(), INT_MAX);
#ifdef _WIN32
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(part),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
#else
    if (RAND_bytes(bytes.data(), static_cast<int>(part)) != 1) return false;
#endif
    // A buffer of INT_MAX + 5 bytes takes two rounds: INT_MAX bytes, then 5.
    bytes = bytes.subspan(part);
  }
  return true;
}

}  // namespace zm
