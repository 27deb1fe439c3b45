// Telling a stored failure apart by its kind, for the model's error handlers.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

#include "updates/common/errors.h"

namespace zm::core {

// True when `error` is an E or of a kind derived from it.
template <class E>
bool IsKind(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// True when `error` is exactly an E, not a kind derived from it.
template <class E>
bool IsExactly(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return typeid(e) == typeid(E);
  } catch (...) {
    return false;
  }
}

// The error's own message (not its inner cause's).
inline std::string MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return zm::MessageOf(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace zm::core
