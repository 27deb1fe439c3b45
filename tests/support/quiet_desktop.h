// Wine starts its desktop process (explorer.exe) for the first program of a session that needs a
// window, and hands it that program's standard streams, which the desktop then keeps as long as it
// lives. A launcher run whose output a test captures and that makes shell links (COM opens a
// window) would so leave the test's pipe open, and the test would wait for its end for ever.
// OpenDesktopQuietly opens the desktop from the test process first, with standard output and
// standard error pointed at NUL for that moment. On Windows itself the desktop is always there
// and nothing changes.
#pragma once

namespace zm::test {

// Once per process; later calls return at once. Call it before another thread uses standard
// output or standard error. Does nothing outside Windows.
void OpenDesktopQuietly();

}  // namespace zm::test
