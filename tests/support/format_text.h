// Format::Read and Format::Write over text, for tests that spell documents out.
#pragma once

#include <string>
#include <string_view>

#include "updates/common/bytes.h"
#include "updates/json/format.h"

namespace zm::test {

template <typename T>
T ReadText(std::string_view text) {
  return Format::Read<T>(AsBytes(text));
}

template <typename T>
std::string WriteText(const T& value) {
  Bytes bytes = Format::Write(value);
  return std::string(AsText(bytes));
}

}  // namespace zm::test
