// Internal to the JSON encoding: where a manifest's or a delta's file list can be cut, so that the
// parser is handed the list a window of members at a time instead of indexing the whole text at
// once (its index costs 4 bytes for every token of what it is handed).
//
// The plan only says where to cut. It looks at strings, escapes and brackets and at nothing
// else; the parser still reads and checks every byte of every window, and a text the plan cannot
// vouch for gets no plan and is parsed whole. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "updates/json/format.h"

namespace zm::format_detail {

// The size of window that Format::Read cuts a manifest's or a delta's file list into; a document
// no longer than this is handed to the parser whole.
inline constexpr std::size_t kListWindow = std::size_t{1} << 20;

// One member of the root object, named as the file list is, whose value is an object: the
// offsets of its '{' and of the matching '}', and the commas at which it is cut, ascending, each
// between a value and the next member's name. Its windows are the text from '{' up to the first
// cut, from each cut to the next, and from the last cut to '}', each handed to the parser as an
// object of its own ('{', the members, '}').
struct ListCuts {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<std::size_t> cuts;
};

struct WindowPlan {
  // Every member of the root object that is named `name` and holds an object, in text order.
  std::vector<ListCuts> lists;
  // The most bytes that one window spans, from its first byte to its last, both included.
  std::size_t widest = 0;
};

// Cuts the lists named `name` (written without escapes) of `text` after about `window` bytes of
// members each. None unless the whole text is valid UTF-8 that the parser's first stage would
// take as a whole (every string closed, no control character inside one), is one object with
// nothing but white space around it, has no backslash or control character other than white
// space outside a string, opens and closes its brackets in matching pairs at most 64 deep, and
// has at least one cut.
std::optional<WindowPlan> PlanWindows(std::string_view text, std::string_view name, std::size_t window);

// Format::Read of a manifest or delta with windows of about `window` bytes instead of
// kListWindow; 0 hands every document to the parser whole. Gives the same record, or raises the
// same error, whatever the window.
template <Format::Document T>
  requires std::same_as<T, Manifest> || std::same_as<T, DeltaManifest>
T ReadWithWindow(const Bytes& bytes, Format::EntryCheck check, std::size_t window);

}  // namespace zm::format_detail
