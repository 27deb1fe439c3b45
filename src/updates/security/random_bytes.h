// Cryptographically secure random bytes from the system's generator (OpenSSL on Linux, BCrypt
// on Windows), for launch tokens and unguessable file names.
#pragma once

#include <cstdint>
#include <span>

namespace zm {

// Fills bytes; false when the generator cannot give them. Thread-safe; never blocks for long.
[[nodiscard]] bool RandomBytes(std::span<uint8_t> bytes);

}  // namespace zm
