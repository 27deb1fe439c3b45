#include "launcher/window/window_slot.h"

#include <QDir>
#include <QStandardPaths>

namespace zm::app {

QString WindowSlot::DefaultFolder() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return folder.isEmpty() ? QDir::tempPath() : folder;
}

WindowSlot::WindowSlot(const QString& folder) {
  for (int index = 0; index < Slots; ++index) {
    auto lock = std::make_unique<QLockFile>(QDir(folder).filePath(QStringLiteral("zelvomarun-window-%1.lock").arg(index)));
    // Held as long as its window is open, however long: only a dead owner frees it.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
      lock_ = std::move(lock);
      index_ = index;
      return;
    }
  }
}

}  // namespace zm::app
