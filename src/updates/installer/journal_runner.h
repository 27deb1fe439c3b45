// The journal runner: writes a journal, runs its steps and makes its final writes, so that a
// kill at any moment leaves either the release before the journal or the one after it.
//
// Every function blocks its calling thread and is synchronous; the caller holds the folder lock.
#pragma once

#include <filesystem>

#include "updates/common/bytes.h"
#include "updates/documents/state_documents.h"
#include "updates/installer/engine.h"

namespace zm::JournalRunner {

// Writes the journal, then executes it.
void Run(Engine& engine, const std::filesystem::path& folder, const Journal& journal);
// Runs every step (each checks whether it is done already), then the final writes.
void Execute(Engine& engine, const std::filesystem::path& folder, const Journal& journal);
// Execute without the checks of the journal's members, and its two halves.
void RunSteps(Engine& engine, const std::filesystem::path& folder, const Journal& journal);
// The final writes: skip.json when the journal has a skip list, installed.json (deleted when
// the journal has no state: nothing is installed after it), the journal's deletion, and the
// staged release of an update.
void Finish(const std::filesystem::path& folder, const Journal& journal);
// When a step of the journal has still to make a symbolic link that the folder's drive cannot
// hold, puts back the release in force before the journal and ends the journal; false, having
// changed nothing, when the journal can be finished. Where the release before the journal
// cannot be had either, raises UpdateRefusedException saying why, unless the journal's final
// writes were made (its steps ran once): that journal is left to Execute.
bool GoBackWhereLinksCannotBeMade(Engine& engine, const std::filesystem::path& folder, const Journal& journal);
// Keeps keep, the repair's backup and the newest other backup of client/.zm/backup, so that one
// rollback stays possible, and removes the rest.
void PruneBackups(const std::filesystem::path& folder, const std::filesystem::path& keep);
void WriteAtomic(const std::filesystem::path& path, ByteView bytes);

}  // namespace zm::JournalRunner
