import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.MenubarSettings

// Where downloads go, which further folders are read, and the oversized-model filter.
SettingsCard {
    id: card
    objectName: "storageCard"
    title: "Storage"
    icon: "externaldrive"
    iconColor: Theme.grey
    bodySpacing: 12

    StorageSettings {
        id: storage
        state: Store.state
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 6
        Text {
            text: "Download Location"
            font.pixelSize: Theme.caption
            font.weight: Font.Medium
            color: Theme.text
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: downloadRow.implicitHeight + 16
            radius: 6
            color: Theme.tertiaryFill
            RowLayout {
                id: downloadRow
                anchors.fill: parent
                anchors.margins: 8
                spacing: 6
                Text {
                    objectName: "downloadLocation"
                    Layout.fillWidth: true
                    text: storage.downloadLocationText
                    font.pixelSize: 11
                    font.family: Theme.monospace
                    color: storage.hasDownloadPath ? Theme.text : Theme.tertiary
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                }
                IconButton {
                    objectName: "resetDownloadButton"
                    visible: storage.hasDownloadPath
                    side: 20
                    iconSize: 10
                    systemImage: "arrow.uturn.backward"
                    tooltip: "Reset to default"
                    onClicked: storage.resetDownloadLocation()
                }
                Button {
                    objectName: "changeDownloadButton"
                    text: "Change"
                    implicitHeight: 22
                    font.pixelSize: 11
                    onClicked: storage.openDownloadFolderPanel()
                }
            }
        }
    }
    Divider {}
    Text {
        text: "Additional read locations (external drives, etc.)"
        font.pixelSize: Theme.caption
        color: Theme.secondary
    }
    Repeater {
        model: storage.locations
        delegate: Rectangle {
            id: locationRow
            objectName: "locationRow"
            required property int index
            required property var modelData
            Layout.fillWidth: true
            implicitHeight: locationLine.implicitHeight + 16
            radius: 6
            color: Theme.tertiaryFill
            RowLayout {
                id: locationLine
                anchors.fill: parent
                anchors.margins: 8
                spacing: 6
                Text {
                    Layout.fillWidth: true
                    Layout.maximumWidth: implicitWidth
                    text: locationRow.modelData.path
                    font.pixelSize: 11
                    font.family: Theme.monospace
                    color: Theme.text
                    elide: Text.ElideMiddle
                    maximumLineCount: 1
                }
                Rectangle {
                    objectName: "downloadBadge"
                    visible: locationRow.modelData.isDownload
                    implicitWidth: badgeText.implicitWidth + 10
                    implicitHeight: badgeText.implicitHeight + 4
                    radius: height / 2
                    color: Qt.rgba(0.2, 0.47, 0.96, 0.15)
                    Text {
                        id: badgeText
                        anchors.centerIn: parent
                        text: "Download"
                        font.pixelSize: 9
                        font.weight: Font.Medium
                        color: "#3478f6"
                    }
                }
                Item { Layout.fillWidth: true }
                AbstractButton {
                    objectName: "removeLocation"
                    implicitWidth: 18
                    implicitHeight: 18
                    onClicked: storage.removeModelLocation(locationRow.modelData.path, locationRow.index)
                    contentItem: Item {
                        SysIcon { anchors.centerIn: parent; name: "xmark.circle.fill"; size: 14; color: Theme.secondary }
                    }
                }
            }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        Button {
            objectName: "addLocationButton"
            implicitHeight: 24
            leftPadding: 10
            rightPadding: 10
            onClicked: storage.openLocationPanel()
            contentItem: Row {
                spacing: 4
                SysIcon { anchors.verticalCenter: parent.verticalCenter; name: "plus"; size: 11; color: Theme.text }
                Text { text: "Add Location"; font.pixelSize: Theme.caption; color: Theme.text }
            }
        }
        Item { Layout.fillWidth: true }
        SettingsRow {
            Layout.fillWidth: false
            label: "Hide Oversized"
            SettingsToggle {
                objectName: "hideOversizedToggle"
                tooltip: "Hide models that won't fit in system memory"
                checked: storage.hideOversizedModels
                onToggledTo: (on) => storage.hideOversizedModels = on
            }
        }
    }
}
