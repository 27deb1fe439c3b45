// The files that a plan stages: some entries of the release's file list, in ordinal order of
// their paths.
//
// It keeps their positions in a copy of that list, and the copy shares the list's entries (see
// OrderedMap): a first install stages every entry of a list that may hold hundreds of thousands,
// and copying them again would double what the plan costs.
//
// A value like the plan that holds it: not thread-safe for writers; any number of threads may
// read a list nobody changes. Iterators and entry references stay valid while the list lives
// and is not changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "updates/documents/release_documents.h"

namespace zm {

class FetchList {
 public:
  using value_type = FileMap::value_type;  // release path, entry

  // Walks the entries in path order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FetchList::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return list_->EntryAt(list_->positions_[at_]); }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++at_;
      return old;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class FetchList;
    const_iterator(const FetchList* list, std::size_t at) : list_(list), at_(at) {}
    const FetchList* list_ = nullptr;
    std::size_t at_ = 0;
  };

  FetchList() = default;
  // The entries of files at the given positions (each below files.size(); repeats count once).
  FetchList(FileMap files, std::vector<uint32_t> positions);

  // Sets path's entry, adding the path when it is not in the list: for plans made by hand. The
  // list then holds entries of its own.
  void Set(std::string path, FileEntry entry);
  // Takes path out of the list; false when it was not in it.
  bool Remove(std::string_view path);

  // The entry of path when the list holds it, else nullptr.
  const FileEntry* Find(std::string_view path) const;
  bool contains(std::string_view path) const { return Find(path) != nullptr; }
  // The entry of path; throws std::out_of_range when the list does not hold it.
  const FileEntry& at(std::string_view path) const;

  std::size_t size() const { return positions_.size(); }
  bool empty() const { return positions_.empty(); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, positions_.size()); }

 private:
  const value_type& EntryAt(uint32_t position) const { return *(files_.begin() + position); }
  const std::string& PathAt(uint32_t position) const { return EntryAt(position).first; }
  // The first place whose path is not less than path, and whether path stands there.
  std::vector<uint32_t>::const_iterator LowerBound(std::string_view path) const;
  bool Holds(std::vector<uint32_t>::const_iterator at, std::string_view path) const {
    return at != positions_.end() && PathAt(*at) == path;
  }

  FileMap files_;
  std::vector<uint32_t> positions_;  // into files_, ordered by their paths
};

}  // namespace zm
