// The test release key pair (tests/data/test-release-key.pub and .sec): key tables that trust
// it, and signatures made with it for the test publisher. The key differs from the built-in
// release key, so nothing signed here verifies against the built-in table.
//
// Thread-safe; the key files are read once, on first use.
#pragma once

#include <string>
#include <string_view>

#include "updates/common/bytes.h"
#include "updates/security/signing.h"

namespace zm::test {

// The 32-byte seed of the test key (the RFC 8032 private key).
const Bytes& TestSeed();

// The 32-byte test public key.
const Bytes& TestPublicKey();

// A table holding the test public key under "zm-release-1".
const ReleaseKeys& TestReleaseKeys();

// A table holding the test public key under `keyId`.
ReleaseKeys TestReleaseKeysWithId(std::string_view keyId);

// The base64 Ed25519 signature of `message` by the test key, as a signature file's `sig`.
std::string SignWithTestKey(ByteView message);

// Standard padded base64 of `bytes`.
std::string ToBase64(ByteView bytes);

}  // namespace zm::test
