// The bevelled button (class wb): light edge top left and dark edge bottom right at rest,
// swapped while pressed; gold outer edge while keyboard focus shows. play is the large primary
// button, go a primary button of a prompt or the settings panel.
import QtQuick
import QtQuick.Controls

Button {
    id: control

    property bool play: false
    property bool go: false
    // The tool tip, shown while the pointer rests on the button.
    property string tip: ""

    leftPadding: play ? Stone.playPaddingX : Stone.buttonPaddingX
    rightPadding: leftPadding
    topPadding: play ? Stone.playPaddingY : Stone.buttonPaddingY
    bottomPadding: topPadding
    implicitWidth: Math.max(play ? Stone.playMinWidth : 0, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    font.pixelSize: Stone.fontSize
    font.bold: play || go
    opacity: enabled ? 1 : Stone.disabledOpacity

    ToolTip.text: tip
    ToolTip.visible: tip !== "" && hovered
    ToolTip.delay: 600

    // Enter presses the focused button, as Space does, ahead of the window's own Enter (Play).
    Keys.onShortcutOverride: (event) => {
        event.accepted = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
    }
    Keys.onReturnPressed: if (control.enabled) control.clicked()
    Keys.onEnterPressed: if (control.enabled) control.clicked()

    HoverHandler {
        cursorShape: control.enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
    }

    contentItem: Text {
        text: control.text
        font: control.font
        color: !control.enabled ? Stone.dim : control.play || control.go ? Stone.gold : Stone.ink
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Bevel {
        objectName: "hi"
        edge: control.visualFocus ? Stone.gold : control.down ? Stone.lo : Stone.hi
        leftEdge: 1
        topEdge: 1

        Bevel {
            objectName: "lo"
            edge: control.down ? Stone.hi : Stone.lo
            rightEdge: 1
            bottomEdge: 1
            background: control.hovered ? Stone.faceHover : Stone.face
        }
    }
}
