/*
 * Loads the test Ed25519 key pair from the test data folder once. It derives libsodium's key pair
 * from the stored seed and checks it against the stored public key. The helpers return that key,
 * build ReleaseKeys tables that hold it, and sign with it.
 */
#include "support/test_signing.h"

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zm::test {
namespace {

// Each key file holds one base64 token. The decoded length must equal size exactly, or it is
// rejected.
Bytes ReadKeyFile(std::string_view name, std::size_t size) {
  std::filesystem::path path = std::filesystem::path(ZM_TEST_DATA_DIR) / name;
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) throw std::runtime_error("cannot read " + path.string());
  std::optional<Bytes> bytes = Signing::DecodeBase64(text);
  if (!bytes || bytes->size() != size) throw std::runtime_error(path.string() + " is not a key");
  return *bytes;
}

struct KeyPair {
  Bytes seed;
  Bytes publicKey;
  Bytes secretKey;  // libsodium's form: seed followed by the public key
};

const KeyPair& TestKeyPair() {
  // Initialisation of the function-local static is thread-safe. If it throws, the static stays
  // uninitialised, so the next call tries again.
  static const KeyPair pair = [] {
    // sodium_init must run before any other libsodium call. Only a negative result means failure;
    // calling it again is harmless.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    Bytes seed = ReadKeyFile("test-release-key.sec", crypto_sign_SEEDBYTES);
    KeyPair keys{seed, Bytes(crypto_sign_PUBLICKEYBYTES), Bytes(crypto_sign_SECRETKEYBYTES)};
    crypto_sign_seed_keypair(keys.publicKey.data(), keys.secretKey.data(), seed.data());
    // A seed and a public key from different pairs fail here rather than later as a failed
    // verification.
    if (keys.publicKey != ReadKeyFile("test-release-key.pub", crypto_sign_PUBLICKEYBYTES))
      throw std::runtime_error("the test key files do not belong together");
    return keys;
  }();
  return pair;
}

}  // namespace

const Bytes& TestSeed() { return TestKeyPair().seed; }

const Bytes& TestPublicKey() { return TestKeyPair().publicKey; }

const ReleaseKeys& TestReleaseKeys() {
  static const ReleaseKeys keys = TestReleaseKeysWithId(Signing::kReleaseKeyId);
  return keys;
}

ReleaseKeys TestReleaseKeysWithId(std::string_view keyId) {
  return ReleaseKeys({{std::string(keyId), TestPublicKey()}});
}

std::string SignWithTestKey(ByteView message) {
  Bytes signature(crypto_sign_BYTES);
  // A detached signature is the 64-byte signature alone, without the message.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       TestKeyPair().secretKey.data());
  return ToBase64(signature);
}

std::string ToBase64(ByteView bytes) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // ENCODED_LEN counts the terminating NUL. For example, 64 bytes give 88 characters plus 1, which
  // resize then drops.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

}  // namespace zm::test
