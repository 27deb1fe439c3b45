// The shape rules of the release documents: what a parsed channel, manifest, delta or file list
// must satisfy before the check plans anything with it. Each function returns when the document
// passes and raises InvalidDataError naming the first rule it breaks otherwise; nothing else is
// raised for a document that parsed.
//
// Pure checks over immutable records: no file or network access, safe on any thread at once.
#pragma once

#include <string_view>

#include "updates/documents/release_documents.h"

namespace zm::Validate {

// The release documents this engine reads carry this schema.
inline constexpr int32_t kSchema = 1;
// remindMinutes lies within these bounds.
inline constexpr int32_t kRemindMinutesMin = 1;
inline constexpr int32_t kRemindMinutesMax = 1440;
// Release notes are at most this long.
inline constexpr int64_t kMaxNotesBytes = 65536;

// The channel file, after its signature has been verified.
void Channel(const ChannelFile& channel);

// A full manifest against the platform of this build and the release version the channel names.
void Manifest(const zm::Manifest& manifest, std::string_view platform, std::string_view version);

// A delta manifest against this build's platform, the channel's version and the installed one.
void Delta(const DeltaManifest& delta, std::string_view platform, std::string_view version,
           std::string_view from);

// A complete file list, in its own order: every path usable side by side, every link inside the
// release and not passing through another link of the list, every file with a hash and sizes.
void Files(const FileMap& files);

// One entry of a file list, alone: its path passes the path rules, and a link's target stays
// inside the release, or a file has a hash, sizes and patches. Files applies the same rules
// after those over the whole list; Format::Read calls this with each entry as it reads a
// manifest or delta, so that a refused list is refused before the rest of it is built.
void Entry(std::string_view path, const FileEntry& entry);

// One reference against the server path the layout gives it.
void Ref(const FileRef& ref, std::string_view expected);

// sum + size, for the byte totals of a release: a signed document may hold sizes that pass one
// by one but whose sum no 64-bit count holds. Raises InvalidDataError "{what}: the sizes add up
// to more than 9223372036854775807 bytes" then.
int64_t AddSize(int64_t sum, int64_t size, std::string_view what);

}  // namespace zm::Validate
