// The rules for update addresses (saved in the settings or announced by a channel) and the
// built-in default address. Pure functions; safe on any thread; they raise nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "updates/documents/release_documents.h"

namespace zm::UpdateServer {

// The longest acceptable address, in UTF-16 code units.
inline constexpr std::size_t MaxLength = 512;

// The address built in at build time: https, with the path /updates/.
const std::string& Default();

// The reason why text is not an acceptable update address, or none; on none, address is set to
// the normalised address (lower-case scheme and host, no default port, a path ending in "/").
// An absent address is passed as the empty text.
std::optional<std::string> Problem(std::string_view text, std::string& address);

// text as it may be shown: a password in its user information replaced by "***"
// ("http://user:***@host/"), the rest unchanged. Works on any text, an address or not, so that
// an address that fails to parse is masked as well; every line, log entry and error that names
// an address shows it through this.
std::string Masked(std::string_view text);

// Whether two normalised addresses are the same (their full texts, ordinal).
bool Same(std::string_view a, std::string_view b);

// The normalised address that the channel's updateUrl announces, or none. problem is set when
// the member is present and unacceptable, and cleared otherwise.
std::optional<std::string> FromChannel(const ChannelFile& channel, std::optional<std::string>& problem);

}  // namespace zm::UpdateServer
