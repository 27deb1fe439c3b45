// The launcher's window: header bar, background picture, the card with the status view or the
// settings panel, and the bottom bar. Every text and flag comes from `launcher`, the model.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window

    required property QtObject launcher
    // Set when the window has opened; the Browse button shows only where folders can be picked.
    property bool canPickFolders: true

    title: "Zelvo Marun"
    width: 880
    height: 500
    minimumWidth: 720
    minimumHeight: 440
    color: Stone.bg

    // What Qt draws itself (its own folder dialog, tool tips) in the Stone colours: the selected
    // row of a list on the button face, never white on pale blue.
    palette {
        window: Stone.bg
        windowText: Stone.ink
        base: Stone.track
        alternateBase: Stone.face
        text: Stone.ink
        placeholderText: Stone.dim
        button: Stone.face
        buttonText: Stone.ink
        brightText: Stone.gold
        light: Stone.face
        midlight: Stone.hi
        mid: Stone.lo
        dark: Stone.lo
        shadow: Stone.lo
        highlight: Stone.face
        highlightedText: Stone.ink
        toolTipBase: Stone.face
        toolTipText: Stone.ink
        link: Stone.gold
        disabled.windowText: Stone.dim
        disabled.text: Stone.dim
        disabled.buttonText: Stone.dim
    }

    // The default button: Enter plays while Play is enabled and no button or text box has the
    // focus (a focused button takes Enter for itself, the folder box saves with it).
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: window.launcher.canPlay
        onActivated: window.launcher.play()
    }
    // Escape leaves the settings panel as Cancel does; while the picker is open it is the
    // picker's.
    Shortcut {
        sequence: "Escape"
        enabled: window.launcher.showSettings && !settings.pickerOpen
        onActivated: window.launcher.cancelSettings()
    }

    // Outer and inner bevel of the whole window.
    Bevel {
        anchors.fill: parent
        edge: Stone.hi
        leftEdge: 1
        topEdge: 1

        Bevel {
            edge: Stone.lo
            rightEdge: 1
            bottomEdge: 1

            ColumnLayout {
                spacing: 0

                // Header bar.
                Bevel {
                    Layout.fillWidth: true
                    background: Stone.face
                    edge: Stone.lo
                    bottomEdge: 1
                    leftPadding: 9
                    rightPadding: 9
                    topPadding: 5
                    bottomPadding: 5

                    RowLayout {
                        spacing: 0
                        StoneText {
                            Layout.fillWidth: true
                            text: "Zelvo Marun"
                            gold: true
                            font.letterSpacing: 0.4
                        }
                        StoneText {
                            objectName: "versionText"
                            text: window.launcher.versionText
                            dim: true
                        }
                    }
                }

                // Body: the picture under the card and the bottom bar.
                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true

                    Image {
                        objectName: "background"
                        anchors.fill: parent
                        source: "image://assets/background.png"
                        fillMode: Image.PreserveAspectCrop
                        horizontalAlignment: Image.AlignHCenter
                        verticalAlignment: Image.AlignVCenter
                        clip: true
                        asynchronous: false
                        cache: false
                    }

                    ColumnLayout {
                        anchors.fill: parent
                        spacing: 0

                        // The card, 420 wide at the left.
                        Item {
                            Layout.fillWidth: true
                            Layout.fillHeight: true

                            Bevel {
                                objectName: "card"
                                x: 14
                                y: 14
                                width: 420
                                height: parent.height - 28
                                edge: Stone.lo
                                leftEdge: 1
                                topEdge: 1
                                rightEdge: 1
                                bottomEdge: 1
                                background: Stone.veil

                                Item {
                                    StatusView {
                                        objectName: "statusView"
                                        anchors.fill: parent
                                        anchors.leftMargin: 12
                                        anchors.topMargin: 12
                                        anchors.rightMargin: 12
                                        anchors.bottomMargin: 10
                                        launcher: window.launcher
                                        visible: !window.launcher.showSettings
                                    }
                                    SettingsPanel {
                                        id: settings
                                        objectName: "settings"
                                        anchors.fill: parent
                                        anchors.margins: 12
                                        launcher: window.launcher
                                        canPickFolders: window.canPickFolders
                                        visible: window.launcher.showSettings
                                    }
                                }
                            }
                        }

                        // Bottom bar.
                        Bevel {
                            Layout.fillWidth: true
                            background: Stone.veilBar
                            edge: Stone.lo
                            topEdge: 1

                            Bevel {
                                edge: Stone.barGleam
                                topEdge: 1
                                leftPadding: 12
                                rightPadding: 12
                                topPadding: 8
                                bottomPadding: 10

                                RowLayout {
                                    spacing: 0

                                    StoneButton {
                                        objectName: "repair"
                                        Layout.alignment: Qt.AlignVCenter
                                        text: "Repair files"
                                        tip: "Check every file and fetch what is missing or changed"
                                        enabled: window.launcher.canRepair
                                        onClicked: window.launcher.repair()
                                    }
                                    Item {
                                        Layout.preferredWidth: 6
                                    }
                                    StoneButton {
                                        objectName: "settingsButton"
                                        Layout.alignment: Qt.AlignVCenter
                                        text: "Settings"
                                        tip: "Install folder"
                                        enabled: window.launcher.canOpenSettings
                                        onClicked: window.launcher.openSettings()
                                    }
                                    Item {
                                        Layout.fillWidth: true
                                    }
                                    StoneButton {
                                        objectName: "play"
                                        Layout.fillHeight: true
                                        text: "Play"
                                        play: true
                                        enabled: window.launcher.canPlay
                                        onClicked: window.launcher.play()
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
