/*
 * Looks up an embedded resource by exact, case-sensitive name, scanning All() in order so the
 * first match wins.
 */
#include "launcher/resources.h"

namespace zm::app {

std::optional<ByteView> Resources::Find(std::string_view name) {
  for (const Resource& resource : All())
    if (resource.Name == name) return resource.Data;
  return std::nullopt;
}

}  // namespace zm::app
