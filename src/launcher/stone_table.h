// The Stone look in numbers: the palette, the font list and sizes, and the lengths of the
// bevelled controls. Both windows read this one table: the Qt window fills qml/Stone.qml's
// properties from it by name, the Win32 window paints with it. No toolkit types here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zm::app::stone {

// 0xAARRGGBB.
using Argb = std::uint32_t;

constexpr Argb Bg = 0xFF2C2A26;         // window background
constexpr Argb Face = 0xFF37342F;       // button face, header bar
constexpr Argb FaceHover = 0xFF403C36;  // button face under the pointer
constexpr Argb Hi = 0xFF6C665C;         // light bevel edge
constexpr Argb Lo = 0xFF0F0E0C;         // dark bevel edge, text box frame
constexpr Argb Ink = 0xFFDCD8CF;        // normal text
constexpr Argb Dim = 0xFFA19B8F;        // secondary text, disabled buttons, thin bar
constexpr Argb Gold = 0xFFE8C872;       // headings, status line, primary buttons, focus, caret
constexpr Argb Track = 0xFF181715;      // progress well, text box background
constexpr Argb Fill = 0xFFC9A227;       // progress fill
constexpr Argb Ok = 0xFF7DC66B;         // good news (nothing draws with it yet)
constexpr Argb Warn = 0xFFE9B44C;       // warning text and prompt frame
constexpr Argb Bad = 0xFFFF8073;        // error text and prompt frame
constexpr Argb WarnSoft = 0x14E9B44C;   // warning prompt background
constexpr Argb BadSoft = 0x14FF8073;    // error prompt background
constexpr Argb Shade = 0x2E000000;      // black at about 18 %
constexpr Argb Veil = 0xE02C2A26;       // Bg at about 88 %
constexpr Argb VeilBar = 0xD0201E1B;    // a darker grey at about 82 %
constexpr Argb Selection = 0x806C5A20;  // text selection in text boxes
constexpr Argb BarGleam = 0x0DFFFFFF;   // the bottom bar's second top line

struct NamedColour {
  std::string_view Name;  // the property name in qml/Stone.qml
  Argb Value;
};

constexpr std::array<NamedColour, 20> Palette = {{
    {"bg", Bg},           {"face", Face},         {"faceHover", FaceHover}, {"hi", Hi},
    {"lo", Lo},           {"ink", Ink},           {"dim", Dim},             {"gold", Gold},
    {"track", Track},     {"fill", Fill},         {"ok", Ok},               {"warn", Warn},
    {"bad", Bad},         {"warnSoft", WarnSoft}, {"badSoft", BadSoft},     {"shade", Shade},
    {"veil", Veil},       {"veilBar", VeilBar},   {"selection", Selection}, {"barGleam", BarGleam},
}};

// "Verdana, Tahoma, DejaVu Sans": the first of them that the system has.
constexpr std::array<std::string_view, 3> FontFamilies = {"Verdana", "Tahoma", "DejaVu Sans"};
constexpr int FontSize = 11;        // the window's text, in device-independent pixels
constexpr int StatusFontSize = 12;  // class status
constexpr int BoldWeight = 700;

// A padding as the style rules give it: left and right, top and bottom.
struct Padding {
  int X;
  int Y;
};
constexpr Padding ButtonPadding = {10, 4};  // class wb
constexpr Padding PlayPadding = {12, 6};    // classes wb and play
constexpr int PlayMinWidth = 92;
constexpr Padding AlertPadding = {9, 8};    // class alert
constexpr Padding FieldPadding = {5, 4};    // every text box
constexpr double DisabledOpacity = 0.6;     // a disabled wb button

constexpr int Alpha(Argb c) { return static_cast<int>(c >> 24); }
constexpr int Red(Argb c) { return static_cast<int>((c >> 16) & 0xFF); }
constexpr int Green(Argb c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int Blue(Argb c) { return static_cast<int>(c & 0xFF); }

}  // namespace zm::app::stone
