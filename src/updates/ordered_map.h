// A map from text keys to values that keeps its entries in insertion order and compares keys
// exactly (byte for byte). Setting a key that is present replaces its value in place, so a
// document's repeated key keeps the position of its first appearance and takes the later value.
//
// Not thread-safe for writers; any number of threads may read a map nobody changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zm {

template <typename V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& [key, value] : entries) Set(key, value);
  }

  // Adds the entry at the end, or replaces the value of an existing key where it stands.
  void Set(std::string key, V value) {
    // One probe of the index for both cases: large maps are built entry by entry while reading.
    const uint32_t hash = Hash(key);
    std::size_t slot = Probe(key, hash);
    if (slots_[slot] != kEmpty) {
      entries_[Position(slots_[slot])].second = std::move(value);
      return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    slots_[slot] = Slot(entries_.size() - 1, hash);
  }

  // Removes the entry if present; later entries keep their relative order.
  bool Remove(std::string_view key) {
    if (entries_.empty()) return false;
    const uint64_t slot = slots_[Lookup(key, Hash(key))];
    if (slot == kEmpty) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(Position(slot)));
    // Every later position moved down by one.
    Rebuild(slots_.size());
    return true;
  }

  const V* Find(std::string_view key) const {
    if (entries_.empty()) return nullptr;
    const uint64_t slot = slots_[Lookup(key, Hash(key))];
    return slot == kEmpty ? nullptr : &entries_[Position(slot)].second;
  }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) {
    entries_.reserve(n);
    if (SlotsFor(n) > slots_.size()) Grow(SlotsFor(n));
  }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Same entries in the same order.
  bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

 private:
  // The index is an open-addressing table of the entries' positions. Each slot holds a position
  // plus one and 32 bits of its key's hash (0: empty), so that probing rarely compares keys and
  // growing never hashes a key again; it holds no copy of the keys.
  static constexpr uint64_t kEmpty = 0;

  static uint32_t Hash(std::string_view key) {
    const std::size_t hash = std::hash<std::string_view>{}(key);
    return static_cast<uint32_t>(hash ^ (hash >> 32));
  }
  static uint64_t Slot(std::size_t position, uint32_t hash) {
    return (static_cast<uint64_t>(hash) << 32) | static_cast<uint64_t>(position + 1);
  }
  static std::size_t Position(uint64_t slot) { return static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1; }
  static uint32_t HashOf(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
  // At most half full: short probe runs.
  static std::size_t SlotsFor(std::size_t entries) {
    std::size_t table_size = 8;
    while (table_size < 2 * entries) table_size *= 2;
    return table_size;
  }

  // The slot that holds key, or the empty slot where it would go. The table is never empty
  // while the map has entries.
  std::size_t Lookup(std::string_view key, uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint64_t slot = slots_[at];
      if (slot == kEmpty) return at;
      if (HashOf(slot) == hash && entries_[Position(slot)].first == key) return at;
    }
  }
  // The same, first growing the table when one more entry would overfill it.
  std::size_t Probe(std::string_view key, uint32_t hash) {
    if (SlotsFor(entries_.size() + 1) > slots_.size()) Grow(SlotsFor(entries_.size() + 1));
    return Lookup(key, hash);
  }

  void Place(std::size_t position, uint32_t hash) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    while (slots_[at] != kEmpty) at = (at + 1) & mask;
    slots_[at] = Slot(position, hash);
  }
  // A larger table for the same entries: the slots carry their hashes, no key is hashed again.
  void Grow(std::size_t table_size) {
    std::vector<uint64_t> old(table_size, kEmpty);
    old.swap(slots_);
    for (uint64_t slot : old)
      if (slot != kEmpty) Place(Position(slot), HashOf(slot));
  }
  void Rebuild(std::size_t table_size) {
    slots_.assign(table_size, kEmpty);
    for (std::size_t i = 0; i < entries_.size(); ++i) Place(i, Hash(entries_[i].first));
  }

  std::vector<value_type> entries_;
  std::vector<uint64_t> slots_;
};

}  // namespace zm
