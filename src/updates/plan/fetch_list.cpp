/*
 * Keeps a list of positions into a file map, sorted by each position's path, so that lookups by
 * path are binary searches over the chosen entries. The constructor sorts and drops repeated
 * positions. Set writes through to the map and inserts a new position where the order needs it.
 * Remove takes the position out of the list only.
 */
#include "updates/plan/fetch_list.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace zm {

FetchList::FetchList(FileMap files, std::vector<uint32_t> positions)
    : files_(std::move(files)), positions_(std::move(positions)) {
  // Sorting by path puts equal positions side by side, which the unique pass below needs.
  std::sort(positions_.begin(), positions_.end(),
            [this](uint32_t a, uint32_t b) { return PathAt(a) < PathAt(b); });
  positions_.erase(std::unique(positions_.begin(), positions_.end()), positions_.end());
}

std::vector<uint32_t>::const_iterator FetchList::LowerBound(std::string_view path) const {
  // The first listed position whose path is not below path: about 10 comparisons for 1000 entries.
  return std::lower_bound(positions_.begin(), positions_.end(), path,
                          [this](uint32_t position, std::string_view key) { return PathAt(position) < key; });
}

const FileEntry* FetchList::Find(std::string_view path) const {
  const auto at = LowerBound(path);
  return Holds(at, path) ? &EntryAt(*at).second : nullptr;
}

const FileEntry& FetchList::at(std::string_view path) const {
  const FileEntry* entry = Find(path);
  if (entry == nullptr) throw std::out_of_range("not in the fetch list: " + std::string(path));
  return *entry;
}

void FetchList::Set(std::string path, FileEntry entry) {
  const auto at = LowerBound(path);
  const bool held = Holds(at, path);
  const auto place = at - positions_.begin();
  // A path already in files_ keeps its position there; a new one goes at the end.
  const std::size_t position = files_.PositionOf(path);
  // path is moved here, so every lookup that needs it comes first.
  files_.Set(std::move(path), std::move(entry));
  if (!held) positions_.insert(positions_.begin() + place, static_cast<uint32_t>(position));
}

bool FetchList::Remove(std::string_view path) {
  const auto at = LowerBound(path);
  if (!Holds(at, path)) return false;
  // files_ keeps the entry; Find and at no longer reach it.
  positions_.erase(at);
  return true;
}

}  // namespace zm
