// Format::Read over every document the engine takes from a server or from disk. The first byte
// picks the type (its low four bits), the rest is the document. A document either reads or
// raises InvalidDataError; one that reads must come back unchanged through Write and Read, and
// Write must be stable. A manifest or delta is also read with its file list in windows of a few
// bytes (the high bits pick the size, and whether each entry passes the shape rules as it is
// read): whole or in windows, the same record or the same error.
#include <exception>
#include <typeinfo>
#include <string>

#include "fuzz_support.h"
#include "fuzz_target.h"
#include "updates/common/errors.h"
#include "updates/json/format.h"
#include "updates/json/list_cuts.h"
#include "updates/security/validate.h"

namespace {

// What a read gave: the record's text, or the error's kind, its message and its cause's.
template <typename T>
std::string Outcome(const zm::Bytes& bytes, zm::Format::EntryCheck check, std::size_t window) {
  try {
    const T value = zm::format_detail::ReadWithWindow<T>(bytes, check, window);
    return "read " + std::string(zm::AsText(zm::Format::Write(value)));
  } catch (const zm::InvalidDataError& error) {
    std::string outcome = std::string("refused ") + typeid(error).name() + ": " + error.what();
    try {
      std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
      outcome += std::string(" / ") + typeid(cause).name() + ": " + cause.what();
    }
    return outcome;
  }
}

template <typename T>
void WindowsAgree(const zm::Bytes& bytes, uint8_t choice) {
  const zm::Format::EntryCheck check = (choice & 1) != 0 ? zm::Validate::Entry : nullptr;
  const std::size_t window = 1 + std::size_t{choice} / 2 * 5;
  ZM_FUZZ_CHECK(Outcome<T>(bytes, check, window) == Outcome<T>(bytes, check, 0));
}

template <zm::Format::Document T>
void RoundTrip(zm::ByteView bytes) {
  T first;
  try {
    first = zm::Format::Read<T>(bytes);
  } catch (const zm::InvalidDataError&) {
    return;
  }
  const zm::Bytes written = zm::Format::Write(first);
  const T second = zm::Format::Read<T>(written);
  ZM_FUZZ_CHECK(second == first);
  ZM_FUZZ_CHECK(zm::Format::Write(second) == written);
}

}  // namespace

ZM_FUZZ_TARGET(format_read) {
  zm::fuzz::Cursor input(data, size);
  const uint8_t type = input.Byte();
  // A copy, as callers read documents into a buffer of their own (empty: no buffer at all).
  const zm::ByteView rest = input.Rest();
  const zm::Bytes bytes(rest.begin(), rest.end());
  switch (type % 16) {
    case 0: return RoundTrip<zm::ChannelFile>(bytes);
    case 1: return RoundTrip<zm::SignatureFile>(bytes);
    case 2:
      WindowsAgree<zm::Manifest>(bytes, type >> 4);
      return RoundTrip<zm::Manifest>(bytes);
    case 3:
      WindowsAgree<zm::DeltaManifest>(bytes, type >> 4);
      return RoundTrip<zm::DeltaManifest>(bytes);
    case 4: return RoundTrip<zm::InstalledState>(bytes);
    case 5: return RoundTrip<zm::Journal>(bytes);
    case 6: return RoundTrip<zm::SkipList>(bytes);
    case 7: return RoundTrip<zm::LoginFile>(bytes);
    case 8: return RoundTrip<zm::FileMap>(bytes);
    case 9: return RoundTrip<zm::FileEntry>(bytes);
    case 10: return RoundTrip<zm::LauncherRelease>(bytes);
    case 11: return RoundTrip<zm::JournalStep>(bytes);
    case 12: return RoundTrip<zm::LoginValues>(bytes);
    case 13: return RoundTrip<zm::Timestamp>(bytes);
    case 14: return RoundTrip<zm::RawJson>(bytes);
    default: return RoundTrip<zm::DeltaRefMap>(bytes);
  }
}
