// Internal to the JSON encoding: what the reader and the writer know about each type.
//
// A record is described once, by a table of its members in declaration order (JSON name and
// accessor); the value types come from the accessors, and the table's order is also the order of
// the record's all-members constructor. Reader and writer walk the same table, so a record joins
// the encoding by one entry here. The tables are constant expressions: there is no per-type state
// to prepare at run time, so concurrent first uses need no synchronisation.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "updates/common/ordered_map.h"
#include "updates/common/timestamp.h"
#include "updates/documents/raw_json.h"
#include "updates/documents/release_documents.h"
#include "updates/documents/state_documents.h"
#include "updates/json/format.h"

namespace zm::format_detail {

template <typename Getter>
struct Member {
  std::string_view name;
  Getter get;
};
template <typename Getter>
Member(std::string_view, Getter) -> Member<Getter>;

// Specialised for every record: kMembers.
template <typename T>
struct Record;

template <typename T>
concept IsRecord = requires { Record<T>::kMembers; };

template <typename T, typename M>
using MemberValue = std::remove_cvref_t<std::invoke_result_t<decltype(M::get), const T&>>;

// The values of all members of T, in table order, each starting as its empty value.
template <typename T, typename Members = std::remove_cvref_t<decltype(Record<T>::kMembers)>>
struct SlotsOf;
template <typename T, typename... M>
struct SlotsOf<T, std::tuple<M...>> {
  using type = std::tuple<MemberValue<T, M>...>;
};
template <typename T>
using Slots = typename SlotsOf<T>::type;

template <>
struct Record<FileRef> {
  static constexpr auto kMembers = std::tuple{
      Member{"path", &FileRef::Path}, Member{"sha256", &FileRef::Sha256}, Member{"size", &FileRef::Size}};
};

template <>
struct Record<LauncherRelease> {
  static constexpr auto kMembers =
      std::tuple{Member{"version", &LauncherRelease::Version}, Member{"platforms", &LauncherRelease::Platforms}};
};

template <>
struct Record<ChannelFile> {
  static constexpr auto kMembers = std::tuple{
      Member{"schema", &ChannelFile::Schema},       Member{"channel", &ChannelFile::Channel},
      Member{"serial", &ChannelFile::Serial},       Member{"version", &ChannelFile::Version},
      Member{"published", &ChannelFile::Published}, Member{"required", &ChannelFile::Required},
      Member{"remindMinutes", &ChannelFile::RemindMinutes}, Member{"manifests", &ChannelFile::Manifests},
      Member{"deltas", &ChannelFile::Deltas},       Member{"launcher", &ChannelFile::Launcher},
      Member{"notes", &ChannelFile::Notes},         Member{"login", &ChannelFile::Login},
      Member{"updateUrl", &ChannelFile::UpdateUrl}};
};

template <>
struct Record<SignatureFile> {
  static constexpr auto kMembers = std::tuple{
      Member{"key", &SignatureFile::Key}, Member{"alg", &SignatureFile::Alg}, Member{"sig", &SignatureFile::Sig}};
};

template <>
struct Record<FileEntry> {
  static constexpr auto kMembers = std::tuple{
      Member{"size", &FileEntry::Size}, Member{"sha256", &FileEntry::Sha256}, Member{"z", &FileEntry::Z},
      Member{"seed", &FileEntry::Seed}, Member{"exec", &FileEntry::Exec},     Member{"link", &FileEntry::Link},
      Member{"patches", &FileEntry::Patches}};
};

template <>
struct Record<PackRef> {
  static constexpr auto kMembers = std::tuple{
      Member{"name", &PackRef::Name}, Member{"sha256", &PackRef::Sha256}, Member{"size", &PackRef::Size},
      Member{"files", &PackRef::Files}, Member{"unpacked", &PackRef::Unpacked}};
};

template <>
struct Record<Manifest> {
  static constexpr auto kMembers = std::tuple{
      Member{"schema", &Manifest::Schema},     Member{"version", &Manifest::Version},
      Member{"platform", &Manifest::Platform}, Member{"commit", &Manifest::Commit},
      Member{"binaryCommit", &Manifest::BinaryCommit}, Member{"files", &Manifest::Files},
      Member{"packs", &Manifest::Packs}};
};

template <>
struct Record<DeltaManifest> {
  static constexpr auto kMembers = std::tuple{
      Member{"schema", &DeltaManifest::Schema},     Member{"version", &DeltaManifest::Version},
      Member{"from", &DeltaManifest::From},         Member{"platform", &DeltaManifest::Platform},
      Member{"changed", &DeltaManifest::Changed},   Member{"removed", &DeltaManifest::Removed}};
};

template <>
struct Record<InstalledState> {
  static constexpr auto kMembers = std::tuple{
      Member{"schema", &InstalledState::Schema},       Member{"version", &InstalledState::Version},
      Member{"serial", &InstalledState::Serial},       Member{"platform", &InstalledState::Platform},
      Member{"installed", &InstalledState::Installed}, Member{"files", &InstalledState::Files},
      Member{"previous", &InstalledState::Previous}};
};

template <>
struct Record<JournalStep> {
  static constexpr auto kMembers = std::tuple{
      Member{"op", &JournalStep::OpText}, Member{"path", &JournalStep::Path}, Member{"link", &JournalStep::Link}};
};

template <>
struct Record<Journal> {
  static constexpr auto kMembers = std::tuple{
      Member{"schema", &Journal::Schema}, Member{"kind", &Journal::Kind},     Member{"from", &Journal::From},
      Member{"to", &Journal::To},         Member{"source", &Journal::Source}, Member{"backup", &Journal::Backup},
      Member{"steps", &Journal::Steps},   Member{"state", &Journal::State},   Member{"skip", &Journal::Skip}};
};

template <>
struct Record<LoginValues> {
  static constexpr auto kMembers =
      std::tuple{Member{"build", &LoginValues::Build}, Member{"assetsHash", &LoginValues::AssetsHash}};
};

template <>
struct Record<LoginFile> {
  static constexpr auto kMembers = std::tuple{
      Member{"schema", &LoginFile::Schema}, Member{"serial", &LoginFile::Serial}, Member{"login", &LoginFile::Login}};
};

// The {type} of messages.
template <typename T>
constexpr std::string_view TypeName() {
#define ZM_FORMAT_NAME(type, name) if constexpr (std::is_same_v<T, type>) return name; else
  ZM_FORMAT_DOCUMENTS(ZM_FORMAT_NAME)
#undef ZM_FORMAT_NAME
  static_assert(sizeof(T) == 0, "not a type of the encoding");
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsOrderedMap : std::false_type {};
template <typename V>
struct IsOrderedMap<OrderedMap<V>> : std::true_type {};

template <typename T>
struct IsSortedMap : std::false_type {};
template <typename V>
struct IsSortedMap<std::map<std::string, V>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename V>
struct IsVector<std::vector<V>> : std::true_type {};

// Applies f(member) to every member of T's table, in order.
template <typename T, typename F>
constexpr void ForEachMember(F&& f) {
  std::apply([&](const auto&... member) { (f(member), ...); }, Record<T>::kMembers);
}

// The timestamp text forms of the documents (format_timestamp.cpp).
// Parses the accepted ISO 8601 forms; none when the text is not one of them or names no
// existing date and time. A text without offset is local time of the running system.
std::optional<Timestamp> ParseTimestamp(std::string_view text);
// yyyy-MM-ddTHH:mm:ss[.fraction without trailing zeros]+hh:mm, in the timestamp's own offset.
std::string FormatTimestamp(const Timestamp& value);

}  // namespace zm::format_detail
