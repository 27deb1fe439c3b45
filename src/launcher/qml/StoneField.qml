// The text box: a dark well with a dark frame that turns gold while it has the focus.
import QtQuick
import QtQuick.Controls

TextField {
    id: control

    color: Stone.ink
    selectionColor: Stone.selection
    selectedTextColor: Stone.ink
    font.pixelSize: Stone.fontSize
    leftPadding: Stone.fieldPaddingX
    rightPadding: Stone.fieldPaddingX
    topPadding: Stone.fieldPaddingY
    bottomPadding: Stone.fieldPaddingY

    // Enter belongs to the box (its accepted signal), not to the window's Enter (Play).
    Keys.onShortcutOverride: (event) => {
        event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
    }

    cursorDelegate: Rectangle {
        width: 1
        color: Stone.gold
        visible: control.cursorVisible
    }

    background: Rectangle {
        objectName: "border"
        color: Stone.track
        border.width: 1
        border.color: control.activeFocus ? Stone.gold : Stone.lo
    }
}
