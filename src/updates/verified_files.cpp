#include "updates/verified_files.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace zm::VerifiedFiles {

namespace {

// A file's place on its volume.
struct Place {
  uint64_t volume;
  uint64_t file;
  friend bool operator==(const Place&, const Place&) = default;
};

struct PlaceHash {
  std::size_t operator()(const Place& place) const {
    return std::hash<uint64_t>()(place.file * 0x9E3779B97F4A7C15ull ^ place.volume);
  }
};

struct Verdict {
  int64_t size;
  int64_t modified_ns;
  int64_t changed_ns;
  std::array<uint8_t, 32> sha256;
};

// Verdicts are only a shortcut: past this many, the oldest are not worth keeping track of and
// all are dropped, so a long-lived process does not grow without end.
constexpr std::size_t kMostVerdicts = 100000;

struct Registry {
  std::mutex mutex;
  std::unordered_map<Place, Verdict, PlaceHash> verdicts;
};

Registry& Instance() {
  static Registry registry;
  return registry;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 32 bytes of a lower-case hexadecimal SHA-256; false for any other text.
bool Decode(std::string_view hex, std::array<uint8_t, 32>& bytes) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace

void Remember(const Sys::Identity& identity, std::string_view sha256) {
  if (identity.size < kMinimumSize) return;
  Verdict verdict{identity.size, identity.modified_ns, identity.changed_ns, {}};
  if (!Decode(sha256, verdict.sha256)) return;
  Registry& registry = Instance();
  std::lock_guard lock(registry.mutex);
  if (registry.verdicts.size() >= kMostVerdicts) registry.verdicts.clear();
  registry.verdicts.insert_or_assign(Place{identity.volume, identity.file}, verdict);
}

bool Known(const std::filesystem::path& path, std::string_view sha256) {
  std::array<uint8_t, 32> wanted{};
  if (!Decode(sha256, wanted)) return false;
  Sys::Identity identity;
  if (Sys::IdentityOf(path, identity) != 0) return false;
  Registry& registry = Instance();
  std::lock_guard lock(registry.mutex);
  const auto found = registry.verdicts.find(Place{identity.volume, identity.file});
  if (found == registry.verdicts.end()) return false;
  const Verdict& verdict = found->second;
  return verdict.size == identity.size && verdict.modified_ns == identity.modified_ns &&
         verdict.changed_ns == identity.changed_ns && verdict.sha256 == wanted;
}

}  // namespace zm::VerifiedFiles
