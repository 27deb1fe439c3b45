// The Stone palette: the window's named colours, looked up by the components and views.
// Colours are #AARRGGBB where they are not opaque.
pragma Singleton
import QtQuick

QtObject {
    readonly property color bg: "#2c2a26"          // window background
    readonly property color face: "#37342f"        // button face, header bar
    readonly property color faceHover: "#403c36"   // button face under the pointer
    readonly property color hi: "#6c665c"          // light bevel edge
    readonly property color lo: "#0f0e0c"          // dark bevel edge, text box frame
    readonly property color ink: "#dcd8cf"         // normal text
    readonly property color dim: "#a19b8f"         // secondary text, disabled buttons, thin bar
    readonly property color gold: "#e8c872"        // headings, status line, primary buttons, focus
    readonly property color track: "#181715"       // progress well, text box background
    readonly property color fill: "#c9a227"        // progress fill
    readonly property color ok: "#7dc66b"          // good news (no component uses it yet)
    readonly property color warn: "#e9b44c"        // warning text and prompt frame
    readonly property color bad: "#ff8073"         // error text and prompt frame
    readonly property color warnSoft: "#14e9b44c"  // warning prompt background
    readonly property color badSoft: "#14ff8073"   // error prompt background
    readonly property color shade: "#2e000000"     // black at about 18 %
    readonly property color veil: "#e02c2a26"      // bg at about 88 %
    readonly property color veilBar: "#d0201e1b"   // a darker grey at about 82 %
    readonly property color selection: "#806c5a20" // text selection in text boxes

    // The window's own font size; the families come from the application font.
    readonly property int fontSize: 11
}
