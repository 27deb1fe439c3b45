// The sunken progress bar (class stone): a dark edge top left and a light one bottom right
// around a dark well, filled from the left in proportion to the value from 0 to 100. thin is
// the bar of the current file, filled in the dim colour.
import QtQuick
import QtQuick.Controls

ProgressBar {
    id: control

    property bool thin: false

    from: 0
    to: 100
    implicitWidth: 0
    implicitHeight: 0
    padding: 1

    background: Bevel {
        edge: Stone.lo
        leftEdge: 1
        topEdge: 1

        Bevel {
            edge: Stone.hi
            rightEdge: 1
            bottomEdge: 1
            background: Stone.track
        }
    }

    contentItem: Item {
        Rectangle {
            objectName: "indicator"
            width: parent.width * control.visualPosition
            height: parent.height
            color: control.thin ? Stone.dim : Stone.fill
        }
    }
}
