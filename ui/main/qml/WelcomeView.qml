import QtQuick
import QtQuick.Controls
import Quorlan.Common
import Quorlan.Main

// What the detail area shows with no section selected.
Item {
    Column {
        anchors.centerIn: parent
        spacing: 16
        SysIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "cube.box.fill"
            size: 48
            color: Theme.tertiary
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Quorlan"
            color: Theme.text
            font.pixelSize: Theme.title
            font.weight: Font.DemiBold
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Select a section from the sidebar to get started."
            font.pixelSize: Theme.subheadline
            color: Theme.secondary
        }
    }
}
