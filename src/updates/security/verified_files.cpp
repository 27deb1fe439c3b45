#include "updates/security/verified_files.h"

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
  Sha256Text::Digest sha256;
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

}  // namespace

void Remember(const Sys::Identity& identity, const Sha256Text& sha256) {
  if (identity.size < kMinimumSize || !sha256.IsSha256()) return;
  const Verdict verdict{identity.size, identity.modified_ns, identity.changed_ns, sha256.Bytes()};
  Registry& registry = Instance();
  std::lock_guard lock(registry.mutex);
  if (registry.verdicts.size() >= kMostVerdicts) registry.verdicts.clear();
  registry.verdicts.insert_or_assign(Place{identity.volume, identity.file}, verdict);
}

bool Known(const std::filesystem::path& path, const Sha256Text& sha256) {
  if (!sha256.IsSha256()) return false;
  Sys::Identity identity;
  if (Sys::IdentityOf(path, identity) != 0) return false;
  Registry& registry = Instance();
  std::lock_guard lock(registry.mutex);
  const auto found = registry.verdicts.find(Place{identity.volume, identity.file});
  if (found == registry.verdicts.end()) return false;
  const Verdict& verdict = found->second;
  return verdict.size == identity.size && verdict.modified_ns == identity.modified_ns &&
         verdict.changed_ns == identity.changed_ns && verdict.sha256 == sha256.Bytes();
}

}  // namespace zm::VerifiedFiles
