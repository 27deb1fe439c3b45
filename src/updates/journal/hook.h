// A seam for the crash tests of the journal runner, unused by the launcher itself.
//
// When a hook is set, JournalRunner::Run calls it once before it writes the journal, and Run and
// JournalRunner::Execute call it after every change they make on disk: the journal written, each
// folder made, each move, removal, link and mode change of a step, and each final write
// (skip.json, installed.json, the deletion of journal.json). Each call passes the running number
// of such points since the hook was set (1, 2, ...). A crash test forks, sets a
// hook that kills the child at change k, and checks what the parent recovers.
//
// Set it before the run on the thread that runs the journal; not synchronised.
#pragma once

#include <cstdint>
#include <functional>

namespace zm::JournalHook {

// Installs the hook (an empty function removes it) and restarts the count at 0.
void Set(std::function<void(int64_t change)> hook);

}  // namespace zm::JournalHook
