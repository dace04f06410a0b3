import QtQuick
import Quorlan.Common

// A small capsule of a symbol and a text.
Rectangle {
    id: chip
    property string icon
    property string text

    implicitWidth: row.implicitWidth + 16
    implicitHeight: row.implicitHeight + 8
    radius: height / 2
    color: Theme.fill
    border.width: 1
    border.color: Theme.separator

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        SysIcon { anchors.verticalCenter: parent.verticalCenter; name: chip.icon; size: 10; color: Theme.secondary }
        Text {
            text: chip.text
            font.pixelSize: 10
            font.weight: Font.Medium
            color: Theme.secondary
        }
    }
}
