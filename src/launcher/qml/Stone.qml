// The Stone palette and lengths: the window's named colours and the sizes of the bevelled
// controls, looked up by the components and views. The values are not written here: they come
// from src/launcher/stone_table.h (the table the Windows window paints with too), through the
// engine's context property stoneTable that MainWindow sets before the tree loads.
pragma Singleton
import QtQuick

QtObject {
    readonly property color bg: stoneTable.bg                 // window background
    readonly property color face: stoneTable.face             // button face, header bar
    readonly property color faceHover: stoneTable.faceHover   // button face under the pointer
    readonly property color hi: stoneTable.hi                 // light bevel edge
    readonly property color lo: stoneTable.lo                 // dark bevel edge, text box frame
    readonly property color ink: stoneTable.ink               // normal text
    readonly property color dim: stoneTable.dim               // secondary text, disabled buttons, thin bar
    readonly property color gold: stoneTable.gold             // headings, status line, primary buttons, focus
    readonly property color track: stoneTable.track           // progress well, text box background
    readonly property color fill: stoneTable.fill             // progress fill
    readonly property color ok: stoneTable.ok                 // good news (no component uses it yet)
    readonly property color warn: stoneTable.warn             // warning text and prompt frame
    readonly property color bad: stoneTable.bad               // error text and prompt frame
    readonly property color warnSoft: stoneTable.warnSoft     // warning prompt background
    readonly property color badSoft: stoneTable.badSoft       // error prompt background
    readonly property color shade: stoneTable.shade           // black at about 18 %
    readonly property color veil: stoneTable.veil             // bg at about 88 %
    readonly property color veilBar: stoneTable.veilBar       // a darker grey at about 82 %
    readonly property color selection: stoneTable.selection   // text selection in text boxes
    readonly property color barGleam: stoneTable.barGleam     // the bottom bar's second top line

    // The window's own font sizes; the families come from the application font.
    readonly property int fontSize: stoneTable.fontSize
    readonly property int statusFontSize: stoneTable.statusFontSize
    // Paddings (left and right, top and bottom) and sizes of the bevelled controls.
    readonly property int buttonPaddingX: stoneTable.buttonPaddingX
    readonly property int buttonPaddingY: stoneTable.buttonPaddingY
    readonly property int playPaddingX: stoneTable.playPaddingX
    readonly property int playPaddingY: stoneTable.playPaddingY
    readonly property int playMinWidth: stoneTable.playMinWidth
    readonly property int alertPaddingX: stoneTable.alertPaddingX
    readonly property int alertPaddingY: stoneTable.alertPaddingY
    readonly property int fieldPaddingX: stoneTable.fieldPaddingX
    readonly property int fieldPaddingY: stoneTable.fieldPaddingY
    readonly property real disabledOpacity: stoneTable.disabledOpacity
}
