// What the window's QML reads from `launcher`, the model adapter: every property it binds is one
// the adapter has, and one that changes for QML when the model changes it; every method it calls
// is one the adapter has. The QML is read from the resources the window loads, so a file added
// there is checked as well. A name that QML does not find reads as undefined without an error,
// which no other test would notice.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QString>
#include <QUrl>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/window/model_adapter.h"
#include "launcher_core/model/model_fixture.h"
#include "launcher_core/model/model_property.h"
#include "support/temp_folder.h"

// fontconfig keeps a cache for the life of the process that it frees only on FcFini, which Qt
// does not call.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zm::app {
namespace {

using core::ModelProperty;

// One application for the whole program: Qt allows no second one.
QGuiApplication& Application() {
  static test::TempFolder* folders = new test::TempFolder();
  static QGuiApplication* application = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("QT_QUICK_BACKEND", "software", 1);
    std::filesystem::create_directories(*folders / "runtime");
    std::filesystem::permissions(*folders / "runtime", std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (*folders / "runtime").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (*folders / "cache").c_str(), 1);
    static int argc = 1;
    static char name[] = "launcher_window_bindings_test";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  return *application;
}

// QML without its comments, and with the insides of its string literals blanked, so that
// neither is taken for a binding; line ends stay where they were.
QString Code(const QString& text) {
  QString code;
  code.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    const QChar next = i + 1 < text.size() ? text[i + 1] : QChar();
    if (c == '/' && next == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i < text.size()) code += '\n';
    } else if (c == '/' && next == '*') {
      for (i += 2; i < text.size() && !(text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/'); ++i)
        if (text[i] == '\n') code += '\n';
      ++i;
    } else if (c == '"' || c == '\'' || c == '`') {
      code += c;
      for (++i; i < text.size() && text[i] != c; ++i) {
        if (text[i] == '\\') ++i;
        if (i < text.size()) code += text[i] == '\n' ? QChar('\n') : QChar(' ');
      }
      if (i < text.size()) code += c;
    } else {
      code += c;
    }
  }
  return code;
}

struct Binding {
  int line;
  QString name;
  bool call;
};

// Every read of launcher.<name>, also through another object (`window.launcher.status`).
std::vector<Binding> Bindings(const QString& text) {
  static const QRegularExpression read(QStringLiteral(R"(\blauncher\s*\.\s*([A-Za-z_]\w*)(\s*\()?)"));
  const QString code = Code(text);
  std::vector<Binding> bindings;
  for (auto it = read.globalMatch(code); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    const int line = static_cast<int>(code.left(match.capturedStart()).count('\n')) + 1;
    bindings.push_back({line, match.captured(1), match.capturedLength(2) > 0});
  }
  return bindings;
}

// For each notify signal of the adapter (by method index), the model properties whose change
// raises it.
std::map<int, std::set<ModelProperty>> SignalsOfChanges(core::LauncherViewModel& model, ModelAdapter& adapter) {
  const QMetaObject& meta = *adapter.metaObject();
  std::map<int, std::set<ModelProperty>> raised;
  for (const core::ModelPropertyName& changed : core::kModelProperties) {
    std::vector<std::pair<int, std::unique_ptr<QSignalSpy>>> spies;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
      const QMetaProperty property = meta.property(i);
      if (property.hasNotifySignal())
        spies.emplace_back(property.notifySignalIndex(),
                           std::make_unique<QSignalSpy>(&adapter, property.notifySignal()));
    }
    model.PropertyChanged.Raise(model, changed.property);
    for (const auto& [signal, spy] : spies)
      if (!spy->isEmpty()) raised[signal].insert(changed.property);
  }
  return raised;
}

std::string Text(const QString& text) { return text.toStdString(); }

