// Validate over parsed release documents: whatever reads must pass the shape rules or raise
// InvalidDataError, nothing else. The first byte picks the document; the manifest and delta
// are checked against their own platform and versions, so that the rules beyond them run.
#include "fuzz_support.h"
#include "fuzz_target.h"
#include "updates/common/errors.h"
#include "updates/json/format.h"
#include "updates/security/validate.h"

namespace {

template <zm::Format::Document T, typename Check>
void ReadThen(zm::ByteView bytes, Check check) {
  T document;
  try {
    document = zm::Format::Read<T>(bytes);
  } catch (const zm::InvalidDataError&) {
    return;
  }
  try {
    check(document);
  } catch (const zm::InvalidDataError&) {
  }
}

}  // namespace

ZM_FUZZ_TARGET(validate) {
  zm::fuzz::Cursor input(data, size);
  const uint8_t type = input.Byte();
  // A copy, as callers read documents into a buffer of their own (empty: no buffer at all).
  const zm::ByteView rest = input.Rest();
  const zm::Bytes bytes(rest.begin(), rest.end());
  switch (type % 4) {
    case 0:
      return ReadThen<zm::ChannelFile>(bytes, [](const zm::ChannelFile& channel) { zm::Validate::Channel(channel); });
    case 1:
      return ReadThen<zm::Manifest>(bytes, [](const zm::Manifest& manifest) {
        zm::Validate::Manifest(manifest, manifest.Platform(), manifest.Version());
      });
    case 2:
      return ReadThen<zm::DeltaManifest>(bytes, [](const zm::DeltaManifest& delta) {
        zm::Validate::Delta(delta, delta.Platform(), delta.Version(), delta.From());
      });
    default:
      return ReadThen<zm::FileMap>(bytes, [](const zm::FileMap& files) { zm::Validate::Files(files); });
  }
}
