import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quorlan.Common
import Quorlan.Models

// Covers the model list while a model folder moves: a dimmed backdrop and a panel with the
// progress, the model's name, the bytes copied of the total and the file being copied.
Item {
    id: overlay
    property QtObject modelManager

    MoveProgressOverlayModel {
        id: progress
        modelManager: overlay.modelManager
    }

    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0, 0, 0, 0.4)
    }
    // the list below takes no input while the overlay shows
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: (wheel) => wheel.accepted = true
    }

    Rectangle {
        objectName: "movePanel"
        anchors.centerIn: parent
        width: panel.implicitWidth + 48
        height: panel.implicitHeight + 48
        radius: 16
        color: Theme.window
        border.width: 1
        border.color: Theme.separator

        ColumnLayout {
            id: panel
            anchors.centerIn: parent
            spacing: 16

            SlimProgressBar {
                thickness: 6
                objectName: "moveProgressBar"
                Layout.preferredWidth: 280
                from: 0
                to: 1
                value: progress.fraction
            }
            ColumnLayout {
                spacing: 4
                Layout.alignment: Qt.AlignHCenter
                Label {
                    objectName: "moveHeadline"
                    Layout.alignment: Qt.AlignHCenter
                    text: progress.headline
                    color: Theme.text
                    font.pixelSize: Theme.headline
                    font.weight: Font.DemiBold
                }
                Label {
                    objectName: "moveBytes"
                    Layout.alignment: Qt.AlignHCenter
                    text: progress.bytesText
                    font.pixelSize: Theme.caption
                    font.family: Theme.monospace
                    color: Theme.secondary
                }
                Label {
                    objectName: "moveFile"
                    visible: progress.displayFile.length > 0
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 280
                    text: progress.displayFile
                    elide: Text.ElideMiddle
                    font.pixelSize: Theme.caption2
                    color: Theme.tertiary
                }
            }
        }
    }
}
