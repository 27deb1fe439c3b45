// Text-like file content for large test releases (about 3:1 under zstd -3), the same for the
// same index and different for every index. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace zm::test {

std::string TextLikeContent(int index, std::size_t size);

}  // namespace zm::test
