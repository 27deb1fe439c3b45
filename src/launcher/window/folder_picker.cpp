#include "launcher/window/folder_picker.h"

#include <QQuickItem>
#include <QVariant>

namespace zm::app {

FolderPickerGuard::FolderPickerGuard(QQuickWindow& window, QObject* dialog)
    : QObject(dialog), window_(&window), dialog_(dialog) {
  connect(dialog, SIGNAL(visibleChanged()), this, SLOT(OnVisibleChanged()));
}

void FolderPickerGuard::OnVisibleChanged() {
  // Qt's own dialog builds its items after it says it is visible.
  if (dialog_ && dialog_->property("visible").toBool())
    QMetaObject::invokeMethod(this, &FolderPickerGuard::OnOpened, Qt::QueuedConnection);
}

void FolderPickerGuard::OnOpened() {
  if (!dialog_ || !window_) return;
  if (!own_dialog_) {
    // Qt's own dialog is a popup of this window, made by the first open, with its folder list
    // among its items. A desktop dialog leaves none.
    for (QObject* object : window_->findChildren<QObject*>())
      if (object->inherits("QQuickFolderDialogImpl")) own_dialog_ = object;
    if (!own_dialog_) return;
    // Named folderDialogListView in Qt 6.4 (fileDialogListView in some styles); the path bar
    // above it is a list view too.
    for (QQuickItem* item : own_dialog_->findChildren<QQuickItem*>())
      if (item->inherits("QQuickListView") && item->objectName().endsWith(QStringLiteral("DialogListView")))
        list_ = item;
    // The path bar's frame has no colour of its own (white) under the window's light text: it
    // takes the text boxes' well.
    for (QQuickItem* item : own_dialog_->findChildren<QQuickItem*>())
      if (item->inherits("QQuickFolderBreadcrumbBar"))
        if (auto* frame = item->property("background").value<QQuickItem*>())
          if (QObject* palette = item->property("palette").value<QObject*>())
            frame->setProperty("color", palette->property("base"));
    // Entering another folder selects its first subfolder again, and so does the list when the
    // folder's rows arrive (they are read in the background).
    connect(own_dialog_, SIGNAL(currentFolderChanged(QUrl)), this, SLOT(SelectFolderShown()));
    if (list_) connect(list_, SIGNAL(countChanged()), this, SLOT(OnRowsArrived()));
  }
  SelectFolderShown();
}

void FolderPickerGuard::OnRowsArrived() {
  if (!arriving_ || !list_ || list_->property("count").toInt() == 0) return;
  arriving_ = false;
  SelectFolderShown();
  arriving_ = false;
}

void FolderPickerGuard::SelectFolderShown() {
  if (!own_dialog_) return;
  // Until the rows of this folder are there; a row the player picks after that stays picked.
  arriving_ = true;
  // The list's current row is the selection: no row, then the folder itself.
  if (list_) list_->setProperty("currentIndex", -1);
  own_dialog_->setProperty("selectedFolder", own_dialog_->property("currentFolder"));
}

}  // namespace zm::app
