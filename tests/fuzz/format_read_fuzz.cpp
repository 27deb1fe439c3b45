// Format::Read over every document the engine takes from a server or from disk. The first byte
// picks the type, the rest is the document. A document either reads or raises InvalidDataError;
// one that reads must come back unchanged through Write and Read, and Write must be stable.
#include "fuzz_support.h"
#include "fuzz_target.h"
#include "updates/errors.h"
#include "updates/format.h"

namespace {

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
    case 2: return RoundTrip<zm::Manifest>(bytes);
    case 3: return RoundTrip<zm::DeltaManifest>(bytes);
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
