// What a journal step does to its path, and the one table of the texts that stored journals
// hold for it. Journals that older launchers wrote are read through the same table, so a text
// here never changes. Pure values and constant tables: safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zm {

// Other stands for any text that no engine writes (the empty one too): a step read with it
// keeps its text, and the journal fails only when it comes to run that step.
enum class JournalOp : std::uint8_t { Install, Backup, Link, Other };

namespace journal_op_detail {
struct OpText {
  JournalOp op;
  std::string text;
};
// std::string rather than a view: a step hands its text out by reference.
inline const OpText kOpTexts[] = {
    {JournalOp::Install, "install"},
    {JournalOp::Backup, "backup"},
    {JournalOp::Link, "link"},
};
}  // namespace journal_op_detail

// The op that a stored text names; Other when the table has no such text.
inline JournalOp JournalOpOf(std::string_view text) {
  for (const auto& known : journal_op_detail::kOpTexts)
    if (known.text == text) return known.op;
  return JournalOp::Other;
}

// The stored text of an op; null for Other, whose text only the step that was read knows.
inline const std::string* JournalOpText(JournalOp op) {
  for (const auto& known : journal_op_detail::kOpTexts)
    if (known.op == op) return &known.text;
  return nullptr;
}

}  // namespace zm
