import QtQuick
import QtQuick.Controls
import Quorlan.Common

// A square button of the panel's action row: a symbol over a short caption.
AbstractButton {
    id: button
    property string symbol
    property string label
    property bool isActive: false
    property color tint: Theme.accent

    hoverEnabled: true
    implicitHeight: column.implicitHeight + 16

    contentItem: Item {
        Column {
            id: column
            anchors.centerIn: parent
            spacing: 4
            SysIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: button.symbol
                size: 15
                color: button.isActive ? button.tint : button.enabled ? Theme.text : Theme.tertiary
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: button.label
                font.pixelSize: 9
                font.weight: Font.Medium
                color: button.enabled ? Theme.secondary : Theme.tertiary
            }
        }
    }
    background: PanelGlass {
        tint: button.tint
        tintOpacity: button.isActive ? 0.1 : 0
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: Theme.text
            opacity: button.pressed ? 0.08 : button.hovered && button.enabled ? 0.04 : 0
        }
    }
}
