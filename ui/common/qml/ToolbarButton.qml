import QtQuick
import QtQuick.Controls

// An icon-only button of a screen's top bar, with its tooltip.
ToolButton {
    id: button
    property string systemImage
    property string tooltip

    implicitWidth: 30
    implicitHeight: 28
    hoverEnabled: true
    display: AbstractButton.IconOnly

    HoverTip { button: button; text: button.tooltip }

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
