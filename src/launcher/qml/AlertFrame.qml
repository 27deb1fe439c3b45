// The prompt's frame (class alert): warning colours, or the error colours when bad.
import QtQuick

Bevel {
    property bool bad: false

    edge: bad ? Stone.bad : Stone.warn
    background: bad ? Stone.badSoft : Stone.warnSoft
    leftEdge: 1
    topEdge: 1
    rightEdge: 1
    bottomEdge: 1
    leftPadding: Stone.alertPaddingX
    rightPadding: Stone.alertPaddingX
    topPadding: Stone.alertPaddingY
    bottomPadding: Stone.alertPaddingY
}
