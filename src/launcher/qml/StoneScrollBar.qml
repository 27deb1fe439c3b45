// A vertical scroll bar in the Stone colours: a light handle in the dark well of the progress
// bars, laid beside what it scrolls.
import QtQuick
import QtQuick.Controls

ScrollBar {
    id: control

    orientation: Qt.Vertical
    policy: ScrollBar.AlwaysOn
    padding: 1
    minimumSize: 0.1

    contentItem: Rectangle {
        implicitWidth: 6
        color: control.pressed ? Stone.dim : Stone.hi
    }
    background: Rectangle {
        implicitWidth: 8
        color: Stone.track
        border.width: 1
        border.color: Stone.lo
    }
}
