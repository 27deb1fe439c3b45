#include "launcher/window/app.h"

#include <QLoggingCategory>
#include <QMetaObject>

#include "launcher/window/close_on_signal.h"
#include "launcher/window/look.h"
#include "launcher/window/main_window.h"
#include "launcher/window/model_adapter.h"

namespace zm::app {
namespace {

// QGuiApplication keeps references to these for its whole life.
int argument_count = 1;
char program_name[] = "zelvomarun-launcher";
char* arguments[] = {program_name, nullptr};

}  // namespace

App::App() {
  QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
  application_ = std::make_unique<QGuiApplication>(argument_count, arguments);
  QGuiApplication::setApplicationName(QStringLiteral("Zelvo Marun"));
  QGuiApplication::setDesktopFileName(QStringLiteral("zelvomarun-launcher"));
  Look::Apply();
}

App::~App() = default;

int App::RunLoop(core::LauncherViewModel& model) {
  QQmlEngine engine;
  ModelAdapter adapter(model);
  int code = 0;
  {
    MainWindow window(engine, adapter);
    const auto exit_requested = model.ExitRequested.Subscribe([&window] {
      // Queued, so that whatever the UI thread is doing ends first; closing the window first
      // lets its closing handler run.
      QMetaObject::invokeMethod(
          &window,
          [&window] {
            window.Window().close();
            QCoreApplication::exit(0);
          },
          Qt::QueuedConnection);
    });
    CloseOnSignal closer([&window] { window.Window().close(); });

    window.Show();
    code = QGuiApplication::exec();
    model.ExitRequested.Unsubscribe(exit_requested);
  }
  // Qt Quick hands the scene graph's textures of destroyed items to deleteLater; the loop has
  // ended, so run those deletions here.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return code;
}

}  // namespace zm::app
