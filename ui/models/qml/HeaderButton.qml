import QtQuick
import QtQuick.Controls
import Quorlan.Common

// An icon-only button of a screen's top bar.
ToolButton {
    id: button
    property string systemImage
    property string tooltip

    implicitWidth: 30
    implicitHeight: 28
    hoverEnabled: true
    display: AbstractButton.IconOnly
    ToolTip.visible: hovered && tooltip.length > 0
    ToolTip.delay: 600
    ToolTip.text: tooltip

    contentItem: Item {
        SysIcon {
            anchors.centerIn: parent
            name: button.systemImage
            size: 16
            color: Theme.text
            opacity: button.enabled ? 0.85 : 0.3
        }
    }
    background: Rectangle {
        radius: 6
        color: button.pressed ? Theme.tertiaryFill : button.hovered && button.enabled ? Theme.fill : "transparent"
    }
}
