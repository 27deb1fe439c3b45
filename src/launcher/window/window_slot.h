// Which launcher window this is among those open in the user's session, so that a second
// launcher opens its window offset from the first instead of exactly over it.
#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

namespace zm::app {

// UI thread only. Holds the lock of its slot for its whole life; the process's end (also a kill)
// frees it, since a lock whose process is gone counts as free.
class WindowSlot {
 public:
  static constexpr int Slots = 8;

  // Takes the first free slot of Slots lock files in `folder` (the session's runtime folder by
  // default). Never throws and never blocks: with every slot taken or the folder unusable it is
  // slot 0 and holds nothing.
  explicit WindowSlot(const QString& folder = DefaultFolder());

  int Index() const { return index_; }
  static QString DefaultFolder();

 private:
  std::unique_ptr<QLockFile> lock_;
  int index_ = 0;
};

}  // namespace zm::app
