// A text block with the Stone text classes. warn and bad colour only a status text.
import QtQuick
import QtQuick.Controls

Label {
    property bool dim: false
    property bool gold: false
    property bool status: false
    property bool warn: false
    property bool bad: false
    // Bold without a class of its own (the news title); the classes gold and status are bold too.
    property bool bold: false

    color: status && bad ? Stone.bad
         : status && warn ? Stone.warn
         : status || gold ? Stone.gold
         : dim ? Stone.dim
         : Stone.ink
    font.bold: bold || gold || status
    font.pixelSize: status ? Stone.statusFontSize : Stone.fontSize
}
