// GDI drawing in the Stone look: fills in the palette's colours (translucent ones blended over
// what is there), per-side edge lines, the fonts of the text classes, and text that wraps or is
// cut to a width. Lengths here are device pixels; the caller scales device-independent units.
// UI thread; every function draws on the DC it is given and leaves its state as it found it.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "launcher/stone_table.h"

namespace zm::app::win32 {

COLORREF Rgb(stone::Argb colour);

// Fills `area` with `colour`, blended by its alpha over what the DC holds.
void Fill(HDC dc, const RECT& area, stone::Argb colour);

// Lines of `thickness` pixels along the chosen sides of `area`, inside it.
struct Sides {
  bool Left = false;
  bool Top = false;
  bool Right = false;
  bool Bottom = false;
  static constexpr Sides All() { return {true, true, true, true}; }
};
void Edges(HDC dc, const RECT& area, Sides sides, int thickness, stone::Argb colour);

// The window's fonts at one DPI, in the first family of the table's list that the system has.
class Fonts {
 public:
  Fonts() = default;
  ~Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  // Makes the fonts for `dpi` (96 is 100 %), replacing those made before.
  void Make(UINT dpi);
  HFONT Normal() const { return normal_; }  // size 11
  HFONT Bold() const { return bold_; }      // size 11, weight 700: gold, news title, play, go
  HFONT Status() const { return status_; }  // size 12, weight 700: class status
  const std::wstring& Family() const { return family_; }

 private:
  void Free();
  HFONT normal_ = nullptr;
  HFONT bold_ = nullptr;
  HFONT status_ = nullptr;
  std::wstring family_;
};

// The first of the table's font families that the system has (the last one when it has none).
std::wstring ChooseFamily();

// The height of one line of the DC's font, and the width of `text` in it.
int LineHeight(HDC dc);
int TextWidth(HDC dc, std::wstring_view text);

// `text` broken into lines no wider than `width` at spaces (a word wider than the width is
// broken between characters); line feeds end lines. An empty text is one empty line.
std::vector<std::wstring> WrapLines(HDC dc, std::wstring_view text, int width);

// One line cut to `width`: as it is when it fits; with `keep` > 0, its first `keep` characters
// (a surrogate pair is never split), then "…", then as much of its end as fits; with `keep` 0,
// as much of its start as fits, then "…".
std::wstring Trimmed(HDC dc, std::wstring_view text, int width, std::size_t keep);

// Draws lines from `top`, each `line_height` pixels below the previous one, in `colour`, clipped
// to `clip`.
void DrawLines(HDC dc, const std::vector<std::wstring>& lines, int left, int top, int line_height,
               stone::Argb colour, const RECT& clip);

}  // namespace zm::app::win32
