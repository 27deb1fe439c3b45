// A frame with a line of its own width on each side, drawn over its background, and one child
// that fills what the lines and the padding leave (like a border with per-side thickness).
import QtQuick

Item {
    id: bevel

    property color edge: "transparent"
    property color background: "transparent"
    property int leftEdge: 0
    property int topEdge: 0
    property int rightEdge: 0
    property int bottomEdge: 0
    property real leftPadding: 0
    property real topPadding: 0
    property real rightPadding: 0
    property real bottomPadding: 0

    default property alias content: body.data
    readonly property Item child: body.children.length > 0 ? body.children[0] : null

    implicitWidth: leftEdge + rightEdge + leftPadding + rightPadding + (child ? child.implicitWidth : 0)
    implicitHeight: topEdge + bottomEdge + topPadding + bottomPadding + (child ? child.implicitHeight : 0)

    Rectangle {
        anchors.fill: parent
        color: bevel.background
    }
    Rectangle {
        visible: bevel.leftEdge > 0
        width: bevel.leftEdge
        height: bevel.height
        color: bevel.edge
    }
    Rectangle {
        visible: bevel.topEdge > 0
        width: bevel.width
        height: bevel.topEdge
        color: bevel.edge
    }
    Rectangle {
        visible: bevel.rightEdge > 0
        x: bevel.width - bevel.rightEdge
        width: bevel.rightEdge
        height: bevel.height
        color: bevel.edge
    }
    Rectangle {
        visible: bevel.bottomEdge > 0
        y: bevel.height - bevel.bottomEdge
        width: bevel.width
        height: bevel.bottomEdge
        color: bevel.edge
    }
    Item {
        id: body
        anchors.fill: parent
        anchors.leftMargin: bevel.leftEdge + bevel.leftPadding
        anchors.topMargin: bevel.topEdge + bevel.topPadding
        anchors.rightMargin: bevel.rightEdge + bevel.rightPadding
        anchors.bottomMargin: bevel.bottomEdge + bevel.bottomPadding
    }
    onChildChanged: if (child) child.anchors.fill = body
}
