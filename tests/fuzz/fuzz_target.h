// How a fuzz target is written: ZM_FUZZ_TARGET(name) { ... } is the body that gets one input.
// A body lets through nothing but the exceptions its entry point documents (anything else ends
// the process, which libFuzzer reports as a crash) and states the properties that must hold
// with ZM_FUZZ_CHECK.
//
// The same bodies are built twice: with ZM_LIBFUZZER as one libFuzzer program each (the clang
// build of tests/fuzz/run.sh), and without it into the normal test build, where each body
// registers itself under its name so that a gtest replays the checked-in inputs through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zm::fuzz {

using Target = void (*)(const uint8_t* data, std::size_t size);

// Every body linked into this program, by name. Filled during static initialisation; read-only
// afterwards.
std::map<std::string, Target>& Targets();

struct Registration {
  Registration(const char* name, Target target) { Targets()[name] = target; }
};

// Prints what failed and where, then aborts: the fuzzer keeps the input, a replay test dies.
[[noreturn]] void Fail(const char* what, const char* file, int line);

}  // namespace zm::fuzz

#define ZM_FUZZ_CHECK(condition)                                           \
  do {                                                                     \
    if (!(condition)) ::zm::fuzz::Fail(#condition, __FILE__, __LINE__);    \
  } while (0)

#ifdef ZM_LIBFUZZER
#define ZM_FUZZ_TARGET(name)                                                        \
  static void ZmFuzzBody_##name(const uint8_t* data, std::size_t size);             \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {    \
    ZmFuzzBody_##name(data, size);                                                  \
    return 0;                                                                       \
  }                                                                                 \
  static void ZmFuzzBody_##name(const uint8_t* data, std::size_t size)
#else
#define ZM_FUZZ_TARGET(name)                                                        \
  static void ZmFuzzBody_##name(const uint8_t* data, std::size_t size);             \
  static const ::zm::fuzz::Registration zm_fuzz_registration_##name(#name, ZmFuzzBody_##name); \
  static void ZmFuzzBody_##name(const uint8_t* data, std::size_t size)
#endif
