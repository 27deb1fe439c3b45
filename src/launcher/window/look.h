// The window's look that Qt takes from the application rather than from QML: the Fusion style in
// a dark palette under the Stone components of qml/, the font list and the window icon.
#pragma once

#include <QFont>
#include <QPalette>
#include <QQmlEngine>
#include <QStringList>

namespace zm::app::Look {

// "Verdana, Tahoma, DejaVu Sans": the first of them that the system has.
QStringList FontFamilies();
// The window's font: the families above at 11 device-independent pixels.
QFont WindowFont();
// Fusion's colour roles in the dark warm grey of the Stone palette, for what the Stone
// components do not draw themselves (scroll bars, tool tips, the folder picker).
QPalette DarkPalette();

// The Stone table (stone_table.h) as the QML context property "stoneTable" that qml/Stone.qml
// reads: every palette colour by its name, the font sizes and the controls' lengths. The map
// belongs to `engine`. Once per engine, before it loads a file; UI thread.
void ExposeTable(QQmlEngine& engine);

// Applies the style, palette, font and window icon. Call on the UI thread after the
// QGuiApplication exists and before any QML engine loads a file.
void Apply();

}  // namespace zm::app::Look
