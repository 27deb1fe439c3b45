#include "updates/security/signing.h"

#include <sodium.h>

#include <stdexcept>

namespace zm {
namespace {

static_assert(sizeof(ZM_RELEASE_KEY) - 1 == 44,
              "ZM_RELEASE_KEY must be the 44 base64 characters of a 32-byte Ed25519 public key");

void EnsureSodium() {
  // Function-local statics are initialised once even when many threads arrive together.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

}  // namespace

const Bytes* ReleaseKeys::Find(std::string_view keyId) const {
  auto found = keys_.find(keyId);
  return found == keys_.end() ? nullptr : &found->second;
}

const ReleaseKeys& ReleaseKeys::BuiltIn() {
  static const ReleaseKeys table = [] {
    Map keys;
    std::optional<Bytes> key = Signing::DecodeBase64(ZM_RELEASE_KEY);
    if (key && key->size() == crypto_sign_PUBLICKEYBYTES)
      keys.emplace(std::string(Signing::kReleaseKeyId), std::move(*key));
    return ReleaseKeys(std::move(keys));
  }();
  return table;
}

namespace Signing {

std::optional<Bytes> DecodeBase64(std::string_view text) {
  // Base64 never decodes to more than three bytes per four characters.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // No end pointer: libsodium then refuses a text that it cannot consume whole.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

bool Verify(ByteView message, const SignatureFile& signature, const ReleaseKeys& keys) {
  if (!signature.Alg() || *signature.Alg() != "ed25519") return false;
  if (!signature.Key()) return false;
  const Bytes* key = keys.Find(*signature.Key());
  if (key == nullptr || key->size() != crypto_sign_PUBLICKEYBYTES) return false;
  if (!signature.Sig()) return false;
  std::optional<Bytes> sig = DecodeBase64(*signature.Sig());
  if (!sig || sig->size() != crypto_sign_BYTES) return false;
  try {
    EnsureSodium();
  } catch (const std::runtime_error&) {
    return false;
  }
  // libsodium's verifier refuses a non-reduced S, a non-canonical or small-order R and a
  // non-canonical or small-order key, as the release signatures require.
  return crypto_sign_verify_detached(sig->data(), message.data(), message.size(), key->data()) == 0;
}

}  // namespace Signing
}  // namespace zm