// What is wrong with the bindings of one QML file; `file` names it in the lines.
std::vector<std::string> Problems(const QString& file, const QString& text, const ModelAdapter& adapter,
                                  const std::map<int, std::set<ModelProperty>>& raised) {
  const QMetaObject& meta = *adapter.metaObject();
  std::vector<std::string> problems;
  for (const Binding& binding : Bindings(text)) {
    const std::string where = Text(file) + ":" + std::to_string(binding.line) + ": launcher." + Text(binding.name);
    const QByteArray name = binding.name.toUtf8();
    if (binding.call) {
      bool found = false;
      for (int i = meta.methodOffset(); i < meta.methodCount() && !found; ++i) {
        const QMetaMethod method = meta.method(i);
        found = method.name() == name &&
                (method.methodType() == QMetaMethod::Method || method.methodType() == QMetaMethod::Slot);
      }
      if (!found) problems.push_back(where + "(): the adapter has no such invokable method");
      continue;
    }
    const int index = meta.indexOfProperty(name.constData());
    if (index < 0) {
      problems.push_back(where + ": the adapter has no such property");
      continue;
    }
    const QMetaProperty property = meta.property(index);
    if (property.isConstant()) continue;
    if (!property.hasNotifySignal()) {
      problems.push_back(where + ": the property has no change signal");
      continue;
    }
    const auto found = raised.find(property.notifySignalIndex());
    const std::set<ModelProperty> by = found == raised.end() ? std::set<ModelProperty>() : found->second;
    // A property named after one of the model's must change with that one; one that the adapter
    // makes of others (promptText of Prompt) with at least one of them.
    QString model_name = binding.name;
    model_name[0] = model_name[0].toUpper();
    const std::optional<ModelProperty> own = core::ModelPropertyNamed(Text(model_name));
    if (own && !by.contains(*own)) {
      problems.push_back(where + ": the model's change of " + std::string(core::NameOf(*own)) + " does not raise " +
                         property.notifySignal().name().toStdString());
    } else if (by.empty()) {
      problems.push_back(where + ": no change of a model property raises " +
                         property.notifySignal().name().toStdString());
    }
  }
  return problems;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class WindowBindingsTest : public core::fakes::ModelTest {
 protected:
  void SetUp() override {
    Application();
    Make();
    adapter = std::make_unique<ModelAdapter>(*model);
    raised = SignalsOfChanges(*model, *adapter);
  }
  void TearDown() override {
    adapter.reset();
    ModelTest::TearDown();
  }

  std::unique_ptr<ModelAdapter> adapter;
  std::map<int, std::set<ModelProperty>> raised;
};

TEST_F(WindowBindingsTest, EveryBindingOfTheWindowsQmlIsAPropertyThatTheModelChanges) {
  int files = 0;
  std::size_t bindings = 0;
  std::vector<std::string> problems;
  for (QDirIterator it(QStringLiteral(":/ZelvoMarun"), {QStringLiteral("*.qml")}, QDir::Files,
                       QDirIterator::Subdirectories);
       it.hasNext();) {
    const QString path = it.next();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << Text(path);
    const QString text = QString::fromUtf8(file.readAll());
    ++files;
    // Loaded as the window loads it: a file that does not compile binds nothing. A singleton is
    // no component of its own; the files that use it load it.
    if (!text.contains(QStringLiteral("pragma Singleton"))) {
      QQmlEngine engine;
      QQmlComponent component(&engine, QUrl(QStringLiteral("qrc") + path), QQmlComponent::PreferSynchronous);
      EXPECT_TRUE(component.isReady()) << Text(path) << ": " << Text(component.errorString());
    }
    bindings += Bindings(text).size();
    for (std::string& problem : Problems(path, text, *adapter, raised)) problems.push_back(std::move(problem));
  }
  // The resources the window loads Main.qml from; an empty walk would check nothing.
  EXPECT_TRUE(QFile::exists(QStringLiteral(":/ZelvoMarun/Main.qml")));
  EXPECT_GE(files, 3);
  EXPECT_GT(bindings, 0u);
  EXPECT_TRUE(problems.empty()) << Joined(problems);
}

// The check itself, on a file with one binding of each kind: names the adapter lacks are found
// wherever they stand, and comments and texts are not bindings.
TEST_F(WindowBindingsTest, NamesThatTheAdapterLacksAreFound) {
  const QString qml = QStringLiteral(
      "Item {\n"
      "    required property QtObject launcher\n"
      "    width: launcher.canPlay ? 1 : 0  // launcher.inComment\n"
      "    height: view.launcher.noSuchProperty ? 1 : 0\n"
      "    /* launcher.inBlock\n"
      "       launcher.stillInBlock */\n"
      "    property string name: \"launcher.inText // launcher.alsoText\"\n"
      "    property url source: \"image://assets/launcher.png\"\n"
      "    property string title: launcher.launcherVersionText\n"
      "    onClicked: { launcher.play(); launcher . noSuchMethod (1) }\n"
      "    property var prompt: launcher.promptText\n"
      "}\n");
  EXPECT_EQ(Problems(QStringLiteral("Fixture.qml"), qml, *adapter, raised),
            (std::vector<std::string>{
                "Fixture.qml:4: launcher.noSuchProperty: the adapter has no such property",
                "Fixture.qml:10: launcher.noSuchMethod(): the adapter has no such invokable method",
            }));
}

}  // namespace
}  // namespace zm::app
