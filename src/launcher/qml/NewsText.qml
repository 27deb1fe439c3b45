// The release notes as the news panel shows them: one block per line, wrapped to the width, and
// a bullet line ("• " first) wrapped under its own text rather than under the bullet.
import QtQuick

Column {
    id: root

    property string text: ""

    TextMetrics {
        id: mark
        font.pixelSize: Stone.fontSize
        text: "\u2022 "
    }

    Repeater {
        model: root.text.length > 0 ? root.text.split("\n") : []

        Item {
            id: line

            required property string modelData
            required property int index
            readonly property bool bullet: modelData.startsWith("\u2022 ")

            width: root.width
            height: body.height

            StoneText {
                visible: line.bullet
                text: "\u2022"
                dim: true
                lineHeight: 16
                lineHeightMode: Text.FixedHeight
            }
            StoneText {
                id: body
                objectName: "newsLine" + line.index
                x: line.bullet ? mark.advanceWidth : 0
                width: root.width - x
                text: line.bullet ? line.modelData.substring(2) : line.modelData
                dim: true
                wrapMode: Text.Wrap
                lineHeight: 16
                lineHeightMode: Text.FixedHeight
            }
        }
    }
}
