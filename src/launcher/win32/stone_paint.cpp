/*
 * Draws in the Stone look with GDI: opaque or alpha-blended fills, side edges, DPI-scaled fonts,
 * and text that is measured, wrapped, trimmed with an ellipsis and drawn clipped. Edges is built
 * from Fill, and Fonts chooses its family once and remakes its three fonts for each DPI.
 * WrapLines, Trimmed and the measuring helpers use whatever font is selected into the DC, so the
 * caller must select the drawing font before measuring.
 */
#include "launcher/win32/stone_paint.h"

#include <algorithm>

#include "updates/platform/windows_text.h"

namespace zm::app::win32 {

// Drops the alpha, so text drawn by DrawLines is always opaque.
COLORREF Rgb(stone::Argb colour) {
  return RGB(stone::Red(colour), stone::Green(colour), stone::Blue(colour));
}

void Fill(HDC dc, const RECT& area, stone::Argb colour) {
  if (area.right <= area.left || area.bottom <= area.top) return;
  const int alpha = stone::Alpha(colour);
  // Transparent colours and empty or inverted areas draw nothing; fully opaque colours use a plain
  // brush.
  if (alpha == 0) return;
  if (alpha == 255) {
    HBRUSH brush = ::CreateSolidBrush(Rgb(colour));
    ::FillRect(dc, &area, brush);
    ::DeleteObject(brush);
    return;
  }
  // One premultiplied pixel, stretched over the area.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = 1;
  info.bmiHeader.biHeight = 1;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP pixel = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (pixel == nullptr) return;
  // For example, red 255 at alpha 128 is stored as 255*128/255 = 128.
  const auto premultiply = [alpha](int channel) { return static_cast<DWORD>(channel * alpha / 255); };
  *static_cast<DWORD*>(bits) = (static_cast<DWORD>(alpha) << 24) | (premultiply(stone::Red(colour)) << 16) |
                               (premultiply(stone::Green(colour)) << 8) | premultiply(stone::Blue(colour));
  HDC source = ::CreateCompatibleDC(dc);
  HGDIOBJ old = ::SelectObject(source, pixel);
  // Constant alpha 255 with AC_SRC_ALPHA lets the pixel's own alpha alone set the blend over what
  // the DC holds.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  ::GdiAlphaBlend(dc, area.left, area.top, area.right - area.left, area.bottom - area.top, source, 0, 0, 1, 1, blend);
  ::SelectObject(source, old);
  ::DeleteDC(source);
  ::DeleteObject(pixel);
}

// Where two chosen sides meet, both fill the corner, so a translucent colour is blended there
// twice.
void Edges(HDC dc, const RECT& area, Sides sides, int thickness, stone::Argb colour) {
  if (sides.Left) Fill(dc, {area.left, area.top, area.left + thickness, area.bottom}, colour);
  if (sides.Top) Fill(dc, {area.left, area.top, area.right, area.top + thickness}, colour);
  if (sides.Right) Fill(dc, {area.right - thickness, area.top, area.right, area.bottom}, colour);
  if (sides.Bottom) Fill(dc, {area.left, area.bottom - thickness, area.right, area.bottom}, colour);
}

namespace {

// Returning 0 stops the enumeration at the first match.
int CALLBACK Found(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

HFONT MakeFont(const std::wstring& family, int pixels, int weight) {
  // A negative height is the em size, as a pixel size is in the Qt window.
  return ::CreateFontW(-pixels, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, family.c_str());
}

}  // namespace

std::wstring ChooseFamily() {
  HDC screen = ::GetDC(nullptr);
  std::wstring chosen;
  for (std::string_view name : stone::FontFamilies) {
    chosen = Sys::WideOf(name);
    LOGFONTW wanted{};
    wanted.lfCharSet = DEFAULT_CHARSET;
    // The zeroed struct keeps the name terminated; when nothing matches, the last name tried stays
    // chosen.
    chosen.copy(wanted.lfFaceName, LF_FACESIZE - 1);
    bool found = false;
    ::EnumFontFamiliesExW(screen, &wanted, &Found, reinterpret_cast<LPARAM>(&found), 0);
    if (found) break;
  }
  ::ReleaseDC(nullptr, screen);
  return chosen;
}

Fonts::~Fonts() { Free(); }

void Fonts::Free() {
  // Handles are nulled after deletion, so Make and the destructor never delete a font twice.
  for (HFONT* font : {&normal_, &bold_, &status_}) {
    if (*font != nullptr) ::DeleteObject(*font);
    *font = nullptr;
  }
}

void Fonts::Make(UINT dpi) {
  Free();
  if (family_.empty()) family_ = ChooseFamily();
  // MulDiv rounds to nearest: size 11 at 144 DPI is 16.5, which becomes 17 pixels.
  const auto scaled = [dpi](int size) { return ::MulDiv(size, static_cast<int>(dpi), 96); };
  normal_ = MakeFont(family_, scaled(stone::FontSize), FW_NORMAL);
  bold_ = MakeFont(family_, scaled(stone::FontSize), stone::BoldWeight);
  status_ = MakeFont(family_, scaled(stone::StatusFontSize), stone::BoldWeight);
}

int LineHeight(HDC dc) {
  TEXTMETRICW metrics{};
  ::GetTextMetricsW(dc, &metrics);
  return metrics.tmHeight;
}

int TextWidth(HDC dc, std::wstring_view text) {
  if (text.empty()) return 0;
  SIZE size{};
  ::GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size);
  return size.cx;
}

std::vector<std::wstring> WrapLines(HDC dc, std::wstring_view text, int width) {
  std::vector<std::wstring> lines;
  std::size_t start = 0;
  // A do-while, so an empty text gives one empty line; a trailing line feed adds a final empty
  // line because start then equals the size.
  do {
    std::size_t end = text.find(L'\n', start);
    if (end == std::wstring_view::npos) end = text.size();
    std::wstring_view paragraph = text.substr(start, end - start);
    if (!paragraph.empty() && paragraph.back() == L'\r') paragraph.remove_suffix(1);
    if (paragraph.empty()) lines.emplace_back();
    while (!paragraph.empty()) {
      // The longest start that fits, measured once for all its prefixes.
      const int count = static_cast<int>(paragraph.size());
      int fit = 0;
      SIZE size{};
      ::GetTextExtentExPointW(dc, paragraph.data(), count, std::max(width, 1), &fit, nullptr, &size);
      if (fit >= count) {
        lines.emplace_back(paragraph);
        break;
      }
      // At least one character is taken, so the loop always advances. The space search looks one
      // past the fit: in 'hello world' with 7 characters fitting, it finds the space at 5 and
      // gives 'hello', then the spaces are skipped. A space at position 0 is not used, which
      // avoids an empty line.
      std::size_t cut = static_cast<std::size_t>(std::max(fit, 1));
      const std::size_t space = paragraph.substr(0, cut + 1).find_last_of(L' ');
      if (space != std::wstring_view::npos && space > 0) cut = space;
      lines.emplace_back(paragraph.substr(0, cut));
      paragraph.remove_prefix(cut);
      while (!paragraph.empty() && paragraph.front() == L' ') paragraph.remove_prefix(1);
    }
    start = end + 1;
  } while (start <= text.size());
  return lines;
}

std::wstring Trimmed(HDC dc, std::wstring_view text, int width, std::size_t keep) {
  if (TextWidth(dc, text) <= width) return std::wstring(text);
  constexpr std::wstring_view kEllipsis = L"\u2026";
  if (keep > 0) {
    std::size_t cut = std::min(keep, text.size());
    // A cut that ends on a high surrogate takes its low half too; when keep reaches the end, the
    // whole text is returned even though it is too wide.
    if (cut < text.size() && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) ++cut;
    if (cut >= text.size()) return std::wstring(text);
    const std::wstring head = std::wstring(text.substr(0, cut)) + std::wstring(kEllipsis);
    const int room = width - TextWidth(dc, head);
    std::wstring_view tail = text.substr(cut);
    // The tail loses characters from its front; if the head alone overflows, the tail empties,
    // leaving just the head and the ellipsis.
    while (!tail.empty() && TextWidth(dc, tail) > room) {
      const bool pair = tail.size() > 1 && tail[0] >= 0xD800 && tail[0] <= 0xDBFF;
      tail.remove_prefix(pair ? 2 : 1);
    }
    return head + std::wstring(tail);
  }
  const int room = width - TextWidth(dc, kEllipsis);
  std::wstring_view head = text;
  // Characters are dropped from the end, two for a trailing low surrogate, until the rest plus the
  // ellipsis fits.
  while (!head.empty() && TextWidth(dc, head) > room) {
    const bool pair = head.size() > 1 && head[head.size() - 1] >= 0xDC00 && head[head.size() - 1] <= 0xDFFF;
    head.remove_suffix(pair ? 2 : 1);
  }
  return std::wstring(head) + std::wstring(kEllipsis);
}

void DrawLines(HDC dc, const std::vector<std::wstring>& lines, int left, int top, int line_height,
               stone::Argb colour, const RECT& clip) {
  // Saving and restoring undoes the clip, background mode and text colour set here.
  const int saved = ::SaveDC(dc);
  ::IntersectClipRect(dc, clip.left, clip.top, clip.right, clip.bottom);
  ::SetBkMode(dc, TRANSPARENT);
  ::SetTextColor(dc, Rgb(colour));
  int y = top;
  for (const std::wstring& line : lines) {
    // Lines above the clip still advance y; drawing stops at the first line that starts at or
    // below the bottom.
    if (y >= clip.bottom) break;
    if (y + line_height > clip.top && !line.empty())
      ::TextOutW(dc, left, y, line.data(), static_cast<int>(line.size()));
    y += line_height;
  }
  ::RestoreDC(dc, saved);
}

}  // namespace zm::app::win32
