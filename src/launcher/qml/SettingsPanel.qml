// The card's settings panel: the install folder with its picker, Save and Cancel.
import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

ColumnLayout {
    id: panel

    required property QtObject launcher
    // Whether this platform's windows can pick folders; Browse shows only then.
    property bool canPickFolders: true
    readonly property bool pickerOpen: picker.visible

    spacing: 6

    StoneText {
        text: "Settings"
        status: true
    }
    StoneText {
        Layout.topMargin: 6
        text: "Install folder"
    }
    StoneText {
        Layout.fillWidth: true
        text: "The client is installed in its client folder. A new folder starts with a fresh install."
        dim: true
        wrapMode: Text.Wrap
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 6

        StoneField {
            objectName: "installFolder"
            Layout.fillWidth: true
            text: panel.launcher.installFolder
            onTextEdited: panel.launcher.installFolder = text
            onAccepted: panel.launcher.saveSettings()
        }
        StoneButton {
            objectName: "browse"
            text: "Browse"
            visible: panel.canPickFolders
            onClicked: {
                // At the folder in the box, so that Open keeps it unless another one is picked.
                picker.currentFolder = panel.launcher.installFolderUrl();
                picker.open();
            }
        }
    }
    StoneText {
        objectName: "settingsError"
        Layout.fillWidth: true
        text: panel.launcher.settingsError
        color: Stone.bad
        wrapMode: Text.Wrap
        visible: panel.launcher.hasSettingsError
    }
    RowLayout {
        Layout.topMargin: 6
        spacing: 6

        StoneButton {
            objectName: "save"
            text: "Save"
            go: true
            onClicked: panel.launcher.saveSettings()
        }
        StoneButton {
            objectName: "cancel"
            text: "Cancel"
            onClicked: panel.launcher.cancelSettings()
        }
    }
    StoneText {
        Layout.topMargin: 14
        text: panel.launcher.launcherVersionText
        dim: true
    }
    Item {
        Layout.fillHeight: true
    }

    FolderDialog {
        id: picker
        objectName: "picker"
        title: "Install folder"
        onAccepted: panel.launcher.pickFolder(selectedFolder)
    }
}
