// The check of the channel file's Ed25519 signature against a table of trusted release keys.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "updates/common/bytes.h"
#include "updates/documents/release_documents.h"

namespace zm {

// A read-only table from key id (compared exactly) to Ed25519 public key bytes. The table takes
// keys of any length; the verifier refuses those that are not 32 bytes. Immutable once built,
// so any number of threads may read one table.
class ReleaseKeys {
 public:
  using Map = std::map<std::string, Bytes, std::less<>>;

  ReleaseKeys() = default;
  explicit ReleaseKeys(Map keys) : keys_(std::move(keys)) {}

  // The key stored under the id, or none; the pointer lives as long as the table.
  const Bytes* Find(std::string_view keyId) const;
  const Map& Entries() const { return keys_; }

  // The built-in table: the release key under "zm-release-1", decoded from its base64 form on
  // first use (thread-safe). If the key compiled in is not valid base64 of 32 bytes the table
  // is empty and every signature is refused.
  static const ReleaseKeys& BuiltIn();

 private:
  Map keys_;
};

namespace Signing {

// The key id of the built-in release key.
inline constexpr std::string_view kReleaseKeyId = "zm-release-1";

// True exactly when `signature` names the algorithm "ed25519", a key id found in `keys` whose
// key is 32 bytes, and a base64 signature of 64 bytes that verifies strictly (canonical S and R,
// key neither non-canonical nor of small order) over all of `message`. Every malformed input is
// a false verdict; nothing is thrown. Thread-safe, never blocks.
bool Verify(ByteView message, const SignatureFile& signature, const ReleaseKeys& keys);

// Decodes padded standard base64 (no whitespace or other characters); none when the text is not
// exactly that. Thread-safe.
std::optional<Bytes> DecodeBase64(std::string_view text);

}  // namespace Signing

}  // namespace zm
