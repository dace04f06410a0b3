import QtQuick
import QtQuick.Controls
import Quorlan.Common

// One toggle chip of the filter bar: a capsule with an optional symbol and a label.
AbstractButton {
    id: chip
    property string tag
    property bool isActive: false
    property string systemImage
    readonly property color ink: isActive ? Theme.accent : Theme.secondary

    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 10
    hoverEnabled: true

    contentItem: Item {
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 4
            SysIcon {
                visible: chip.systemImage.length > 0
                anchors.verticalCenter: parent.verticalCenter
                name: chip.systemImage
                size: 10
                color: chip.ink
            }
            Label {
                anchors.verticalCenter: parent.verticalCenter
                text: chip.tag
                font.pixelSize: 11
                font.weight: Font.Medium
                color: chip.ink
            }
        }
    }
    background: Rectangle {
        radius: height / 2
        color: Qt.rgba(Theme.text.r, Theme.text.g, Theme.text.b, chip.hovered ? 0.08 : 0.05)
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: chip.isActive ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.2) : "transparent"
        }
    }
}
