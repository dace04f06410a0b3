import QtQuick
import QtQuick.Controls
import Quorlan.Common

// A round icon button of a model card.
AbstractButton {
    id: button
    property string systemImage
    property color tint: Theme.accent
    property bool disabled: false
    property string tooltip

    implicitWidth: 30
    implicitHeight: 30
    hoverEnabled: true
    enabled: !disabled
    HoverTip { button: button; text: button.tooltip }

    contentItem: Item {
        SysIcon {
            anchors.centerIn: parent
            name: button.systemImage
            size: 13
            color: button.disabled ? Theme.tertiary : button.tint
            opacity: button.disabled ? 0.6 : 1
        }
    }
    background: Rectangle {
        radius: width / 2
        color: button.hovered && !button.disabled ? Qt.rgba(button.tint.r, button.tint.g, button.tint.b, 0.1) : "transparent"
    }
}
