/*
 * Exposes the launcher model to QML. Each getter reads the model and converts the value to a Qt
 * type, and each invokable runs one of the model's commands. One subscription to PropertyChanged
 * is turned into the matching change signal through the kSignals table. The model must outlive the
 * adapter, whose destructor ends that subscription.
 */
#include "launcher/window/model_adapter.h"

#include <QDir>
#include <QFileInfo>
#include <QVariantMap>

#include <array>
#include <string>
#include <utility>

namespace zm::app {
namespace {

// fromStdString decodes the bytes as UTF-8.
QString Q(const std::string& text) { return QString::fromStdString(text); }

using Signal = void (ModelAdapter::*)();

// The model's properties and the signals that announce them. Installed, Tone, IsOk and Busy
// are not bound by the window; their effects arrive under the names of the flags they feed.
constexpr std::array<std::pair<core::ModelProperty, Signal>, 23> kSignals = {{
    {core::ModelProperty::VersionText, &ModelAdapter::versionTextChanged},
    {core::ModelProperty::Phase, &ModelAdapter::phaseChanged},
    {core::ModelProperty::IsWarn, &ModelAdapter::isWarnChanged},
    {core::ModelProperty::IsBad, &ModelAdapter::isBadChanged},
    {core::ModelProperty::Status, &ModelAdapter::statusChanged},
    {core::ModelProperty::Detail, &ModelAdapter::detailChanged},
    {core::ModelProperty::CanPlay, &ModelAdapter::canPlayChanged},
    {core::ModelProperty::CanRepair, &ModelAdapter::canRepairChanged},
    {core::ModelProperty::CanOpenSettings, &ModelAdapter::canOpenSettingsChanged},
    {core::ModelProperty::ShowProgress, &ModelAdapter::showProgressChanged},
    {core::ModelProperty::Overall, &ModelAdapter::overallChanged},
    {core::ModelProperty::Percent, &ModelAdapter::percentChanged},
    {core::ModelProperty::FileName, &ModelAdapter::fileNameChanged},
    {core::ModelProperty::FileProgress, &ModelAdapter::fileProgressChanged},
    {core::ModelProperty::BytesText, &ModelAdapter::bytesTextChanged},
    {core::ModelProperty::EtaText, &ModelAdapter::etaTextChanged},
    {core::ModelProperty::HasPrompt, &ModelAdapter::hasPromptChanged},
    {core::ModelProperty::Prompt, &ModelAdapter::promptChanged},
    {core::ModelProperty::NewsTitle, &ModelAdapter::newsTitleChanged},
    {core::ModelProperty::NewsText, &ModelAdapter::newsTextChanged},
    {core::ModelProperty::ShowSettings, &ModelAdapter::showSettingsChanged},
    {core::ModelProperty::InstallFolder, &ModelAdapter::installFolderChanged},
    {core::ModelProperty::SettingsError, &ModelAdapter::settingsErrorChanged},
}};

}  // namespace

ModelAdapter::ModelAdapter(core::LauncherViewModel& model, QObject* parent) : QObject(parent), model_(model) {
  // The subscription captures `this`, so the Unsubscribe in the destructor is what keeps the model
  // from calling into a destroyed adapter.
  subscription_ = model_.PropertyChanged.Subscribe(
      [this](const core::LauncherViewModel&, core::ModelProperty property) { OnModelChanged(property); });
}

ModelAdapter::~ModelAdapter() { model_.PropertyChanged.Unsubscribe(subscription_); }

void ModelAdapter::OnModelChanged(core::ModelProperty changed) {
  // A linear search over the table's entries: the first entry for the changed property emits its
  // signal and returns. A property with no entry emits nothing, so a value bound to it only
  // refreshes when some other signal makes QML read it again.
  for (const auto& [property, signal] : kSignals) {
    if (property == changed) {
      emit(this->*signal)();
      return;
    }
  }
}

QString ModelAdapter::versionText() const { return Q(model_.VersionText()); }
QString ModelAdapter::launcherVersionText() const { return Q(model_.LauncherVersionText()); }
// The phase reaches QML as the name PhaseName gives it, not as a number.
QString ModelAdapter::phase() const { return Q(std::string(core::PhaseName(model_.Phase()))); }
QString ModelAdapter::status() const { return Q(model_.Status()); }
QString ModelAdapter::detail() const { return Q(model_.Detail()); }
QString ModelAdapter::percent() const { return Q(model_.Percent()); }
QString ModelAdapter::fileName() const { return Q(model_.FileName()); }
QString ModelAdapter::bytesText() const { return Q(model_.BytesText()); }
QString ModelAdapter::etaText() const { return Q(model_.EtaText()); }
QString ModelAdapter::newsTitle() const { return Q(model_.NewsTitle()); }
QString ModelAdapter::newsText() const { return Q(model_.NewsText()); }
QString ModelAdapter::installFolder() const { return Q(model_.InstallFolder()); }
// No error reads as an empty string.
QString ModelAdapter::settingsError() const { return Q(model_.SettingsError().value_or(std::string())); }

// Without a prompt the text is empty, promptIsBad is false and promptActions is an empty list.
QString ModelAdapter::promptText() const { return model_.Prompt() ? Q(model_.Prompt()->Text()) : QString(); }

bool ModelAdapter::promptIsBad() const { return model_.Prompt() && model_.Prompt()->IsBad(); }

QVariantList ModelAdapter::promptActions() const {
  QVariantList actions;
  if (!model_.Prompt()) return actions;
  // One map per action, holding "label" and "primary", in the prompt's order. The position of an
  // entry in this list is the index that choose takes.
  for (const core::PromptAction& action : model_.Prompt()->Actions()) {
    QVariantMap item;
    item.insert(QStringLiteral("label"), Q(action.Label()));
    item.insert(QStringLiteral("primary"), action.Primary());
    actions.push_back(item);
  }
  return actions;
}

// toStdString encodes the text as UTF-8 for the model.
void ModelAdapter::setInstallFolder(const QString& folder) { model_.SetInstallFolder(folder.toStdString()); }

void ModelAdapter::play() { model_.PlayCommand().Execute(); }
void ModelAdapter::repair() { model_.RepairCommand().Execute(); }
void ModelAdapter::openSettings() { model_.SettingsCommand().Execute(); }
void ModelAdapter::saveSettings() { model_.SaveSettingsCommand().Execute(); }
void ModelAdapter::cancelSettings() { model_.CancelSettingsCommand().Execute(); }

void ModelAdapter::choose(int index) {
  if (!model_.Prompt()) return;
  const std::vector<core::PromptAction>& actions = model_.Prompt()->Actions();
  // An index that is negative, or at or past the count, does nothing: with two actions, index 2 is
  // ignored.
  if (index < 0 || static_cast<std::size_t>(index) >= actions.size()) return;
  // A copy holds the command: answering removes the prompt that owns it.
  const core::PromptAction action = actions[static_cast<std::size_t>(index)];
  action.Command().Execute();
}

void ModelAdapter::pickFolder(const QUrl& folder) {
  // Only a file: URL yields a local path; a URL of any other scheme is ignored, and so is an empty
  // path.
  if (!folder.isLocalFile()) return;
  const QString path = folder.toLocalFile();
  if (path.isEmpty()) return;
  setInstallFolder(path);
}

QUrl ModelAdapter::installFolderUrl() const {
  QString path = installFolder().trimmed();
  // Empty or relative text gives an empty URL; the walk below needs an absolute path, which ends
  // at the root.
  if (path.isEmpty() || QDir::isRelativePath(path)) return {};
  // A folder still to be made: the picker opens at the nearest one that is there.
  path = QDir::cleanPath(path);
  while (!QFileInfo(path).isDir()) {
    const QString parent = QFileInfo(path).path();
    if (parent == path) return {};
    path = parent;
  }
  return QUrl::fromLocalFile(path);
}

}  // namespace zm::app
