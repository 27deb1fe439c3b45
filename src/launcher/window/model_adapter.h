// The launcher model as the window's QML sees it: one Qt property per bound model member, each
// with a change signal raised from the model's property-changed notification, and the
// model's commands as invokable methods.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include "launcher_core/model/launcher_view_model.h"
#include "launcher_core/tasks/event.h"

namespace zm::app {

// UI thread only, like the model. Keeps a reference to the model, which must outlive it; the
// subscription to the model's notification ends with the adapter.
class ModelAdapter final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString versionText READ versionText NOTIFY versionTextChanged)
  Q_PROPERTY(QString launcherVersionText READ launcherVersionText CONSTANT)
  Q_PROPERTY(QString phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(bool isWarn READ isWarn NOTIFY isWarnChanged)
  Q_PROPERTY(bool isBad READ isBad NOTIFY isBadChanged)
  Q_PROPERTY(QString status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString detail READ detail NOTIFY detailChanged)
  Q_PROPERTY(bool canPlay READ canPlay NOTIFY canPlayChanged)
  Q_PROPERTY(bool canRepair READ canRepair NOTIFY canRepairChanged)
  Q_PROPERTY(bool canOpenSettings READ canOpenSettings NOTIFY canOpenSettingsChanged)
  Q_PROPERTY(bool showProgress READ showProgress NOTIFY showProgressChanged)
  Q_PROPERTY(double overall READ overall NOTIFY overallChanged)
  Q_PROPERTY(QString percent READ percent NOTIFY percentChanged)
  Q_PROPERTY(QString fileName READ fileName NOTIFY fileNameChanged)
  Q_PROPERTY(double fileProgress READ fileProgress NOTIFY fileProgressChanged)
  Q_PROPERTY(QString bytesText READ bytesText NOTIFY bytesTextChanged)
  Q_PROPERTY(QString etaText READ etaText NOTIFY etaTextChanged)
  Q_PROPERTY(bool hasPrompt READ hasPrompt NOTIFY hasPromptChanged)
  // While there is no prompt: empty text, false and no actions.
  Q_PROPERTY(QString promptText READ promptText NOTIFY promptChanged)
  Q_PROPERTY(bool promptIsBad READ promptIsBad NOTIFY promptChanged)
  // One map per action, in order: {label: text, primary: flag}; choose(index) answers with it.
  Q_PROPERTY(QVariantList promptActions READ promptActions NOTIFY promptChanged)
  Q_PROPERTY(QString newsTitle READ newsTitle NOTIFY newsTitleChanged)
  Q_PROPERTY(QString newsText READ newsText NOTIFY newsTextChanged)
  Q_PROPERTY(bool showSettings READ showSettings NOTIFY showSettingsChanged)
  Q_PROPERTY(QString installFolder READ installFolder WRITE setInstallFolder NOTIFY installFolderChanged)
  // The model tells no error (null) from an empty one; the error line shows for any set value.
  Q_PROPERTY(bool hasSettingsError READ hasSettingsError NOTIFY settingsErrorChanged)
  Q_PROPERTY(QString settingsError READ settingsError NOTIFY settingsErrorChanged)

 public:
  explicit ModelAdapter(core::LauncherViewModel& model, QObject* parent = nullptr);
  ~ModelAdapter() override;

  core::LauncherViewModel& Model() const { return model_; }

  QString versionText() const;
  QString launcherVersionText() const;
  QString phase() const;
  bool isWarn() const { return model_.IsWarn(); }
  bool isBad() const { return model_.IsBad(); }
  QString status() const;
  QString detail() const;
  bool canPlay() const { return model_.CanPlay(); }
  bool canRepair() const { return model_.CanRepair(); }
  bool canOpenSettings() const { return model_.CanOpenSettings(); }
  bool showProgress() const { return model_.ShowProgress(); }
  double overall() const { return model_.Overall(); }
  QString percent() const;
  QString fileName() const;
  double fileProgress() const { return model_.FileProgress(); }
  QString bytesText() const;
  QString etaText() const;
  bool hasPrompt() const { return model_.HasPrompt(); }
  QString promptText() const;
  bool promptIsBad() const;
  QVariantList promptActions() const;
  QString newsTitle() const;
  QString newsText() const;
  bool showSettings() const { return model_.ShowSettings(); }
  QString installFolder() const;
  void setInstallFolder(const QString& folder);
  bool hasSettingsError() const { return model_.SettingsError().has_value(); }
  QString settingsError() const;

  // The bound commands.
  Q_INVOKABLE void play();
  Q_INVOKABLE void repair();
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void saveSettings();
  Q_INVOKABLE void cancelSettings();
  // Runs the command of the current prompt's action at `index`; nothing without one there.
  Q_INVOKABLE void choose(int index);
  // The folder picker's choice: sets InstallFolder to its local path; a location without one
  // changes nothing.
  Q_INVOKABLE void pickFolder(const QUrl& folder);
  // Where the folder picker opens: the folder in the box, or the nearest folder above it that
  // exists when it does not yet; an empty address (the picker's own default) for a relative or
  // empty text.
  Q_INVOKABLE QUrl installFolderUrl() const;

 signals:
  void versionTextChanged();
  void phaseChanged();
  void isWarnChanged();
  void isBadChanged();
  void statusChanged();
  void detailChanged();
  void canPlayChanged();
  void canRepairChanged();
  void canOpenSettingsChanged();
  void showProgressChanged();
  void overallChanged();
  void percentChanged();
  void fileNameChanged();
  void fileProgressChanged();
  void bytesTextChanged();
  void etaTextChanged();
  void hasPromptChanged();
  void promptChanged();
  void newsTitleChanged();
  void newsTextChanged();
  void showSettingsChanged();
  void installFolderChanged();
  void settingsErrorChanged();

 private:
  void OnModelChanged(core::ModelProperty changed);

  core::LauncherViewModel& model_;
  core::Event<const core::LauncherViewModel&, core::ModelProperty>::Id subscription_;
};

}  // namespace zm::app
