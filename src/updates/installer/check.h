// The check's reads of the server and the state files it keeps in step with the channel.
//
// Every function blocks its calling thread; the ...Async ones end with CancelledError when their
// stop token fires.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>

#include "updates/common/bytes.h"
#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"
#include "updates/installer/engine.h"
#include "updates/network/release_source.h"
#include "updates/plan/update_plan.h"

namespace zm::Check {

// The channel of `source`, verified against the engine's keys and validated.
ChannelFile ReadChannelFromAsync(Engine& engine, IReleaseSource& source, std::stop_token token);
// A server file read whole and checked against its pinned size and SHA-256.
Bytes ReadPinnedAsync(Engine& engine, const FileRef& ref, std::stop_token token);
// Brings login.json in line with the channel; failures are only logged.
void UpdateLogin(Engine& engine, const std::filesystem::path& folder, const ChannelFile& channel);
// The plan of a check that has nothing to fetch: the installed release is the channel's
// (up_to_date) or the player skips the channel's.
UpdatePlan Done(const ChannelFile& channel, std::optional<InstalledState> installed, bool up_to_date);

}  // namespace zm::Check
