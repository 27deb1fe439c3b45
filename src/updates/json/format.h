// The JSON encoding of the engine's documents: the release documents and the local state
// documents, and the values they are made of. Nothing else in the engine parses or produces them.
//
// Reading: member names matched exactly, unknown members skipped, missing members empty, a
// repeated member or map key takes the later value (keeping the place of the first), integers
// only as JSON integers within range, no comments, trailing commas or byte-order mark, at most
// 64 levels of nesting (objects and arrays open at once). Writing: two-space indentation, line
// feeds, no final line end, members without value left out, and every character outside
// printable ASCII (plus " < > & ' + `) written as a \u escape.
//
// Both operations are pure functions of their input, safe on any number of threads at once.
// Read indexes the bytes once (simdjson's On-Demand parser, 4 bytes for each token) and walks
// that index once into the records; it keeps nothing after it returns, and members it does not
// know are checked but build nothing. A manifest or delta above 1 MiB has its file list indexed
// about 1 MiB of members at a time, beside one copy of the rest of the document; its text is
// then passed over once more beforehand to find where the list can be cut.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updates/common/bytes.h"
#include "updates/common/timestamp.h"
#include "updates/documents/raw_json.h"
#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"

namespace zm {
class OutputStream;
}

namespace zm::Format {

// The types the encoding knows, each with its {type} in messages: X(type, name) for each. No
// other type can be read or written; the concept below, the reader's and the writer's
// instantiations and the names of messages are all made from this one list.
#define ZM_FORMAT_DOCUMENTS(X)                          \
  X(ChannelFile, "ChannelFile")                         \
  X(SignatureFile, "SignatureFile")                     \
  X(Manifest, "Manifest")                               \
  X(DeltaManifest, "DeltaManifest")                     \
  X(FileRef, "FileRef")                                 \
  X(LauncherRelease, "LauncherRelease")                 \
  X(FileEntry, "FileEntry")                             \
  X(PackRef, "PackRef")                                 \
  X(InstalledState, "InstalledState")                   \
  X(Journal, "Journal")                                 \
  X(JournalStep, "JournalStep")                         \
  X(LoginFile, "LoginFile")                             \
  X(LoginValues, "LoginValues")                         \
  X(SkipList, "SkipList")                               \
  X(FileRefMap, "FileRefMap")                           \
  X(DeltaRefMap, "DeltaRefMap")                         \
  X(FileMap, "FileMap")                                 \
  X(PatchMap, "PatchMap")                               \
  X(LoginMap, "LoginMap")                               \
  X(std::vector<JournalStep>, "JournalStepList")        \
  X(std::vector<PackRef>, "PackRefList")                \
  X(int32_t, "Int32")                                   \
  X(int64_t, "Int64")                                   \
  X(bool, "Boolean")                                    \
  X(std::optional<bool>, "OptionalBoolean")             \
  X(std::string, "String")                              \
  X(Timestamp, "Timestamp")                             \
  X(RawJson, "RawJson")                                 \
  X(std::optional<RawJson>, "OptionalRawJson")

#define ZM_FORMAT_IS(type, name) || std::same_as<T, type>
template <typename T>
concept Document = false ZM_FORMAT_DOCUMENTS(ZM_FORMAT_IS);
#undef ZM_FORMAT_IS

// Parses a whole document. Throws InvalidDataError "empty {type}" when the document is the
// literal null, and "not a valid {type}: {reason}" for anything else that does not fit, with a
// JsonError holding {reason} as the nested cause; {reason} says what is wrong and, where it can,
// the JSON path of the member at fault (`$.files["a/b"].size`). The bytes are only read during
// the call; the result holds copies of everything it needs.
template <Document T>
T Read(ByteView bytes);
// The same for a buffer that may have kReadAheadRoom bytes of spare capacity after its bytes
// (what ReadFileBytes and Zstd::Decompress give): then it is read in place, else copied first.
template <Document T>
T Read(const Bytes& bytes);

// A check of one entry of a file list, called by the reader as soon as the entry is read, on the
// reading thread. It must be a pure function of its arguments: a document read in windows that
// turns out to hold a fault of its JSON text is read again whole, and the entries before the
// fault are then checked a second time.
using EntryCheck = void (*)(std::string_view path, const FileEntry& entry);

// Read for a manifest or a delta that calls `check` with every entry of its file list (`files`,
// `changed`) the moment it is read, before the next one is built: what it raises ends the read
// and reaches the caller unchanged, so that a document refused at its first bad entry never
// holds the records of the rest, nor (above 1 MiB) the parser's index of the rest.
template <Document T>
  requires std::same_as<T, Manifest> || std::same_as<T, DeltaManifest>
T Read(const Bytes& bytes, EntryCheck check);

// The complete UTF-8 JSON text of `value`, indented, without byte-order mark or final line end.
template <Document T>
Bytes Write(const T& value);

// The same bytes, handed to `out` a piece at a time (64 KiB at most), so that a large document
// is never whole in memory. Blocks as `out` does; its exceptions pass through, and what it has
// already taken is then a part of the document.
template <Document T>
void Write(const T& value, OutputStream& out);

}  // namespace zm::Format
