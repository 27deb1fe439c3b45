// A map from text keys to values that keeps its entries in insertion order and compares keys
// exactly (byte for byte). Setting a key that is present replaces its value in place, so a
// document's repeated key keeps the position of its first appearance and takes the later value.
//
// A copy shares its entries with the map it was copied from until one of the two is changed,
// which then takes a copy of its own: release file lists of many thousand entries are handed
// from documents to plans and states, and most of those copies are only read.
//
// The entries live in fixed blocks rather than one growing array: a list of many thousand
// entries, built while a document is read, never holds an old and a new array at once.
//
// Not thread-safe for writers; any number of threads may read a map nobody changes, and maps
// that share entries may be used on different threads.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zm {

template <typename V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::deque<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> entries) {
    for (const auto& [key, value] : entries) Set(key, value);
  }

  // Adds the entry at the end, or replaces the value of an existing key where it stands.
  void Set(std::string key, V value) {
    Storage& own = Own();
    // One probe of the index for both cases: large maps are built entry by entry while reading.
    const uint32_t hash = Hash(key);
    std::size_t slot = own.Probe(key, hash);
    if (own.table[slot] != kEmpty) {
      own.entries[Position(own.table[slot])].second = std::move(value);
      return;
    }
    own.entries.emplace_back(std::move(key), std::move(value));
    own.table[slot] = Slot(own.entries.size() - 1, hash);
  }

  // The same as Set for each entry of batch in turn, moving the keys and values out of it. A
  // large map's index lies far beyond the caches, and each Set waits for its slot; here the
  // slots of a few entries are fetched at once.
  void SetEach(std::span<value_type> batch) {
    Storage& own = Own();
    constexpr std::size_t kAtOnce = 16;
    for (std::size_t first = 0; first < batch.size(); first += kAtOnce) {
      const std::size_t count = std::min(kAtOnce, batch.size() - first);
      // Room for all of them, so the table stays where it is while they go in.
      if (own.table.size() / 4 * 3 < own.entries.size() + count) own.Grow(SlotsFor(own.entries.size() + count));
      uint32_t hashes[kAtOnce];
      const std::size_t mask = own.table.size() - 1;
      for (std::size_t i = 0; i < count; ++i) {
        hashes[i] = Hash(batch[first + i].first);
        __builtin_prefetch(&own.table[hashes[i] & mask]);
      }
      for (std::size_t i = 0; i < count; ++i) {
        value_type& entry = batch[first + i];
        const std::size_t slot = own.Lookup(entry.first, hashes[i]);
        if (own.table[slot] != kEmpty) {
          own.entries[Position(own.table[slot])].second = std::move(entry.second);
          continue;
        }
        own.entries.emplace_back(std::move(entry.first), std::move(entry.second));
        own.table[slot] = Slot(own.entries.size() - 1, hashes[i]);
      }
    }
  }

  // Removes the entry if present; later entries keep their relative order.
  bool Remove(std::string_view key) {
    if (empty() || Find(key) == nullptr) return false;
    Storage& own = Own();
    const uint64_t slot = own.table[own.Lookup(key, Hash(key))];
    own.entries.erase(own.entries.begin() + static_cast<std::ptrdiff_t>(Position(slot)));
    // Every later position moved down by one.
    own.Rebuild(own.table.size());
    return true;
  }

  const V* Find(std::string_view key) const {
    if (empty()) return nullptr;
    const uint64_t slot = storage_->table[storage_->Lookup(key, Hash(key))];
    return slot == kEmpty ? nullptr : &storage_->entries[Position(slot)].second;
  }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // The key's place in insertion order (begin() + it is its entry), or size() when it is absent.
  std::size_t PositionOf(std::string_view key) const {
    if (empty()) return 0;
    const uint64_t slot = storage_->table[storage_->Lookup(key, Hash(key))];
    return slot == kEmpty ? size() : Position(slot);
  }

  std::size_t size() const { return storage_ ? storage_->entries.size() : 0; }
  bool empty() const { return size() == 0; }
  // Sizes the index for n entries; the entries themselves need no room made ahead.
  void reserve(std::size_t n) {
    Storage& own = Own();
    if (SlotsFor(n) > own.table.size()) own.Grow(SlotsFor(n));
  }
  const_iterator begin() const { return storage_ ? storage_->entries.cbegin() : kNoEntries.cbegin(); }
  const_iterator end() const { return storage_ ? storage_->entries.cend() : kNoEntries.cend(); }

  // Same entries in the same order.
  bool operator==(const OrderedMap& other) const {
    if (storage_ == other.storage_) return true;
    return size() == other.size() && std::equal(begin(), end(), other.begin());
  }

 private:
  // The index is an open-addressing table of the entries' positions. Each slot holds a position
  // plus one and 32 bits of its key's hash (0: empty), so that probing rarely compares keys and
  // growing never hashes a key again; it holds no copy of the keys.
  static constexpr uint64_t kEmpty = 0;

  // Eight bytes at a time (the last eight overlap the ones before them when the key's length is
  // no multiple of eight): most keys are release paths of a few dozen bytes, hashed once each
  // when a document is read.
  static uint32_t Hash(std::string_view key) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
    const char* p = key.data();
    std::size_t n = key.size();
    uint64_t hash = 0x243F6A8885A308D3u ^ n;
    const auto mix = [&hash](uint64_t word) {
      hash = (hash ^ word) * kMultiplier;
      hash ^= hash >> 29;
    };
    if (n >= 8) {
      for (; n > 8; p += 8, n -= 8) mix(Load8(p));
      mix(Load8(p + n - 8));
    } else {
      uint64_t word = 0;
      for (std::size_t i = 0; i < n; ++i) word |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
      mix(word);
    }
    hash *= 0xFF51AFD7ED558CCDu;
    hash ^= hash >> 32;
    return static_cast<uint32_t>(hash);
  }
  static uint64_t Load8(const char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  static uint64_t Slot(std::size_t position, uint32_t hash) {
    return (static_cast<uint64_t>(hash) << 32) | static_cast<uint64_t>(position + 1);
  }
  static std::size_t Position(uint64_t slot) { return static_cast<std::size_t>(slot & 0xFFFFFFFFu) - 1; }
  static uint32_t HashOf(uint64_t slot) { return static_cast<uint32_t>(slot >> 32); }
  // At most three quarters full: probe runs stay short (the slots carry their hashes), and the
  // index of a large map costs 11 to 21 bytes per entry.
  static std::size_t SlotsFor(std::size_t entries) {
    std::size_t table_size = 8;
    while (table_size / 4 * 3 < entries) table_size *= 2;
    return table_size;
  }

  // The entries and their index, shared between copies.
  struct Storage {
    std::deque<value_type> entries;
    std::vector<uint64_t> table;

    // The slot that holds key, or the empty slot where it would go. The table is never empty
    // while the map has entries.
    std::size_t Lookup(std::string_view key, uint32_t hash) const {
      const std::size_t mask = table.size() - 1;
      for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const uint64_t slot = table[at];
        if (slot == kEmpty) return at;
        if (HashOf(slot) == hash && entries[Position(slot)].first == key) return at;
      }
    }
    // The same, first growing the table when one more entry would overfill it.
    std::size_t Probe(std::string_view key, uint32_t hash) {
      if (table.size() / 4 * 3 < entries.size() + 1) Grow(SlotsFor(entries.size() + 1));
      return Lookup(key, hash);
    }

    void Place(std::size_t position, uint32_t hash) {
      const std::size_t mask = table.size() - 1;
      std::size_t at = hash & mask;
      while (table[at] != kEmpty) at = (at + 1) & mask;
      table[at] = Slot(position, hash);
    }
    // A larger table for the same entries: its slots carry their hashes, no key is hashed again.
    void Grow(std::size_t table_size) {
      std::vector<uint64_t> old(table_size, kEmpty);
      old.swap(table);
      for (uint64_t slot : old)
        if (slot != kEmpty) Place(Position(slot), HashOf(slot));
    }
    void Rebuild(std::size_t table_size) {
      table.assign(table_size, kEmpty);
      for (std::size_t i = 0; i < entries.size(); ++i) Place(i, Hash(entries[i].first));
    }
  };

  // The storage of this map alone, made or copied when it is shared or missing.
  Storage& Own() {
    if (!storage_) storage_ = std::make_shared<Storage>();
    else if (storage_.use_count() > 1) storage_ = std::make_shared<Storage>(*storage_);
    return *storage_;
  }

  inline static const std::deque<value_type> kNoEntries{};
  std::shared_ptr<Storage> storage_;
};

}  // namespace zm
