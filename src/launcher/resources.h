// The pictures built into the launcher executable (from src/launcher/assets): the icon
// zmicon-256.png, the Windows icon zmicon.ico and the window's background.png. Read-only data
// that lives as long as the process; any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "updates/common/bytes.h"

namespace zm::app {

struct Resource {
  std::string_view Name;
  ByteView Data;
};

namespace Resources {
// Every embedded resource, in the order the build lists them.
std::span<const Resource> All();
// The bytes of the resource with exactly this file name, or none.
std::optional<ByteView> Find(std::string_view name);
}  // namespace Resources

}  // namespace zm::app
