// The card's status view: status line, progress block, prompt area and news panel.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: view

    required property QtObject launcher

    spacing: 0

    // Status line.
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 3

        StoneText {
            objectName: "status"
            Layout.fillWidth: true
            text: view.launcher.status
            status: true
            warn: view.launcher.isWarn
            bad: view.launcher.isBad
            wrapMode: Text.Wrap
        }
        StoneText {
            objectName: "detail"
            Layout.fillWidth: true
            Layout.minimumHeight: 15
            text: view.launcher.detail
            dim: true
            wrapMode: Text.Wrap
        }
    }

    // Progress block.
    ColumnLayout {
        objectName: "progress"
        Layout.fillWidth: true
        Layout.topMargin: 8
        spacing: 4
        visible: view.launcher.showProgress

        StoneBar {
            objectName: "overall"
            Layout.fillWidth: true
            Layout.preferredHeight: 13
            value: view.launcher.overall
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            TrimmedText {
                objectName: "fileName"
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                fullText: view.launcher.fileName
                keep: 8
                dim: true
            }
            StoneText {
                objectName: "percent"
                Layout.leftMargin: 8
                text: view.launcher.percent
                dim: true
            }
        }
        StoneBar {
            objectName: "fileProgress"
            Layout.fillWidth: true
            Layout.preferredHeight: 7
            thin: true
            value: view.launcher.fileProgress
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            TrimmedText {
                objectName: "bytes"
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                fullText: view.launcher.bytesText
                dim: true
            }
            StoneText {
                objectName: "eta"
                Layout.leftMargin: 8
                text: view.launcher.etaText
                dim: true
            }
        }
    }

    // Prompt area.
    AlertFrame {
        objectName: "prompt"
        Layout.fillWidth: true
        Layout.topMargin: 10
        visible: view.launcher.hasPrompt
        bad: view.launcher.promptIsBad

        ColumnLayout {
            spacing: 8

            StoneText {
                objectName: "promptText"
                Layout.fillWidth: true
                text: view.launcher.promptText
                wrapMode: Text.Wrap
                lineHeight: 16
                lineHeightMode: Text.FixedHeight
            }
            Flow {
                objectName: "promptActions"
                Layout.fillWidth: true
                spacing: 6

                Repeater {
                    model: view.launcher.promptActions

                    StoneButton {
                        required property var modelData
                        required property int index
                        objectName: "promptAction" + index
                        text: modelData.label
                        go: modelData.primary
                        onClicked: view.launcher.choose(index)
                    }
                }
            }
        }
    }

    // News panel, taking what is left; it shrinks first and scrolls its text.
    Bevel {
        objectName: "news"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.topMargin: 10
        Layout.minimumHeight: 0
        implicitHeight: 0
        edge: Stone.lo
        leftEdge: 1
        topEdge: 1
        rightEdge: 1
        bottomEdge: 1
        background: Stone.shade
        leftPadding: 9
        rightPadding: 9
        topPadding: 7
        bottomPadding: 7

        ColumnLayout {
            spacing: 0

            StoneText {
                objectName: "newsTitle"
                Layout.fillWidth: true
                Layout.bottomMargin: 3
                text: view.launcher.newsTitle
                bold: true
                elide: Text.ElideRight
            }
            // The text and, while it overflows, its scroll bar beside it (never over its lines).
            RowLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 4

                Flickable {
                    id: scroll
                    objectName: "newsScroll"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    contentWidth: width
                    contentHeight: newsText.height
                    flickableDirection: Flickable.VerticalFlick
                    boundsBehavior: Flickable.StopAtBounds
                    ScrollBar.vertical: bar

                    readonly property bool overflows: contentHeight > height

                    // A click gives the news the keys (it is no stop of the Tab order); then the
                    // arrows scroll it by a line, the page keys by a page, Home and End to its ends.
                    Keys.onPressed: (event) => {
                        const line = 16;
                        const page = Math.max(line, height - line);
                        let y = contentY;
                        switch (event.key) {
                        case Qt.Key_Up: y -= line; break;
                        case Qt.Key_Down: y += line; break;
                        case Qt.Key_PageUp: y -= page; break;
                        case Qt.Key_PageDown: y += page; break;
                        case Qt.Key_Home: y = 0; break;
                        case Qt.Key_End: y = contentHeight; break;
                        default: return;
                        }
                        contentY = Math.max(0, Math.min(contentHeight - height, y));
                        event.accepted = true;
                    }

                    TapHandler {
                        onTapped: scroll.forceActiveFocus()
                    }

                    NewsText {
                        id: newsText
                        objectName: "newsText"
                        width: scroll.width
                        text: view.launcher.newsText
                    }
                }
                StoneScrollBar {
                    id: bar
                    objectName: "newsBar"
                    Layout.fillHeight: true
                    visible: scroll.overflows
                }
            }
        }
    }
}
