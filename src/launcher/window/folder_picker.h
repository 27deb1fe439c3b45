// Qt's own folder dialog, which FolderDialog falls back to where the desktop offers none, selects
// the first subfolder of every folder it shows: Open at once would pick <install folder>/client,
// and Save would then start a fresh install into client/client. This keeps it selecting nothing
// until the player picks a row, so that Open takes the folder shown.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace zm::app {

// UI thread only. `dialog` is the QML FolderDialog in `window`; the guard lives as its child and acts each
// time the dialog opens. With the desktop's own dialog there is nothing to do, and it does nothing.
class FolderPickerGuard final : public QObject {
  Q_OBJECT

 public:
  FolderPickerGuard(QQuickWindow& window, QObject* dialog);

 private slots:
  void OnVisibleChanged();
  void OnOpened();
  // Selects nothing: the folder shown becomes the choice.
  void SelectFolderShown();
  void OnRowsArrived();

 private:
  QPointer<QQuickWindow> window_;
  QPointer<QObject> dialog_;
  QPointer<QObject> own_dialog_;  // Qt's own dialog and its folder list, once found
  QPointer<QQuickItem> list_;
  bool arriving_ = false;  // the folder shown was entered and its rows have not come yet
};

}  // namespace zm::app
