// Window mode on Windows: the session (log, backend, model) over the UI executor, the Win32
// window and its message loop.
#include <windows.h>
#include <objbase.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "launcher/program.h"
#include "launcher/win32/main_window.h"
#include "launcher/win32/ui_executor.h"
#include "launcher/window_session.h"

namespace zm::app {
namespace {

// The launcher is a console program, so that `ZelvoMarun.exe --headless` run from cmd or
// PowerShell prints there and its exit code reaches the shell (a shell does not wait for a GUI
// program). A double-click gives it a console of its own, which the window has no use for: it
// lets go of it, and the empty console window goes. Started from a shell, the console is shared
// (the shell is on it too) and stays. The first-run setup starts the installed launcher on its
// own console and ends at once, so a launcher it started lets go as well.
void LetGoOfOwnConsole() {
  DWORD processes[2] = {};
  const DWORD count = ::GetConsoleProcessList(processes, 2);
  if (count == 1 || (count > 0 && Program::StartedBySetup())) ::FreeConsole();
}

// Ctrl+C, Ctrl+Break or the console's closing (a window started from a shell) close the window
// the way its close button does. The handler runs on a thread of its own.
HWND close_target = nullptr;
BOOL WINAPI OnConsoleControl(DWORD) {
  if (close_target == nullptr) return FALSE;
  ::PostMessageW(close_target, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

int Program::RunWindow(std::span<const std::string> args, const Options& options) {
  WindowSession session;
  try {
    session.Build(args, options, [](WindowSession::ErrorHandler on_error) -> std::unique_ptr<core::IExecutor> {
      return std::make_unique<win32::UiExecutor>(std::move(on_error));
    });
  } catch (const std::exception& error) {
    session.Log()(std::string("failed: ") + error.what());
    session.TearDown();
    return ExitCode::Failed;
  }

  // The picture decoder and the folder picker are COM objects of this thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  int code = ExitCode::Failed;
  try {
    const core::ExecutorScope scope(session.Executor());
    {
      win32::MainWindow window(session.Model());
      // Raised on any thread: the shutdown is a message to the UI thread, after what it is doing.
      const auto exit_requested = session.Model().ExitRequested.Subscribe(
          [handle = window.Handle()] { ::PostMessageW(handle, WM_CLOSE, 0, 0); });
      close_target = window.Handle();
      ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
      LetGoOfOwnConsole();

      window.Show();
      MSG message{};
      BOOL got = 0;
      while ((got = ::GetMessageW(&message, nullptr, 0, 0)) != 0) {
        if (got == -1) break;
        if (window.PreTranslate(message)) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
      code = got == -1 ? ExitCode::Failed : static_cast<int>(message.wParam);
      ::SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
      close_target = nullptr;
      session.Model().ExitRequested.Unsubscribe(exit_requested);
    }
    // The window has gone; the workers finish, and what they post is dropped with the executor.
    session.TearDown();
  } catch (const std::exception& error) {
    session.Log()(std::string("failed: ") + error.what());
    code = ExitCode::Failed;
  }
  session.TearDown();
  if (SUCCEEDED(com)) ::CoUninitialize();
  return code;
}

}  // namespace zm::app
