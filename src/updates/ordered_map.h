// A map from text keys to values that keeps its entries in insertion order and compares keys
// exactly (byte for byte). Setting a key that is present replaces its value in place, so a
// document's repeated key keeps the position of its first appearance and takes the later value.
//
// Not thread-safe for writers; any number of threads may read a map nobody changes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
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
    auto [found, added] = index_.try_emplace(key, entries_.size());
    if (!added) {
      entries_[found->second].second = std::move(value);
      return;
    }
    try {
      entries_.emplace_back(std::move(key), std::move(value));
    } catch (...) {
      index_.erase(found);
      throw;
    }
  }

  // Removes the entry if present; later entries keep their relative order.
  bool Remove(std::string_view key) {
    auto found = index_.find(std::string(key));
    if (found == index_.end()) return false;
    std::size_t at = found->second;
    index_.erase(found);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [k, i] : index_)
      if (i > at) --i;
    return true;
  }

  const V* Find(std::string_view key) const {
    auto found = index_.find(std::string(key));
    return found == index_.end() ? nullptr : &entries_[found->second].second;
  }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(std::size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
  }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Same entries in the same order.
  bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

 private:
  std::vector<value_type> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace zm
