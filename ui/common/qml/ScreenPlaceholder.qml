import QtQuick
import QtQuick.Controls

// Stands in for a screen whose module is not part of this build.
Item {
    id: root
    property string title
    property string systemImage: "cube.box"

    Column {
        anchors.centerIn: parent
        spacing: 12
        SysIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: root.systemImage
            size: 40
            color: Theme.tertiary
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.title
            color: Theme.text
            font.pixelSize: Theme.title2
            font.weight: Font.DemiBold
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "This screen is not available in this build."
            font.pixelSize: Theme.subheadline
            color: Theme.secondary
        }
    }
}
